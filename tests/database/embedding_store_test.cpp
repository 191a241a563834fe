// The vectors a rebuild makes beside the stored ones (database/embedding_store.h): what is
// still to be made for a backend, another backend's rows dropped, and the one step that puts
// them in place.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "drovi/database/embedding_store.h"
#include "drovi/database/node_store.h"
#include "drovi/database/settings_store.h"
#include "drovi/database/store.h"
#include "drovi/database/vector_store.h"
#include "drovi/platform/clock.h"
#include "drovi/records/vector.h"
#include "support/temp_dir.h"
#include "support/test_sql.h"

namespace drovi {
namespace {

using Owner = EmbeddingStore::Owner;
using Vectors = std::vector<std::vector<float>>;

class StagedVectorsTest : public ::testing::Test {
 protected:
  StagedVectorsTest() {
    for (int n = 1; n <= 3; ++n) {
      nodes.push_back(
          db().insert("INSERT INTO node(kind, subkind, title, summary, key, created_at, updated_at) "
                      "VALUES('event', 'current', ?, ?, ?, 0, 0)",
                      {"N" + std::to_string(n), n == 1 ? "" : "S" + std::to_string(n), "event:n" + std::to_string(n)}));
      NodeStore(db(), systemClock()).setEmbedding(nodes.back(), old);
    }
    question = db().insert("INSERT INTO question(text, criteria, created_at, embedding) VALUES('Q?', 'C', 0, ?)",
                           {SQLBlob(Vector::data(old))});
    rule = db().insert(
        "INSERT INTO rule(module, title, cond, implication, created_at, embedding) VALUES('m', 'R', 'W', 'T', 0, ?)",
        {SQLBlob(Vector::data(old))});
    db().execute(
        "INSERT INTO reference_case(source, external_id, text, outcome, embedding) VALUES('m', '1', 'A case', 1, ?)",
        {SQLBlob(Vector::data(old))});
  }

  SQLiteDB& db() { return store.db(); }
  std::string column(const std::string& sql) {
    std::string all;
    for (const Row& row : db().query(sql)) {
      const std::optional<SQLBlob> blob = row.blob("embedding");
      all += blob ? std::to_string(Vector::floats(*blob).at(0)).substr(0, 3) + ";" : std::string("null;");
    }
    return all;
  }

  const std::vector<float> old{1.0f, 0.0f};
  const std::vector<float> fresh{2.0f, 0.0f, 0.0f};
  test::TempDir folder;
  Store store{folder.file("staged.sqlite").string()};
  EmbeddingStore vectors{store.db()};
  std::vector<std::int64_t> nodes;
  std::int64_t question = 0;
  std::int64_t rule = 0;
};

TEST_F(StagedVectorsTest, WhatIsLeftToMakeIsCountedPerBackendAndAnotherBackendsRowsGo) {
  EXPECT_EQ(vectors.unstaged("b").nodes, 3);
  vectors.stage(Owner::node, "b", std::vector<std::int64_t>{nodes[0], nodes[1]}, Vectors{fresh, fresh});
  vectors.stage(Owner::question, "other", std::vector<std::int64_t>{question}, Vectors{fresh});
  const EmbeddingStore::MissingVectors left = vectors.unstaged("b");
  EXPECT_EQ(left.nodes, 1);
  EXPECT_EQ(left.questions, 1);  // staged by another backend
  EXPECT_EQ(left.rules, 1);
  // Nodes are read by id after a cursor, with the texts they are embedded by.
  const std::vector<EmbeddingStore::UnstagedNode> after = vectors.unstagedNodes("b", 0, 10);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].id, nodes[2]);
  EXPECT_EQ(after[0].summary, "S3");
  EXPECT_TRUE(vectors.unstagedNodes("b", nodes[2], 10).empty());
  EXPECT_EQ(vectors.unstagedNodes("other", 0, 2).size(), 2u);
  ASSERT_EQ(vectors.unstagedRules("b").size(), 1u);
  EXPECT_EQ(vectors.unstagedRules("b")[0].embeddingText(), "R. W T");
  // A rebuild with "b" keeps its own two rows and drops the other backend's.
  EXPECT_EQ(vectors.keepStagedOf("b"), 2);
  EXPECT_EQ(vectors.stagedCount(), 2);
  EXPECT_EQ(vectors.stagedLengths("b"), (std::vector<std::int64_t>{12}));
  EXPECT_EQ(vectors.dropStaged(), 2);
  EXPECT_EQ(vectors.stagedCount(), 0);
}

TEST_F(StagedVectorsTest, PuttingInPlaceGivesEachItsStagedVectorAndTheFileGoesAfter) {
  vectors.stage(Owner::node, "b", nodes, Vectors{fresh, fresh});  // the third node has none
  vectors.stage(Owner::question, "b", std::vector<std::int64_t>{question}, Vectors{fresh});
  vectors.stage(Owner::rule, "other", std::vector<std::int64_t>{rule}, Vectors{fresh});
  // Stored vectors stay as they are until the one step.
  EXPECT_EQ(column("SELECT embedding FROM node_vector ORDER BY node_id"), "1.0;1.0;1.0;");
  vectors.putStagedInPlace("b");
  EXPECT_EQ(column("SELECT embedding FROM node_vector ORDER BY node_id"), "2.0;2.0;null;");
  EXPECT_EQ(column("SELECT embedding FROM question"), "2.0;");
  EXPECT_EQ(column("SELECT embedding FROM rule"), "null;");  // staged by another backend
  EXPECT_EQ(column("SELECT embedding FROM reference_case"), "null;");
  const std::filesystem::path staging = EmbeddingStore::stagingFile(vectors.databaseFile());
  EXPECT_TRUE(std::filesystem::exists(staging));
  EXPECT_EQ(vectors.dropStaged(), 4);
  EXPECT_FALSE(std::filesystem::exists(staging));
  EXPECT_FALSE(vectors.hasStaging());
  EXPECT_EQ(vectors.stagedCount(), 0);
}

// The staged vectors take the space of a second copy of every vector. They live in a file of
// their own beside the database, which goes once they are in place: the database file is no
// larger after a rebuild to vectors of the same length, and has no free pages left over.
TEST_F(StagedVectorsTest, TheDatabaseFileHoldsNoStagingAndKeepsItsSizeAfterTheMove) {
  const std::vector<float> wide(512, 0.25f);
  const std::vector<float> wider(512, 0.5f);
  std::vector<std::int64_t> many;
  NodeStore writer(db(), systemClock());
  db().transaction([&] {
    for (int n = 0; n < 400; ++n) {
      many.push_back(
          db().insert("INSERT INTO node(kind, subkind, title, key, created_at, updated_at) "
                      "VALUES('event', 'current', 'T', ?, 0, 0)",
                      {"event:many" + std::to_string(n)}));
      writer.setEmbedding(many.back(), wide);
    }
  });
  const auto pages = [&] { return db().scalarInt("PRAGMA page_count"); };
  db().scalarInt("PRAGMA wal_checkpoint(TRUNCATE)");
  const std::int64_t before = pages();
  vectors.stage(Owner::node, "b", many, Vectors(many.size(), wider));
  EXPECT_EQ(db().scalarInt("SELECT count(*) FROM main.sqlite_master WHERE name = 'staged_vector'"), 0);
  db().transaction([&] { vectors.putStagedInPlace("b"); });
  EXPECT_EQ(vectors.dropStaged(), 400);
  db().scalarInt("PRAGMA wal_checkpoint(TRUNCATE)");
  // The move itself notes the changed vectors for the weighing: a few pages, not a copy.
  EXPECT_LE(pages(), before + before / 20);
  EXPECT_LE(db().scalarInt("PRAGMA freelist_count"), 8);
  EXPECT_EQ(db().scalarInt("SELECT count(*) FROM node_vector WHERE length(embedding) = 512 * 4 AND "
                           "substr(embedding, 1, 4) = ?",
                           {SQLBlob(Vector::data(std::vector<float>{0.5f}))}),
            400);
}

// The move in short transactions: the node vectors go beside the stored ones a piece at a time
// while another connection writes between the pieces, and one transaction puts them in place.
// Between two pieces the other connection reads the old vectors and backend only; the table
// put in place follows what it wrote meanwhile: a node made has a row without a vector, a node
// deleted has none, a node renumbered keeps its new vector under its new id, and the vector the
// other connection wrote with the old backend is not kept.
TEST_F(StagedVectorsTest, TheMoveInShortTransactionsFollowsWhatAnotherConnectionWritesBetweenPieces) {
  vectors.stage(Owner::node, "b", nodes, Vectors(nodes.size(), fresh));
  vectors.stage(Owner::question, "b", std::vector<std::int64_t>{question}, Vectors{fresh});
  vectors.stage(Owner::rule, "b", std::vector<std::int64_t>{rule}, Vectors{fresh});
  SettingsStore(db()).set("embedding.backend", "a");
  SQLiteDB other(folder.file("staged.sqlite").string());
  const auto otherSees = [&] {
    std::string seen = SettingsStore(other).get("embedding.backend").value_or("none") + ":";
    for (const Row& row : other.query("SELECT embedding FROM node_vector ORDER BY node_id")) {
      const std::optional<SQLBlob> blob = row.blob("embedding");
      seen += blob ? std::to_string(Vector::floats(*blob).at(0)).substr(0, 3) + ";" : std::string("null;");
    }
    return seen;
  };
  const VectorStore::State before = VectorStore(db()).state();
  ASSERT_TRUE(before.generation);
  const std::int64_t changesBefore =
      db().scalarInt("SELECT CAST(value AS INTEGER) FROM kv WHERE key = 'weights.changes'");

  ASSERT_FALSE(vectors.hasVectorsAside());
  vectors.beginVectorsAside();
  EXPECT_TRUE(vectors.hasVectorsAside());
  std::int64_t made = 0;
  std::vector<std::string> seen;
  for (std::int64_t after = 0, piece = 1;; ++piece) {
    const std::int64_t through = vectors.putVectorsAside("b", after, 1);
    if (through == 0) break;
    EXPECT_GT(through, after);
    after = through;
    seen.push_back(otherSees());
    if (piece != 1) continue;
    // Between the first two pieces: the first node (filled) is renumbered, the second (not yet
    // filled) deleted, a node made, and the third node's vector written with the old backend.
    other.transaction([&] {
      other.execute("UPDATE node SET id = 100 WHERE id = ?", {nodes[0]});
      NodeStore(other, systemClock()).deleteNode(nodes[1]);
      made = other.insert(
          "INSERT INTO node(kind, subkind, title, key, created_at, updated_at) VALUES('event', 'current', 'M', "
          "'event:made', 0, 0)");
      EXPECT_TRUE(NodeStore(other, systemClock()).setEmbedding(nodes[2], std::vector<float>{3.0f, 0.0f}, "a"));
    });
  }
  // Only the old backend's vectors were ever seen, the old backend with them.
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front(), "a:1.0;1.0;1.0;");
  for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_EQ(seen[i], "a:3.0;1.0;null;") << i;

  db().transaction([&] {
    vectors.putAsideInPlace("b");
    SettingsStore(db()).setChecked("embedding.backend", "b");
  });
  EXPECT_EQ(otherSees(), "b:2.0;2.0;null;");
  EXPECT_EQ(db().scalarInt("SELECT node_id FROM node_vector WHERE embedding IS NULL"), made);
  EXPECT_EQ(db().scalarInt("SELECT count(*) FROM node_vector WHERE node_id = 100 AND embedding IS NOT NULL"), 1);
  EXPECT_EQ(column("SELECT embedding FROM question"), "2.0;");
  EXPECT_EQ(column("SELECT embedding FROM rule"), "2.0;");
  EXPECT_EQ(column("SELECT embedding FROM reference_case"), "null;");
  // A copy of the vectors at any earlier generation is read afresh: the generation moved on,
  // the log is pruned up to it and holds no change.
  const VectorStore::State after = VectorStore(db()).state();
  ASSERT_TRUE(after.generation);
  EXPECT_NE(after.generation, before.generation);
  EXPECT_EQ(after.pruned, *after.generation);
  EXPECT_FALSE(VectorStore(db()).passedThrough(*before.generation, after));
  EXPECT_EQ(db().scalarInt("SELECT count(*) FROM kv WHERE key LIKE 'vectors.change.%'"), 0);
  std::vector<std::int64_t> stored;
  VectorStore(db()).forEachStored(
      [&](std::int64_t id, std::string_view, std::string_view, std::optional<std::span<const std::uint8_t>> embedding) {
        stored.push_back(id);
        EXPECT_EQ(embedding->size(), fresh.size() * sizeof(float));
      });
  EXPECT_EQ(stored, (std::vector<std::int64_t>{nodes[2], 100}));
  // The weighing sees a change.
  EXPECT_GT(db().scalarInt("SELECT CAST(value AS INTEGER) FROM kv WHERE key = 'weights.changes'"), changesBefore);
  // The old vectors are beside until cleared, a piece a step, then the table goes.
  EXPECT_TRUE(vectors.hasVectorsAside());
  EXPECT_EQ(db().scalarInt("SELECT count(*) FROM node_vector_aside"), 3);
  int steps = 0;
  while (vectors.clearVectorsAside(2)) ++steps;
  EXPECT_EQ(steps, 3);  // two pieces of rows, then the table
  EXPECT_FALSE(vectors.hasVectorsAside());
  // The tables go on following the node table: a node made now has its vector row.
  other.insert(
      "INSERT INTO node(kind, subkind, title, key, created_at, updated_at) VALUES('event', 'current', 'L', "
      "'event:later', 0, 0)");
  EXPECT_EQ(db().scalarInt("SELECT count(*) FROM node_vector"), db().scalarInt("SELECT count(*) FROM node"));
}

// The rows of sqlite_master that name the vector table (the table, its indexes and every
// trigger on it or naming it), as "type name on: sql".
std::vector<std::string> vectorLayout(SQLiteDB& db) {
  std::vector<std::string> rows;
  for (const Row& row : db.query("SELECT type, name, tbl_name, sql FROM sqlite_master WHERE name LIKE '%node_vector%' "
                                 "OR tbl_name LIKE '%node_vector%' OR sql LIKE '%node_vector%' ORDER BY type, name")) {
    rows.push_back(row.text("type") + " " + row.text("name") + " " + row.text("tbl_name") + ": " +
                   row.optText("sql").value_or(""));
  }
  return rows;
}

// After the move the vector table, its indexes and the triggers naming it are those of a
// freshly migrated file, text for text, and nothing else is left beside it; the file is whole.
// A move cut short before the table went in place leaves the old layout as it was once what
// it left is cleared.
TEST_F(StagedVectorsTest, AfterTheMoveTheVectorTableIsLaidOutAsOnAFreshlyMigratedFile) {
  test::TempDir other;
  Store fresh(other.file("fresh.sqlite").string());
  const std::vector<std::string> expected = vectorLayout(fresh.db());
  ASSERT_GE(expected.size(), 15u);
  vectors.stage(Owner::node, "b", nodes, Vectors(nodes.size(), this->fresh));
  // Cut short after a piece: cleared, the layout is the fresh one.
  vectors.beginVectorsAside();
  ASSERT_GT(vectors.putVectorsAside("b", 0, 1), 0);
  while (vectors.clearVectorsAside(1)) {
  }
  EXPECT_EQ(vectorLayout(db()), expected);
  // A whole move, twice over.
  for (int move = 0; move < 2; ++move) {
    vectors.beginVectorsAside();
    for (std::int64_t after = 0; (after = vectors.putVectorsAside("b", after, 2)) != 0;) {
    }
    db().transaction([&] { vectors.putAsideInPlace("b"); });
    while (vectors.clearVectorsAside(2)) {
    }
    EXPECT_EQ(vectorLayout(db()), expected) << move;
  }
  EXPECT_EQ(db().query("PRAGMA integrity_check").at(0).text("integrity_check"), "ok");
  EXPECT_TRUE(db().query("PRAGMA foreign_key_check").empty());
  // Its triggers work: a vector written moves the generation on and logs the node.
  const VectorStore::State before = VectorStore(db()).state();
  NodeStore(db(), systemClock()).setEmbedding(nodes[0], old);
  const VectorStore::State after = VectorStore(db()).state();
  EXPECT_NE(after.generation, before.generation);
  EXPECT_EQ(VectorStore(db()).changedNodes(*before.generation, *after.generation),
            (std::vector<std::int64_t>{nodes[0]}));
}

// A database reached through a link and through its own name has one staging file and one
// name for the rebuilders' lock: the file's own.
TEST(StagingFile, IsNamedAfterTheDatabasesOwnFileWhateverItsName) {
  test::TempDir folder;
  const std::filesystem::path real = folder.file("real.sqlite");
  { Store made(real.string()); }
  std::filesystem::create_symlink(real, folder.file("link.sqlite"));
  std::filesystem::create_directory(folder.file("sub"));
  for (const std::filesystem::path& name :
       {real, folder.file("link.sqlite"), folder.file("sub") / ".." / "real.sqlite"}) {
    SCOPED_TRACE(name.string());
    SQLiteDB db(name.string());
    EmbeddingStore vectors(db);
    EXPECT_EQ(vectors.databaseFile(), std::filesystem::canonical(real).string());
    vectors.stage(Owner::node, "b", std::vector<std::int64_t>{1}, Vectors{{1.0f}});
    EXPECT_EQ(vectors.stagedCount(), 1);
  }
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::canonical(real).string() + ".rebuild.sqlite"));
  EXPECT_FALSE(std::filesystem::exists(folder.file("link.sqlite.rebuild.sqlite")));
}

}  // namespace
}  // namespace drovi
