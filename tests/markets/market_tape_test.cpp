// The engine's market tape: the tracked list, the refresh against a loopback chart stub, and
// the basket and watchlist snapshots read back from the stored series.
#include "drovi/markets/market_tape.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "drovi/database/series_store.h"
#include "drovi/database/store.h"
#include "drovi/json/json_value.h"
#include "engine/engine_fixture.h"
#include "support/stub_http_server.h"
#include "support/test_sql.h"

namespace drovi {
namespace {

using test::StubReply;
using test::StubRequest;

constexpr double kTapeDay = 86'400;

std::vector<std::string> symbols(const std::vector<WatchItem>& items) {
  std::vector<std::string> out;
  for (const WatchItem& item : items) out.push_back(item.symbol);
  return out;
}
std::vector<std::string> symbols(const std::vector<SeriesSnapshot>& snapshots) {
  std::vector<std::string> out;
  for (const SeriesSnapshot& s : snapshots) out.push_back(s.symbol);
  return out;
}
std::vector<std::string> basketSymbols() {
  std::vector<std::string> out;
  for (const MarketData::Instrument& i : MarketData::basket) out.emplace_back(i.symbol);
  return out;
}

// The expert modules' proxies the tape follows besides, in catalogue order, less those the
// basket already holds (HYG, LQD).
const std::vector<std::string> kModuleProxies = {"RACE", "LVMUY", "HESAY", "CFRUY", "BKLN", "KRE", "VNQ", "ITB",
                                                 "XLRE", "XHB",   "NVDA",  "SMH",   "MSFT", "TSM", "XLU"};

// `n` daily closes rising by 1 from `first`, ending at `end`.
std::vector<SeriesPoint> rising(std::size_t n, double first, TimePoint end) {
  std::vector<SeriesPoint> points;
  for (std::size_t i = 0; i < n; ++i) points.push_back({end - static_cast<double>(n - 1 - i) * kTapeDay, first + i});
  return points;
}

class MarketTapeTest : public test::EngineFixture {
 protected:
  void watch(const std::vector<WatchItem>& items) {
    editSettings([&](EngineSettings& s) { s.watchlist = items; });
  }
  MarketData::Options options() {
    MarketData::Options o;
    o.chartAPI = server_.baseURL();
    o.http.sleeper = &sleeper_;
    return o;
  }

  test::StubHttpServer server_;
  test::FakeSleeper sleeper_;
};

TEST_F(MarketTapeTest, TheTrackedListIsTheBasketThenTheWatchlistThenTheModulesWithoutRepeats) {
  watch({{"AAPL", "Apple"}, {"GC=F", "Gold futures"}, {"MSFT", "Microsoft"}, {"AAPL", "Apple again"}});
  const std::vector<WatchItem> list = tracked(engine());
  std::vector<std::string> expected = basketSymbols();
  expected.insert(expected.end(), {"AAPL", "MSFT"});
  for (const std::string& proxy : kModuleProxies) {
    if (proxy != "MSFT") expected.push_back(proxy);
  }
  EXPECT_EQ(symbols(list), expected);
  EXPECT_EQ(list[4], (WatchItem{"GC=F", "Gold"}));  // the basket's name stays
  EXPECT_EQ(list[20], (WatchItem{"AAPL", "Apple"}));
  EXPECT_EQ(list[21], (WatchItem{"MSFT", "Microsoft"}));  // the watchlist's, before the module's
  EXPECT_EQ(list[22], (WatchItem{"RACE", "Ferrari"}));
  EXPECT_EQ(list.back(), (WatchItem{"XLU", "Utilities (power demand)"}));

  watch({});
  expected = basketSymbols();
  expected.insert(expected.end(), kModuleProxies.begin(), kModuleProxies.end());
  EXPECT_EQ(symbols(tracked(engine())), expected);
}

TEST_F(MarketTapeTest, ARefreshStoresEverySeriesThatAnswersAndLogsTheOnesThatFail) {
  watch({{"AAPL", "Apple"}, {"BAD1", "Broken one"}, {"EMPTY", "No closes"}, {"BAD2", "Broken two"}});
  const double end = kNow - 3600;
  server_.onRequest(
      "GET", "/v8/finance/chart/",
      [&](const StubRequest& request) {
        const std::string symbol = request.path.substr(std::string("/v8/finance/chart/").size());
        if (symbol.rfind("BAD", 0) == 0) return StubReply::json(404, R"({"error": "unknown symbol"})");
        JSONValue times(JSONValue::Array{}), closes(JSONValue::Array{}), volumes(JSONValue::Array{});
        if (symbol != "EMPTY") {
          for (const SeriesPoint& p : rising(30, 100, end)) {
            times.push(p.t);
            closes.push(p.value);
            volumes.push(p.value * 10);
          }
        }
        const JSONValue quote = JSONValue::object({{"close", closes}, {"volume", volumes}});
        const JSONValue result = JSONValue::object(
            {{"timestamp", times}, {"indicators", JSONValue::object({{"quote", JSONValue::array({quote})}})}});
        return StubReply::json(
            200, JSONValue::object({{"chart", JSONValue::object({{"result", JSONValue::array({result})}})}}).text());
      },
      true);

  const std::vector<SeriesSnapshot> snapshots = refreshMarkets(engine(), options());
  EXPECT_EQ(symbols(snapshots), basketSymbols());
  EXPECT_EQ(snapshots[0].name, "S&P 500");
  EXPECT_DOUBLE_EQ(snapshots[0].last, 129);
  EXPECT_DOUBLE_EQ(snapshots[0].lastDate, end);

  // One request per tracked series.
  std::multiset<std::string> asked;
  for (const StubRequest& r : server_.requests()) asked.insert(r.path);
  EXPECT_EQ(asked.size(), 24u + kModuleProxies.size());
  EXPECT_EQ(asked.count("/v8/finance/chart/AAPL"), 1u);

  // The answering series are stored under their tracked names with their volumes; a reply
  // without closes and the failures store nothing.
  std::set<std::string> stored;
  for (const Row& row : store().db().query("SELECT symbol FROM series")) stored.insert(row.text("symbol"));
  const std::vector<std::string> basket = basketSymbols();
  std::set<std::string> expected(basket.begin(), basket.end());
  expected.insert("AAPL");
  expected.insert(kModuleProxies.begin(), kModuleProxies.end());
  EXPECT_EQ(stored, expected);
  EXPECT_EQ(SeriesStore(store().db()).seriesPoints("AAPL", 100).size(), 30u);
  EXPECT_EQ(SeriesStore(store().db()).seriesWithVolume("AAPL", 5).volumes,
            (std::vector<double>{1250, 1260, 1270, 1280, 1290}));

  // Announced first with its bound: 5 waves of 8 fetches, each two attempts of at most 30 s
  // and a wait of 4 s, and the first connection's 30 s.
  const std::vector<std::string> lines = logLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "Market tape: fetching 39 market series, up to 350 s");
  EXPECT_EQ(lines[1].rfind("Market tape: 2 of 39 series could not be fetched (first: BAD1: ", 0), 0u) << lines[1];
  EXPECT_NE(lines[1].find("404"), std::string::npos) << lines[1];
}

TEST_F(MarketTapeTest, AnUnreachableServiceStoresNothingAndSaysSo) {
  watch({});
  MarketData::Options o = options();
  o.chartAPI = "http://127.0.0.1:9";  // nothing listens on the discard port
  EXPECT_TRUE(refreshMarkets(engine(), o).empty());
  EXPECT_EQ(store().db().scalarInt("SELECT count(*) FROM series"), 0);
  // The service is tried once: the refresh says so, and every series fails as the first did.
  const std::vector<std::string> lines = logLines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "Market tape: fetching 35 market series, up to 350 s");
  EXPECT_EQ(lines[1].rfind("127.0.0.1 cannot be reached (", 0), 0u) << lines[1];
  EXPECT_EQ(lines[2].rfind("Market tape: 35 of 35 series could not be fetched (first: ^GSPC: ", 0), 0u) << lines[2];
}

TEST_F(MarketTapeTest, SnapshotsOfTheBasketComeInBasketOrder) {
  // Stored out of order, with series outside the basket and one too short.
  SeriesStore(store().db()).saveSeries("LQD", "Investment-grade bonds", rising(30, 100, kNow));
  SeriesStore(store().db()).saveSeries("FRED:UNRATE", "Unemployment", rising(60, 3, kNow));
  SeriesStore(store().db()).saveSeries("GC=F", "Gold", rising(140, 1900, kNow));
  SeriesStore(store().db()).saveSeries("AAPL", "Apple", rising(30, 150, kNow));
  SeriesStore(store().db()).saveSeries("^VIX", "VIX volatility index", rising(24, 12, kNow));
  SeriesStore(store().db()).saveSeries("^GSPC", "S&P 500", rising(25, 4000, kNow));
  const std::vector<SeriesSnapshot> snapshots = marketSnapshots(engine().store());
  EXPECT_EQ(symbols(snapshots), (std::vector<std::string>{"^GSPC", "GC=F", "LQD"}));
  // A snapshot reads the newest 130 points.
  EXPECT_EQ(snapshots[1].history.size(), 90u);
  EXPECT_DOUBLE_EQ(snapshots[1].last, 2039);
  EXPECT_NEAR(snapshots[1].change20d, 2039.0 / 2019 - 1, 1e-12);
}

TEST_F(MarketTapeTest, WatchlistSnapshotsFollowTheWatchlist) {
  SeriesStore(store().db()).saveSeries("MSFT", "Stored name", rising(30, 300, kNow));
  SeriesStore(store().db()).saveSeries("AAPL", "Apple Inc.", rising(30, 150, kNow));
  SeriesStore(store().db()).saveSeries("SHORT", "Too short", rising(24, 10, kNow));
  watch({{"AAPL", "Apple"},
         {"NEVER", "Never fetched"},
         {"MSFT", "Microsoft"},
         {"SHORT", "Short"},
         {"AAPL", "Apple twice"}});
  const std::vector<SeriesSnapshot> snapshots = watchlistSnapshots(engine());
  // Watchlist order under the watchlist's names; a repeat is kept, the rest without a snapshot left out.
  ASSERT_EQ(symbols(snapshots), (std::vector<std::string>{"AAPL", "MSFT", "AAPL"}));
  EXPECT_EQ(snapshots[0].name, "Apple");
  EXPECT_EQ(snapshots[1].name, "Microsoft");
  EXPECT_EQ(snapshots[2].name, "Apple twice");
  EXPECT_DOUBLE_EQ(snapshots[1].last, 329);
  watch({});
  EXPECT_TRUE(watchlistSnapshots(engine()).empty());
}

}  // namespace
}  // namespace drovi
