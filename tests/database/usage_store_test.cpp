/*
 * Runs the usage, series, position and stats stores against a real SQLite file and checks what
 * they return after writes made through the stores or by plain SQL. The stores share one
 * connection, so a test can backdate a row, add a refusing trigger or drop a table and then see
 * how a store reacts. Two rules recur: the readers tested on missing tables give empty or zero
 * results, while writers throw and leave earlier data as it was.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "drovi/database/forecast_store.h"
#include "drovi/database/position_store.h"
#include "drovi/database/question_store.h"
#include "drovi/database/series_store.h"
#include "drovi/database/signal_store.h"
#include "drovi/database/stats_store.h"
#include "drovi/database/store.h"
#include "drovi/database/usage_store.h"
#include "drovi/platform/clock.h"
#include "support/fake_clock.h"
#include "support/forecast_rows.h"
#include "support/temp_dir.h"
#include "support/test_sql.h"

namespace drovi {
namespace {

// Member order matters here: the connection reference needs the store, and the stores under test
// need the connection and, for usage, the clock. Members are built from top to bottom and
// destroyed in reverse.
class UsageStoresTest : public ::testing::Test {
 protected:
  test::TempDir folder;
  Store store{folder.file("drovi.sqlite").string()};
  SQLiteDB& db = store.db();
  test::FakeClock clock;
  UsageStore usageStore{db, clock};
  SeriesStore seriesStore{db};
  PositionStore positionStore{db};
  StatsStore statsStore{db};

  // Reads the point times by plain SQL, so the checks on writing do not depend on the store's own
  // readers.
  std::vector<double> times(std::string_view symbol) {
    std::vector<double> result;
    for (const Row& row : db.query("SELECT t FROM series_point WHERE symbol = ? ORDER BY t", {symbol})) {
      result.push_back(row.real("t"));
    }
    return result;
  }
};

// ---------------------------------------------------------------------------------------------
// Usage

TEST_F(UsageStoresTest, UsageSumsPerProviderAndModel) {
  EXPECT_EQ(usageStore.spend(0), 0.0);  // no rows: 0, not absent
  EXPECT_TRUE(usageStore.usageSummary(0).empty());
  usageStore.recordUsage("xai", "grok", "panel", 100, 10, 0.50);
  usageStore.recordUsage("xai", "grok", "digest", 200, 20, 0.25);
  usageStore.recordUsage("claude-cli", "sonnet", "panel", 1000, 100, 0.0);
  usageStore.recordUsage("ollama", "llama", "mood", 5, 5, 0.0);
  usageStore.recordUsage("ollama", "llama", "mood", 5, 5, 0.0);
  usageStore.recordUsage("openai", "gpt", "reading", 1, 1, 0.75);
  usageStore.recordUsage("old", "model", "panel", 1, 1, 9.0);
  // Usage rows take their time from the clock, so this one is moved back by hand to fall before
  // the start of 101 used below.
  db.execute("UPDATE usage SET created_at = 100 WHERE provider = 'old'");
  EXPECT_EQ(usageStore.lastUsage("xai"), clock.now());  // stamped by the given clock
  EXPECT_EQ(usageStore.lastUsage("none"), std::nullopt);

  // From 0 every row counts: 0.50 + 0.25 + 0.75 + 9.0 = 10.5. From 101 the backdated 9.0 drops out
  // and 1.5 is left.
  EXPECT_DOUBLE_EQ(usageStore.spend(0), 10.5);
  EXPECT_DOUBLE_EQ(usageStore.spend(101), 1.5);
  // Rows are grouped by provider and model, whatever the purpose: the panel and digest calls of
  // grok add up to 2 calls, 300 and 30 tokens and 0.75. Groups come by falling cost, then by
  // falling number of calls.
  EXPECT_EQ(usageStore.usageSummary(101),
            (std::vector<UsageSummary>{
                {"xai", "grok", 2, 300, 30, 0.75},  // cost ties with openai; more calls first
                {"openai", "gpt", 1, 1, 1, 0.75},
                {"ollama", "llama", 2, 10, 10, 0.0},  // free: two calls before one
                {"claude-cli", "sonnet", 1, 1000, 100, 0.0},
            }));
  // A start later than the newest row leaves no groups at all.
  EXPECT_EQ(usageStore.usageSummary(clock.now() + 60).size(), 0u);
}

// ---------------------------------------------------------------------------------------------
// Series

TEST_F(UsageStoresTest, SaveSeriesReplacesFromTheStartOfTheNewWindow) {
  seriesStore.saveSeries("SPY", "S&P 500", {{5, 1}, {15, 1}, {25, 1}, {35, 1}});
  seriesStore.saveVolumes("SPY", {{5, 100}, {35, 100}});
  // The earliest new time is 10, so the stored points at 15, 25 and 35 go, although none of those
  // times is in the new list. The point at 5 lies before the window and stays.
  seriesStore.saveSeries("SPY", "S&P 500 fund", {{30, 3}, {10, 1}, {20, 2}});  // order of the list does not matter
  EXPECT_EQ(times("SPY"), (std::vector<double>{5, 10, 20, 30}));
  EXPECT_EQ(db.scalarDouble("SELECT volume FROM series_point WHERE symbol = 'SPY' AND t = 5"), 100);  // kept
  EXPECT_EQ(seriesStore.seriesList(), (std::vector<SeriesEntry>{{"SPY", "S&P 500 fund"}}));

  // An empty list has no window start, so no point is removed.
  seriesStore.saveSeries("SPY", "Renamed", {});  // only the name
  EXPECT_EQ(times("SPY").size(), 4u);
  EXPECT_EQ(seriesStore.seriesList().at(0).name, "Renamed");

  // A failing point rolls the whole call back and is thrown: the series stays as it was.
  db.executeScript(
      "CREATE TRIGGER refuse BEFORE INSERT ON series_point WHEN NEW.t = 666 "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  // The window would start at 1 and replace every stored point. The old times and the old name
  // must therefore both come back after the refusal at 666.
  EXPECT_THROW(seriesStore.saveSeries("SPY", "Broken", {{1, 1}, {666, 1}}), SQLiteError);
  EXPECT_EQ(times("SPY"), (std::vector<double>{5, 10, 20, 30}));
  EXPECT_EQ(seriesStore.seriesList().at(0).name, "Renamed");
}

TEST_F(UsageStoresTest, SeriesReadersGiveTheNewestPointsOldestFirst) {
  seriesStore.saveSeries("GLD", "Gold", {{1, 10}, {2, 20}, {3, 30}, {4, 40}, {5, 50}});
  seriesStore.saveSeries("AAA", "Later", {{1, 1}});
  EXPECT_EQ(seriesStore.seriesPoints("GLD", 3), (std::vector<SeriesPoint>{{3, 30}, {4, 40}, {5, 50}}));
  // A limit of -1 returns all the points.
  EXPECT_EQ(seriesStore.seriesPoints("GLD", -1).size(), 5u);
  EXPECT_TRUE(seriesStore.seriesPoints("NONE", 3).empty());
  // AAA sorts before GLD by symbol, so this order can only come from the order of saving.
  EXPECT_EQ(seriesStore.seriesList(),
            (std::vector<SeriesEntry>{{"GLD", "Gold"}, {"AAA", "Later"}}));  // first saved first

  // Volumes are attached to points that already exist; a time without a point is skipped and
  // creates none.
  seriesStore.saveVolumes("GLD", {{1, 5}, {2, 0}, {4, 7}, {5, 9}, {99, 1}});  // 99 has no point
  // Only points with a volume above zero are returned: t=2 has 0 and t=3 has none, which leaves
  // t=1, 4 and 5 with values 10, 40, 50 and volumes 5, 7, 9.
  EXPECT_EQ(seriesStore.seriesWithVolume("GLD", 10), (SeriesWithVolume{{10, 40, 50}, {5, 7, 9}}));
  EXPECT_EQ(seriesStore.seriesWithVolume("GLD", 2), (SeriesWithVolume{{40, 50}, {7, 9}}));
  EXPECT_EQ(db.scalarInt("SELECT count(*) FROM series_point WHERE t = 99"), 0);
}

// ---------------------------------------------------------------------------------------------
// Positions

TEST_F(UsageStoresTest, PositionsFilterAndReplaceByKey) {
  // Saved out of date order on purpose, as positions are expected back by rising date. The 13f row
  // shares the gold asset but must stay out of every cot result.
  positionStore.savePositions({
      {"cot", "managed money", "gold", 300, 10, 5, 15},
      {"cot", "managed money", "gold", 100, 8, 4, 12},
      {"cot", "commercials", "gold", 200, 1, 2, 3},
      {"cot", "managed money", "oil", 150, 1, 1, 2},
      {"13f", "fund a", "gold", 50, 0, 0, 99},
  });
  // Kind, holder, asset and date all match the second row above, so its 8, 4, 12 become 9, 9, 18
  // and the number of rows stays the same.
  positionStore.savePositions({{"cot", "managed money", "gold", 100, 9, 9, 18}});  // same key: replaced
  auto asOf = [](const std::vector<PositionRow>& rows) {
    std::vector<double> result;
    for (const PositionRow& r : rows) result.push_back(r.asOf);
    return result;
  };
  // An absent asset or holder means no filter on it; an empty string is a filter like any other
  // and matches none of these rows.
  struct Case {
    const char* name;
    std::optional<std::string> asset;
    std::optional<std::string> holder;
    std::vector<double> asOf;
  };
  const Case cases[] = {
      {"kind only", std::nullopt, std::nullopt, {100, 150, 200, 300}},
      {"asset", "gold", std::nullopt, {100, 200, 300}},
      {"asset and holder", "gold", "managed money", {100, 300}},
      {"holder", std::nullopt, "commercials", {200}},
      {"empty asset still filters", "", std::nullopt, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(asOf(positionStore.positions("cot", c.asset, c.holder)), c.asOf) << c.name;
  EXPECT_EQ(positionStore.positions("cot", "gold", "managed money").at(0),
            (PositionRow{"cot", "managed money", "gold", 100, 9, 9, 18}));
}

// ---------------------------------------------------------------------------------------------
// Counts

TEST_F(UsageStoresTest, StatsCountEachTable) {
  EXPECT_EQ(statsStore.stats().totalNodes(), 0);
  // The node ids run from 1 to 4 in this empty table. The vectors are set by UPDATE, which works
  // only because inserting a node also gives it a node_vector row. Node 4 has a kind outside
  // NodeKind, which separates the node total from the vector count.
  db.executeScript(
      "INSERT INTO node(kind, title, key, created_at, updated_at) VALUES"
      " ('event', 'e1', 'event:e1', 0, 0), ('event', 'e2', 'event:e2', 0, 0),"
      " ('entity', 'n', 'entity:n', 0, 0), ('oddity', 'o', 'oddity:o', 0, 0);"
      "UPDATE node_vector SET embedding = x'00000000' WHERE node_id IN (1, 4);"
      "INSERT INTO edge(src, dst, relation, weight, created_at) VALUES (1, 2, 'causes', 0.5, 0);");
  SignalStore signals(db, systemClock());
  signals.insertSignals({{"rss", "A", "u1", "t", "", std::nullopt}, {"rss", "A", "u2", "t", "", std::nullopt}});
  // Marking one of the two signals leaves one that still counts as new.
  signals.markSignals({1}, 1, 1);
  std::vector<std::int64_t> q;
  for (const char* status : {"open", "open", "yes", "no", "void"}) {
    // The five identical drafts must become separate rows for the counts below: two open, two
    // resolved and one void. The status is then set by plain SQL.
    q.push_back(QuestionStore(db, clock).upsertQuestion({"Q", "", std::nullopt, "", "user", "", "", std::nullopt}).id);
    db.execute("UPDATE question SET status = ? WHERE id = ?", {status, q.back()});
  }
  test::insertForecast(db, clock, q[0], "r", "s", "", 0.5, std::nullopt, std::nullopt, "", "");
  ForecastStore(db, clock).upsertCrossImpact({q[0], q[1], 0.6, 0.4, 0.5, "", ""});

  const GraphStats stats = statsStore.stats();
  EXPECT_EQ(stats.nodesByKind, (std::map<NodeKind, std::int64_t>{{NodeKind::Event, 2}, {NodeKind::Entity, 1}}));
  EXPECT_EQ(stats.totalNodes(), 3);  // the unknown kind is left out...
  EXPECT_EQ(stats.embedded, 2);      // ...but its vector is counted
  EXPECT_EQ(stats.edges, 1);
  EXPECT_EQ(stats.signals, 2);
  EXPECT_EQ(stats.newSignals, 1);
  EXPECT_EQ(stats.openQuestions, 2);
  EXPECT_EQ(stats.resolvedQuestions, 2);  // void is neither
  EXPECT_EQ(stats.forecasts, 1);
  EXPECT_EQ(stats.crossImpacts, 1);

  // A failing count is 0; the others still count.
  db.executeScript("DROP TABLE edge;");
  // Each count fails on its own, so the missing edge table does not disturb the signals or nodes.
  const GraphStats after = statsStore.stats();
  EXPECT_EQ(after.edges, 0);
  EXPECT_EQ(after.signals, 2);
  EXPECT_EQ(after.totalNodes(), 3);
}

// ---------------------------------------------------------------------------------------------
// Database errors

TEST_F(UsageStoresTest, DatabaseErrorsGiveEmptyResults) {
  // With the tables gone, every statement on them fails, which separates readers that absorb the
  // error from writers that pass it on.
  db.executeScript("DROP TABLE usage; DROP TABLE series_point; DROP TABLE series; DROP TABLE position;");
  EXPECT_NO_THROW({
    EXPECT_EQ(usageStore.spend(0), 0.0);
    EXPECT_TRUE(usageStore.usageSummary(0).empty());
    EXPECT_EQ(seriesStore.seriesWithVolume("S", 5), SeriesWithVolume{});
    const std::string_view symbols[] = {"S"};
    EXPECT_TRUE(seriesStore.seriesSnapshots(symbols, 30).empty());
    EXPECT_TRUE(seriesStore.seriesPoints("S", 5).empty());
    EXPECT_TRUE(seriesStore.seriesList().empty());
    EXPECT_TRUE(positionStore.positions("k", std::nullopt, std::nullopt).empty());
  });
  // Writers hand the error to their caller.
  EXPECT_THROW(usageStore.recordUsage("p", "m", "x", 1, 1, 1), SQLiteError);
  EXPECT_THROW(seriesStore.saveSeries("S", "S", {{1, 1}}), SQLiteError);
  EXPECT_THROW(seriesStore.saveVolumes("S", {{1, 1}}), SQLiteError);
  EXPECT_THROW(positionStore.savePositions({{"k", "h", "a", 1, 1, 1, 1}}), SQLiteError);
  // A depth of 0 shows that the failed writers closed their transactions, so a later write would
  // not end up nested in an abandoned one.
  EXPECT_EQ(db.transactionDepth(), 0);
}

}  // namespace
}  // namespace drovi
