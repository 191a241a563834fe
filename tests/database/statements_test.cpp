#include "drovi/database/statements.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <functional>
#include <map>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "drovi/database/gazetteer_store.h"
#include "drovi/database/id_chunks.h"
#include "drovi/database/schema.h"
#include "drovi/database/sqlite_db.h"
#include "drovi/database/store.h"
#include "support/temp_dir.h"
#include "support/test_sql.h"

namespace drovi {
namespace {

// "(?*)" as one mark and a row of marks written for many ("(?,?)*") as one row: the form in
// which a statement with lists or rows is prepared here.
std::string oneMarkForm(std::string_view text) {
  std::string form = text.find("(?*)") == std::string_view::npos ? std::string(text) : withMarks(text, 1).text();
  return form.find(")*") == std::string::npos ? form : withRows(form, 1).text();
}

// Prepares every statement of `text` (a script may hold several) on `db`; the first error's
// message, or "" when each prepares.
std::string prepareError(sqlite3* db, const std::string& text) {
  const char* rest = text.c_str();
  while (*rest != '\0') {
    sqlite3_stmt* statement = nullptr;
    const char* tail = nullptr;
    if (sqlite3_prepare_v2(db, rest, -1, &statement, &tail) != SQLITE_OK) return sqlite3_errmsg(db);
    sqlite3_finalize(statement);
    if (tail == nullptr || tail == rest) break;
    rest = tail;
  }
  return "";
}

// A connection of its own to `file`, with the temporary tables the program's statements make
// at run time already made (their CREATE TEMP statements are declared like every other), and
// the table a rebuild's move makes beside the vectors. The
// program's database has a rebuild's staging attached, laid out by its own statement, as it
// has when the statements that read the staged vectors run.
class Connection {
 public:
  explicit Connection(const std::filesystem::path& file, StatementDatabase database) {
    if (sqlite3_open(file.c_str(), &db_) != SQLITE_OK) throw std::runtime_error("cannot open " + file.string());
    const bool staging = database == StatementDatabase::main || database == StatementDatabase::staging;
    if (staging) run("attach", "ATTACH DATABASE ':memory:' AS staging");
    for (const DeclaredStatement& s : declaredStatements()) {
      const bool layout = staging && s.database == StatementDatabase::staging && isStagingLayout(s.text);
      if (layout || (s.database == database && (isTempTable(s.text) || isMoveTable(s.text)))) {
        run(s.name, oneMarkForm(s.text));
      }
    }
  }
  ~Connection() { sqlite3_close(db_); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  sqlite3* get() const { return db_; }

 private:
  void run(std::string_view name, const std::string& text) {
    char* error = nullptr;
    if (sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
      const std::string message = error ? error : "?";
      sqlite3_free(error);
      throw std::runtime_error(std::string(name) + ": " + message);
    }
  }
  static bool isStagingLayout(std::string_view text) { return text.starts_with("CREATE TABLE IF NOT EXISTS staging."); }
  // The table a rebuild's move fills beside the vectors, made while it runs.
  static bool isMoveTable(std::string_view text) { return text.starts_with("CREATE TABLE IF NOT EXISTS node_vector_"); }
  static bool isTempTable(std::string_view text) {
    return text.starts_with("CREATE TEMP TABLE") || text.starts_with("CREATE TEMPORARY TABLE");
  }
  sqlite3* db_ = nullptr;
};

// Opens `file` as the program does: migrated to the newest schema.
void openMigrated(const std::filesystem::path& file) { Store store(file.string()); }

// Each statement of `database` that does not prepare on `file`, as "name (file): error".
std::vector<std::string> unpreparable(const std::filesystem::path& file, StatementDatabase database) {
  Connection connection(file, database);
  std::vector<std::string> failures;
  for (const DeclaredStatement& s : declaredStatements()) {
    if (s.database != database) continue;
    const std::string error = prepareError(connection.get(), oneMarkForm(s.text));
    if (!error.empty()) {
      failures.push_back(std::string(s.name) + " (" + std::string(s.file) + "): " + error);
    }
  }
  return failures;
}

TEST(DeclaredStatements, EveryStatementPreparesOnANewDatabaseAndOnOneMigratedFromTheOldest) {
  ASSERT_FALSE(declaredStatements().empty());
  test::TempDir folder;
  const std::filesystem::path fresh = folder.file("fresh.sqlite");
  const std::filesystem::path old = folder.file("old.sqlite");
  openMigrated(fresh);
  {
    SQLiteDB db(old.string(), nullptr);
    db.executeScript(schema::migrationScripts()[0]);
    ASSERT_EQ(db.scalarInt("PRAGMA user_version"), 1);
  }
  openMigrated(old);
  for (const auto& file : {fresh, old}) {
    SCOPED_TRACE(file.filename().string());
    // The staging's own statements with them: it is attached to the program's database.
    for (const StatementDatabase database : {StatementDatabase::main, StatementDatabase::staging}) {
      for (const std::string& failure : unpreparable(file, database)) ADD_FAILURE() << failure;
    }
  }
}

TEST(DeclaredStatements, EveryGazetteerStatementPreparesOnAFileOfTheGazetteerLayout) {
  test::TempDir folder;
  const std::filesystem::path empty = folder.file("empty.sqlite");
  const std::filesystem::path laidOut = folder.file("gazetteer.sqlite");
  {
    SQLiteDB db(laidOut.string(), nullptr);
    GazetteerStore(db).makeLayout();
  }
  // The layout itself prepares on an empty file; every other statement on a file it made.
  Connection blank(empty, StatementDatabase::gazetteer);
  Connection connection(laidOut, StatementDatabase::gazetteer);
  int layouts = 0;
  int others = 0;
  for (const DeclaredStatement& s : declaredStatements()) {
    if (s.database != StatementDatabase::gazetteer) continue;
    const bool layout = s.name == "kGazetteerLayout";
    ++(layout ? layouts : others);
    const std::string error = prepareError((layout ? blank : connection).get(), oneMarkForm(s.text));
    EXPECT_EQ(error, "") << s.name << " (" << s.file << ")";
  }
  EXPECT_EQ(layouts, 1);
  EXPECT_GT(others, 0);
}

TEST(DeclaredStatements, NamesAreUniqueWithinAFile) {
  std::map<std::pair<std::string_view, std::string_view>, int> seen;
  for (const DeclaredStatement& s : declaredStatements()) {
    const int times = ++seen[{s.file, s.name}];
    EXPECT_EQ(times, 1) << s.name << " in " << s.file;
  }
}

TEST(DeclaredStatements, ListsAreWrittenAsMarks) {
  struct Case {
    std::string_view statement;
    std::size_t count;
    std::string expected;
  };
  const Case cases[] = {
      {"SELECT a FROM t WHERE id IN (?*)", 1, "SELECT a FROM t WHERE id IN (?)"},
      {"SELECT a FROM t WHERE id IN (?*)", 3, "SELECT a FROM t WHERE id IN (?,?,?)"},
      {"SELECT a FROM t WHERE s IN (?*) AND d IN (?*) LIMIT ?", 2,
       "SELECT a FROM t WHERE s IN (?,?) AND d IN (?,?) LIMIT ?"},
  };
  for (const Case& c : cases) EXPECT_EQ(withMarks(c.statement, c.count).text(), c.expected) << c.statement;
  EXPECT_THROW(withMarks("SELECT a FROM t WHERE id IN (?*)", 0), std::logic_error);
  EXPECT_THROW(withMarks("SELECT a FROM t WHERE id = ?", 2), std::logic_error);
}

TEST(DeclaredStatements, RowsAreWrittenAsManyRowsOfMarks) {
  struct Case {
    std::string_view statement;
    std::size_t count;
    std::string expected;
  };
  const Case cases[] = {
      {"INSERT INTO t(a, b) VALUES (?,?)*", 1, "INSERT INTO t(a, b) VALUES (?,?)"},
      {"INSERT INTO t(a, b) VALUES (?,?)* ON CONFLICT(a) DO UPDATE SET b = excluded.b", 3,
       "INSERT INTO t(a, b) VALUES (?,?),(?,?),(?,?) ON CONFLICT(a) DO UPDATE SET b = excluded.b"},
      {"UPDATE t SET b = v.column2 FROM (VALUES (?,?)*) AS v WHERE t.a = v.column1", 2,
       "UPDATE t SET b = v.column2 FROM (VALUES (?,?),(?,?)) AS v WHERE t.a = v.column1"},
  };
  for (const Case& c : cases) EXPECT_EQ(withRows(c.statement, c.count).text(), c.expected) << c.statement;
  EXPECT_THROW(withRows("INSERT INTO t(a) VALUES (?)*", 0), std::logic_error);
  EXPECT_THROW(withRows("INSERT INTO t(a) VALUES (?)", 2), std::logic_error);
}

TEST(DeclaredStatements, NumericPragmasAreWrittenWithTheirNumber) {
  struct Case {
    NumericPragma pragma;
    std::int64_t value;
    std::string expected;
  };
  const Case cases[] = {
      {NumericPragma::userVersion, 17, "PRAGMA user_version = 17"},
      {NumericPragma::cacheSize, -65536, "PRAGMA cache_size = -65536"},
      {NumericPragma::busyTimeout, 0, "PRAGMA busy_timeout = 0"},
  };
  for (const Case& c : cases) EXPECT_EQ(pragmaWithNumber(c.pragma, c.value).text(), c.expected);
}

// A statement's file is the last part of its declaring file's __FILE__, and a caller's file is
// compared by that part alone, however the compiler spells the path.
TEST(DeclaredStatements, ACallerIsTheStatementsFileByTheFilesOwnName) {
  constexpr StatementFile file("/build/../src/drovi/database/question_store.cpp");
  struct Case {
    std::string_view caller;
    bool is;
  };
  const Case cases[] = {
      {"/work/src/drovi/database/question_store.cpp", true},
      {"src/drovi/database/question_store.cpp", true},
      {"question_store.cpp", true},
      {"/work/src/drovi/database/forecast_store.cpp", false},
      {"/work/src/drovi/database/question_store.h", false},
      {"/work/src/drovi/database/old_question_store.cpp", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(file.is(c.caller), c.is) << c.caller;
}

// A statement runs only for a call in the file that declares it. Under g++ the compiler refuses
// a call in another file (tests/check_statement_types_test.sh); under clang up to 17 each of the
// statement methods, and a header's helper that runs its caller's statement, throws before the
// statement runs. This file's own statement (made as DROVI_SQL makes one in a store) runs.
TEST(DeclaredStatements, AStatementRunsOnlyInTheFileThatDeclaresIt) {
  test::TempDir folder;
  SQLiteDB db((folder.path() / "calls.db").string(), nullptr);
  db.executeScript(
      "CREATE TABLE question(id INTEGER PRIMARY KEY, market_prob REAL);"
      "INSERT INTO question(id, market_prob) VALUES(1, 0.1);");
  constexpr auto own = FileStatement<__FILE__>::declaredIn("src/drovi/database/statements_test.cpp",
                                                           "UPDATE question SET market_prob = 0.2 WHERE id IN (?*)");
  EXPECT_EQ(db.execute(withMarks(own, 1), {1}), 1);
#if !DROVI_STATEMENT_CALLER_CHECKED_WHILE_COMPILING
  constexpr auto other = FileStatement<"question_store.cpp">::declaredIn(
      "src/drovi/database/question_store.cpp", "UPDATE question SET market_prob = 0.9 WHERE id = 1");
  constexpr auto otherRows = FileStatement<"question_store.cpp">::declaredIn(
      "src/drovi/database/question_store.cpp", "INSERT INTO question(market_prob) VALUES (?)*");
  const std::vector<double> rows = {0.3, 0.4};
  const std::function<void()> calls[] = {
      [&] { db.execute(other); },
      [&] { db.insert(other); },
      [&] { db.executeScript(other); },
      [&] { db.query(other); },
      [&] { db.forEachRow(other, {}, [](const Row&) {}); },
      [&] { db.scalarInt(other); },
      [&] { db.scalarDouble(other); },
      [&] {
        db.execute(withRows(otherRows, 2), {0.3, 0.4});
      },
      [&] {
        executeInRows(db, otherRows, std::span<const double>(rows),
                      [](std::vector<SQLParam>& params, double row) { params.emplace_back(row); });
      },
  };
  for (std::size_t i = 0; i < std::size(calls); ++i) {
    try {
      calls[i]();
      ADD_FAILURE() << "call " << i << " ran another file's statement";
    } catch (const std::logic_error& error) {
      EXPECT_EQ(std::string(error.what()).find("A statement of question_store.cpp is run in "), 0u) << error.what();
      EXPECT_NE(std::string(error.what()).find("statements_test.cpp; a statement runs only in the file that"),
                std::string::npos)
          << error.what();
    }
  }
#endif
  EXPECT_EQ(db.scalarInt("SELECT count(*) FROM question"), 1);
  EXPECT_EQ(db.scalarDouble("SELECT market_prob FROM question WHERE id = 1"), 0.2);
}

// DROVI_SQL compiles only where this holds of the declaring file's __FILE__, which the
// compiler gives absolute or relative to the build folder.
TEST(DeclaredStatements, OnlyAFileOfTheDatabaseFolderDeclares) {
  struct Case {
    std::string_view file;
    bool declares;
  };
  const Case cases[] = {
      {"/work/drovi/src/drovi/database/node_store.cpp", true},
      {"../../src/drovi/database/statements.h", true},
      {"src/drovi/database/schema.cpp", true},
      {"/work/drovi/src/drovi/engine/engine.cpp", false},
      {"/work/drovi/src/drovi/database/sub/a.cpp", false},
      {"/work/drovi/src/drovi/database/../engine/a.cpp", false},
      {"/work/drovi/tests/database/store_test.cpp", false},
      {"/work/drovi/lib/drovi/database/a.cpp", false},
      {"/work/drovi/src/other/database/a.cpp", false},
      {"drovi/database/a.cpp", false},
      {"database/a.cpp", false},
      {"a.cpp", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(statement_files::isDatabaseFile(c.file), c.declares) << c.file;
}

TEST(DeclaredStatements, AMisspeltColumnDoesNotPrepare) {
  test::TempDir folder;
  const std::filesystem::path file = folder.file("drovi.sqlite");
  { Store store(file.string()); }
  Connection connection(file, StatementDatabase::main);
  EXPECT_EQ(prepareError(connection.get(), "SELECT titel FROM node"), "no such column: titel");
  EXPECT_EQ(prepareError(connection.get(), "SELECT title FROM node"), "");
}

}  // namespace
}  // namespace drovi
