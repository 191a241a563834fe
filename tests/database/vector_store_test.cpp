// The generation of the stored node vectors (database/vector_store.h): which writes move it
// on and log their node, with foreign keys on or off, that a rolled-back write leaves no
// trace, pruning, and re-watching.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "drovi/database/graph_store.h"
#include "drovi/database/node_store.h"
#include "drovi/database/store.h"
#include "drovi/database/vector_store.h"
#include "drovi/platform/clock.h"
#include "drovi/records/vector.h"
#include "support/temp_dir.h"
#include "support/test_sql.h"

namespace drovi {
namespace {

class VectorStoreTest : public ::testing::Test {
 protected:
  VectorStoreTest() { vectors.watch(); }

  std::int64_t generation() { return vectors.state().generation.value(); }
  // A node "N<n>" with or without a vector.
  std::int64_t node(int n, bool embedded) {
    const std::int64_t id = store.db().insert(
        "INSERT INTO node(kind, subkind, title, key, created_at, updated_at) VALUES('event', 'current', ?, ?, 0, 0)",
        {"N" + std::to_string(n), "event:n" + std::to_string(n)});
    if (embedded) NodeStore(store.db(), systemClock()).setEmbedding(id, std::vector<float>{1.0f, 0.0f});
    return id;
  }

  test::TempDir folder;
  Store store{folder.file("vectors.sqlite").string()};
  VectorStore vectors{store.db()};
};

TEST_F(VectorStoreTest, EveryWriteOfAVectorMovesTheGenerationOnAndLogsItsNode) {
  const std::int64_t embedded = node(1, true);
  const std::int64_t bare = node(2, false);
  struct Case {
    const char* what;
    std::string sql;
    std::vector<std::int64_t> logged;  // empty: the generation stays
  };
  const std::string id = std::to_string(embedded);
  const std::string bareID = std::to_string(bare);
  const std::string moved = std::to_string(embedded + 100);
  const std::string movedAgain = std::to_string(embedded + 200);
  const Case cases[] = {
      {"title of an embedded node", "UPDATE node SET title = 'T' WHERE id = " + id, {}},
      {"the same vector again", "UPDATE node_vector SET embedding = embedding WHERE node_id = " + id, {}},
      {"a node without a vector", "UPDATE node SET subkind = 'historical' WHERE id = " + bareID, {}},
      {"a node's first vector",
       "UPDATE node_vector SET embedding = x'0000803f00000000' WHERE node_id = " + bareID,
       {bare}},
      {"another vector", "UPDATE node_vector SET embedding = x'000000000000803f' WHERE node_id = " + id, {embedded}},
      {"its subkind", "UPDATE node SET subkind = 'historical' WHERE id = " + id, {embedded}},
      {"its kind", "UPDATE node SET kind = 'factor' WHERE id = " + id, {embedded}},
      {"its vector removed", "UPDATE node_vector SET embedding = NULL WHERE node_id = " + id, {embedded}},
      {"a node without a vector inserted",
       "INSERT INTO node(kind, title, key, created_at, updated_at) VALUES('entity', 'E', 'entity:e', 0, 0)",
       {}},
      {"a node with a vector inserted",
       "INSERT INTO node(id, kind, title, key, created_at, updated_at) VALUES(500, 'entity', 'F', 'entity:f', 0, 0);\n"
       "INSERT INTO node_vector(node_id, embedding) VALUES(500, x'0000803f00000000')\n"
       "ON CONFLICT(node_id) DO UPDATE SET embedding = excluded.embedding",
       {500}},
      {"a node moved to another id", "UPDATE node SET id = " + moved + " WHERE id = " + bareID, {embedded + 100, bare}},
      {"moved again without foreign keys",
       "PRAGMA foreign_keys = OFF; UPDATE node SET id = " + movedAgain + " WHERE id = " + moved +
           "; PRAGMA foreign_keys = ON",
       {embedded + 200, embedded + 100}},
      {"a node with a vector deleted", "DELETE FROM node WHERE id = 500", {500}},
      {"one deleted without foreign keys",
       "PRAGMA foreign_keys = OFF; DELETE FROM node WHERE id = " + movedAgain + "; PRAGMA foreign_keys = ON",
       {embedded + 200}},
      {"a node without one deleted", "DELETE FROM node WHERE key = 'entity:e'", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::int64_t before = generation();
    store.db().executeScript(c.sql);
    const std::int64_t after = generation();
    if (c.logged.empty()) {
      EXPECT_EQ(after, before);
      continue;
    }
    EXPECT_GT(after, before);
    EXPECT_EQ(vectors.changedNodes(before, after), c.logged);
    EXPECT_EQ(vectors.changeCount(before, after), static_cast<std::int64_t>(c.logged.size()));
  }
  // Every node has its vector row and no other row is left: a node's row went with it.
  EXPECT_EQ(store.db().scalarInt("SELECT count(*) FROM node_vector"),
            store.db().scalarInt("SELECT count(*) FROM node"));
  EXPECT_EQ(store.db().scalarInt("SELECT count(*) FROM node_vector LEFT JOIN node ON node.id = node_id WHERE node.id "
                                 "IS NULL"),
            0);
}

TEST_F(VectorStoreTest, ARolledBackWriteLeavesNoTraceAndTheNextWriteGetsAnotherGeneration) {
  const std::int64_t first = node(1, true);
  const std::int64_t before = generation();
  std::int64_t inside = 0;
  EXPECT_THROW(store.db().transaction([&] {
    store.db().execute("DELETE FROM node WHERE id = ?", {first});
    inside = generation();
    throw std::runtime_error("changed its mind");
  }),
               std::runtime_error);
  EXPECT_GT(inside, before);
  EXPECT_EQ(generation(), before);
  EXPECT_TRUE(vectors.changedNodes(before, inside).empty());
  EXPECT_TRUE(vectors.passedThrough(before, vectors.state()));
  EXPECT_FALSE(vectors.passedThrough(inside, vectors.state()));
  // A copy made inside the rolled-back transaction named `inside`; the same write made again
  // lands on a random other generation, so that copy can never pass for current.
  store.db().execute("DELETE FROM node WHERE id = ?", {first});
  EXPECT_NE(generation(), inside);
}

TEST_F(VectorStoreTest, PruningDropsTheLogUpToAGenerationAndOnlyMovesForward) {
  const std::int64_t start = generation();
  node(1, true);
  const std::int64_t middle = generation();
  node(2, true);
  const std::int64_t end = generation();
  vectors.prune(middle);
  EXPECT_EQ(vectors.state().pruned, middle);
  EXPECT_EQ(vectors.changeCount(start, end), 1);
  EXPECT_EQ(vectors.changedNodes(start, end), (std::vector<std::int64_t>{2}));
  // The mark and the generations logged after it were passed through; those pruned before the
  // mark can no longer be told from generations of another history.
  const VectorStore::State state = vectors.state();
  EXPECT_TRUE(vectors.passedThrough(middle, state));
  EXPECT_TRUE(vectors.passedThrough(end, state));
  EXPECT_FALSE(vectors.passedThrough(start, state));
  EXPECT_FALSE(vectors.passedThrough(end + 1, state));
  vectors.prune(start);
  EXPECT_EQ(vectors.state().pruned, middle);
}

// Dropping the oldest changes a piece at a time leaves the log true at every step: a copy at
// a generation whose change is gone is read afresh, one at a later generation still reads
// every change after its own; the pruned mark stays.
TEST_F(VectorStoreTest, DroppingTheOldestChangesLeavesEveryLaterCopyItsChanges) {
  std::vector<std::int64_t> generations;
  for (int n = 1; n <= 3; ++n) {
    node(n, true);
    generations.push_back(generation());
  }
  const VectorStore::State before = vectors.state();
  EXPECT_EQ(vectors.dropOldestChanges(generations[2], 2), 2);
  const VectorStore::State after = vectors.state();
  EXPECT_EQ(after.pruned, before.pruned);
  EXPECT_FALSE(vectors.passedThrough(generations[0], after));
  EXPECT_FALSE(vectors.passedThrough(generations[1], after));
  EXPECT_TRUE(vectors.passedThrough(generations[2], after));
  // Only what is up to the generation given goes, oldest first.
  node(4, true);
  EXPECT_EQ(vectors.dropOldestChanges(generations[2], 5), 1);
  EXPECT_EQ(vectors.changedNodes(generations[2], generation()), (std::vector<std::int64_t>{4}));
  EXPECT_EQ(vectors.dropOldestChanges(generations[2], 5), 0);
}

TEST_F(VectorStoreTest, WatchingAgainMovesOnAndMarksTheLogIncomplete) {
  EXPECT_TRUE(vectors.watching());
  node(1, true);
  const VectorStore::State before = vectors.state();
  // Triggers gone (as with a table made anew), a write goes unlogged, and a new node gets no
  // vector row.
  for (const char* trigger : {"node_vectors_insert", "node_vectors_update", "node_vectors_delete",
                              "node_vectors_node_insert", "node_vectors_node_update", "node_vectors_node_delete"}) {
    store.db().execute(std::string("DROP TRIGGER ") + trigger);
    EXPECT_FALSE(vectors.watching()) << trigger;
  }
  node(2, true);
  const std::int64_t bare = node(4, false);
  EXPECT_EQ(vectors.state(), before);
  EXPECT_TRUE(GraphStore(store.db()).nodesMissingEmbedding(10).empty());
  const VectorStore::State after = vectors.watch();
  EXPECT_TRUE(vectors.watching());
  EXPECT_GT(*after.generation, *before.generation);
  EXPECT_EQ(after.pruned, *after.generation);  // nobody may catch up across the unlogged write
  // The node made meanwhile has its row again, so it is embedded like any other.
  const std::vector<Node> missing = GraphStore(store.db()).nodesMissingEmbedding(10);
  ASSERT_EQ(missing.size(), 1u);
  EXPECT_EQ(missing[0].id, bare);

  // Without its row, the generation is absent until watched again.
  store.db().execute("DELETE FROM kv WHERE key = 'vectors.generation'");
  EXPECT_FALSE(vectors.state().generation.has_value());
  node(3, true);  // the triggers find no generation to move: no error for the writer
  EXPECT_TRUE(vectors.watch().generation.has_value());
}

TEST_F(VectorStoreTest, StoredNodesComeInIdOrderAndByIdsWithOrWithoutVectors) {
  const std::int64_t a = node(1, true);
  const std::int64_t b = node(2, false);
  const std::int64_t c = node(3, true);
  std::vector<std::int64_t> all;
  vectors.forEachStored([&](std::int64_t id, std::string_view kind, std::string_view subkind,
                            std::optional<std::span<const std::uint8_t>> embedding) {
    EXPECT_EQ(kind, "event");
    EXPECT_EQ(subkind, "current");
    EXPECT_EQ(embedding->size(), 8u);
    all.push_back(id);
  });
  EXPECT_EQ(all, (std::vector<std::int64_t>{a, c}));
  std::vector<std::pair<std::int64_t, bool>> some;
  const std::vector<std::int64_t> wanted = {b, 999, c, b};
  vectors.forEachStored(wanted, [&](std::int64_t id, std::string_view, std::string_view,
                                    std::optional<std::span<const std::uint8_t>> embedding) {
    some.emplace_back(id, embedding.has_value());
  });
  std::sort(some.begin(), some.end());
  EXPECT_EQ(some, (std::vector<std::pair<std::int64_t, bool>>{{b, false}, {c, true}}));
}

}  // namespace
}  // namespace drovi
