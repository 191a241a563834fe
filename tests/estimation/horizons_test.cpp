// Timeline horizons of a question and the pooling of members' timelines.

#include "drovi/estimation/horizons.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "panel/timeline_print.h"

namespace drovi::Reasoning {
namespace {

constexpr TimePoint kNow = 1'700'000'000.0;
constexpr double kDay = 86'400;

TEST(Horizons, FollowTheDeadline) {
  struct Case {
    std::optional<double> daysAway;
    std::vector<std::int64_t> expected;
  };
  const Case cases[] = {
      {std::nullopt, {30, 90, 365, 1095}},
      {5, {5}},
      {7, {7}},
      {8, {7, 8}},
      {30, {7, 30}},
      {31, {7, 30, 31}},
      {400, {7, 30, 90, 180, 365, 400}},
      {2000, {7, 30, 90, 180, 365, 730, 2000}},
      {1.5, {2}},      // 36 hours away rounds up to 2 days
      {7.01, {7, 8}},  // a little past a whole day counts as the next
      {0.2, {1}},
      {-0.5, {1}},  // 12 hours past
      {-40, {1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.daysAway ? *c.daysAway : -1.0);
    const std::optional<TimePoint> deadline =
        c.daysAway ? std::optional<TimePoint>(kNow + *c.daysAway * kDay) : std::nullopt;
    EXPECT_EQ(horizons(deadline, kNow), c.expected);
  }
}

TEST(Horizons, DeadlinesBeyondCountingStayWithinRange) {
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(horizons(inf, kNow).back(), 9'000'000'000'000'000'000);
  EXPECT_EQ(horizons(1e300, kNow).size(), 7u);
  EXPECT_EQ(horizons(-inf, kNow), std::vector<std::int64_t>{1});
  EXPECT_EQ(horizons(std::nan(""), kNow).back(), 9'000'000'000'000'000'000);
}

double logit(double p) { return std::log(p / (1 - p)); }
double sigmoid(double x) { return 1 / (1 + std::exp(-x)); }

TEST(PooledTimeline, NothingToPool) {
  EXPECT_TRUE(pooledTimeline({}, {30, 90}, 0.4).empty());
  EXPECT_TRUE(pooledTimeline({{{}, 1}, {{}, 2}}, {30, 90}, 0.4).empty());
  EXPECT_TRUE(pooledTimeline({{{{30, 0.2}}, 1}}, {}, 0.4).empty());
}

TEST(PooledTimeline, MembersSpeakOnlyNearTheirOwnPoints) {
  // A member that answered only for 365 days speaks for horizons from 183 to 730 days.
  const std::vector<MemberTimeline> yearOnly = {{{{365, 0.3}}, 1}};
  const std::vector<TimelinePoint> pooled = pooledTimeline(yearOnly, {7, 30, 90, 182, 183, 365, 730, 731}, 0.9);
  ASSERT_EQ(pooled.size(), 3u);
  EXPECT_EQ(pooled[0].days, 183);
  EXPECT_EQ(pooled[1].days, 365);
  EXPECT_EQ(pooled[2].days, 730);
  EXPECT_NEAR(pooled[0].probability, 0.3, 1e-12);

  // At 100 days the nearest point (45) lies outside [50, 200], although 160 lies inside.
  EXPECT_TRUE(pooledTimeline({{{{45, 0.2}, {160, 0.5}}, 1}}, {100}, 0.5).empty());
  // Both ends of the window count; equally near points: the first one listed.
  EXPECT_NEAR(pooledTimeline({{{{15, 0.2}}, 1}}, {30, 99}, 0.5).front().probability, 0.2, 1e-12);
  EXPECT_NEAR(pooledTimeline({{{{60, 0.2}}, 1}}, {30, 99}, 0.5).front().probability, 0.2, 1e-12);
  EXPECT_NEAR(pooledTimeline({{{{20, 0.1}, {40, 0.3}, {40, 0.9}}, 1}}, {30, 99}, 0.5).front().probability, 0.1, 1e-12);
}

TEST(PooledTimeline, WeighsMembersInLogOdds) {
  // At 30 days: 0.2 with weight 1 and 0.6 with weight 3; at 90 days only the second member.
  const std::vector<MemberTimeline> members = {{{{30, 0.2}}, 1}, {{{30, 0.6}, {90, 0.7}}, 3}};
  const std::vector<TimelinePoint> pooled = pooledTimeline(members, {30, 90, 365}, 0.9);
  ASSERT_EQ(pooled.size(), 2u);
  EXPECT_NEAR(pooled[0].probability, sigmoid((logit(0.2) + 3 * logit(0.6)) / 4), 1e-12);
  EXPECT_NEAR(pooled[0].probability, 0.4894, 1e-4);
  EXPECT_NEAR(pooled[1].probability, 0.7, 1e-12);

  // A member with no positive weight, or a point that is not finite, drops out of the pool
  // without taking the others with it.
  const std::vector<MemberTimeline> some = {
      {{{30, 0.2}}, 0}, {{{30, 0.9}}, -1}, {{{30, std::nan("")}}, 1}, {{{30, 0.6}}, 2}};
  EXPECT_NEAR(pooledTimeline(some, {30, 99}, 0.5).front().probability, 0.6, 1e-12);
  EXPECT_TRUE(pooledTimeline({{{{30, 0.2}}, 0}}, {30}, 0.5).empty());
}

TEST(PooledTimeline, NeverFallsAndEndsAtTheFinalProbability) {
  const std::vector<MemberTimeline> falling = {{{{30, 0.30}, {90, 0.25}, {365, 0.5}}, 1}};
  // 0.25 at 90 days stays at the level of 30 days; the last horizon takes the final value.
  std::vector<TimelinePoint> pooled = pooledTimeline(falling, {30, 90, 365}, 0.45);
  ASSERT_EQ(pooled.size(), 3u);
  EXPECT_NEAR(pooled[1].probability, 0.30, 1e-12);
  EXPECT_EQ(pooled[2], (TimelinePoint{365, 0.45}));
  // When 90 days is the last horizon, the final value takes its place.
  pooled = pooledTimeline(falling, {30, 90}, 0.4);
  EXPECT_EQ(pooled.back(), (TimelinePoint{90, 0.4}));
  // Earlier points above the final value are cut to it.
  pooled = pooledTimeline({{{{30, 0.6}, {90, 0.7}}, 1}}, {30, 90}, 0.4);
  EXPECT_EQ(pooled, (std::vector<TimelinePoint>{{30, 0.4}, {90, 0.4}}));
  // Without a point at the last horizon the timeline stays as pooled.
  pooled = pooledTimeline({{{{30, 0.6}}, 1}}, {30, 1095}, 0.4);
  ASSERT_EQ(pooled.size(), 1u);
  EXPECT_NEAR(pooled[0].probability, 0.6, 1e-12);
}

}  // namespace
}  // namespace drovi::Reasoning
