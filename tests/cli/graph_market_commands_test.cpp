// End-to-end runs of the markets and weights commands on a temporary database: the market
// tape against a loopback chart stub (and against nothing at all), and the event weights of
// a small graph with their source records.
#include <gtest/gtest.h>

#include <fmt/printf.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <map>
#include <string>
#include <vector>

#include "cli_fixture.h"
#include "drovi/database/evidence_store.h"
#include "drovi/database/node_store.h"
#include "drovi/database/series_store.h"
#include "drovi/database/settings_store.h"
#include "drovi/database/signal_store.h"
#include "drovi/database/store.h"
#include "drovi/database/weighing_store.h"
#include "drovi/json/json_value.h"
#include "drovi/markets/market_data.h"
#include "drovi/platform/clock.h"
#include "drovi/records/engine_settings.h"
#include "support/stub_http_server.h"
#include "support/test_sql.h"

namespace drovi {
namespace {

using test::CliResult;
using test::StubReply;
using test::StubRequest;

constexpr double kCommandDay = 86'400;

double wallClock() { return static_cast<double>(std::time(nullptr)); }

// A chart reply of these closes, one day apart, ending yesterday.
std::string chartReply(const std::vector<double>& closes) {
  JSONValue times(JSONValue::Array{}), values(JSONValue::Array{}), volumes(JSONValue::Array{});
  const double end = std::floor(wallClock() / kCommandDay) * kCommandDay - kCommandDay;
  for (std::size_t i = 0; i < closes.size(); ++i) {
    times.push(end - static_cast<double>(closes.size() - 1 - i) * kCommandDay);
    values.push(closes[i]);
    volumes.push(1000);
  }
  const JSONValue quote = JSONValue::object({{"close", values}, {"volume", volumes}});
  const JSONValue result = JSONValue::object(
      {{"timestamp", times}, {"indicators", JSONValue::object({{"quote", JSONValue::array({quote})}})}});
  return JSONValue::object({{"chart", JSONValue::object({{"result", JSONValue::array({result})}})}}).text();
}

// Closes alternating one per cent down and up, then a fall of 2.77 per cent: -2.7 standard
// deviations.
std::vector<double> fallingCloses() {
  std::vector<double> closes;
  double value = 4000;
  for (int i = 0; i < 40; ++i) {
    value *= i % 2 == 0 ? 1.01 : 0.99;
    closes.push_back(value);
  }
  closes.push_back(value * (1 - 0.0277));
  return closes;
}

class MarketsCommand : public test::CliSandbox {
 protected:
  MarketsCommand() {
    server_.onRequest(
        "GET", "/v8/finance/chart/",
        [](const StubRequest& request) {
          const std::string symbol = request.path.substr(std::string("/v8/finance/chart/").size());
          if (symbol.rfind("BAD", 0) == 0) return StubReply::json(404, R"({"error": "unknown symbol"})");
          if (symbol == "^GSPC") return StubReply::json(200, chartReply(fallingCloses()));
          // Every other series flat at ten times its place in the basket.
          double level = 7;
          for (std::size_t i = 0; i < MarketData::basket.size(); ++i) {
            if (MarketData::basket[i].symbol == symbol) level = 10.0 * static_cast<double>(i + 1);
          }
          return StubReply::json(200, chartReply(std::vector<double>(30, level)));
        },
        true);
  }

  void watch(const std::vector<WatchItem>& items) const {
    Store store(dbPath());
    EngineSettings settings;
    settings.watchlist = items;
    SettingsStore(store.db()).set("settings", settings.text());
  }

  // The one log line of the tape after its announcement, or "" without one.
  static std::string marketLine(const std::string& out) {
    std::string found;
    for (const std::string& line : logLines(out)) {
      if (line.rfind("Market tape", 0) != 0 || line.rfind("Market tape: fetching ", 0) == 0) continue;
      EXPECT_EQ(found, "") << "a second tape line: " << line;
      found = line;
    }
    return found;
  }

  CliResult markets(const std::vector<std::string>& operands) const {
    return runOnDb(words("markets", operands), {{"DROVI_YAHOO_URL", server_.baseURL()}});
  }

  test::StubHttpServer server_;
};

TEST_F(MarketsCommand, ANewDatabaseFetchesTheTapeAndPrintsTheBasketInOrder) {
  watch({{"AAPL", "Apple"}, {"BAD1", "Broken one"}, {"BAD2", "Broken two"}});
  const CliResult result = markets({});
  ASSERT_EQ(result.exitStatus, 0) << result.err;
  EXPECT_EQ(result.err, "");
  // The basket, the watch list and the expert modules' 15 proxies the basket lacks.
  EXPECT_EQ(server_.requestCount(), 38u);

  const std::vector<std::string> lines = reportLines(result.out);
  ASSERT_EQ(lines.size(), 20u) << result.out;
  // The fall: the name padded to 22 characters, the one-day change and the sigma figure.
  const std::string fall = lines[0];
  EXPECT_EQ(fall.substr(0, 24), "  S&P 500               ");
  EXPECT_NE(fall.find("  1d  -2.77%  5d "), std::string::npos) << fall;
  EXPECT_EQ(fall.substr(fall.size() - std::string("-2.7\u03c3").size()), "-2.7\u03c3") << fall;
  EXPECT_EQ(lines[1], "  VIX volatility index         20.00  1d  +0.00%  5d  +0.00%  20d  +0.00%  +0.0\u03c3");
  EXPECT_EQ(lines[19], "  Investment-grade bonds      200.00  1d  +0.00%  5d  +0.00%  20d  +0.00%  +0.0\u03c3");
  for (std::size_t i = 1; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i], "  " + std::string(MarketData::basket[i].name) +
                            std::string(22 - std::string(MarketData::basket[i].name).size(), ' ') +
                            fmt::sprintf("%12.2f", 10.0 * static_cast<double>(i + 1)) +
                            "  1d  +0.00%  5d  +0.00%  20d  +0.00%  +0.0\u03c3");
  }
  EXPECT_EQ(marketLine(result.out),
            "Market tape: 2 of 38 series could not be fetched (first: BAD1: 127.0.0.1 "
            "returned HTTP 404: unknown symbol)");
  // Announced before the first request, with the longest the fetches can take.
  const std::vector<std::string> log = logLines(result.out);
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(std::count(log.begin(), log.end(), "Market tape: fetching 38 market series, up to 350 s"), 1) << result.out;

  // The stored tape is printed again without a request; "refresh" fetches anew, and any
  // other word is as none.
  server_.clearRequests();
  const CliResult again = markets({});
  ASSERT_EQ(again.exitStatus, 0) << again.err;
  EXPECT_EQ(reportLines(again.out), lines);
  EXPECT_EQ(marketLine(again.out), "");
  const CliResult later = markets({"later"});
  EXPECT_EQ(later.exitStatus, 0) << later.err;
  EXPECT_EQ(later.err, "");
  EXPECT_EQ(reportLines(later.out), lines);
  EXPECT_EQ(server_.requestCount(), 0u);
  const CliResult refreshed = markets({"refresh"});
  ASSERT_EQ(refreshed.exitStatus, 0) << refreshed.err;
  EXPECT_EQ(reportLines(refreshed.out), lines);
  EXPECT_EQ(server_.requestCount(), 38u);
}

TEST_F(MarketsCommand, StoredNamesAreCutToTwentyTwoCharacters) {
  {
    Store store(dbPath());
    std::vector<SeriesPoint> points;
    for (int i = 0; i < 30; ++i) points.push_back({wallClock() - (30 - i) * kCommandDay, 5.5});
    SeriesStore(store.db()).saveSeries("^GSPC", "Standard and Poor\u2019s 500 composite index", points);
  }
  const CliResult result = markets({});
  ASSERT_EQ(result.exitStatus, 0) << result.err;
  EXPECT_EQ(reportLines(result.out),
            std::vector<std::string>{
                "  Standard and Poor\u2019s 50        5.50  1d  +0.00%  5d  +0.00%  20d  +0.00%  +0.0\u03c3"});
  EXPECT_EQ(server_.requestCount(), 0u);
}

TEST_F(MarketsCommand, AnUnreachableServicePrintsNothingButSaysWhy) {
  watch({});
  const CliResult result = runOnDb({"markets"}, {{"DROVI_YAHOO_URL", "http://127.0.0.1:9"}});
  ASSERT_EQ(result.exitStatus, 0) << result.err;
  EXPECT_TRUE(reportLines(result.out).empty()) << result.out;
  EXPECT_EQ(marketLine(result.out).rfind("Market tape: 35 of 35 series could not be fetched (first: ^GSPC: ", 0), 0u)
      << result.out;
}

class WeightsCommand : public test::CliSandbox {
 protected:
  // Eleven current events: one confirmed by two wires, one reported by a lone wire 6 days
  // ago, nine with rising salience and a single report.
  void buildGraph() {
    Store store(dbPath());
    const double now = wallClock();
    int urls = 0;
    const auto event = [&](const std::string& title, double salience, double ageDays) {
      const std::int64_t id =
          NodeStore(store.db(), systemClock())
              .upsert(NodeKind::Event, "current", title, "", "", std::nullopt, std::nullopt, std::nullopt, salience)
              .id;
      // An empty stored vector: the start-up leaves it, and the weights see no vector.
      NodeStore(store.db(), systemClock()).setEmbedding(id, std::vector<float>{});
      store.db().execute("UPDATE node SET created_at = ?, nature = 'structural' WHERE id = ?",
                         {now - ageDays * kCommandDay, id});
      ids.push_back(id);
      return id;
    };
    const auto report = [&](std::int64_t id, const std::string& name, double ageDays) {
      const std::string url = "https://wire.test/" + std::to_string(++urls);
      SignalStore(store.db(), systemClock())
          .insertSignals({{"rss", name, url, "headline", "", now - ageDays * kCommandDay}});
      SignalStore(store.db(), systemClock())
          .markSignals({store.db().scalarInt("SELECT id FROM signal WHERE url = ?", {url})}, 1, id);
    };
    const std::int64_t confirmed = event("Confirmed by two wires", 0.95, 1);
    report(confirmed, "Wire A", 0.9);
    report(confirmed, "Wire B", 0.5);
    report(event("Reported by a lone wire", 0.9, 6), "Lone Wire", 6);
    for (int i = 1; i <= 9; ++i) report(event("Event " + std::to_string(i), 0.1 * i, 1), "Wire C", 1);
  }

  Rows rows(const std::string& sql) const {
    Store store(dbPath());
    return store.db().query(sql);
  }

  std::vector<std::int64_t> ids;
};

TEST_F(WeightsCommand, PrintsTheHeaviestAndLightestEventsWithTheirFactorsAndTheSourceRecords) {
  buildGraph();
  const CliResult first = runOnDb({"weights"});
  ASSERT_EQ(first.exitStatus, 0) << first.err;
  EXPECT_EQ(first.err, "");
  const std::vector<std::string> lines = reportLines(first.out);

  // What is stored: a row per event, its weight on the node, the credits of the pass.
  Store store(dbPath());
  const Rows weighed = store.db().query(
      "SELECT w.node_id AS id, n.title AS title, w.effective AS effective, n.weight AS node_weight, w.credited AS "
      "credited FROM weight w JOIN node n ON n.id = w.node_id ORDER BY w.effective DESC");
  ASSERT_EQ(weighed.size(), 11u);
  for (const Row& row : weighed) {
    EXPECT_DOUBLE_EQ(row.real("node_weight"), row.real("effective")) << row.text("title");
    const bool decided =
        row.text("title") == "Confirmed by two wires" || row.text("title") == "Reported by a lone wire";
    EXPECT_EQ(row.int64("credited"), decided ? 1 : 0) << row.text("title");
  }
  EXPECT_EQ(weighed.front().text("title"), "Confirmed by two wires");
  EXPECT_EQ(weighed.back().text("title"), "Event 1");

  // The report: the count, the first six and the last three rows, each with its factors.
  std::vector<std::string> expected = {"  11 events weighed"};
  for (std::size_t i : {0, 1, 2, 3, 4, 5, 8, 9, 10}) {
    const Significance s = *WeighingStore(store.db()).significance(weighed[i].int64("id"));
    expected.push_back(fmt::sprintf("  %.2f  %s", s.effective(), weighed[i].text("title")));
    std::string factors = fmt::sprintf("        base %.2f", s.base);
    for (const WeightFactor& factor : s.factors()) {
      std::string name = factor.name;
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      factors += fmt::sprintf(" \u00d7 %s %.2f", name, factor.value);
    }
    expected.push_back(factors);
  }
  expected.push_back("  Source records (confirmed / unconfirmed):");
  expected.push_back("    80%  Wire A (4.0 / 1.0)");
  expected.push_back("    67%  Lone Wire (3.0 / 1.5)");
  EXPECT_EQ(lines, expected);
  EXPECT_EQ(lines[2].rfind("        base 0.95 \u00d7 kind of evidence 1.14 \u00d7 freshness 1.00 \u00d7 ", 0), 0u)
      << lines[2];

  // A second run weighs again but credits nothing more.
  const CliResult second = runOnDb({"weights"});
  ASSERT_EQ(second.exitStatus, 0) << second.err;
  const std::vector<std::string> again = reportLines(second.out);
  ASSERT_GE(again.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(again.end() - 3, again.end()),
            std::vector<std::string>(expected.end() - 3, expected.end()));
  EXPECT_EQ(EvidenceStore(store.db()).sourceReliability(),
            (std::map<std::string, EvidenceStore::SourceCounts>{{"Lone Wire", {3, 1.5}}, {"Wire A", {4, 1}}}));
}

}  // namespace
}  // namespace drovi
