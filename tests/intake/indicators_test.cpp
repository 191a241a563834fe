// The economic indicators: the key's sources, the request against a loopback stub, the
// reading of the service's answer and the one-line description with its tone.
#include "drovi/intake/indicators.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "drovi/llm/llm.h"
#include "drovi/records/time_util.h"
#include "support/env_guard.h"
#include "support/fake_clock.h"
#include "support/stub_http_server.h"

namespace drovi {
namespace {

using test::StubReply;
using test::StubRequest;

const Indicator& indicatorNamed(const std::string& id) {
  for (const Indicator& i : Indicators::all()) {
    if (i.id == id) return i;
  }
  // Static, because the function returns a reference: a local object would be gone by the time the
  // caller reads it. The test goes on with this empty indicator after the recorded failure.
  static const Indicator none;
  ADD_FAILURE() << "no indicator " << id;
  return none;
}

// Points on the given days ("yyyy-MM-dd"), one value each.
std::vector<SeriesPoint> onDays(const std::vector<std::pair<std::string, double>>& readings) {
  // Each day must be a valid date, since the parsed result is used without a check.
  std::vector<SeriesPoint> points;
  for (const auto& [day, value] : readings) points.push_back({*TimeUtil::parseIsoDay(day), value});
  return points;
}

TEST(IndicatorsTest, TheListHoldsTheElevenSeriesInOrder) {
  const std::vector<Indicator>& list = Indicators::all();
  ASSERT_EQ(list.size(), 11u);
  // The last field tells which direction is bad news: with 1 a rise gives a negative tone, with -1
  // a positive one.
  EXPECT_EQ(list.front(), (Indicator{"DRCCLACBS", "Credit-card delinquency rate", "distress", "%", 1}));
  // The unit carries its own leading space because it is put straight after the number, as in
  // "3.10 points"; the percent sign needs none.
  EXPECT_EQ(list[5].unit, " points");
  EXPECT_EQ(list[8], (Indicator{"CSUSHPINSA", "US house-price index (Case-Shiller)", "property", "", -1}));
  EXPECT_EQ(list.back(), (Indicator{"HOUST", "Housing starts (thousands, annual rate)", "property", "", -1}));
}

TEST(IndicatorsTest, TheKeyComesFromTheEnvironmentFirstAndTheKeychainOnlyWhenAllowed) {
  test::EnvGuard env;
  env.set("FRED_API_KEY", "abc123");
  EXPECT_EQ(Indicators::key(), "abc123");
  // Set but empty: the empty key, and the keychain is not asked.
  env.set("FRED_API_KEY", "");
  EXPECT_EQ(Indicators::key(), "");
  env.unset("FRED_API_KEY");
  // Keeps the result independent of what the keychain on the test machine holds.
  env.set("DROVI_NO_KEYCHAIN", "1");
  EXPECT_EQ(Indicators::key(), "");
}

TEST(IndicatorsTest, AFetchAsksForTheSeriesSince2019AndReadsTheObservations) {
  test::StubHttpServer server;
  test::EnvGuard env;
  env.set("DROVI_FRED_URL", server.baseURL() + "/");
  // The middle observation has "." for a value, which marks a missing reading, so three
  // observations give two points.
  server.on("GET", "/fred/series/observations",
            {StubReply::json(200, R"({"observations":[{"date":"2024-01-01","value":"3.5"},)"
                                  R"({"date":"2024-04-01","value":"."},{"date":"2024-07-01","value":"3.75"}]})")});
  // The key holds an ampersand and an equals sign on purpose; sent as they stand, they would split
  // it into a second query item.
  const std::vector<SeriesPoint> points = Indicators::fetch(indicatorNamed("MSACSR"), "k&ey=1");
  EXPECT_EQ(points, onDays({{"2024-01-01", 3.5}, {"2024-07-01", 3.75}}));
  const std::vector<StubRequest> requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  // The key is encoded so that it cannot add an item of its own.
  EXPECT_EQ(requests[0].query, "series_id=MSACSR&api_key=k%26ey%3D1&file_type=json&observation_start=2019-01-01");
}

TEST(IndicatorsTest, AFetchRefusedPassesTheHelpersErrorOnWithoutTheKey) {
  test::StubHttpServer server;
  test::EnvGuard env;
  env.set("DROVI_FRED_URL", server.baseURL());
  server.on(
      "GET", "/fred/series/observations",
      {StubReply::json(
          400,
          R"({"error_code":400,"error_message":"Bad Request. The value for variable api_key is not registered."})")});
  // If the helper pauses before giving up, the pause goes to the fake sleeper and the test does
  // not wait.
  test::FakeSleeper sleeper;
  HTTPOptions options;
  options.sleeper = &sleeper;
  try {
    Indicators::fetch(indicatorNamed("HOUST"), "secret-key-42", options);
    FAIL() << "a refused key must fail";
  } catch (const LLMError& error) {
    // The key travels in the query string, so an error text quoting the full address would carry
    // it into whatever shows or stores that text.
    EXPECT_EQ(std::string(error.what()).find("secret-key-42"), std::string::npos) << error.what();
  }
}

TEST(IndicatorsTest, OnlyReadableObservationsBecomePoints) {
  struct ParseCase {
    const char* name;
    const char* answer;
    std::vector<SeriesPoint> points;
  };
  // A value must be text that is a number from start to end: "1.5e1" reads as 15 and "-0.25" is
  // kept, while the bare number 2 and "4%" are skipped. One bad entry does not spoil the others,
  // so the first case keeps two points of seven.
  const std::vector<ParseCase> cases = {
      {"missing values and bad dates skipped",
       R"({"observations":[{"date":"2024-01-01","value":"."},{"date":"someday","value":"1"},)"
       R"({"date":"2024-02-01","value":2},{"date":"2024-03-01","value":"1.5e1"},"x",)"
       R"({"date":"2024-04-01","value":"4%"},{"date":"2024-05-01","value":"-0.25"}]})",
       onDays({{"2024-03-01", 15}, {"2024-05-01", -0.25}})},
      {"no observations array", R"({"observations":{"date":"2024-01-01","value":"1"}})", {}},
      {"not an object", R"([{"date":"2024-01-01","value":"1"}])", {}},
  };
  for (const ParseCase& c : cases) {
    EXPECT_EQ(Indicators::parse(JSONValue::parse(c.answer)), c.points) << c.name;
  }
}

TEST(IndicatorsTest, ADescriptionNamesTheLatestReadingTheYearsChangeAndTheRange) {
  struct DescribeCase {
    const char* name;
    const char* id;
    std::vector<SeriesPoint> points;
    std::optional<std::string> text;  // none: no description
    double tone;
  };
  std::vector<std::pair<std::string, double>> monthly;
  const char* months[] = {"2023-12-01", "2024-01-01", "2024-02-01", "2024-03-01", "2024-04-01",
                          "2024-05-01", "2024-06-01", "2024-07-01", "2024-08-01", "2024-09-01",
                          "2024-10-01", "2024-11-01", "2024-12-01", "2025-01-01"};
  // Values run from 10 to 23. Counting 330 days back from 2025-01-01 lands on 2024-02-06, so the
  // reading of 2024-02-01, which is 12, is the year-earlier one; March is only 306 days back.
  for (int i = 0; i < 14; ++i) monthly.emplace_back(months[i], 10 + i);
  // The expected tones fit a strength of 0.4 plus 0.6 times the place in the range, negative when
  // the move is bad news. House prices at 9.5 between 0 and 10 stand at 0.95, and 0.4 + 0.57 gives
  // 0.97, negative because they fell. At the bottom of the range 0.4 remains. Equal values, or no
  // reading a year back, give 0. Four points are enough for a description; three are not.
  const std::vector<DescribeCase> cases = {
      {"three readable points", "DRCCLACBS", onDays({{"2024-01-01", 1}, {"2024-02-01", 2}, {"2024-03-01", 3}}),
       std::nullopt, 0},
      {"quarterly: the earlier reading is a year back, rising to the top", "DRCCLACBS",
       onDays({{"2023-10-01", 3}, {"2024-01-01", 3.1}, {"2024-04-01", 3.2}, {"2024-07-01", 3.3}, {"2024-10-01", 3.5}}),
       "Credit-card delinquency rate: 3.50% as of 2024-10-01, up from 3.00 a year earlier; "
       "at the top of its range since 2019",
       -1},
      {"monthly: the last reading at least 330 days back", "DRCCLACBS", onDays(monthly),
       "Credit-card delinquency rate: 23.00% as of 2025-01-01, up from 12.00 a year earlier; "
       "at the top of its range since 2019",
       -1},
      {"house prices at the top and rising", "CSUSHPINSA",
       onDays({{"2023-01-01", 5}, {"2023-06-01", 0}, {"2023-09-01", 8}, {"2024-01-01", 10}}),
       "US house-price index (Case-Shiller): 10.00 as of 2024-01-01, up from 5.00 a year earlier; "
       "at the top of its range since 2019",
       1},
      {"house prices falling but still near the top", "CSUSHPINSA",
       onDays({{"2023-01-01", 10}, {"2023-06-01", 0}, {"2023-09-01", 5}, {"2024-01-01", 9.5}}),
       "US house-price index (Case-Shiller): 9.50 as of 2024-01-01, down from 10.00 a year earlier; "
       "at the top of its range since 2019",
       -0.97},
      {"a fall to the bottom of a bad-news series", "MORTGAGE30US",
       onDays({{"2023-01-01", 7}, {"2023-06-01", 6}, {"2023-09-01", 6.5}, {"2024-01-01", 5}}),
       "30-year mortgage rate: 5.00% as of 2024-01-01, down from 7.00 a year earlier; "
       "at the bottom of its range since 2019",
       0.4},
      {"all values equal", "DRBLACBS",
       onDays({{"2023-01-01", 2}, {"2023-06-01", 2}, {"2023-09-01", 2}, {"2024-01-01", 2}}),
       "Business-loan delinquency rate: 2.00% as of 2024-01-01, unchanged from 2.00 a year earlier", 0},
      {"no reading a year back; the unit straight after the number", "BAMLH0A0HYM2",
       onDays({{"2024-12-27", 3.0}, {"2024-12-30", 3.2}, {"2024-12-31", 3.05}, {"2025-01-02", 3.1}}),
       "High-yield bond spread: 3.10 points as of 2025-01-02", 0},
      {"an empty unit puts nothing after the number", "HOUST",
       onDays({{"2024-12-01", 1300}, {"2024-12-02", 1400}, {"2024-12-03", 1200}, {"2025-01-01", 1350.5}}),
       "Housing starts (thousands, annual rate): 1350.50 as of 2025-01-01", 0},
  };
  for (const DescribeCase& c : cases) {
    const std::optional<IndicatorReading> reading = Indicators::describe(indicatorNamed(c.id), c.points);
    // A case without text expects no reading at all, so there is nothing further to compare.
    if (!c.text) {
      EXPECT_FALSE(reading) << c.name;
      continue;
    }
    ASSERT_TRUE(reading) << c.name;
    EXPECT_EQ(reading->text, *c.text) << c.name;
    // Compared with a tolerance, since a tone such as -0.97 comes out of floating-point arithmetic
    // and need not match to the last bit.
    EXPECT_NEAR(reading->tone, c.tone, 1e-12) << c.name;
  }
}

}  // namespace
}  // namespace drovi
