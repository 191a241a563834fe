// The market tape's pieces without an engine: chart requests against a loopback stub, the
// reading of chart replies, snapshots, tape signals and the volume reading.
#include "drovi/markets/market_data.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "drovi/json/json_value.h"
#include "drovi/llm/llm.h"
#include "support/fake_clock.h"
#include "support/stub_http_server.h"

namespace drovi {
namespace {

using test::FakeSleeper;
using test::StubHttpServer;
using test::StubReply;

// Chart times are Unix seconds, so one day is 86,400 of them.
constexpr double kChartDay = 86'400;
// 2024-03-01 00:00:00 UTC.
constexpr double kMarch1 = 1'709'251'200;

// A chart reply with these columns (elements as given, so tests can put in nulls and texts).
JSONValue chart(const JSONValue::Array& times, const JSONValue::Array& closes, const JSONValue::Array& volumes,
                const JSONValue& meta = JSONValue::object({{"symbol", "X"}})) {
  // The reader has to walk chart, result[0], then timestamp on one side and indicators, quote[0],
  // close and volume on the other. The three columns belong together by position only, and the
  // cases give them different lengths on purpose.
  return JSONValue::object(
      {{"chart",
        JSONValue::object(
            {{"result",
              JSONValue::array({JSONValue::object(
                  {{"meta", meta},
                   {"timestamp", JSONValue(times)},
                   {"indicators", JSONValue::object({{"quote", JSONValue::array({JSONValue::object(
                                                                   {{"close", JSONValue(closes)},
                                                                    {"volume", JSONValue(volumes)}})})}})}})})}})}});
}

// Points one day apart ending on 2024-03-01, with these closes.
std::vector<SeriesPoint> series(const std::vector<double>& closes) {
  std::vector<SeriesPoint> points;
  for (std::size_t i = 0; i < closes.size(); ++i) {
    // The index is subtracted as an unsigned number before the cast, which cannot wrap because i
    // stays below the size. With 25 closes the first point lies 24 days before 2024-03-01 and the
    // last on it.
    points.push_back({kMarch1 - static_cast<double>(closes.size() - 1 - i) * kChartDay, closes[i]});
  }
  return points;
}

class ChartRequestTest : public ::testing::Test {
 protected:
  // Builds new options that send requests to the stub. They hold the address of the fixture's
  // sleeper, so they must not outlive the fixture.
  MarketData::Options options() {
    MarketData::Options o;
    o.chartAPI = server_.baseURL();
    o.http.sleeper = &sleeper_;
    return o;
  }

  StubHttpServer server_;
  FakeSleeper sleeper_;
};

TEST(MarketDataTest, ChartAddressesKeepOnlyLettersAndDigitsOfTheSymbol) {
  MarketData::Options o;
  // The default address is checked before it is replaced; chartURL only builds text, so nothing is
  // requested here.
  EXPECT_EQ(o.chartAPI, "https://query1.finance.yahoo.com");
  o.chartAPI = "http://stub";
  // Each other character becomes a percent sign and its byte in hexadecimal: ^ is 5E, = is 3D. The
  // hyphen and the full stop are escaped too, although URLs allow them plain. The query is
  // appended as given.
  const std::pair<const char*, const char*> cases[] = {{"^GSPC", "%5EGSPC"},
                                                       {"GC=F", "GC%3DF"},
                                                       {"BTC-USD", "BTC%2DUSD"},
                                                       {"DX-Y.NYB", "DX%2DY%2ENYB"},
                                                       {"AAPL", "AAPL"}};
  for (const auto& [symbol, encoded] : cases) {
    EXPECT_EQ(MarketData::chartURL(o, symbol, "?q"), std::string("http://stub/v8/finance/chart/") + encoded + "?q");
  }
}

TEST_F(ChartRequestTest, EachRequestAsksItsRangeOfTheSymbol) {
  const JSONValue reply = chart({kMarch1 - kChartDay, kMarch1}, {10, 11}, {100, 200},
                                JSONValue::object({{"symbol", "^GSPC"}, {"shortName", "S&P 500"}}));
  server_.onPrefix("GET", "/v8/finance/chart/", {StubReply::json(200, reply.text())});

  // The order of these three calls matters, because the queries below are matched to them by
  // position: a year with volumes, six months of prices, five days for the name.
  const MarketData::SeriesData data = MarketData::fetchWithVolume("^GSPC", options());
  EXPECT_EQ(data.points, (std::vector<SeriesPoint>{{kMarch1 - kChartDay, 10}, {kMarch1, 11}}));
  EXPECT_EQ(data.volumes, (std::vector<VolumePoint>{{kMarch1 - kChartDay, 100}, {kMarch1, 200}}));
  EXPECT_EQ(MarketData::fetch("^GSPC", options()), data.points);
  EXPECT_EQ(MarketData::lookup("^GSPC", options()), "S&P 500");

  const std::vector<test::StubRequest> requests = server_.requests();
  // A hard assertion, since the lines below index the requests.
  ASSERT_EQ(requests.size(), 3u);
  // The stub shows the path decoded, so the %5E sent for the caret reads as ^ again.
  for (const test::StubRequest& request : requests) EXPECT_EQ(request.path, "/v8/finance/chart/^GSPC");
  EXPECT_EQ(requests[0].query, "range=1y&interval=1d");
  EXPECT_EQ(requests[1].query, "range=6mo&interval=1d");
  EXPECT_EQ(requests[2].query, "range=5d&interval=1d");
}

TEST_F(ChartRequestTest, LookupFallsBackOnTheLongNameAndTheSymbolAndNeverFails) {
  struct Case {
    const char* name;
    JSONValue meta;
    std::optional<std::string> expected;
  };
  // The short name wins, then the long name, then the symbol, and a name that is not text is
  // passed over. A text symbol is needed in any case: without one a valid short name still gives
  // nothing.
  const Case cases[] = {
      {"long name", JSONValue::object({{"symbol", "GC=F"}, {"longName", "Gold Futures"}}), "Gold Futures"},
      {"symbol only", JSONValue::object({{"symbol", "GC=F"}, {"shortName", 7}}), "GC=F"},
      {"no symbol", JSONValue::object({{"shortName", "Gold"}}), std::nullopt},
      {"symbol not text", JSONValue::object({{"symbol", 1}, {"shortName", "Gold"}}), std::nullopt},
  };
  for (const Case& c : cases) {
    // Each round registers the same prefix again and relies on the new reply taking the place of
    // the earlier one.
    server_.onPrefix("GET", "/v8/finance/chart/", {StubReply::json(200, chart({}, {}, {}, c.meta).text())});
    EXPECT_EQ(MarketData::lookup("GC=F", options()), c.expected) << c.name;
  }
  // An HTTP error and a body that is not JSON both end as no name here, whereas fetchWithVolume
  // throws on the same 404.
  server_.onPrefix("GET", "/v8/finance/chart/", {StubReply::json(404, R"({"error": "not found"})")});
  EXPECT_EQ(MarketData::lookup("GC=F", options()), std::nullopt);
  server_.onPrefix("GET", "/v8/finance/chart/", {StubReply::html(200, "<html>busy</html>")});
  EXPECT_EQ(MarketData::lookup("GC=F", options()), std::nullopt);
}

TEST_F(ChartRequestTest, FetchesPassOnHttpErrorsAndReadWrongShapesAsEmpty) {
  server_.onPrefix("GET", "/v8/finance/chart/", {StubReply::json(404, R"({"error": "No data found"})")});
  // Caught by hand because the kind of the error is checked too; the failure line is reached only
  // when nothing is thrown.
  try {
    MarketData::fetchWithVolume("NOPE", options());
    ADD_FAILURE() << "no error";
  } catch (const LLMError& error) {
    EXPECT_EQ(error.kind(), LLMError::Kind::Http);
  }
  server_.onPrefix("GET", "/v8/finance/chart/", {StubReply::json(200, R"({"chart": {"result": []}})")});
  const MarketData::SeriesData data = MarketData::fetchWithVolume("EMPTY", options());
  EXPECT_TRUE(data.points.empty());
  EXPECT_TRUE(data.volumes.empty());
}

TEST(MarketDataTest, ChartRepliesKeepUsablePositionsAndPositiveVolumes) {
  struct Case {
    const char* name;
    JSONValue reply;
    std::vector<SeriesPoint> points;
    std::vector<VolumePoint> volumes;
  };
  // A position needs both a time and a close that read; a bad volume costs only the volume.
  // Numbers given as text count, so "400" and " 14.5 " read, while "inf" does not. A time such as
  // 1.7e15 seconds is finite but some 54 million years away, so it is dropped like 1e300.
  const Case cases[] = {
      {"volumes shorter than the times",
       chart({1, 2, 3}, {10, 11, 12}, {100}),
       {{1, 10}, {2, 11}, {3, 12}},
       {{1, 100}}},
      {"closes shorter than the times",
       chart({1, 2, 3}, {10, 11}, {100, 200, 300}),
       {{1, 10}, {2, 11}},
       {{1, 100}, {2, 200}}},
      {"zero, null and unreadable volumes keep their prices",
       chart({1, 2, 3, 4}, {10, 11, 12, 13}, {0, nullptr, "lots", "400"}),
       {{1, 10}, {2, 11}, {3, 12}, {4, 13}},
       {{4, 400}}},
      {"unusable closes and times drop their position",
       chart({1, "two", 3, 4, 5}, {10, 11, nullptr, "inf", " 14.5 "}, {100, 200, 300, 400, 500}),
       {{1, 10}, {5, 14.5}},
       {{1, 100}, {5, 500}}},
      {"times that are no dates the calendar holds drop their position",
       chart({1e300, 1.7e15, -1e300, 4}, {10, 11, 12, 13}, {100, 200, 300, 400}),
       {{4, 13}},
       {{4, 400}}},
      {"no result", JSONValue::object({{"chart", JSONValue::object({{"error", "x"}})}}), {}, {}},
      {"columns not arrays",
       JSONValue::parse(R"({"chart": {"result": [{"timestamp": 5, "indicators": {"quote": [{"close": {"a": 1}}]}}]}})"),
       {},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const MarketData::SeriesData data = MarketData::readChart(c.reply);
    // Points and volumes are compared apart because their lengths may differ: the case with zero
    // and null volumes keeps four prices and one volume.
    EXPECT_EQ(data.points, c.points);
    EXPECT_EQ(data.volumes, c.volumes);
  }
}

TEST(SnapshotTest, TwentyFiveClosesAreTheLeastThatGiveASnapshot) {
  std::vector<double> closes(24, 100.0);
  EXPECT_FALSE(MarketData::snapshot("X", "Index", series(closes)));
  // 25 closes: one rise of 2% at the start, flat, then a rise of 1% at the end. The sample
  // is the 23 returns before the newest: one of 0.02 and 22 of 0.
  closes = {100};
  // One close, 23 of 102 and a last one of 102 × 1.01 = 103.02 make 25. The closes 1, 5 and 20
  // sessions back are all 102, so the three changes agree at 1%.
  closes.insert(closes.end(), 23, 102);
  closes.push_back(103.02);
  const std::optional<SeriesSnapshot> s = MarketData::snapshot("X", "Index", series(closes));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->symbol, "X");
  EXPECT_EQ(s->name, "Index");
  EXPECT_DOUBLE_EQ(s->last, 103.02);
  EXPECT_DOUBLE_EQ(s->lastDate, kMarch1);
  EXPECT_NEAR(s->change1d, 0.01, 1e-12);
  EXPECT_NEAR(s->change5d, 0.01, 1e-12);
  EXPECT_NEAR(s->change20d, 0.01, 1e-12);
  // Mean 0.02/23, deviation 0.02/sqrt(23): z = sqrt(23) × (0.01 × 23 − 0.02) / (0.02 × 23).
  EXPECT_NEAR(s->zScore, std::sqrt(23.0) * 0.21 / 0.46, 1e-9);
  EXPECT_EQ(s->history.size(), 25u);
}

TEST(SnapshotTest, TheSampleIsTheSixtyReturnsBeforeTheNewest) {
  // 100 closes: 38 wild returns first (left out), then one of 0.02, 59 flat ones, and the
  // newest of 0.01.
  std::vector<double> closes = {100};
  // Each pair multiplies the close by 0.75, so after 19 pairs it is near 0.42 and still above
  // zero, and no return is dropped for a zero base.
  for (int i = 0; i < 38; ++i) closes.push_back(closes.back() * (i % 2 == 0 ? 1.5 : 0.5));
  closes.push_back(closes.back() * 1.02);
  for (int i = 0; i < 59; ++i) closes.push_back(closes.back());
  closes.push_back(closes.back() * 1.01);
  ASSERT_EQ(closes.size(), 100u);
  const std::optional<SeriesSnapshot> s = MarketData::snapshot("X", "Index", series(closes));
  ASSERT_TRUE(s);
  // About 3.74. A single return of ±50% let into the sample would swell the deviation and pull
  // this far down, so the check fixes the window's older edge.
  EXPECT_NEAR(s->zScore, std::sqrt(60.0) * (0.01 * 60 - 0.02) / (0.02 * 60), 1e-6);
  // The history is the newest 90 closes.
  ASSERT_EQ(s->history.size(), 90u);
  EXPECT_DOUBLE_EQ(s->history.front(), closes[10]);
  EXPECT_DOUBLE_EQ(s->history.back(), closes.back());
}

TEST(SnapshotTest, AZeroCloseStartsNoReturnAndMakesItsChangeZero) {
  // The return into the zero (-1) stays, the one from it is dropped: 22 returns in the
  // sample, one of -1.
  std::vector<double> closes(24, 100.0);
  // 25 closes give 24 returns. Leaving out the newest and the one that starts from this zero
  // leaves 22. Their mean is -1/22 and their deviation 1/sqrt(22), hence the expected value of
  // about 0.26.
  closes[10] = 0;
  closes.push_back(101);
  std::optional<SeriesSnapshot> s = MarketData::snapshot("X", "Index", series(closes));
  ASSERT_TRUE(s);
  EXPECT_NEAR(s->zScore, std::sqrt(22.0) * (0.01 + 1.0 / 22), 1e-9);
  EXPECT_NEAR(s->change1d, 0.01, 1e-12);

  // A zero five closes back: that change is 0, the others are not.
  closes.assign(25, 100.0);
  // With the newest close at index 24, index 19 is five sessions back; the bases for one and
  // twenty sessions, 23 and 4, stay at 100.
  closes[19] = 0;
  closes[24] = 110;
  s = MarketData::snapshot("X", "Index", series(closes));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->change5d, 0.0);
  EXPECT_NEAR(s->change1d, 0.1, 1e-12);
  EXPECT_NEAR(s->change20d, 0.1, 1e-12);

  // A flat series has no spread: z 0, so no signal at any threshold above 0.
  s = MarketData::snapshot("X", "Index", series(std::vector<double>(60, 5.0)));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->zScore, 0.0);
  // Fewer than 90 closes are all kept.
  EXPECT_EQ(s->history.size(), 60u);
  EXPECT_FALSE(MarketData::signal(*s, 0.001));
}

TEST(TapeSignalTest, ALargeMoveBecomesAMarketSignal) {
  // The date lies an hour after midnight to separate two uses: the url keeps only the day, while
  // publishedAt keeps the full time. The history is empty because a signal needs none of it.
  SeriesSnapshot s{"^GSPC", "S&P 500", 4321.456, kMarch1 + 3600, -0.031, -0.042, 0.013, -2.7, {}};
  const std::optional<NewSignal> signal = MarketData::signal(s, 2.5);
  ASSERT_TRUE(signal);
  EXPECT_EQ(signal->sourceKind, "market");
  EXPECT_EQ(signal->sourceName, "Market tape");
  EXPECT_EQ(signal->url, "market://^GSPC/2024-03-01");
  // The sign of the day's change goes into the verb and the figure is printed without it; the
  // sigma figure also drops its sign.
  EXPECT_EQ(signal->title, "S&P 500 fell 3.1% in a day, a 2.7-sigma move (now 4321.46)");
  EXPECT_EQ(signal->body,
            "5-day change -4.2%, 20-day change +1.3%. Large market moves often price in news before it is widely "
            "reported.");
  EXPECT_EQ(signal->publishedAt, kMarch1 + 3600);

  struct Case {
    double z;
    double change1d;
    std::optional<std::string> title;
  };
  // The threshold includes its own value and applies to the size of the score, so 2.5 and -2.5
  // pass and 2.49 does not. A change of exactly 0 counts as a rise. NaN must give no signal, which
  // depends on how the comparison is written, as every ordered comparison with NaN is false.
  const Case cases[] = {
      {2.5, 0.0, "S&P 500 rose 0.0% in a day, a 2.5-sigma move (now 4321.46)"},
      {-2.5, -0.004, "S&P 500 fell 0.4% in a day, a 2.5-sigma move (now 4321.46)"},
      {2.49, 0.05, std::nullopt},
      {-2.49, -0.05, std::nullopt},
      {std::numeric_limits<double>::quiet_NaN(), 0.05, std::nullopt},
  };
  for (const Case& c : cases) {
    s.zScore = c.z;
    s.change1d = c.change1d;
    const std::optional<NewSignal> built = MarketData::signal(s, 2.5);
    // Turning the signal into an optional title lets one comparison check both whether it was
    // built and its wording.
    EXPECT_EQ(built ? std::optional<std::string>(built->title) : std::nullopt, c.title) << c.z;
  }
}

TEST(VolumeAnalysisTest, TheSummaryReadsTheLastTwentySessions) {
  // 22 aligned points: the first volume (1000) lies outside the 20 before the newest.
  std::vector<double> prices = {10, 10};
  std::vector<double> volumes = {1000, 100};
  // The newest volume, 300, is set against the mean of indexes 1 to 20, which is 100, giving 3.0.
  // The shares use indexes 2 to 21, which sum to 2200: ten up sessions hold 1000, and the down
  // sessions hold 9 × 100 + 300 = 1200. The flow is thus (1000 − 1200) / 2200, and the price goes
  // from 10 at index 1 to 10 at index 21.
  for (int j = 2; j < 22; ++j) {
    prices.push_back(j % 2 == 0 ? 11 : 10);  // up on even sessions, down on odd ones
    volumes.push_back(j == 21 ? 300 : 100);
  }
  std::optional<VolumeAnalysis::Summary> s = VolumeAnalysis::summarise(prices, volumes);
  ASSERT_TRUE(s);
  EXPECT_NEAR(s->relative, 3.0, 1e-12);
  EXPECT_NEAR(s->upShare, 1000.0 / 2200, 1e-12);
  EXPECT_NEAR(s->priceChange, 0.0, 1e-12);
  EXPECT_NEAR(s->flow, -200.0 / 2200, 1e-12);
  EXPECT_EQ(VolumeAnalysis::describe("Index", *s),
            "Index volume: last session 3.0 times its 20-session average (heavy); 45% of 20-session volume on up "
            "days; volume is evenly split and gives no lead");

  // Longer prices than volumes: both are read from their newest end.
  std::vector<double> longer = {50, 60, 70};
  // Three older prices go in front. Matching from the front would pair every volume with a price
  // three sessions too early.
  longer.insert(longer.end(), prices.begin(), prices.end());
  EXPECT_EQ(VolumeAnalysis::summarise(longer, volumes), s);

  // 21 points, or a zero average volume or base price, give nothing.
  EXPECT_FALSE(VolumeAnalysis::summarise(std::vector<double>(prices.begin() + 1, prices.end()), volumes));
  std::vector<double> quiet = volumes;
  // Only the 20 volumes that form the average are zeroed; the oldest and the newest keep theirs,
  // so the zero divisor alone must cause the refusal.
  for (std::size_t j = 1; j <= 20; ++j) quiet[j] = 0;
  EXPECT_FALSE(VolumeAnalysis::summarise(prices, quiet));
  std::vector<double> free = prices;
  // Index 1 is the close 20 sessions before the newest, the base of the price change.
  free[1] = 0;
  EXPECT_FALSE(VolumeAnalysis::summarise(free, volumes));
}

TEST(VolumeAnalysisTest, TheSentenceNamesTheVolumeAndTheVerdict) {
  struct Case {
    VolumeAnalysis::Summary summary;
    const char* label;
    const char* verdict;
  };
  // Summaries are written as relative volume, up share, price change and flow. Heavy starts at 1.5
  // and light ends at 0.6, both inclusive, as 1.49 and 0.61 show. A flow of 0.1 still counts as
  // even and 0.11 does not. Price and flow of opposite sign give a warning at a 2% move, but at 1%
  // or less they read as confirming.
  const Case cases[] = {
      {{1.5, 0.3, 0.02, -0.2},
       "heavy",
       "price is up but volume has favoured down days, so the advance lacks participation"},
      {{0.6, 0.7, -0.02, 0.2},
       "light",
       "price is down but volume has favoured up days, a sign of accumulation into weakness"},
      {{1.0, 0.2, 0.005, -0.3}, "ordinary", "volume confirms the direction of price"},
      {{0.61, 0.55, -0.01, 0.11}, "ordinary", "volume confirms the direction of price"},
      {{1.49, 0.5, 0.5, 0.1}, "ordinary", "volume is evenly split and gives no lead"},
  };
  for (const Case& c : cases) {
    const std::string sentence = VolumeAnalysis::describe("Gold", c.summary);
    EXPECT_NE(sentence.find(std::string("(") + c.label + ")"), std::string::npos) << sentence;
    // The verdict closes the sentence, so its tail is compared exactly, and text added after it
    // would fail here.
    EXPECT_EQ(sentence.substr(sentence.size() - std::string(c.verdict).size()), c.verdict) << sentence;
  }
}

}  // namespace
}  // namespace drovi
