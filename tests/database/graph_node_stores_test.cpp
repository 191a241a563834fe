/*
 * Checks how nodes, edges and vectors are written through NodeStore and read back through
 * GraphStore, both working on one SQLite connection. Most tests write through the stores, then
 * compare what the readers return with the raw rows, and some change rows by SQL to reach states
 * the writers do not produce. A node is identified by its key and an edge by its two ends and its
 * relation, so a repeated write merges into the stored row. Writes that stamp a time need the
 * clock handed to NodeStore, here a fake one that tests can set. The helpers that cut long id
 * lists are checked as well, and at the end come the results when tables are gone: readers give
 * empty results, writers throw.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "drovi/database/graph_store.h"
#include "drovi/database/id_chunks.h"
#include "drovi/database/node_store.h"
#include "drovi/database/store.h"
#include "drovi/records/vector.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"
#include "support/test_sql.h"

namespace drovi {
namespace {

// The declaration order matters: path is built from folder, store opens path, and both nodes and
// graph work on the store's connection. A later clock.set() also changes the stamps that nodes
// writes.
class GraphNodeStoresTest : public ::testing::Test {
 protected:
  test::TempDir folder;
  std::string path = folder.file("graph.sqlite").string();
  Store store{path};
  test::FakeClock clock;
  NodeStore nodes{store.db(), clock};
  GraphStore graph{store.db()};

  // No key is passed, so identity comes from kind and title: adding the same title again under one
  // kind returns the existing id. Tests that need separate nodes must use separate titles.
  std::int64_t add(NodeKind kind, const std::string& title, const std::string& summary = "", double salience = 0.5) {
    return nodes.upsert(kind, "", title, summary, "", std::nullopt, std::nullopt, std::nullopt, salience).id;
  }
  std::int64_t count(const std::string& sql) { return store.db().scalarInt(sql); }
  // The stored edge a -> b of `relation`, as (weight, confidence, provenance, rationale, created_at).
  std::optional<Row> edge(std::int64_t a, std::int64_t b, const std::string& relation = "r") {
    // Source, target and relation identify an edge, and repeated upserts merge into one row, so
    // the first row is the only one expected.
    const Rows rows = store.db().query(
        "SELECT weight, confidence, provenance, rationale, created_at FROM edge WHERE src = ? AND dst = ? AND "
        "relation = ?",
        {a, b, relation});
    if (rows.empty()) return std::nullopt;
    return rows.front();
  }
};

// ---------------------------------------------------------------------------------------------
// Node identity

TEST_F(GraphNodeStoresTest, NodesAreKnownAgainByTheirKey) {
  // The key derived from a kind and title is the kind, a colon and a slug. "  united   NATIONS!! "
  // is lowercased, its inner spaces become one hyphen and its outer blanks and marks drop out,
  // giving "entity:united-nations" again.
  struct Case {
    const char* name;
    NodeKind kind;
    const char* title;
    std::optional<std::string> key;
    bool sameAsFirst;
  };
  // The first node: an entity titled "United Nations", key "entity:united-nations".
  const Case cases[] = {
      {"same kind and title", NodeKind::Entity, "United Nations", std::nullopt, true},
      {"same slug", NodeKind::Entity, "  united   NATIONS!! ", std::nullopt, true},
      {"explicit key of another kind", NodeKind::Event, "Anything", "entity:united-nations", true},
      {"other kind, same title", NodeKind::Factor, "United Nations", std::nullopt, false},
      {"explicit key used unchanged", NodeKind::Entity, "United Nations", "United Nations", false},
  };
  for (const Case& c : cases) {
    // Each case has its own database, so the final count is 1 when the node was recognised and 2
    // when a second one was made.
    test::TempDir dir;
    Store s(dir.file("g.sqlite").string());
    const NodeStore::Upserted first =
        NodeStore(s.db(), clock)
            .upsert(NodeKind::Entity, "body", "United Nations", "", "", std::nullopt, 1945.0, std::nullopt, 0.7);
    ASSERT_TRUE(first.created);
    // An empty optional lets upsert derive the key. A given key is taken literally, so "United
    // Nations" does not match "entity:united-nations" even though the title is the same. The view
    // points into c.key, which outlives the call.
    std::optional<std::string_view> key;
    if (c.key) key = *c.key;
    // The second call offers another subkind, time span and salience, so a field overwritten by
    // mistake shows up in the checks below.
    const NodeStore::Upserted again =
        NodeStore(s.db(), clock).upsert(c.kind, "x", c.title, "", "y", key, 2000.0, 2001.0, 0.1);
    EXPECT_EQ(again.id == first.id, c.sameAsFirst) << c.name;
    EXPECT_EQ(again.created, !c.sameAsFirst) << c.name;
    // Nothing of a known node changes but a longer summary: not its kind, subkind, title,
    // domain, time span or salience.
    const std::optional<Node> stored = GraphStore(s.db()).node(first.id);
    ASSERT_TRUE(stored) << c.name;
    EXPECT_EQ(stored->kind, NodeKind::Entity) << c.name;
    EXPECT_EQ(stored->subkind, "body") << c.name;
    EXPECT_EQ(stored->title, "United Nations") << c.name;
    EXPECT_EQ(stored->key, "entity:united-nations") << c.name;
    EXPECT_EQ(stored->tStart, 1945.0) << c.name;
    // The second call offered 2001 for a field that was never set. It stays unset: a known node's
    // missing values are not filled in either.
    EXPECT_EQ(stored->tEnd, std::nullopt) << c.name;
    EXPECT_EQ(stored->salience, 0.7) << c.name;
    EXPECT_EQ(s.db().scalarInt("SELECT count(*) FROM node"), c.sameAsFirst ? 1 : 2) << c.name;
  }
}

// Length is counted in characters as a reader sees them. An "e" with a combining accent is two
// code points and three bytes, so three of them are 9 bytes and 6 code points but 3 characters,
// and lose to "abcd". Counting bytes or code points would let them replace it.
TEST_F(GraphNodeStoresTest, TheLongerSummaryInCharactersWins) {
  struct Case {
    const char* name;
    const char* summary;
    bool replaces;
  };
  // The stored summary "abcd" has four characters.
  const Case cases[] = {
      {"shorter", "abc", false},
      {"equally long", "wxyz", false},
      {"more bytes, fewer characters", "e\u0301e\u0301e\u0301", false},  // 3 characters, 9 bytes
      {"empty", "", false},
      {"longer", "abcde", true},
  };
  for (const Case& c : cases) {
    const std::int64_t id = add(NodeKind::Event, c.name, "abcd");
    // A marker time that the fake clock is not expected to give. It survives a summary that loses,
    // which shows that such an upsert does not touch the update time.
    store.db().execute("UPDATE node SET updated_at = 5 WHERE id = ?", {id});
    EXPECT_EQ(add(NodeKind::Event, c.name, c.summary), id) << c.name;
    const std::optional<Node> node = graph.node(id);
    ASSERT_TRUE(node) << c.name;
    EXPECT_EQ(node->summary, c.replaces ? c.summary : "abcd") << c.name;
    EXPECT_EQ(node->updatedAt != 5, c.replaces) << c.name;
  }
}

TEST_F(GraphNodeStoresTest, ConcurrentUpsertsOfOneKeyMakeOneRow) {
  // Two connections to the same file, several threads each, all upserting the same titles:
  // lookup and insert run in one transaction, so no caller misses a row another one is
  // inserting (which would fail on the key's uniqueness or make a second node).
  Store other(path);
  // Six threads with 20 titles each make 120 upserts, of which exactly 20 may report that they
  // created a node.
  constexpr int kTitles = 20;
  std::atomic<int> created{0};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    // Even threads share one connection and odd threads share the other, so callers compete both
    // within a connection and across two of them. The lambda's capture of s refers to the Store
    // itself, which outlives the loop pass.
    Store& s = t % 2 == 0 ? store : other;
    threads.emplace_back([this, &s, &created, &failures] {
      for (int i = 0; i < kTitles; ++i) {
        // An exception that leaves a thread's function ends the whole program, so it is counted
        // here and reported after the join.
        try {
          if (NodeStore(s.db(), clock)
                  .upsert(NodeKind::Event, "", "Title " + std::to_string(i), "", "", std::nullopt, std::nullopt,
                          std::nullopt, 0.5)
                  .created) {
            ++created;
          }
        } catch (const std::exception&) {
          ++failures;
        }
      }
    });
  }
  // Joining first makes the totals final and keeps the locals that the threads refer to alive
  // until they are done.
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(created.load(), kTitles);
  EXPECT_EQ(count("SELECT count(*) FROM node"), kTitles);
}

TEST_F(GraphNodeStoresTest, UnknownStoredKindsReadAsEntities) {
  // upsert takes a NodeKind and so cannot write an unknown kind; the row has to be inserted by
  // SQL.
  store.db().execute(
      "INSERT INTO node(kind, title, key, created_at, updated_at) VALUES('place', 'Suez', 'place:suez', 0, 0)");
  const std::int64_t id = store.db().scalarInt("SELECT id FROM node WHERE key = 'place:suez'");
  // With a vector stored, the empty allEmbeddings() below must come from the node's kind and not
  // from a missing vector. The same node is still readable as an entity through node() and
  // links().
  nodes.setEmbedding(id, std::vector<float>{1.0f});
  const std::int64_t event = add(NodeKind::Event, "Blockade");
  nodes.upsertEdge(event, id, "at", 0.5, 0.5, "test", "", EdgeMerge::Replace);

  EXPECT_EQ(graph.node(id)->kind, NodeKind::Entity);
  EXPECT_EQ(graph.node(std::string_view("place:suez"))->id, id);
  const std::vector<NodeLink> links = graph.links(event, 10);
  ASSERT_EQ(links.size(), 1u);
  EXPECT_EQ(links[0].otherKind, NodeKind::Entity);
  // The vector index only takes the four kinds.
  EXPECT_TRUE(graph.allEmbeddings().empty());
}

// ---------------------------------------------------------------------------------------------
// Edges

TEST_F(GraphNodeStoresTest, RepeatedEdgesMergeByTheirRule) {
  struct Case {
    const char* name;
    EdgeMerge merge;
    double first;
    double second;
    double stored;
  };
  // The accumulate cases follow old + new × (1 − old): 0.5 + 0.5 × 0.5 = 0.75, 0.9 + 1.0 × 0.1 =
  // 1.0 and 0.5 − 0.5 × 0.5 = 0.25. Strongest compares magnitudes and keeps the winner's sign, so
  // −0.8 beats 0.5 from either side.
  const Case cases[] = {
      {"replace: the new weight", EdgeMerge::Replace, 0.9, -0.2, -0.2},
      {"accumulate: toward 1", EdgeMerge::Accumulate, 0.5, 0.5, 0.75},
      {"accumulate: never above 1", EdgeMerge::Accumulate, 0.9, 1.0, 1.0},
      {"accumulate: a negative share lowers", EdgeMerge::Accumulate, 0.5, -0.5, 0.25},
      {"strongest: a larger magnitude wins with its sign", EdgeMerge::Strongest, 0.5, -0.8, -0.8},
      {"strongest: a smaller magnitude loses", EdgeMerge::Strongest, -0.8, 0.5, -0.8},
      {"strongest: on a tie the old weight stays", EdgeMerge::Strongest, -0.5, 0.5, -0.5},
  };
  for (const Case& c : cases) {
    // The case name is part of both titles, so every case starts with new nodes and no edge left
    // by the one before.
    const std::int64_t a = add(NodeKind::Event, std::string("a ") + c.name);
    const std::int64_t b = add(NodeKind::Entity, std::string("b ") + c.name);
    nodes.upsertEdge(a, b, "r", c.first, 0.7, "first", "because", c.merge);
    // A recognisable creation time: if the second upsert deleted and inserted the row instead of
    // merging it, the 5 would be lost.
    store.db().execute("UPDATE edge SET created_at = 5 WHERE src = ?", {a});
    nodes.upsertEdge(a, b, "r", c.second, 0.4, "second", "", c.merge);
    const std::optional<Row> row = edge(a, b);
    ASSERT_TRUE(row) << c.name;
    EXPECT_DOUBLE_EQ(row->real("weight"), c.stored) << c.name;
    // For every rule: the higher confidence, the new provenance, the old rationale when the
    // new one is empty, the first creation time.
    EXPECT_DOUBLE_EQ(row->real("confidence"), 0.7) << c.name;
    EXPECT_EQ(row->text("provenance"), "second") << c.name;
    EXPECT_EQ(row->text("rationale"), "because") << c.name;
    EXPECT_EQ(row->real("created_at"), 5) << c.name;
    EXPECT_EQ(count("SELECT count(*) FROM edge WHERE src = " + std::to_string(a)), 1) << c.name;
  }
}

// The counterpart of the fixed values in the merge test: here the second confidence is the higher
// one and the second rationale is not empty, so both replace what was stored.
TEST_F(GraphNodeStoresTest, ARepeatedEdgeTakesAHigherConfidenceAndANewRationale) {
  const std::int64_t a = add(NodeKind::Event, "a");
  const std::int64_t b = add(NodeKind::Event, "b");
  nodes.upsertEdge(a, b, "r", 0.5, 0.2, "p", "old", EdgeMerge::Replace);
  nodes.upsertEdge(a, b, "r", 0.5, 0.6, "p", "new", EdgeMerge::Replace);
  EXPECT_DOUBLE_EQ(edge(a, b)->real("confidence"), 0.6);
  EXPECT_EQ(edge(a, b)->text("rationale"), "new");
  // Another relation between the same nodes is another edge.
  nodes.upsertEdge(a, b, "s", 0.1, 0.1, "p", "", EdgeMerge::Replace);
  // The relation is part of an edge's identity: "r" was merged into one row and "s" added a
  // second.
  EXPECT_EQ(count("SELECT count(*) FROM edge"), 2);
}

TEST_F(GraphNodeStoresTest, EdgeValuesAreClamped) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double weight, confidence, storedWeight, storedConfidence;
  };
  // Weights are held to −1..1 and confidences to 0..1. NaN lands on the upper bound of each range,
  // so it is stored as 1 and not as NULL or 0.
  const Case cases[] = {
      {3, 0.5, 1, 0.5}, {-3, -0.2, -1, 0}, {nan, nan, 1, 1}, {-inf, inf, -1, 1}, {0.25, 1.5, 0.25, 1},
  };
  const std::int64_t a = add(NodeKind::Event, "a");
  const std::int64_t b = add(NodeKind::Event, "b");
  for (const Case& c : cases) {
    // Each case must be a first insert. Merging keeps the higher confidence, so with the old edge
    // in place the second case would read 0.5 from the first one instead of its own clamped 0.
    store.db().execute("DELETE FROM edge");
    nodes.upsertEdge(a, b, "r", c.weight, c.confidence, "p", "", EdgeMerge::Replace);
    const std::optional<Row> row = edge(a, b);
    ASSERT_TRUE(row) << c.weight;
    EXPECT_EQ(row->real("weight"), c.storedWeight) << c.weight;
    EXPECT_EQ(row->real("confidence"), c.storedConfidence) << c.confidence;
  }
}

// These three writes are dropped without an exception, unlike the missing table in the last test,
// where upsertEdge throws. A caller cannot tell from the call that no edge was written.
TEST_F(GraphNodeStoresTest, LoopsAndEdgesToMissingNodesAreNotWritten) {
  const std::int64_t a = add(NodeKind::Event, "a");
  nodes.upsertEdge(a, a, "r", 0.5, 0.5, "p", "", EdgeMerge::Replace);
  nodes.upsertEdge(a, a + 100, "r", 0.5, 0.5, "p", "", EdgeMerge::Replace);  // no such node: foreign key
  nodes.upsertEdge(a + 100, a, "r", 0.5, 0.5, "p", "", EdgeMerge::Replace);
  EXPECT_EQ(count("SELECT count(*) FROM edge"), 0);
}

TEST_F(GraphNodeStoresTest, LinksAreSeenFromBothEndsStrongestFirst) {
  const std::int64_t a = add(NodeKind::Event, "Alpha");
  const std::int64_t b =
      nodes.upsert(NodeKind::Factor, "fear", "Beta", "", "", std::nullopt, std::nullopt, std::nullopt, 0.5).id;
  const std::int64_t c = add(NodeKind::Pattern, "Gamma");
  nodes.upsertEdge(a, b, "drives", 0.3, 0.8, "seed", "why", EdgeMerge::Replace);
  // At −0.9 this edge has the lower signed weight but the larger magnitude, so it must be listed
  // ahead of the 0.3 edge.
  nodes.upsertEdge(c, a, "instance_of", -0.9, 0.4, "model", "", EdgeMerge::Replace);

  const std::vector<NodeLink> fromA = graph.links(a, 10);
  ASSERT_EQ(fromA.size(), 2u);
  const std::int64_t edgeCA = store.db().scalarInt("SELECT id FROM edge WHERE src = ?", {c});
  const std::int64_t edgeAB = store.db().scalarInt("SELECT id FROM edge WHERE src = ?", {a});
  // A link describes the node at the other end, not the one asked about. This edge runs from c to
  // a, so seen from a it names c and its outgoing flag is false.
  EXPECT_EQ(fromA[0],
            (NodeLink{edgeCA, c, "Gamma", NodeKind::Pattern, "", "instance_of", -0.9, 0.4, false, "model", ""}));
  EXPECT_EQ(fromA[1], (NodeLink{edgeAB, b, "Beta", NodeKind::Factor, "fear", "drives", 0.3, 0.8, true, "seed", "why"}));

  const std::vector<NodeLink> fromB = graph.links(b, 10);
  ASSERT_EQ(fromB.size(), 1u);
  EXPECT_EQ(fromB[0].otherID, a);
  EXPECT_EQ(fromB[0].otherKind, NodeKind::Event);
  EXPECT_FALSE(fromB[0].outgoing);

  // The limit counts both directions together.
  ASSERT_EQ(graph.links(a, 1).size(), 1u);
  // With room for one link, the incoming −0.9 edge is kept over the outgoing 0.3 one: ordering
  // comes before the cut, across both directions.
  EXPECT_EQ(graph.links(a, 1)[0].otherID, c);
}

TEST_F(GraphNodeStoresTest, WeightsKeepTheStrongestEdgeEitherWay) {
  const std::int64_t a = add(NodeKind::Event, "a");
  const std::int64_t b = add(NodeKind::Event, "b");
  const std::int64_t c = add(NodeKind::Event, "c");
  const std::int64_t d = add(NodeKind::Event, "d");
  nodes.upsertEdge(a, b, "r", 0.3, 1, "p", "", EdgeMerge::Replace);
  nodes.upsertEdge(b, a, "r", -0.6, 1, "p", "", EdgeMerge::Replace);
  nodes.upsertEdge(a, c, "r", 0, 1, "p", "", EdgeMerge::Replace);    // a zero weight leaves no entry
  nodes.upsertEdge(a, d, "r", 0.5, 1, "p", "", EdgeMerge::Replace);  // a tie: the edge row -> column stays
  nodes.upsertEdge(d, a, "r", -0.5, 1, "p", "", EdgeMerge::Replace);

  // The row id is repeated on purpose and must not change the result. For b, −0.6 on the way back
  // beats 0.3 on the way out; for d, 0.5 and −0.5 tie and the edge from row to column wins; c has
  // weight 0 and is left out.
  const GraphStore::WeightMatrix m = graph.weights({a, a}, {b, c, d});
  EXPECT_EQ(m, (GraphStore::WeightMatrix{{a, {{b, -0.6}, {d, 0.5}}}}));
  // The same with the shorter list on the column side.
  EXPECT_EQ(graph.weights({b, c, b}, {a}), (GraphStore::WeightMatrix{{b, {{a, -0.6}}}}));
  // Three row ids against two column ids, yet just one distinct row: the repeats must not add
  // entries, and the order of the columns does not matter. c is absent again because of its zero
  // weight.
  EXPECT_EQ(graph.weights({a, a, a}, {d, c}), (GraphStore::WeightMatrix{{a, {{d, 0.5}}}}));
  EXPECT_TRUE(graph.weights({}, {a}).empty());
  EXPECT_TRUE(graph.weights({a}, {}).empty());
}

TEST_F(GraphNodeStoresTest, NeighboursTurnEveryEdgeToStartInTheSet) {
  const std::int64_t a = add(NodeKind::Event, "a");
  const std::int64_t b = add(NodeKind::Event, "b");
  const std::int64_t c = add(NodeKind::Event, "c");
  nodes.upsertEdge(a, b, "r", 0.4, 1, "p", "", EdgeMerge::Replace);
  nodes.upsertEdge(c, a, "s", -0.2, 1, "p", "", EdgeMerge::Replace);

  // The tests do not rely on an order of neighbours(), so both sides are sorted by ends and
  // relation before they are compared.
  auto sorted = [](std::vector<GraphStore::NeighbourEdge> edges) {
    std::sort(edges.begin(), edges.end(), [](const auto& x, const auto& y) {
      return std::tie(x.from, x.to, x.relation) < std::tie(y.from, y.to, y.relation);
    });
    return edges;
  };
  using E = GraphStore::NeighbourEdge;
  // Edge a-b has both ends in the set and appears once from each. The edge from c to a is stored
  // the other way round and is turned to start at a, keeping its weight of −0.2.
  EXPECT_EQ(sorted(graph.neighbours({a, b})), sorted({{a, b, 0.4, "r"}, {b, a, 0.4, "r"}, {a, c, -0.2, "s"}}));
  // A repeated id gives its edges once.
  EXPECT_EQ(sorted(graph.neighbours({c, c})), (std::vector<E>{{c, a, -0.2, "s"}}));
  EXPECT_TRUE(graph.neighbours({}).empty());
}

// ---------------------------------------------------------------------------------------------
// Listing nodes

TEST_F(GraphNodeStoresTest, NodesByIDFollowTheGivenOrder) {
  const std::int64_t a = add(NodeKind::Event, "a");
  const std::int64_t b = add(NodeKind::Event, "b");
  std::vector<std::int64_t> got;
  // The list asked for is b, a missing id, a and b again. The missing id leaves no gap or
  // placeholder, and the repeated one gives its node twice, so results cannot be matched to the
  // ids by position.
  for (const Node& node : graph.nodes(std::vector<std::int64_t>{b, a + 1000, a, b})) got.push_back(node.id);
  EXPECT_EQ(got, (std::vector<std::int64_t>{b, a, b}));
  EXPECT_TRUE(graph.nodes(std::vector<std::int64_t>{}).empty());
}

TEST_F(GraphNodeStoresTest, FilteredNodes) {
  const auto put = [&](NodeKind kind, const char* subkind, const char* title, const char* summary) {
    return nodes.upsert(kind, subkind, title, summary, "", std::nullopt, std::nullopt, std::nullopt, 0.5).id;
  };
  const std::int64_t war = put(NodeKind::Event, "current", "Border war", "Troops cross the river");
  const std::int64_t old = put(NodeKind::Event, "historical", "Old war", "");
  const std::int64_t bare = put(NodeKind::Event, "", "Bare event", "about 50% of it");
  const std::int64_t un = put(NodeKind::Entity, "", "United Nations", "a body");
  struct Case {
    const char* name;
    std::optional<NodeKind> kind;
    std::optional<std::string_view> subkind;
    const char* search;
    std::vector<std::int64_t> ids;
  };
  // An unset subkind sets no condition, while an empty one matches just nodes whose subkind is
  // empty. The search text is trimmed first: " \tWAR\t " finds both titles with "war", and text of
  // blanks alone filters nothing.
  const Case cases[] = {
      {"everything", std::nullopt, std::nullopt, "", {war, old, bare, un}},
      {"a kind", NodeKind::Event, std::nullopt, "", {war, old, bare}},
      {"a kind and subkind", NodeKind::Event, "current", "", {war}},
      {"an empty subkind matches only empty ones", std::nullopt, "", "", {bare, un}},
      {"search in titles, any case", std::nullopt, std::nullopt, " \tWAR\t ", {war, old}},
      {"search in summaries", std::nullopt, std::nullopt, "river", {war}},
      {"a blank search is no condition", NodeKind::Entity, std::nullopt, " \t ", {un}},
      {"wildcards act as such", std::nullopt, std::nullopt, "50%", {bare}},
      {"no match", NodeKind::Pattern, std::nullopt, "", {}},
  };
  for (const Case& c : cases) {
    std::vector<std::int64_t> got;
    // Ordering by id gives the order of insertion, which makes the expected lists exact.
    for (const Node& node : graph.nodes(c.kind, c.subkind, c.search, 10, GraphStore::Order::ID)) got.push_back(node.id);
    EXPECT_EQ(got, c.ids) << c.name;
  }
  EXPECT_EQ(graph.nodes(std::nullopt, std::nullopt, "", 2, GraphStore::Order::ID).size(), 2u);
}

TEST_F(GraphNodeStoresTest, OrdersBySalienceUseTheEventWeightWhereStored) {
  const std::int64_t weighed = add(NodeKind::Event, "weighed", "", 0.1);
  const std::int64_t plain = add(NodeKind::Event, "plain", "", 0.5);
  const std::int64_t low = add(NodeKind::Event, "low", "", 0.3);
  // This node has the lowest salience, 0.1, but its stored weight of 0.9 takes the place of it.
  // The values compared are then 0.9, 0.5 and 0.3; by salience alone the node would come last.
  store.db().execute("UPDATE node SET weight = 0.9 WHERE id = ?", {weighed});
  store.db().execute("UPDATE node SET t_start = 1900 WHERE id = ?", {plain});
  store.db().execute("UPDATE node SET t_start = 1800 WHERE id = ?", {low});
  struct Case {
    GraphStore::Order order;
    std::vector<std::int64_t> ids;
  };
  // In the order by start time the weighed node comes first because it has none: SQLite sorts NULL
  // ahead of numbers when ascending. After it come 1800 and 1900.
  const Case cases[] = {
      {GraphStore::Order::SalienceThenRecent, {weighed, plain, low}},
      {GraphStore::Order::SalienceThenID, {weighed, plain, low}},
      {GraphStore::Order::ID, {weighed, plain, low}},
      {GraphStore::Order::TimeStart, {weighed, low, plain}},
  };
  for (const Case& c : cases) {
    std::vector<std::int64_t> got;
    for (const Node& node : graph.nodes(NodeKind::Event, std::nullopt, "", 10, c.order)) got.push_back(node.id);
    EXPECT_EQ(got, c.ids) << static_cast<int>(c.order);
  }
}

// ---------------------------------------------------------------------------------------------
// Salience, vectors, deletion

TEST_F(GraphNodeStoresTest, SalienceMovesTowardOne) {
  struct Case {
    double start, by, after;
  };
  // The step is a share of the distance to 1: 0.5 + 0.5 × 0.5 = 0.75. A step of 2 would reach 1.5
  // and ends at 1, and a step of −1 gives 0.5 − 0.5 = 0.
  const Case cases[] = {{0.5, 0.5, 0.75}, {0.5, 2.0, 1.0}, {0.5, -1.0, 0.0}, {0.2, 0.0, 0.2}};
  for (const Case& c : cases) {
    const std::int64_t id = add(NodeKind::Event, "n" + std::to_string(c.start) + std::to_string(c.by), "", c.start);
    store.db().execute("UPDATE node SET updated_at = 5 WHERE id = ?", {id});
    nodes.bumpSalience(id, c.by);
    EXPECT_DOUBLE_EQ(graph.node(id)->salience, c.after) << c.start << " by " << c.by;
    // This holds for the step of 0 as well: the salience stays at 0.2, yet the node still gets a
    // new update time.
    EXPECT_GT(graph.node(id)->updatedAt, 5);
  }
}

TEST_F(GraphNodeStoresTest, WritesAreStampedWithTheTimeOfTheGivenClock) {
  clock.set(1'000);
  const std::int64_t a = add(NodeKind::Event, "a");
  const std::int64_t b = add(NodeKind::Event, "b", "short");
  clock.set(2'000);
  nodes.upsertEdge(a, b, "r", 0.5, 0.5, "p", "", EdgeMerge::Replace);
  // "event:b" is the key that add derived from the title "b", so this updates that node. Its
  // summary is longer than "short" and is taken, which moves the update time to 2,000 and leaves
  // the creation time at 1,000.
  nodes.upsert(NodeStore::KeyedNode{NodeKind::Event, "", "b", "a longer summary", "", "event:b"});
  clock.set(3'000);
  nodes.bumpSalience(a, 0.1);
  const auto times = [&](std::int64_t id) {
    const Rows rows = store.db().query("SELECT created_at, updated_at FROM node WHERE id = ?", {id});
    return std::pair(rows.at(0).real(0), rows.at(0).real(1));
  };
  EXPECT_EQ(times(a), std::pair(1'000.0, 3'000.0));
  EXPECT_EQ(times(b), std::pair(1'000.0, 2'000.0));
  EXPECT_EQ(edge(a, b)->real("created_at"), 2'000.0);
}

// A store made for the writes that stamp no time (another store's work) makes those, and
// refuses every write that would stamp one instead of stamping a time nobody gave it.
TEST_F(GraphNodeStoresTest, AStoreMadeWithoutAClockWritesOnlyWhatStampsNoTime) {
  const std::int64_t a = add(NodeKind::Event, "a");
  const std::int64_t b = add(NodeKind::Event, "b");
  // Built on the same connection but without a clock. The nodes above come from the fixture's
  // store, because this one could not create them.
  NodeStore unstamped(store.db());
  unstamped.setWeight(a, 0.7);
  EXPECT_EQ(store.db().scalarDouble("SELECT weight FROM node WHERE id = ?", {a}), 0.7);

  const std::int64_t nodesBefore = count("SELECT count(*) FROM node");
  // A std::logic_error marks a mistake in the calling code and is kept apart from SQLiteError,
  // which reports a failing database.
  EXPECT_THROW(unstamped.bumpSalience(a, 0.1), std::logic_error);
  EXPECT_THROW(unstamped.upsert(NodeKind::Event, "", "c", "", "", std::nullopt, std::nullopt, std::nullopt, 0.5),
               std::logic_error);
  EXPECT_THROW(unstamped.upsertEdge(a, b, "r", 0.5, 0.5, "p", "", EdgeMerge::Replace), std::logic_error);
  EXPECT_THROW((void)unstamped.linkInvolves(a, b, 0.5, 0.5, "p", "", 0.1, 0.5), std::logic_error);
  // The refusals must leave nothing half done: no node c, no edge and the salience still at its
  // initial 0.5.
  EXPECT_EQ(count("SELECT count(*) FROM node"), nodesBefore);
  EXPECT_EQ(count("SELECT count(*) FROM edge"), 0);
  EXPECT_EQ(store.db().scalarDouble("SELECT salience FROM node WHERE id = ?", {a}), 0.5);
}

TEST_F(GraphNodeStoresTest, VectorsAreStoredAndReadBack) {
  const std::int64_t full = add(NodeKind::Event, "full");
  const std::int64_t empty = add(NodeKind::Pattern, "empty");
  const std::int64_t none = add(NodeKind::Entity, "none");
  const std::vector<float> vector = {0.6f, -0.8f, 0.0f};
  nodes.setEmbedding(full, vector);
  nodes.setEmbedding(empty, std::vector<float>{});
  nodes.setEmbedding(none + 100, vector);  // no such node: nothing happens

  // Raw little-endian floats in the vector table; the empty vector is an empty blob, not NULL.
  EXPECT_EQ(store.db().query("SELECT embedding FROM node_vector WHERE node_id = ?", {full})[0].blob("embedding"),
            Vector::data(vector));
  // Three floats of four bytes each make 12 bytes.
  EXPECT_EQ(count("SELECT length(embedding) FROM node_vector WHERE node_id = " + std::to_string(full)), 12);
  EXPECT_EQ(count("SELECT embedding IS NULL FROM node_vector WHERE node_id = " + std::to_string(empty)), 0);
  EXPECT_EQ(count("SELECT count(*) FROM node_vector WHERE node_id = " + std::to_string(none + 100)), 0);

  std::vector<GraphStore::EmbeddedNode> all = graph.allEmbeddings();
  std::sort(all.begin(), all.end(), [](const auto& x, const auto& y) { return x.id < y.id; });
  EXPECT_EQ(all, (std::vector<GraphStore::EmbeddedNode>{{full, NodeKind::Event, "", vector},
                                                        {empty, NodeKind::Pattern, "", {}}}));

  // An empty vector counts as present, so the node holding one is not offered again; just the node
  // that never got a vector is missing one.
  const std::vector<Node> missing = graph.nodesMissingEmbedding(10);
  ASSERT_EQ(missing.size(), 1u);
  EXPECT_EQ(missing[0].id, none);
  EXPECT_TRUE(graph.nodesMissingEmbedding(0).empty());

  // One node's vector: the stored one, the empty one, none without a vector or a node.
  EXPECT_EQ(graph.nodeVector(full), vector);
  EXPECT_EQ(graph.nodeVector(empty), std::vector<float>{});
  // Unset and empty differ: no vector gives no value, while a stored empty one gives a vector of
  // length 0. An id without a node reads the same as a node without a vector.
  EXPECT_EQ(graph.nodeVector(none), std::nullopt);
  EXPECT_EQ(graph.nodeVector(none + 100), std::nullopt);

  // A value that is not a blob is passed over; a short blob gives an empty vector.
  store.db().execute("UPDATE node_vector SET embedding = 'text' WHERE node_id = ?", {full});
  // This update takes effect because the node already has a row in node_vector, although no vector
  // was set for it. Two bytes are less than one float, so the value reads as an empty vector and
  // the node is listed, while the node with the text value drops out.
  store.db().execute("UPDATE node_vector SET embedding = x'0102' WHERE node_id = ?", {none});
  all = graph.allEmbeddings();
  std::sort(all.begin(), all.end(), [](const auto& x, const auto& y) { return x.id < y.id; });
  EXPECT_EQ(all, (std::vector<GraphStore::EmbeddedNode>{{empty, NodeKind::Pattern, "", {}},
                                                        {none, NodeKind::Entity, "", {}}}));
}

TEST_F(GraphNodeStoresTest, DeletingANodeTakesItsEdgesVectorAndWeightAlong) {
  const std::int64_t a = add(NodeKind::Event, "a");
  const std::int64_t b = add(NodeKind::Event, "b");
  const std::int64_t c = add(NodeKind::Event, "c");
  nodes.upsertEdge(a, b, "r", 0.5, 1, "p", "", EdgeMerge::Replace);
  nodes.upsertEdge(c, a, "r", 0.5, 1, "p", "", EdgeMerge::Replace);
  nodes.upsertEdge(b, c, "r", 0.5, 1, "p", "", EdgeMerge::Replace);
  nodes.setEmbedding(a, std::vector<float>{1, 0});
  // Rows in two further tables point at node a, to show that they are treated differently: the
  // weight goes with the node, the signal stays.
  store.db().execute(
      "INSERT INTO weight(node_id, nature, base, cost, decay, reliability, independence, surprise, consequence, "
      "centrality, confirmation, effective, updated) VALUES(?, 'data', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0)",
      {a});
  store.db().execute(
      "INSERT INTO signal(source_kind, source_name, url, title, fetched_at, status, node_id) "
      "VALUES('rss', 'x', 'u', 't', 0, 1, ?)",
      {a});

  nodes.deleteNode(a);
  EXPECT_FALSE(graph.node(a));
  EXPECT_TRUE(graph.node(b));
  EXPECT_EQ(count("SELECT count(*) FROM edge"), 1);  // only b -> c is left
  EXPECT_EQ(count("SELECT count(*) FROM weight"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM node_vector WHERE node_id = " + std::to_string(a)), 0);
  // The signal's node_id is not cleared, so code that follows it must expect that no such node
  // exists any more.
  EXPECT_EQ(count("SELECT node_id FROM signal"), a);  // the signal keeps the id
  EXPECT_TRUE(graph.links(a, 10).empty());
  EXPECT_NO_THROW(nodes.deleteNode(a));  // no node: nothing happens

  // A refused delete is thrown, and the node stays with its edges.
  store.db().executeScript("CREATE TRIGGER keep_b BEFORE DELETE ON node WHEN OLD.id = " + std::to_string(b) +
                           " BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  // Node b still has its edge to c when the trigger refuses the delete. The edge count of 1
  // afterwards shows that removing the edges and removing the node stand or fall together.
  EXPECT_THROW(nodes.deleteNode(b), SQLiteError);
  EXPECT_TRUE(graph.node(b));
  EXPECT_EQ(count("SELECT count(*) FROM edge"), 1);
}

// ---------------------------------------------------------------------------------------------
// Large id lists

// ---------------------------------------------------------------------------------------------
// The indexes of the weight, set aside for a write of most weights

// Setting the weight's indexes aside drops both inside the caller's transaction and making
// them again gives the schema's own: the same definitions, the same query plans, and entries
// that hold the weights written meanwhile. Secure deletion is as it was before, whichever way
// it was set. A transaction that fails in between leaves them as they were.
TEST_F(GraphNodeStoresTest, TheWeightsIndexesAreSetAsideAndMadeAgainAsTheSchemaMakesThem) {
  // Reads the stored definition texts of the node table's indexes. Those SQLite makes itself for a
  // uniqueness constraint have no text and are left out by the NULL check.
  const auto schemaOf = [&] {
    std::vector<std::string> entries;
    for (const Row& row : store.db().query("SELECT name, sql FROM sqlite_master WHERE type = 'index' AND "
                                           "tbl_name = 'node' AND sql IS NOT NULL ORDER BY name")) {
      entries.push_back(row.text("name") + ": " + row.text("sql"));
    }
    return entries;
  };
  const auto planOf = [&](const std::string& sql) {
    std::string plan;
    for (const Row& row : store.db().query("EXPLAIN QUERY PLAN " + sql)) plan += row.text("detail") + "\n";
    return plan;
  };
  // A reader of each index.
  const std::string byTime =
      "SELECT domain, weight FROM node WHERE kind = 'event' AND subkind = 'current' AND created_at > 0";
  const std::string bySphere =
      "SELECT created_at, weight FROM node WHERE kind = 'event' AND subkind = 'current' "
      "AND domain = 'conflict'";
  // Even events go to "economy" and odd ones to "conflict", with a weight of 0.01 × i. The odd
  // numbers up to 39 add up to 400, so the "conflict" weights must sum to 4.0 further down.
  std::vector<std::pair<std::int64_t, double>> weights;
  for (int i = 0; i < 40; ++i) {
    const std::int64_t id = nodes
                                .upsert(NodeKind::Event, "current", "event " + std::to_string(i), "",
                                        i % 2 ? "conflict" : "economy", std::nullopt, std::nullopt, std::nullopt, 0.5)
                                .id;
    weights.emplace_back(id, 0.01 * i);
  }
  const std::vector<std::string> schema = schemaOf();
  const std::string timePlan = planOf(byTime);
  const std::string spherePlan = planOf(bySphere);
  // Both plans must use their index to begin with. Otherwise comparing the plans before and after
  // would pass without proving anything about the indexes.
  ASSERT_NE(timePlan.find("node_event_time"), std::string::npos) << timePlan;
  ASSERT_NE(spherePlan.find("node_sphere"), std::string::npos) << spherePlan;

  for (const char* secure : {"ON", "OFF", "FAST"}) {
    SCOPED_TRACE(secure);
    store.db().execute(std::string("PRAGMA secure_delete = ") + secure);
    // The setting is read back as SQLite reports it, so the later check compares like with like
    // for each of the three modes.
    const std::int64_t secureBefore = count("PRAGMA secure_delete");
    // Dropping, writing and making again share one transaction, so no other connection sees the
    // table without its indexes and a failure restores them.
    store.db().transaction([&] {
      // The result records which of the two indexes were there, node_event_time first and
      // node_sphere second. It must be kept and handed to remakeWeightIndexes, which goes by it.
      const NodeStore::WeightIndexes aside = nodes.setAsideWeightIndexes();
      EXPECT_EQ(aside, (NodeStore::WeightIndexes{true, true}));
      EXPECT_EQ(count("SELECT count(*) FROM sqlite_master WHERE name IN ('node_event_time', 'node_sphere')"), 0);
      EXPECT_EQ(count("PRAGMA secure_delete"), secureBefore);
      nodes.setWeights(weights);
      nodes.remakeWeightIndexes(aside);
    });
    EXPECT_EQ(schemaOf(), schema);
    EXPECT_EQ(planOf(byTime), timePlan);
    EXPECT_EQ(planOf(bySphere), spherePlan);
    // The integrity check also compares index entries with the table's rows, so an index made
    // again with missing or stale entries would not give "ok".
    EXPECT_EQ(store.db().query("PRAGMA integrity_check")[0].text(0), "ok");
    // The entries hold the weights written while the indexes were away.
    EXPECT_NEAR(store.db().scalarDouble("SELECT sum(weight) FROM node INDEXED BY node_sphere WHERE kind = 'event' "
                                        "AND subkind = 'current' AND domain = 'conflict'"),
                0.01 * (1 + 3 + 5 + 7 + 9 + 11 + 13 + 15 + 17 + 19 + 21 + 23 + 25 + 27 + 29 + 31 + 33 + 35 + 37 + 39),
                1e-9);
  }

  // Rolled back, the drop is undone with the rest.
  EXPECT_THROW(store.db().transaction([&] {
    // The exception leaves the transaction's body after the drop and before the indexes are made
    // again. The transaction rolls back and passes the exception on, so the caller needs no repair
    // step.
    nodes.setAsideWeightIndexes();
    throw std::runtime_error("the pass failed");
  }),
               std::runtime_error);
  EXPECT_EQ(schemaOf(), schema);

  // Only the indexes there are are set aside, and only those are made again.
  store.db().execute("DROP INDEX node_sphere");
  store.db().transaction([&] {
    // With node_sphere already gone the second flag is false, so remaking restores node_event_time
    // and does not create an index that was missing before.
    const NodeStore::WeightIndexes aside = nodes.setAsideWeightIndexes();
    EXPECT_EQ(aside, (NodeStore::WeightIndexes{true, false}));
    nodes.remakeWeightIndexes(aside);
  });
  EXPECT_EQ(count("SELECT count(*) FROM sqlite_master WHERE name = 'node_sphere'"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM sqlite_master WHERE name = 'node_event_time'"), 1);
  store.db().execute("DROP INDEX node_event_time");
  // With neither index there, setting aside is no error and reports nothing to make again.
  store.db().transaction([&] { EXPECT_FALSE(nodes.setAsideWeightIndexes().any()); });
}

TEST(IDChunks, CutListsBelowTheParameterLimit) {
  std::vector<std::int64_t> ids(2 * kIDChunkSize + 1);
  for (std::size_t i = 0; i < ids.size(); ++i) ids[i] = static_cast<std::int64_t>(i);
  struct Case {
    std::size_t count, size;
    std::vector<std::size_t> chunks;
  };
  // The sizes cover an empty list, which gives no chunk at all, an exact fit, which leaves no
  // empty chunk behind, and a remainder of one. A chunk size of 0 could make no progress through
  // the list and is raised to 1.
  const Case cases[] = {
      {0, kIDChunkSize, {}},
      {1, kIDChunkSize, {1}},
      {kIDChunkSize, kIDChunkSize, {kIDChunkSize}},
      {2 * kIDChunkSize + 1, kIDChunkSize, {kIDChunkSize, kIDChunkSize, 1}},
      {5, 2, {2, 2, 1}},
      {3, 0, {1, 1, 1}},  // a size of 0 counts as 1
  };
  for (const Case& c : cases) {
    const std::span<const std::int64_t> list(ids.data(), c.count);
    std::vector<std::size_t> sizes;
    std::int64_t next = 0;
    for (std::span<const std::int64_t> chunk : idChunks(list, c.size)) {
      sizes.push_back(chunk.size());
      // ids holds its own positions, so counting along checks that the chunks cover the list in
      // order, with no id skipped or repeated where two chunks meet.
      for (std::int64_t id : chunk) EXPECT_EQ(id, next++);
    }
    EXPECT_EQ(sizes, c.chunks) << c.count << " by " << c.size;
  }
  // Repeats are removed without sorting: each id keeps the place of its first appearance.
  EXPECT_EQ(uniqueIDs(std::vector<std::int64_t>{3, 1, 3, 2, 1}), (std::vector<std::int64_t>{3, 1, 2}));
}

TEST(IDChunks, RowsAreWrittenInBatchesOfFewSizes) {
  struct Case {
    std::size_t total, most;
    std::vector<std::size_t> sizes;
  };
  // Full batches come first, then the rest is split into falling powers of two: 300 is 256 and 44,
  // and 44 is 32 + 8 + 4. With a limit of 256, just nine different batch sizes can occur, whatever
  // the total.
  const Case cases[] = {
      {0, 256, {}},
      {1, 256, {1}},
      {256, 256, {256}},
      {300, 256, {256, 32, 8, 4}},
      {2 * 256 + 255, 256, {256, 256, 128, 64, 32, 16, 8, 4, 2, 1}},
      {7, 4, {4, 2, 1}},
  };
  for (const Case& c : cases) EXPECT_EQ(rowBatches(c.total, c.most), c.sizes) << c.total << " by " << c.most;
}

TEST_F(GraphNodeStoresTest, IDListsOfAnyLengthAreRead) {
  // 40,000 nodes, a chain of edges between them, and id lists longer than SQLite's default
  // limit of 32,766 bound parameters per statement.
  constexpr std::int64_t kNodes = 40000;
  store.db().execute(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?)\n"
      "INSERT INTO node(id, kind, title, key, created_at, updated_at) SELECT i, 'event', 'n' || i, 'event:n' || i, 0, "
      "0 "
      "FROM n",
      {kNodes});
  // Node 1 has no predecessor, so there are 39,999 edges. An edge that ends at an even id weighs
  // 0.5 and one that ends at an odd id weighs −0.25, which lets the checks below tell the two
  // neighbours of a node apart.
  store.db().execute(
      "INSERT INTO edge(src, dst, relation, weight, created_at)\n"
      "SELECT id - 1, id, 'next', CASE WHEN id % 2 = 0 THEN 0.5 ELSE -0.25 END, 0 FROM node WHERE id > 1");
  std::vector<std::int64_t> ids;
  for (std::int64_t i = kNodes + 5; i >= 1; --i) ids.push_back(i);  // five missing, newest first

  const std::vector<Node> nodes = graph.nodes(ids);
  ASSERT_EQ(nodes.size(), static_cast<std::size_t>(kNodes));
  // The five highest ids asked for do not exist and are skipped, so the first result is node
  // 40,000. From there each id must be one lower than the last, also where one chunk ends and the
  // next begins.
  for (std::size_t i = 0; i < nodes.size(); ++i) ASSERT_EQ(nodes[i].id, kNodes - static_cast<std::int64_t>(i));

  // Every edge once from each end, across chunk boundaries.
  EXPECT_EQ(graph.neighbours(ids).size(), static_cast<std::size_t>(2 * (kNodes - 1)));

  // Odd rows against even columns: each odd node is joined to its two even neighbours.
  std::vector<std::int64_t> odd, even;
  for (std::int64_t i = 1; i <= kNodes; ++i) (i % 2 ? odd : even).push_back(i);
  const GraphStore::WeightMatrix m = graph.weights(odd, even);
  ASSERT_EQ(m.size(), odd.size());
  // Node 1 starts the chain and has just node 2 beside it. Node 39,999 on the next line lies
  // between 39,998, by the −0.25 edge that ends at itself, and 40,000, by a 0.5 edge.
  EXPECT_EQ(m.at(1), (std::unordered_map<std::int64_t, double>{{2, 0.5}}));
  EXPECT_EQ(m.at(kNodes - 1), (std::unordered_map<std::int64_t, double>{{kNodes - 2, -0.25}, {kNodes, 0.5}}));
}

// ---------------------------------------------------------------------------------------------
// Database errors

TEST_F(GraphNodeStoresTest, ReadersGiveEmptyResultsAndUpsertNodeThrowsOnDatabaseErrors) {
  const std::int64_t a = add(NodeKind::Event, "a");
  // Foreign keys are switched off first: with them on, SQLite deletes a table's rows before
  // dropping it and may refuse while other tables still refer to them.
  store.db().executeScript("PRAGMA foreign_keys=OFF; DROP TABLE edge; DROP TABLE weight; DROP TABLE node;");
  EXPECT_THROW(add(NodeKind::Event, "b"), SQLiteError);
  // Readers do not report the failure, so an empty result can mean either that there is no such
  // row or that the database could not be read.
  EXPECT_FALSE(graph.node(a));
  EXPECT_FALSE(graph.node(std::string_view("event:a")));
  EXPECT_TRUE(graph.nodes(std::vector<std::int64_t>{a}).empty());
  EXPECT_TRUE(graph.nodes(std::nullopt, std::nullopt, "", 10, GraphStore::Order::ID).empty());
  EXPECT_TRUE(graph.nodesMissingEmbedding(10).empty());
  EXPECT_TRUE(graph.allEmbeddings().empty());
  EXPECT_TRUE(graph.links(a, 10).empty());
  EXPECT_TRUE(graph.weights({a}, {a + 1}).empty());
  EXPECT_TRUE(graph.neighbours({a}).empty());
  // Writers hand the error to their caller.
  EXPECT_THROW(nodes.bumpSalience(a, 0.1), SQLiteError);
  // For an id without a node setEmbedding does nothing, but a failing statement is still thrown.
  // The same split holds for upsertEdge below, which passes over a missing end yet throws when the
  // table is gone.
  EXPECT_THROW(nodes.setEmbedding(a, std::vector<float>{1.0f}), SQLiteError);
  EXPECT_THROW(nodes.setNatureIfUnset(a, "data"), SQLiteError);
  EXPECT_THROW(nodes.deleteEdge(a, a + 1, "r"), SQLiteError);
  EXPECT_THROW(nodes.upsertEdge(a, a + 1, "r", 0.5, 0.5, "p", "", EdgeMerge::Replace), SQLiteError);
  // The connection is still usable and no transaction is left open.
  EXPECT_EQ(store.db().transactionDepth(), 0);
}

}  // namespace
}  // namespace drovi
