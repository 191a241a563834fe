// A question's newest forecasts walked in place (database/forecast_store.h): the rows and
// records of forecasts(), only the kept rows taken, and a failed walk told apart from an
// empty one.

#include "drovi/database/forecast_store.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "drovi/database/question_store.h"
#include "drovi/database/store.h"
#include "support/forecast_rows.h"
#include "support/temp_dir.h"
#include "support/test_sql.h"

namespace drovi {
namespace {

class ForecastStoreTest : public ::testing::Test {
 protected:
  ForecastStoreTest() {
    question = questions.upsertQuestion({"Will it?", "", std::nullopt, "", "user", "", "", std::nullopt}).id;
    const std::int64_t other =
        questions.upsertQuestion({"Or not?", "", std::nullopt, "", "user", "", "", std::nullopt}).id;
    // Five rows of the question at distinct times, inserted out of time order, and one of
    // another question newer than all of them.
    const double times[] = {30, 10, 50, 20, 40};
    for (int i = 0; i < 5; ++i) {
      const std::int64_t id = test::insertForecast(store.db(), systemClock(), question, "run" + std::to_string(i),
                                                   "source" + std::to_string(i), "model", 0.1 * (i + 1),
                                                   i % 2 ? std::optional<double>(0.3) : std::nullopt, 0.6, "because",
                                                   "{\"i\":" + std::to_string(i) + "}");
      store.db().execute("UPDATE forecast SET created_at = ? WHERE id = ?", {times[i], id});
    }
    const std::int64_t newer = test::insertForecast(store.db(), systemClock(), other, "run", "source9", "model", 0.5,
                                                    std::nullopt, std::nullopt, "", "");
    store.db().execute("UPDATE forecast SET created_at = 60 WHERE id = ?", {newer});
  }

  test::TempDir folder;
  Store store{folder.file("forecasts.sqlite").string()};
  QuestionStore questions{store.db(), systemClock()};
  ForecastStore forecasts{store.db(), systemClock()};
  std::int64_t question = 0;
};

TEST_F(ForecastStoreTest, KeepSeesTheNewestRowsAndOnlyTheKeptOnesAreTaken) {
  std::vector<std::pair<std::string, TimePoint>> seen;
  std::vector<Forecast> taken;
  const bool read = forecasts.scanNewest(
      question, 4,
      [&](std::string_view source, TimePoint createdAt) {
        seen.emplace_back(std::string(source), createdAt);
        return source != "source4";
      },
      [&](Forecast&& f) { taken.push_back(std::move(f)); });
  EXPECT_TRUE(read);
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, TimePoint>>{
                      {"source2", 50}, {"source4", 40}, {"source0", 30}, {"source3", 20}}));
  // The records forecasts() reads from the same rows.
  std::vector<Forecast> expected;
  for (Forecast& f : forecasts.forecasts(question, 4)) {
    if (f.source != "source4") expected.push_back(std::move(f));
  }
  ASSERT_EQ(expected.size(), 3u);
  EXPECT_EQ(taken, expected);
}

TEST_F(ForecastStoreTest, AFailedWalkIsToldApartFromAnEmptyOne) {
  const auto walk = [&](std::int64_t of) {
    int taken = 0;
    const bool read = forecasts.scanNewest(
        of, 10, [](std::string_view, TimePoint) { return true; }, [&](Forecast&&) { ++taken; });
    return std::pair{read, taken};
  };
  EXPECT_EQ(walk(question + 100), (std::pair{true, 0}));
  store.db().execute("DROP TABLE forecast");
  EXPECT_EQ(walk(question), (std::pair{false, 0}));
}

}  // namespace
}  // namespace drovi
