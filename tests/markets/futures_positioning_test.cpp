// Futures positioning: the request against a loopback stub (path and query items), the
// reading of reports (numeric texts, nulls, numbers that are not finite), the summary's
// percentile and its history limit, and the sentence with its crowding and weekly phrases.
#include "drovi/markets/futures_positioning.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "drovi/json/json_value.h"
#include "drovi/llm/llm.h"
#include "drovi/records/time_util.h"
#include "support/fake_clock.h"
#include "support/stub_http_server.h"

namespace drovi {
namespace {

using test::FakeSleeper;
using test::StubHttpServer;
using test::StubReply;

// Time points are counted in seconds, so a week is 7 * 86'400 and dates can be made by plain
// addition.
constexpr TimePoint kFirstReport = 1'600'000'000;
constexpr double kReportWeek = 7 * 86'400;

// `value` with every "%XX" decoded.
std::string percentDecoded(const std::string& value) {
  std::string out;
  for (size_t i = 0; i < value.size(); ++i) {
    // The bound makes sure two characters follow the "%", so one near the end of the text is
    // copied as it stands. The digits must be hexadecimal, since std::stoi throws when it finds
    // none. A "+" is not turned into a space.
    if (value[i] == '%' && i + 2 < value.size()) {
      out += static_cast<char>(std::stoi(value.substr(i + 1, 2), nullptr, 16));
      // Skips the two digits, and the loop's own step skips the "%".
      i += 2;
    } else {
      out += value[i];
    }
  }
  return out;
}

// Counts arrive both as texts and as numbers, and both must read alike. Each report gives a
// speculators row from the noncomm fields and a hedgers row from the comm fields, both carrying
// the report's open interest. In the second report the null and the two absent comm fields all
// become 0.
TEST(FuturesPositioning, AsksTheLegacyDatasetAndReadsTwoRowsPerReport) {
  StubHttpServer server;
  server.on("GET", "/resource/6dca-aqww.json", {StubReply::json(200, R"([
      {"report_date_as_yyyy_mm_dd":"2024-03-05T00:00:00.000","open_interest_all":"1000",
       "noncomm_positions_long_all":"400","noncomm_positions_short_all":"100",
       "comm_positions_long_all":300,"comm_positions_short_all":"550"},
      {"report_date_as_yyyy_mm_dd":"2024-02-27T00:00:00.000","open_interest_all":900,
       "noncomm_positions_long_all":"350","noncomm_positions_short_all":null}])")});
  FuturesPositioning::Options options;
  options.api = server.baseURL();
  FakeSleeper sleeper;
  options.http.sleeper = &sleeper;
  const std::vector<PositionRow> rows = FuturesPositioning::fetch("088691", "Gold futures", 160, options);

  const TimePoint march = *TimeUtil::parseDate("2024-03-05");
  const TimePoint february = *TimeUtil::parseDate("2024-02-27");
  EXPECT_EQ(rows, (std::vector<PositionRow>{{"cot", "speculators", "Gold futures", march, 400, 100, 1000},
                                            {"cot", "hedgers", "Gold futures", march, 300, 550, 1000},
                                            {"cot", "speculators", "Gold futures", february, 350, 0, 900},
                                            {"cot", "hedgers", "Gold futures", february, 0, 0, 900}}));
  ASSERT_EQ(server.requests().size(), 1u);
  // The query is decoded before it is compared, so the test does not depend on which characters
  // the client chooses to encode. Spaces must arrive as "%20", because a "+" would stay and fail
  // the match. The code is quoted inside the condition, and the limit is the 160 passed to fetch.
  EXPECT_EQ(percentDecoded(server.requests()[0].query),
            "$where=cftc_contract_market_code='088691'&$order=report_date_as_yyyy_mm_dd DESC&$limit=160&"
            "$select=report_date_as_yyyy_mm_dd,open_interest_all,noncomm_positions_long_all,"
            "noncomm_positions_short_all,comm_positions_long_all,comm_positions_short_all");

  // An error status passes on as the request's error.
  server.on("GET", "/resource/6dca-aqww.json", {StubReply::json(404, "{}")});
  EXPECT_THROW(FuturesPositioning::fetch("088691", "Gold futures", 160, options), LLMError);
}

TEST(FuturesPositioning, SkipsReportsWithoutADateOrAFiniteOpenInterest) {
  // Of the seven entries only the last gives rows. Its open interest " 20 " is read despite the
  // spaces, while "1e999" is too large for a double and so is not finite. A bad open interest
  // drops the whole report, but a bad position count only becomes 0.
  const JSONValue reply = JSONValue::parse(R"([
      {"report_date_as_yyyy_mm_dd":"2024-03-05","open_interest_all":null,"noncomm_positions_long_all":5},
      {"report_date_as_yyyy_mm_dd":"2024-03-05","open_interest_all":"NaN"},
      {"report_date_as_yyyy_mm_dd":"2024-03-05","open_interest_all":"Infinity"},
      {"report_date_as_yyyy_mm_dd":"yesterday","open_interest_all":10},
      {"open_interest_all":10},
      "not an object",
      {"report_date_as_yyyy_mm_dd":"2024-03-12","open_interest_all":" 20 ",
       "noncomm_positions_long_all":"NaN","noncomm_positions_short_all":"1e999","comm_positions_long_all":"x"}])");
  const TimePoint day = *TimeUtil::parseDate("2024-03-12");
  // Counts that are not finite numbers count 0, so no stored column is ever NULL.
  EXPECT_EQ(FuturesPositioning::readReports(reply, "Corn futures"),
            (std::vector<PositionRow>{{"cot", "speculators", "Corn futures", day, 0, 0, 20},
                                      {"cot", "hedgers", "Corn futures", day, 0, 0, 20}}));
  // An object in place of the array gives no rows and no error.
  EXPECT_TRUE(FuturesPositioning::readReports(JSONValue::parse(R"({"error":"x"})"), "Corn futures").empty());
}

// Speculator rows for the nets given, oldest first, one week apart, open interest 1,000.
std::vector<PositionRow> speculatorRows(const std::vector<double>& nets) {
  std::vector<PositionRow> rows;
  for (size_t i = 0; i < nets.size(); ++i) {
    // The two counts add up to 1000 and differ by 1000 times the net: 0.1 gives 550 long and 450
    // short, and (550 - 450) / 1000 = 0.1. A net outside -1 to 1 would make one of them negative.
    const double longs = 500 + nets[i] * 500, shorts = 500 - nets[i] * 500;
    rows.push_back({"cot", "speculators", "Gold futures", kFirstReport + static_cast<double>(i) * kReportWeek, longs,
                    shorts, 1000});
  }
  return rows;
}

TEST(FuturesPositioning, SummarisesTheSpeculatorsAgainstTheirHistory) {
  // Seven reports are too few for a summary, and the eight used next are enough.
  EXPECT_FALSE(FuturesPositioning::summarise("Gold futures", speculatorRows({0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7})));

  // Eight reports given newest first, with hedger rows and an empty report mixed in.
  std::vector<PositionRow> rows = speculatorRows({0.1, 0.3, -0.2, 0.0, 0.4, 0.2, 0.5, 0.25});
  // Newest first is the reverse of how the rows were built, so the summary has to order them by
  // date itself.
  std::reverse(rows.begin(), rows.end());
  rows.push_back({"cot", "hedgers", "Gold futures", kFirstReport + 20 * kReportWeek, 0, 900, 1000});
  // This row and the hedger row above carry later dates than the real reports. If either were
  // counted, the date would be week 20 or 21 and the count of weeks above 8, and this one would
  // also divide by an open interest of 0.
  rows.push_back({"cot", "speculators", "Gold futures", kFirstReport + 21 * kReportWeek, 900, 0, 0});
  const auto summary = FuturesPositioning::summarise("Gold futures", rows);
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->weeks, 8);
  EXPECT_EQ(summary->asOf, kFirstReport + 7 * kReportWeek);
  EXPECT_NEAR(summary->net, 0.25, 1e-12);
  // The newest net less the one a week before: 0.25 - 0.5 = -0.25.
  EXPECT_NEAR(summary->weekChange, -0.25, 1e-12);
  // The divisor is 7 and not 8, because the newest report is compared with the earlier ones and
  // not with itself.
  EXPECT_DOUBLE_EQ(summary->percentile, 4.0 / 7);  // -0.2, 0.0, 0.1, 0.2 lie below

  // Ties do not count as below.
  EXPECT_EQ(FuturesPositioning::summarise("Gold futures", speculatorRows(std::vector<double>(10, 0.3)))->percentile, 0);
}

TEST(FuturesPositioning, DescribesTheSummaryWithItsCrowdingAndWeeklyPhrases) {
  const TimePoint day = *TimeUtil::parseDate("2024-03-05");
  // The summary's values stand in the order market, date, net, weekly change, percentile and
  // weeks. The net, change and percentile are fractions that the sentence shows as percentages or
  // points.
  struct SentenceCase {
    FuturesPositioning::Summary summary;
    std::string sentence;
  };
  // A high percentile reads "crowded" only when the net is long, and a low one only when it is
  // short. On the opposite side, 0.05 while long reads "the least long" and 0.95 while short "the
  // least short", and 0.5 adds no phrase. The weekly phrase appears at a change of 0.02 either way
  // but not at 0.019. A net of 0 is worded as long.
  const std::vector<SentenceCase> cases = {
      {{"Gold futures", day, 0.42, 0.03, 1.0, 160},
       "Gold futures: large speculators net long by 42% of open interest, more long than in 100% of the past 160 "
       "weeks, near the most long in 160 weeks (crowded), adding 3.0 points on the week (as of 2024-03-05)"},
      {{"Yen futures", day, -0.3, -0.02, 0.0, 160},
       "Yen futures: large speculators net short by 30% of open interest, more long than in 0% of the past 160 "
       "weeks, near the most short in 160 weeks (crowded), cutting 2.0 points on the week (as of 2024-03-05)"},
      {{"Corn futures", day, 0.1, 0.019, 0.05, 40},
       "Corn futures: large speculators net long by 10% of open interest, more long than in 5% of the past 40 "
       "weeks, the least long in 40 weeks (as of 2024-03-05)"},
      {{"Euro futures", day, -0.05, 0, 0.95, 30},
       "Euro futures: large speculators net short by 5% of open interest, more long than in 95% of the past 30 "
       "weeks, the least short in 30 weeks (as of 2024-03-05)"},
      {{"Corn futures", day, 0, -0.05, 0.5, 8},
       "Corn futures: large speculators net long by 0% of open interest, more long than in 50% of the past 8 "
       "weeks, cutting 5.0 points on the week (as of 2024-03-05)"},
  };
  for (const SentenceCase& c : cases) EXPECT_EQ(FuturesPositioning::describe(c.summary), c.sentence);
}

TEST(FuturesPositioning, HasTheSeventeenMarkets) {
  const auto& markets = FuturesPositioning::markets();
  ASSERT_EQ(markets.size(), 17u);
  // The code is text, not a number: it can hold a letter, as here, or a leading zero, as in
  // 088691.
  EXPECT_EQ(markets.front().code, "13874A");
  EXPECT_EQ(markets.back().name, "Bitcoin futures");
  // A market may have no symbol, so code that uses the field must expect it to be empty.
  EXPECT_EQ(std::count_if(markets.begin(), markets.end(), [](const FuturesMarket& m) { return m.symbol.empty(); }), 5);
}

}  // namespace
}  // namespace drovi
