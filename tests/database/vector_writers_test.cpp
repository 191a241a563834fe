// The writers of a vector made by an embedding backend store it only while that backend is the
// stored one ("embedding.backend"), checked in the write's transaction.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "drovi/database/node_store.h"
#include "drovi/database/question_store.h"
#include "drovi/database/reference_case_store.h"
#include "drovi/database/rule_store.h"
#include "drovi/database/settings_store.h"
#include "drovi/database/store.h"
#include "drovi/platform/clock.h"
#include "drovi/records/expert_modules.h"
#include "support/temp_dir.h"
#include "support/test_sql.h"

namespace drovi {
namespace {

// Crosses five writers of vectors with four states of the stored "embedding.backend" setting, and
// compares what each writer reports with what its table then holds. The setting is put in place
// first, then every writer runs with the same backend name, so only the stored side varies. Each
// run inserts a new row and counts vectors on that row alone, which lets all twenty runs share one
// database. The database belongs to the fixture, so each test starts with its own.
class VectorWritersTest : public ::testing::Test {
 protected:
  SQLiteDB& db() { return store.db(); }

  // Declared before the store because members are built in order of declaration and the store's
  // path comes from this folder.
  test::TempDir folder;
  Store store{folder.file("drovi.sqlite").string()};
};

TEST_F(VectorWritersTest, AVectorIsStoredOnlyUnderTheStoredBackend) {
  const std::vector<float> vector = {0.6f, 0.8f};
  const std::string backend = "server:mA";
  struct Writer {
    const char* name;
    // Writes `vector` as made by `backend` to a new row; whether the writer said it stored, and
    // the count of that row's vectors as the table holds them.
    std::function<std::pair<bool, std::int64_t>(const std::string& backend)> write;
  };
  // The lambdas capture by reference and use the fixture, so they may run only while this test's
  // locals are alive.
  const std::vector<Writer> writers = {
      {"a node",
       [&](const std::string& by) {
         // The key takes its number from the count of nodes, which grows with each insert, so the
         // runs under later cases don't repeat a key.
         const std::int64_t id = db().insert(
             "INSERT INTO node(kind, subkind, title, summary, key, created_at, updated_at) "
             "VALUES('event', 'current', 'N', '', ?, 0, 0)",
             {"event:n" + std::to_string(db().scalarInt("SELECT count(*) FROM node"))});
         const bool stored = NodeStore(db(), systemClock()).setEmbedding(id, vector, by);
         // count(embedding) skips NULL, so a refused vector gives 0 whether the row is absent or
         // its column is empty.
         return std::pair{stored, db().scalarInt("SELECT count(embedding) FROM node_vector WHERE node_id = ?", {id})};
       }},
      {"a question",
       [&](const std::string& by) {
         const std::int64_t id = db().insert("INSERT INTO question(text, criteria, created_at) VALUES('Q?', '', 0)");
         const bool stored = QuestionStore(db(), systemClock()).setQuestionEmbedding(id, vector, by);
         return std::pair{stored, db().scalarInt("SELECT count(embedding) FROM question WHERE id = ?", {id})};
       }},
      {"rules",
       [&](const std::string& by) {
         const std::int64_t id = db().insert(
             "INSERT INTO rule(module, title, cond, implication, created_at) VALUES('m', 'R', 'W', 'T', 0)");
         const std::vector<std::int64_t> ids = {id};
         const std::vector<std::vector<float>> vectors = {vector};
         const bool stored = RuleStore(db(), systemClock()).setRuleVectors(ids, vectors, by);
         return std::pair{stored, db().scalarInt("SELECT count(embedding) FROM rule WHERE id = ?", {id})};
       }},
      {"a new rule",
       [&](const std::string& by) {
         ExpertRule rule;
         rule.module = "m";
         rule.title = "R";
         // insertRule returns the row's id, not whether the vector was kept, so the flag is worked
         // out from the count.
         const std::int64_t id = RuleStore(db(), systemClock()).insertRule(rule, vector, by);
         const std::int64_t vectors = db().scalarInt("SELECT count(embedding) FROM rule WHERE id = ?", {id});
         return std::pair{vectors == 1, vectors};
       }},
      {"reference cases",
       [&](const std::string& by) {
         const std::int64_t id = db().insert(
             "INSERT INTO reference_case(source, external_id, text, outcome) VALUES('manifold', ?, 'Q?', 1)",
             {"m" + std::to_string(db().scalarInt("SELECT count(*) FROM reference_case"))});
         const bool stored = ReferenceCaseStore(db()).setCaseEmbeddings({id}, {vector}, by);
         return std::pair{stored, db().scalarInt("SELECT count(embedding) FROM reference_case WHERE id = ?", {id})};
       }},
  };
  struct Case {
    const char* name;
    std::optional<std::string> stored;  // "embedding.backend"
    bool kept;
  };
  // "server:mB" differs from "server:mA" in its last character only, so comparing lengths or a
  // prefix would not tell them apart. With no stored value there is nothing to disagree with, and
  // the vector is kept.
  const Case cases[] = {
      {"the same backend", backend, true},
      {"another backend of the same length", std::string("server:mB"), false},
      {"the built-in backend", std::string("hash-512"), false},
      {"no backend stored yet", std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.stored) {
      SettingsStore(db()).set("embedding.backend", *c.stored);
    } else {
      // The cases share one database, so the value set by the case before must be removed to get
      // the state without a backend.
      db().execute("DELETE FROM kv WHERE key = 'embedding.backend'");
    }
    for (const Writer& writer : writers) {
      SCOPED_TRACE(writer.name);
      const auto [said, vectors] = writer.write(backend);
      EXPECT_EQ(said, c.kept);
      EXPECT_EQ(vectors, c.kept ? 1 : 0);
    }
  }
}

}  // namespace
}  // namespace drovi
