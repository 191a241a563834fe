#include "support/seeded_database.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "cli/cli_fixture.h"
#include "drovi/engine/engine.h"
#include "support/env_guard.h"
#include "support/temp_dir.h"

namespace drovi::test {
namespace {

namespace fs = std::filesystem;

// Runs `sql` on an open connection, collecting each row as one text.
std::vector<std::string> rowsOf(sqlite3* db, const std::string& sql) {
  std::vector<std::string> rows;
  sqlite3_stmt* statement = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr), SQLITE_OK) << sql << sqlite3_errmsg(db);
  while (statement && sqlite3_step(statement) == SQLITE_ROW) {
    std::string row;
    for (int i = 0; i < sqlite3_column_count(statement); ++i) {
      const auto* text = sqlite3_column_blob(statement, i);
      row += sqlite3_column_type(statement, i) == SQLITE_NULL
                 ? std::string("NULL")
                 : "'" + std::string(static_cast<const char*>(text), sqlite3_column_bytes(statement, i)) + "'";
      row += "|";
    }
    rows.push_back(row);
  }
  sqlite3_finalize(statement);
  return rows;
}

// Everything a database holds that does not depend on when it was written: the schema,
// user_version, the journal mode and every table's rows without its "..._at" time columns
// (and without the random values of the vector generation and its log's keys).
std::map<std::string, std::vector<std::string>> contents(const fs::path& path) {
  std::map<std::string, std::vector<std::string>> result;
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK) << path;
  result["schema"] = rowsOf(db, "SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY type, name");
  result["user_version"] = rowsOf(db, "PRAGMA user_version");
  result["journal_mode"] = rowsOf(db, "PRAGMA journal_mode");
  for (const std::string& row : rowsOf(db, "SELECT name FROM sqlite_master WHERE type = 'table'")) {
    const std::string table = row.substr(1, row.size() - 3);
    std::string columns;
    for (const std::string& column : rowsOf(db, "SELECT name FROM pragma_table_info('" + table + "')")) {
      const std::string name = column.substr(1, column.size() - 3);
      if (name.size() > 3 && name.compare(name.size() - 3, 3, "_at") == 0) continue;
      columns += (columns.empty() ? "\"" : ", \"") + name + "\"";
    }
    // The vector generation starts at a random value in every new file and moves on by random
    // steps, and its log of changes is keyed by it: only which nodes changed counts.
    if (table == "kv") {
      columns =
          "CASE WHEN key LIKE 'vectors.change.%' THEN 'vectors.change.' ELSE key END, "
          "CASE WHEN key IN ('vectors.generation', 'vectors.pruned') THEN 'random' ELSE value END";
    }
    std::vector<std::string> rows = rowsOf(db, "SELECT " + columns + " FROM \"" + table + "\"");
    std::sort(rows.begin(), rows.end());
    result["table " + table] = rows;
  }
  sqlite3_close(db);
  return result;
}

unsigned permissionsOf(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

void exec(sqlite3* db, const std::string& sql) {
  ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sql << sqlite3_errmsg(db);
}

// A database in write-ahead mode whose last rows are still in its log when the maker returns
// (the log is kept on close), owner-only.
fs::path makeWithLog(const fs::path& folder, const std::string& text) {
  const fs::path path = folder / "made.sqlite";
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  int keep = 1;
  sqlite3_file_control(db, "main", SQLITE_FCNTL_PERSIST_WAL, &keep);
  exec(db, "PRAGMA journal_mode=WAL");
  exec(db, "PRAGMA wal_autocheckpoint=0");
  exec(db, "CREATE TABLE t(x TEXT)");
  exec(db, "INSERT INTO t VALUES('" + text + "')");
  sqlite3_close(db);
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
  return path;
}

class TemplateDatabase : public ::testing::Test {
 protected:
  TemplateDatabase() { env_.set("DROVI_TEST_RUN_CACHE", (cache_.path() / "shared").string()); }

  EnvGuard env_;
  TempDir cache_;
  TempDir dir_;
};

TEST_F(TemplateDatabase, IsMadeOncePerKeyAndEveryCopyIsTheWholeFile) {
  int made = 0;
  const TemplateMaker make = [&made](const fs::path& folder) {
    ++made;
    return makeWithLog(folder, "row");
  };
  const fs::path first = dir_.file("a/first.sqlite");
  copyTemplateDatabase("t", "key 1", make, first);
  // A second copy replaces the file at its path and drops a log left beside it.
  const fs::path second = dir_.file("second.sqlite");
  std::ofstream(second) << "old";
  std::ofstream(second.string() + "-wal") << "stale log";
  copyTemplateDatabase("t", "key 1", make, second);
  EXPECT_EQ(made, 1);

  for (const fs::path& copy : {first, second}) {
    SCOPED_TRACE(copy.string());
    EXPECT_FALSE(fs::exists(copy.string() + "-wal"));
    EXPECT_EQ(permissionsOf(copy), 0600u);
    EXPECT_EQ(contents(copy)["table t"], std::vector<std::string>{"'row'|"});
  }

  copyTemplateDatabase("t", "key 2", make, dir_.file("third.sqlite"));
  EXPECT_EQ(made, 2);
}

TEST_F(TemplateDatabase, RefusesWhatACopyCouldNotReproduceAndMakesItAgainLater) {
  struct Case {
    const char* name;
    TemplateMaker make;
    const char* error;  // a part of the message
  } cases[] = {
      {"another file beside",
       [](const fs::path& folder) {
         fs::create_directories(folder / "Maps");
         std::ofstream(folder / "Maps" / "gazetteer.sqlite") << "x";
         return makeWithLog(folder, "row");
       },
       "(Maps, Maps/gazetteer.sqlite)"},
      {"its own folder stored", [](const fs::path& folder) { return makeWithLog(folder, folder.string()); },
       "stored the path of its folder"},
      {"a failing start", [](const fs::path&) -> fs::path { throw std::runtime_error("no seed"); }, "no seed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      copyTemplateDatabase(c.name, "key", c.make, dir_.file("copy.sqlite"));
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& error) {
      EXPECT_NE(std::string(error.what()).find(c.error), std::string::npos) << error.what();
    }
    EXPECT_FALSE(fs::exists(dir_.file("copy.sqlite")));
    // Nothing of the failed attempt stays: the same name and key make a template afresh.
    copyTemplateDatabase(
        c.name, "key", [](const fs::path& folder) { return makeWithLog(folder, "good"); }, dir_.file("copy.sqlite"));
    EXPECT_EQ(contents(dir_.file("copy.sqlite"))["table t"], std::vector<std::string>{"'good'|"});
    fs::remove(dir_.file("copy.sqlite"));
  }
}

TEST_F(TemplateDatabase, TheProgramsFirstRunCopyHoldsWhatAFirstRunWrites) {
  const fs::path copy = dir_.file("copy/test.sqlite");
  copyFirstRunDatabase(copy, &CliSandbox::sandboxOptions);

  const TempDir root;
  const fs::path own = root.file("work/test.sqlite");
  fs::create_directories(own.parent_path());
  const CliResult run = runCli({"stats", "--db", own.string()}, CliSandbox::sandboxOptions(root.path()));
  ASSERT_EQ(run.exitStatus, 0) << run.err;

  EXPECT_FALSE(fs::exists(copy.string() + "-wal"));
  const auto expected = contents(own);
  EXPECT_GT(expected.at("table node").size(), 100u);  // seeded
  EXPECT_EQ(contents(copy), expected);
  EXPECT_EQ(permissionsOf(copy), permissionsOf(own));
}

TEST_F(TemplateDatabase, TheNewEngineCopyHoldsWhatANewEngineWrites) {
  const fs::path copy = dir_.file("copy.sqlite");
  copyNewEngineDatabase(copy);
  const fs::path own = dir_.file("own.sqlite");
  { Engine engine(own.string()); }

  const auto expected = contents(own);
  EXPECT_GT(expected.at("table node").size(), 100u);  // seeded
  EXPECT_EQ(contents(copy), expected);
  EXPECT_EQ(permissionsOf(copy), permissionsOf(own));
}

}  // namespace
}  // namespace drovi::test
