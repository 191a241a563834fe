// The stored event weights (table weight, WeighingStore's reads) and the loadings of events on their
// targets (table edge).

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "drovi/database/graph_store.h"
#include "drovi/database/id_chunks.h"
#include "drovi/database/node_store.h"
#include "drovi/database/statements.h"
#include "drovi/database/store.h"
#include "drovi/database/weighing_store.h"
#include "drovi/platform/clock.h"
#include "support/temp_dir.h"
#include "support/test_sql.h"

namespace drovi {
namespace {

class StoreWeightsTest : public ::testing::Test {
 protected:
  std::int64_t add(NodeKind kind, const std::string& subkind, const std::string& title) {
    return NodeStore(store.db(), systemClock())
        .upsert(kind, subkind, title, "", "", std::nullopt, std::nullopt, std::nullopt, 0.5)
        .id;
  }
  void edge(std::int64_t a, std::int64_t b, const std::string& relation, double weight) {
    NodeStore(store.db(), systemClock()).upsertEdge(a, b, relation, weight, 1, "test", "", EdgeMerge::Replace);
  }

  test::TempDir folder;
  Store store{folder.file("weights.sqlite").string()};
};

TEST(SignificanceTest, EffectiveIsBaseTimesTheEightFactorsWithinZeroAndOneAndAHalf) {
  // base 0.5 × (1.0 / 0.7) × 0.5 × (0.75 + 0.5) × 1.2 × 1.1 × 1.5 × 0.95 × 1.15.
  Significance s{1, Nature::Action, 0.5, 1.0, 0.5, 0.75, 1.2, 1.1, 1.5, 0.95, 1.15, 2, 3};
  EXPECT_NEAR(s.effective(), 0.5 * (1.0 / 0.7) * 0.5 * 1.25 * 1.2 * 1.1 * 1.5 * 0.95 * 1.15, 1e-12);
  struct Case {
    const char* name;
    double base;
    double expected;
  };
  const Case cases[] = {
      {"above 1.5", 2.0, 1.5},
      {"negative", -0.5, 0.0},
      {"not a number", std::numeric_limits<double>::quiet_NaN(), 0.0},
      {"infinite", std::numeric_limits<double>::infinity(), 1.5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    s.base = c.base;
    EXPECT_EQ(s.effective(), c.expected);
  }
}

TEST(SignificanceTest, NaturesReadOnlyTheirExactWords) {
  for (Nature nature : kAllNatures) EXPECT_EQ(natureFromText(toText(nature)), nature);
  EXPECT_EQ(toText(Nature::Rumour), "rumour");
  EXPECT_FALSE(natureFromText("Action"));
  EXPECT_FALSE(natureFromText("rumor"));
  EXPECT_DOUBLE_EQ(cost(Nature::Data), 0.85);
}

TEST_F(StoreWeightsTest, ASignificanceIsReadBackFromItsRow) {
  const std::int64_t event = add(NodeKind::Event, "current", "Weighed");
  EXPECT_FALSE(WeighingStore(store.db()).significance(event));
  store.db().execute(
      "INSERT INTO weight(node_id, nature, base, cost, decay, reliability, independence, surprise, consequence, "
      "centrality, confirmation, origins, age_days, effective, updated) "
      "VALUES(?, 'gossip', 0.6, 0.55, 0.9, 0.5, 1, 1, 1, 1, 1, 2.7, 4.5, 0.99, 0)",
      {event});
  const std::optional<Significance> s = WeighingStore(store.db()).significance(event);
  ASSERT_TRUE(s);
  // An unknown nature reads as a statement; a real origin count is cut to a whole number;
  // the stored effective weight is not read but recomputed.
  EXPECT_EQ(*s, (Significance{event, Nature::Statement, 0.6, 0.55, 0.9, 0.5, 1, 1, 1, 1, 1, 2, 4.5}));
  EXPECT_NEAR(s->effective(), 0.6 * 0.55 / 0.7 * 0.9, 1e-12);
}

// The writers of many rows write every row given, across their statements of a few hundred
// rows and the smaller ones that take the rest: each event's weight row and node weight, each
// due time set or forgotten, and nothing of the others.
TEST_F(StoreWeightsTest, ManyRowsAreWrittenEachAsGiven) {
  constexpr std::int64_t kEvents = 2 * static_cast<std::int64_t>(kRowBatch) + 45;
  store.db().execute(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?)\n"
      "INSERT INTO node(id, kind, subkind, title, key, created_at, updated_at, weight) "
      "SELECT i, 'event', 'current', 'n' || i, 'event:n' || i, 0, 0, -1 FROM n",
      {kEvents + 1});
  WeighingStore weighing(store.db());
  std::vector<Significance> factors;
  for (std::int64_t id = 1; id <= kEvents; ++id) {
    factors.push_back({id, id % 2 ? Nature::Data : Nature::Rumour, 0.5, 1, 1.0 / static_cast<double>(id), 0.5, 1, 1, 1,
                       1, 1, id % 3 + 1, 0.25 * static_cast<double>(id)});
  }
  std::vector<std::pair<const Significance*, double>> rows;
  for (const Significance& s : factors) rows.emplace_back(&s, s.effective());
  weighing.writeWeights(rows, 77);
  std::vector<std::pair<std::int64_t, double>> dues;
  for (std::int64_t id = 1; id <= kEvents + 1; ++id) dues.emplace_back(id, 1000.5 + static_cast<double>(id));
  weighing.setDues(dues);
  const std::vector<std::int64_t> dropped = {1, 2, 3, 200, kEvents};
  weighing.dropDues(dropped);

  for (const Significance& s : factors) {
    SCOPED_TRACE(s.nodeID);
    ASSERT_EQ(weighing.significance(s.nodeID), s);
    EXPECT_EQ(store.db().scalarDouble("SELECT weight FROM node WHERE id = ?", {s.nodeID}), s.effective());
    EXPECT_EQ(store.db().scalarDouble("SELECT updated FROM weight WHERE node_id = ?", {s.nodeID}), 77);
  }
  EXPECT_EQ(store.db().scalarDouble("SELECT weight FROM node WHERE id = ?", {kEvents + 1}), -1);
  std::vector<std::pair<std::int64_t, double>> left;
  weighing.forEachDue([&](std::int64_t id, double due) { left.emplace_back(id, due); });
  std::sort(left.begin(), left.end());
  std::vector<std::pair<std::int64_t, double>> expected;
  for (const auto& due : dues) {
    if (std::find(dropped.begin(), dropped.end(), due.first) == dropped.end()) expected.push_back(due);
  }
  EXPECT_EQ(left, expected);
}

TEST_F(StoreWeightsTest, EffectiveWeightsAreReadForIdListsOfAnyLength) {
  // 40,000 events, every third one weighed: more ids than SQLite binds in one statement.
  constexpr std::int64_t kNodes = 40000;
  store.db().execute(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?)\n"
      "INSERT INTO node(id, kind, subkind, title, key, created_at, updated_at) "
      "SELECT i, 'event', 'current', 'n' || i, 'event:n' || i, 0, 0 FROM n",
      {kNodes});
  store.db().execute(
      "INSERT INTO weight(node_id, nature, base, cost, decay, reliability, independence, surprise, consequence, "
      "centrality, confirmation, effective, updated) "
      "SELECT id, 'data', 1, 1, 1, 1, 1, 1, 1, 1, 1, id / 100000.0, 0 FROM node WHERE id % 3 = 0");
  std::vector<std::int64_t> ids;
  for (std::int64_t i = kNodes + 3; i >= 1; --i) ids.push_back(i);  // three without a node
  ids.push_back(3);                                                 // and one repeat

  const std::unordered_map<std::int64_t, double> weights = WeighingStore(store.db()).effectiveWeights(ids);
  EXPECT_EQ(weights.size(), static_cast<std::size_t>(kNodes / 3));
  EXPECT_DOUBLE_EQ(weights.at(3), 0.00003);
  EXPECT_DOUBLE_EQ(weights.at(39999), 0.39999);
  EXPECT_FALSE(weights.count(1));
  EXPECT_TRUE(WeighingStore(store.db()).effectiveWeights({}).empty());
}

TEST_F(StoreWeightsTest, LoadingsAreTheEdgesOfOneRelationFromEventsOfOneSubkind) {
  const std::int64_t current = add(NodeKind::Event, "current", "Now");
  const std::int64_t historical = add(NodeKind::Event, "historical", "Then");
  const std::int64_t entity = add(NodeKind::Entity, "current", "Body");
  const std::int64_t p = add(NodeKind::Pattern, "", "P");
  const std::int64_t q = add(NodeKind::Pattern, "", "Q");
  edge(current, p, "instance_of", 0.5);
  edge(current, q, "instance_of", -0.25);
  edge(current, q, "expresses", 1);       // another relation
  edge(historical, p, "instance_of", 1);  // another subkind
  edge(entity, p, "instance_of", 1);      // not an event
  edge(p, current, "instance_of", 1);     // the event is the target, not the source

  EXPECT_EQ(GraphStore(store.db()).loadings("instance_of", "current"),
            (GraphStore::WeightMatrix{{current, {{p, 0.5}, {q, -0.25}}}}));
  EXPECT_EQ(GraphStore(store.db()).loadings("instance_of", "historical"),
            (GraphStore::WeightMatrix{{historical, {{p, 1.0}}}}));
  EXPECT_TRUE(GraphStore(store.db()).loadings("driven_by", "current").empty());
}

TEST_F(StoreWeightsTest, LoadingsThroughTargetsReadOnlyTheEventsLinkedToThem) {
  const std::int64_t p = add(NodeKind::Pattern, "", "P");
  const std::int64_t q = add(NodeKind::Pattern, "", "Q");
  const std::int64_t r = add(NodeKind::Pattern, "", "R");
  const std::int64_t linked = add(NodeKind::Event, "current", "Linked to P");
  const std::int64_t both = add(NodeKind::Event, "current", "Linked to P and Q");
  const std::int64_t other = add(NodeKind::Event, "current", "Linked to R only");
  const std::int64_t expressed = add(NodeKind::Event, "current", "Expresses P");
  const std::int64_t old = add(NodeKind::Event, "historical", "Old, linked to P");
  edge(linked, p, "instance_of", 0.5);
  edge(linked, r, "instance_of", -0.5);  // every edge of a linked event is read
  edge(both, p, "instance_of", 1);
  edge(both, q, "instance_of", 0.25);
  edge(other, r, "instance_of", 1);
  edge(expressed, p, "expresses", 1);
  edge(old, p, "instance_of", 1);

  const GraphStore::WeightMatrix all = GraphStore(store.db()).loadings("instance_of", "current");
  EXPECT_EQ(all.size(), 3u);
  // Targets given twice, and one without edges: the same rows once.
  EXPECT_EQ(GraphStore(store.db()).loadings("instance_of", "current", std::vector<std::int64_t>{p, q, p, 999}),
            (GraphStore::WeightMatrix{{linked, {{p, 0.5}, {r, -0.5}}}, {both, {{p, 1.0}, {q, 0.25}}}}));
  EXPECT_EQ(GraphStore(store.db()).loadings("instance_of", "current", std::vector<std::int64_t>{}),
            GraphStore::WeightMatrix());
  // Through targets, the result is the full loadings cut to the linked events.
  const GraphStore::WeightMatrix throughR =
      GraphStore(store.db()).loadings("instance_of", "current", std::vector<std::int64_t>{r});
  EXPECT_EQ(throughR, (GraphStore::WeightMatrix{{linked, all.at(linked)}, {other, all.at(other)}}));
}

TEST_F(StoreWeightsTest, LoadingsThroughMoreTargetsThanOneStatementBinds) {
  constexpr std::int64_t kPatterns = 12000;
  store.db().execute(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?)\n"
      "INSERT INTO node(id, kind, title, key, created_at, updated_at) SELECT i, 'pattern', 'p' || i, "
      "'pattern:p' || i, 0, 0 FROM n",
      {kPatterns});
  // Two events, each linked to one pattern of a different chunk.
  const std::int64_t first = add(NodeKind::Event, "current", "First");
  const std::int64_t last = add(NodeKind::Event, "current", "Last");
  edge(first, 1, "instance_of", 0.5);
  edge(last, kPatterns, "instance_of", 0.75);
  std::vector<std::int64_t> targets;
  for (std::int64_t i = 1; i <= kPatterns; ++i) targets.push_back(i);
  EXPECT_EQ(GraphStore(store.db()).loadings("instance_of", "current", targets),
            (GraphStore::WeightMatrix{{first, {{1, 0.5}}}, {last, {{kPatterns, 0.75}}}}));
}

// A moved source's events are read apart from the events to weigh whole: the pass weighs them
// by their stored factors.
TEST_F(StoreWeightsTest, AMovedSourcesEventsAreReadApartFromTheEventsToWeigh) {
  const std::int64_t a = add(NodeKind::Event, "current", "Reported twice");
  const std::int64_t b = add(NodeKind::Event, "current", "Reported once");
  const std::int64_t c = add(NodeKind::Event, "current", "Another source's");
  store.db().execute(
      "INSERT INTO signal(source_kind, source_name, url, title, node_id, fetched_at) VALUES"
      "('rss', 'Wire', 'u1', 't', ?, 1), ('rss', 'Wire', 'u2', 't', ?, 1), ('rss', 'Wire', 'u3', 't', ?, 1),"
      "('rss', 'Desk', 'u4', 't', ?, 1), ('rss', 'Wire', 'u5', 't', NULL, 1)",
      {b, a, a, c});
  WeighingStore weighing(store.db());
  weighing.clearChanges();
  store.db().execute("INSERT INTO source_score(name, alpha, beta) VALUES('Wire', 3, 1), ('Idle', 1, 1)");
  EXPECT_EQ(weighing.movedSources(), (std::vector<std::string>{"Idle", "Wire"}));
  EXPECT_EQ(weighing.nodesToWeigh(0), std::vector<std::int64_t>{});
  EXPECT_EQ(weighing.nodesReportedBy({"Wire"}), (std::vector<std::int64_t>{a, b}));
  EXPECT_EQ(weighing.nodesReportedBy({"Desk", "Wire", "Idle"}), (std::vector<std::int64_t>{a, b, c}));
  EXPECT_EQ(weighing.nodesReportedBy({}), std::vector<std::int64_t>{});
  // An event noted for the next pass to weigh whole.
  weighing.markStale(c);
  weighing.markStale(c);
  EXPECT_EQ(weighing.nodesToWeigh(0), std::vector<std::int64_t>{c});
}

// The events a first reporter's credit may still go to: named by a signal, with no weight row
// or one not credited; each once and by id, however many signals name it.
TEST_F(StoreWeightsTest, TheEventsACreditMayGoToAreTheReportedOnesNotYetCredited) {
  const std::int64_t credited = add(NodeKind::Event, "current", "Credited");
  const std::int64_t waiting = add(NodeKind::Event, "current", "Waiting");
  const std::int64_t unweighed = add(NodeKind::Event, "current", "Never weighed");
  const std::int64_t unreported = add(NodeKind::Event, "current", "Nobody reported it");
  store.db().execute(
      "INSERT INTO signal(source_kind, source_name, url, title, node_id, fetched_at) VALUES"
      "('rss', 'Wire', 'u1', 't', ?, 1), ('rss', 'Desk', 'u2', 't', ?, 1), ('rss', 'Wire', 'u3', 't', ?, 1),"
      "('rss', 'Wire', 'u4', 't', ?, 1), ('rss', 'Wire', 'u5', 't', NULL, 1)",
      {unweighed, waiting, waiting, credited});
  for (const auto& [node, flag] : {std::pair{credited, 1}, {waiting, 0}, {unreported, 0}}) {
    store.db().execute(
        "INSERT INTO weight(node_id, nature, base, cost, decay, reliability, independence, surprise, consequence, "
        "centrality, confirmation, effective, credited, updated) VALUES(?, 'statement', 1, 1, 1, 1, 1, 1, 1, 1, 1, "
        "1, ?, 1)",
        {node, flag});
  }
  std::vector<std::int64_t> ids;
  ASSERT_TRUE(WeighingStore(store.db()).forEachReportedUncredited([&](std::int64_t id) { ids.push_back(id); }));
  EXPECT_EQ(ids, (std::vector<std::int64_t>{waiting, unweighed}));
}

// A read by a list of ids looks its rows up by that list. A condition the planner could serve
// from another index instead (the current events' kind and subkind, say) would make each
// chunk of ids walk that index whole: on a large graph, most of a pass.
TEST_F(StoreWeightsTest, EachReadByAListOfIdsLooksItsRowsUpByTheList) {
  int checked = 0;
  for (const DeclaredStatement& s : declaredStatements()) {
    const std::string_view text = s.text;
    const std::size_t list = text.find(" IN (?*)");
    if (!s.file.ends_with("weighing_store.cpp") || list == std::string_view::npos) continue;
    SCOPED_TRACE(std::string(s.name));
    // The column listed; a table's integer key is named as its rowid.
    const std::size_t start = text.find_last_of(" .(", list - 1) + 1;
    const std::string column(text.substr(start, list - start));
    std::string sql(text);
    for (std::size_t at = sql.find("(?*)"); at != std::string::npos; at = sql.find("(?*)", at)) {
      sql.replace(at, 4, "(?,?,?)");
    }
    std::string plan;
    for (const Row& row : store.db().query("EXPLAIN QUERY PLAN " + sql)) plan += row.text("detail") + "\n";
    EXPECT_TRUE(plan.find("(" + column + "=?") != std::string::npos || plan.find("(rowid=?") != std::string::npos)
        << column << " is not looked up:\n"
        << plan;
    ++checked;
  }
  EXPECT_GT(checked, 0);
}

TEST_F(StoreWeightsTest, DatabaseErrorsGiveNothing) {
  const std::int64_t event = add(NodeKind::Event, "current", "Now");
  store.db().executeScript("PRAGMA foreign_keys=OFF; DROP TABLE weight; DROP TABLE edge;");
  EXPECT_FALSE(WeighingStore(store.db()).significance(event));
  EXPECT_TRUE(WeighingStore(store.db()).effectiveWeights({event}).empty());
  EXPECT_TRUE(GraphStore(store.db()).loadings("instance_of", "current").empty());
  EXPECT_TRUE(GraphStore(store.db()).loadings("instance_of", "current", std::vector<std::int64_t>{1}).empty());
}

}  // namespace
}  // namespace drovi
