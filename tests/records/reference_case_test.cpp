// The moments of a market's life and the reading of the crowd's path off price points.
#include "drovi/records/reference_case.h"

#include <gtest/gtest.h>

#include <array>
#include <limits>
#include <optional>
#include <vector>

namespace drovi {
namespace reference_case_test {

constexpr TimePoint kStart = 1'000'000.0;
constexpr double kDaySeconds = 86'400;

TEST(CrowdPathMoments, ShortLivesHaveNoneAndEarlyIsNeverBeforeOneDay) {
  EXPECT_EQ(CrowdPath::moments(kStart, kStart + 172'800), std::nullopt);
  EXPECT_EQ(CrowdPath::moments(kStart, kStart - kDaySeconds), std::nullopt);
  EXPECT_EQ(CrowdPath::moments(kStart, kStart + 5 * kDaySeconds),
            (std::array<TimePoint, 3>{kStart + kDaySeconds, kStart + 2.5 * kDaySeconds, kStart + 4.5 * kDaySeconds}));
  EXPECT_EQ(CrowdPath::moments(kStart, kStart + 30 * kDaySeconds),
            (std::array<TimePoint, 3>{kStart + 3 * kDaySeconds, kStart + 15 * kDaySeconds, kStart + 27 * kDaySeconds}));
}

// A stored end that is no date (an old row's 1e300, milliseconds kept as seconds) gives no
// moments, so no price service is asked about times that never were.
TEST(CrowdPathMoments, EndsThatAreNoDatesHaveNone) {
  for (const double bad : {1e300, 1.7e15, std::numeric_limits<double>::infinity()}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(CrowdPath::moments(kStart, bad), std::nullopt);
    EXPECT_EQ(CrowdPath::moments(-bad, kStart), std::nullopt);
  }
}

TEST(CrowdPathSample, TakesTheLastPointAtOrBeforeEachMoment) {
  const std::vector<TimePoint> moments = {10, 20, 30};
  struct Row {
    const char* name;
    std::vector<PricePoint> points;
    std::optional<CrowdPath> path;
  };
  const std::vector<Row> rows = {
      {"points exactly at the moments", {{10, 0.1}, {20, 0.2}, {30, 0.3}}, CrowdPath{0.1, 0.2, 0.3}},
      {"unsorted points", {{25, 0.5}, {5, 0.05}, {15, 0.15}}, CrowdPath{0.05, 0.15, 0.5}},
      {"two points at one time: the later given wins", {{5, 0.4}, {5, 0.6}}, CrowdPath{0.6, 0.6, 0.6}},
      {"the first point after the early moment", {{11, 0.4}, {20, 0.5}, {30, 0.6}}, std::nullopt},
      {"no points", {}, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(CrowdPath::sample(row.points, moments), row.path);
  }
  const std::vector<PricePoint> points = {{1, 0.5}};
  EXPECT_EQ(CrowdPath::sample(points, std::vector<TimePoint>{10, 20}), std::nullopt);
}

}  // namespace reference_case_test
}  // namespace drovi
