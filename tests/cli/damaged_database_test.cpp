// End-to-end runs of drovi-cli on a database file with a damaged page: the damage fails the
// command with a message that says so, and is never read as an empty table or an unset
// setting (which would print zero counts, or seed and embed the graph again at every start).
// So does a statement read wrongly (a fault of the program's own reading, planted here by a
// table whose shape differs from the one the statements were written for).
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "cli_fixture.h"
#include "support/damaged_file.h"

namespace drovi {
namespace {

using test::CliResult;

class CliDamagedDatabase : public test::CliSandbox {
 protected:
  // A seeded database whose nodes have their vectors.
  void SetUp() override {
    useFirstRunDb();
    nodes_ = count("SELECT count(*) FROM node");
    embedded_ = count("SELECT count(*) FROM node_vector WHERE embedding IS NOT NULL");
    ASSERT_GT(nodes_, 0);
    ASSERT_EQ(embedded_, nodes_);
  }

  // Read without the program's own layer, whose readers are under test.
  std::int64_t count(const std::string& sql) const {
    sqlite3* db = nullptr;
    std::int64_t n = -1;
    if (sqlite3_open_v2(dbPath().c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
      sqlite3_stmt* statement = nullptr;
      if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK &&
          sqlite3_step(statement) == SQLITE_ROW) {
        n = sqlite3_column_int64(statement, 0);
      }
      sqlite3_finalize(statement);
    }
    sqlite3_close(db);
    return n;
  }

  std::string damageMessage() const {
    return "Failed: the database at " + dbPath() + " is damaged (SQLite error 11: database disk image is malformed)\n";
  }

  static bool logged(const std::string& out, const std::string& start) {
    const std::vector<std::string> lines = logLines(out);
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(start, 0) == 0; });
  }

  // Runs `script` on the test database without the program's own layer.
  void alter(const std::string& script) const {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(dbPath().c_str(), &db), SQLITE_OK);
    char* message = nullptr;
    const int rc = sqlite3_exec(db, script.c_str(), nullptr, nullptr, &message);
    const std::string text = message != nullptr ? message : "";
    sqlite3_free(message);
    sqlite3_close(db);
    ASSERT_EQ(rc, SQLITE_OK) << text;
  }

  std::int64_t nodes_ = 0;
  std::int64_t embedded_ = 0;
};

TEST_F(CliDamagedDatabase, ADamagedIndexFailsTheCommandInsteadOfCountingNothing) {
  test::damagePage(dbPath(), "node_kind");
  const CliResult result = runOnDb({"stats"});
  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_EQ(result.err, damageMessage());
  const std::vector<std::string> report = reportLines(result.out);
  EXPECT_EQ(std::find(report.begin(), report.end(), "  Events: 0"), report.end()) << result.out;
}

TEST_F(CliDamagedDatabase, DamagedSettingsFailEveryStartAndNothingIsSeededOrEmbeddedAgain) {
  test::damagePage(dbPath(), "kv");
  for (int start = 0; start < 2; ++start) {
    SCOPED_TRACE(start);
    const CliResult result = runOnDb({"stats"});
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.err, damageMessage());
    EXPECT_FALSE(logged(result.out, "Embedding ")) << result.out;
    EXPECT_TRUE(reportLines(result.out).empty()) << result.out;
  }
  EXPECT_EQ(count("SELECT count(*) FROM node"), nodes_);
  EXPECT_EQ(count("SELECT count(*) FROM node_vector WHERE embedding IS NOT NULL"), embedded_);
}

TEST_F(CliDamagedDatabase, AStatementReadWronglyFailsEveryStartInsteadOfReadingAsNothing) {
  struct Case {
    const char* name;
    const char* script;  // plants the fault and leaves the step that meets it to run again
    const char* failure;
  };
  const Case cases[] = {
      {"the seed's node write reads a column as a kind its table rules out",
       "PRAGMA writable_schema = ON;\n"
       "UPDATE sqlite_schema SET sql = replace(sql, 'summary TEXT NOT NULL', 'summary INTEGER NOT NULL')\n"
       "  WHERE name = 'node';\n"
       "PRAGMA writable_schema = OFF;\n"
       "DELETE FROM kv WHERE key = 'seed.version';",
       "Failed: column \"summary\" is declared INTEGER or REAL and is read as text (the statement's columns: id, "
       "summary)\n"},
      {"the list of sources reads a column its table lacks",
       "ALTER TABLE source DROP COLUMN last_error;\n"
       "DELETE FROM kv WHERE key = 'sources.reddit-off';",
       "Failed: the statement has no column \"last_error\" (its columns: id, kind, name, url, enabled, last_fetch)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    useFirstRunDb();
    alter(c.script);
    for (int start = 0; start < 2; ++start) {
      SCOPED_TRACE(start);
      const CliResult result = runOnDb({"stats"});
      EXPECT_EQ(result.exitStatus, 1);
      EXPECT_EQ(result.err, c.failure);
      EXPECT_TRUE(reportLines(result.out).empty()) << result.out;
    }
    EXPECT_EQ(count("SELECT count(*) FROM node"), nodes_);
  }
}

TEST_F(CliDamagedDatabase, ASeedThatCannotBeWrittenFailsTheCommandThatTriedAndSaysSo) {
  // The seed's marker gone and a column its edges write renamed: every start that tries the
  // seed fails with a line naming it, instead of going on silently without the starter graph.
  alter(
      "ALTER TABLE edge RENAME COLUMN rationale TO reason;\n"
      "DELETE FROM kv WHERE key = 'seed.version';");
  for (int start = 0; start < 2; ++start) {
    SCOPED_TRACE(start);
    const CliResult result = runOnDb({"stats"});
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.err.rfind("Failed: the starter graph could not be made (SQLite error 1: ", 0), 0u) << result.err;
    EXPECT_NE(result.err.find("rationale"), std::string::npos) << result.err;
    EXPECT_TRUE(reportLines(result.out).empty()) << result.out;
  }
  EXPECT_EQ(count("SELECT count(*) FROM kv WHERE key = 'seed.version'"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM node"), nodes_);
}

}  // namespace
}  // namespace drovi
