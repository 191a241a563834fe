#include "drovi/database/sqlite_db.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "support/damaged_file.h"
#include "support/env_guard.h"
#include "support/refused_temporary_files.h"
#include "support/temp_dir.h"
#include "support/test_sql.h"

namespace drovi {
namespace {

class SQLiteDBTest : public ::testing::Test {
 protected:
  test::TempDir folder;
  std::string file = folder.file("test.sqlite").string();
  SQLiteDB db{file, nullptr};

  std::int64_t count(const char* table) { return db.scalarInt(std::string("SELECT count(*) FROM ") + table); }
};

// ---------------------------------------------------------------------------------------------
// Readers: every reader against every kind of cell, and against a column the statement lacks.

void expectColumnError(const std::function<void()>& read, const std::string& message) {
  try {
    read();
    ADD_FAILURE() << "no error";
  } catch (const ColumnError& e) {
    EXPECT_EQ(std::string(e.what()), message);
  }
}

struct ReaderCase {
  const char* column;
  std::int64_t int64;
  std::optional<std::int64_t> optInt64;
  double real;
  std::optional<double> optReal;
  std::string text;
  std::optional<std::string> optText;
  bool boolean;
  std::optional<SQLBlob> blob;
};

// What a cell holds never throws: rows from older versions may hold any kind in any column.
TEST_F(SQLiteDBTest, ReadersForgiveEveryKindOfCell) {
  const Rows rows = db.query(
      "SELECT 7 AS i, 2.9 AS r, -2.9 AS rn, 0.5 AS half, 'abc' AS t, x'0102' AS b, zeroblob(0) AS eb, "
      "NULL AS n");
  ASSERT_EQ(rows.size(), 1u);
  const Row& row = rows[0];
  const ReaderCase cases[] = {
      {"i", 7, 7, 7.0, 7.0, "", std::nullopt, true, std::nullopt},
      {"r", 2, 2, 2.9, 2.9, "", std::nullopt, true, std::nullopt},
      {"rn", -2, -2, -2.9, -2.9, "", std::nullopt, true, std::nullopt},
      {"half", 0, 0, 0.5, 0.5, "", std::nullopt, false, std::nullopt},
      {"t", 0, std::nullopt, 0.0, std::nullopt, "abc", "abc", false, std::nullopt},
      {"b", 0, std::nullopt, 0.0, std::nullopt, "", std::nullopt, false, SQLBlob{1, 2}},
      {"eb", 0, std::nullopt, 0.0, std::nullopt, "", std::nullopt, false, SQLBlob{}},
      {"n", 0, std::nullopt, 0.0, std::nullopt, "", std::nullopt, false, std::nullopt},
  };
  for (const ReaderCase& c : cases) {
    SCOPED_TRACE(c.column);
    EXPECT_EQ(row.int64(c.column), c.int64);
    EXPECT_EQ(row.optInt64(c.column), c.optInt64);
    EXPECT_EQ(row.real(c.column), c.real);
    EXPECT_EQ(row.optReal(c.column), c.optReal);
    EXPECT_EQ(row.text(c.column), c.text);
    EXPECT_EQ(row.optText(c.column), c.optText);
    EXPECT_EQ(row.boolean(c.column), c.boolean);
    EXPECT_EQ(row.date(c.column), c.real);
    EXPECT_EQ(row.optDate(c.column), c.optReal);
    EXPECT_EQ(row.blob(c.column), c.blob);
    // The views read the same cells in place.
    EXPECT_EQ(row.textView(c.column), c.text);
    const auto view = row.blobView(c.column);
    EXPECT_EQ(view.has_value(), c.blob.has_value());
    if (view && c.blob) {
      EXPECT_EQ(SQLBlob(view->begin(), view->end()), *c.blob);
    }
  }
  // An empty text is a text.
  const Row empty = db.query("SELECT '' AS t").front();
  EXPECT_EQ(empty.optText("t"), "");
  EXPECT_TRUE(empty.has("t"));
  // By position as by name.
  EXPECT_EQ(row.int64(0), 7);
  EXPECT_EQ(row.text(4), "abc");
  EXPECT_TRUE(isNull(row.value("n")));
}

// Reading a column the statement does not return is a fault of the program, not an empty
// value: it throws ColumnError, which is no SQLiteError, so no handler of database errors
// turns it into "no data".
TEST_F(SQLiteDBTest, AColumnTheStatementDoesNotReturnThrows) {
  const Row row = db.query("SELECT 5 AS n, 'x' AS s").front();
  const std::string missing = "the statement has no column \"typo\" (its columns: n, s)";
  const std::function<void()> reads[] = {
      [&] { (void)row.int64("typo"); },   [&] { (void)row.optInt64("typo"); }, [&] { (void)row.real("typo"); },
      [&] { (void)row.optReal("typo"); }, [&] { (void)row.text("typo"); },     [&] { (void)row.optText("typo"); },
      [&] { (void)row.boolean("typo"); }, [&] { (void)row.date("typo"); },     [&] { (void)row.optDate("typo"); },
      [&] { (void)row.blob("typo"); },    [&] { (void)row.textView("typo"); }, [&] { (void)row.blobView("typo"); },
      [&] { (void)row.value("typo"); },
  };
  for (std::size_t i = 0; i < std::size(reads); ++i) {
    SCOPED_TRACE(i);
    expectColumnError(reads[i], missing);
  }
  static_assert(!std::is_base_of_v<SQLiteError, ColumnError>);
  EXPECT_FALSE(row.has("typo"));
  EXPECT_EQ(row.int64("n"), 5);
  // By position: past the end and before the start.
  expectColumnError([&] { (void)row.optInt64(2); }, "the statement has no column 2 (its columns: n, s)");
  expectColumnError([&] { (void)row.optInt64(-1); },
                    "the statement has no column at a negative position (its columns: n, s)");
  // A row handed over by forEachRow reads the same way, and the error ends the walk.
  db.execute("CREATE TABLE t(x)");
  db.execute("INSERT INTO t VALUES(1), (2)");
  int visits = 0;
  expectColumnError(
      [&] {
        db.forEachRow("SELECT x FROM t", {}, [&](const Row& r) {
          ++visits;
          (void)r.int64("y");
        });
      },
      "the statement has no column \"y\" (its columns: x)");
  EXPECT_EQ(visits, 1);
  EXPECT_EQ(db.query("SELECT x FROM t").size(), 2u);
}

// Reading a table's column as a kind its declared type rules out is a fault of the program,
// whatever the cell holds (NULL included); a column of an expression, or without a declared
// type, is read as anything.
TEST_F(SQLiteDBTest, ReadingAColumnAsAKindItsDeclarationRulesOutThrows) {
  db.execute("CREATE TABLE t(i INTEGER, r REAL, s TEXT, b BLOB, u, d DATETIME)");
  db.execute("INSERT INTO t VALUES(NULL, 'old text', x'02', 'not bytes', x'01', 'x')");
  const Row row = db.query("SELECT i, r, s, b, u, d, s || '' AS e FROM t").front();
  const std::string columns = " (the statement's columns: i, r, s, b, u, d, e)";
  enum Outcome { reads, throws };
  struct Case {
    const char* column;
    Outcome number, text, blob;
    const char* declared;  // as the message names it
  };
  const Case cases[] = {
      {"i", reads, throws, throws, "INTEGER or REAL"},
      {"r", reads, throws, throws, "INTEGER or REAL"},
      {"s", throws, reads, throws, "TEXT"},
      {"b", throws, throws, reads, "BLOB"},
      {"u", reads, reads, reads, ""},
      {"d", reads, reads, reads, ""},
      {"e", reads, reads, reads, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.column);
    const std::string prefix =
        std::string("column \"") + c.column + "\" is declared " + c.declared + " and is read as ";
    const std::pair<Outcome, std::string> readers[] = {{c.number, "a number"}, {c.text, "text"}, {c.blob, "a blob"}};
    const std::function<void()> reads_[][4] = {
        {[&] { (void)row.int64(c.column); }, [&] { (void)row.optReal(c.column); }, [&] { (void)row.boolean(c.column); },
         [&] { (void)row.optDate(c.column); }},
        {[&] { (void)row.text(c.column); }, [&] { (void)row.optText(c.column); }, [&] { (void)row.textView(c.column); },
         [&] { (void)row.text(c.column); }},
        {[&] { (void)row.blob(c.column); }, [&] { (void)row.blobView(c.column); }, [&] { (void)row.blob(c.column); },
         [&] { (void)row.blobView(c.column); }},
    };
    for (std::size_t k = 0; k < 3; ++k) {
      for (const auto& read : reads_[k]) {
        if (readers[k].first == throws) {
          expectColumnError(read, prefix + readers[k].second + columns);
        } else {
          EXPECT_NO_THROW(read());
        }
      }
    }
    EXPECT_NO_THROW((void)row.value(c.column));
  }
  // Mistyped cells of a declared column read as the reader's empty value.
  EXPECT_EQ(row.optReal("r"), std::nullopt);
  EXPECT_EQ(row.text("s"), "");
  EXPECT_EQ(row.blob("b"), std::nullopt);
  EXPECT_EQ(row.optInt64("i"), std::nullopt);
  // By position as by name.
  expectColumnError([&] { (void)row.int64(2); }, "column \"s\" is declared TEXT and is read as a number" + columns);
}

TEST_F(SQLiteDBTest, RealsBeyondTheIntegerRangeReadAsTheNearestLimit) {
  const Rows rows = db.query("SELECT 9e999 AS inf, -9e999 AS ninf, 1e300 AS big");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].int64("inf"), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(rows[0].int64("ninf"), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(rows[0].optInt64("big"), std::numeric_limits<std::int64_t>::max());
  EXPECT_TRUE(rows[0].boolean("inf"));
  EXPECT_EQ(db.scalarInt("SELECT -9e999"), std::numeric_limits<std::int64_t>::min());
}

// A stored time no calendar can hold (an old row's 1e300, milliseconds stored as seconds)
// reads as a missing date from optDate; date and the number readers keep the value.
TEST_F(SQLiteDBTest, DatesOutsideTheCalendarsRangeReadAsMissing) {
  const Row row = db.query(
                        "SELECT 1e300 AS big, -1e300 AS nbig, 9e999 AS inf, 1.7e15 AS ms, 1e14 AS edge, "
                        "-100000000000000 AS nedge, 1710460800 AS day")
                      .front();
  for (const char* column : {"big", "nbig", "inf", "ms"}) {
    SCOPED_TRACE(column);
    EXPECT_EQ(row.optDate(column), std::nullopt);
    EXPECT_EQ(row.date(column), row.real(column));
  }
  EXPECT_EQ(row.optDate("edge"), 1e14);
  EXPECT_EQ(row.optDate("nedge"), -1e14);
  EXPECT_EQ(row.optDate("day"), 1710460800.0);
}

TEST_F(SQLiteDBTest, LaterColumnOfTheSameNameWins) {
  const Rows rows = db.query("SELECT 1 AS a, 2 AS a");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].int64("a"), 2);
  EXPECT_EQ(rows[0].int64(0), 1);
}

TEST_F(SQLiteDBTest, RowsShareOneColumnListAndOutliveTheirResult) {
  db.execute("CREATE TABLE t(x INTEGER, y TEXT)");
  for (int i = 0; i < 3; ++i) db.execute("INSERT INTO t VALUES(?, ?)", {i, "v" + std::to_string(i)});
  const Rows rows = db.query("SELECT x, y FROM t ORDER BY x");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(&rows[0].columns(), &rows[2].columns());
  const Row last = db.query("SELECT x, y FROM t ORDER BY x DESC").front();
  EXPECT_EQ(last.int64("x"), 2);
  EXPECT_EQ(last.text("y"), "v2");
}

TEST_F(SQLiteDBTest, ForEachRowHandsOverRowsAsTheyAreRead) {
  db.execute("CREATE TABLE t(x INTEGER, y TEXT)");
  for (int i = 0; i < 5; ++i) db.execute("INSERT INTO t VALUES(?, ?)", {i, "v" + std::to_string(i)});
  std::vector<Row> kept;
  std::vector<std::int64_t> seen;
  db.forEachRow("SELECT x, y FROM t WHERE x >= ? ORDER BY x", {1}, [&](const Row& row) {
    seen.push_back(row.int64("x"));
    if (row.int64("x") % 2 == 1) kept.push_back(row);
    // The connection may be used again while the walk is under way, even with the same text.
    EXPECT_EQ(db.query("SELECT x, y FROM t WHERE x >= ? ORDER BY x", {4}).size(), 1u);
  });
  EXPECT_EQ(seen, (std::vector<std::int64_t>{1, 2, 3, 4}));
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].text("y"), "v1");
  EXPECT_EQ(kept[1].text("y"), "v3");
  // A visitor's error ends the walk and leaves the statement reusable.
  int visits = 0;
  EXPECT_THROW(db.forEachRow("SELECT x FROM t", {},
                             [&](const Row&) {
                               ++visits;
                               throw std::runtime_error("stop");
                             }),
               std::runtime_error);
  EXPECT_EQ(visits, 1);
  EXPECT_EQ(db.query("SELECT x FROM t").size(), 5u);
}

TEST_F(SQLiteDBTest, IllFormedTextIsRepairedOnReading) {
  struct Case {
    const char* bytes;  // hex
    std::string read;
  };
  const Case cases[] = {
      {"61C328FF62",
       "a\xEF\xBF\xBD(\xEF\xBF\xBD"
       "b"},
      // After a run of plain ASCII longer than eight bytes, and at the very end.
      {"6162636465666768696AFF6B", "abcdefghij\xEF\xBF\xBDk"},
      {"616263646566676869E282", "abcdefghi\xEF\xBF\xBD"},
      // Well-formed sequences of every length stay as they are.
      {"6361666520C3A920E282AC20F09F8C8D", "cafe \xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8C\x8D"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    const std::string sql = std::string("SELECT CAST(x'") + c.bytes + "' AS TEXT) AS t";
    const Rows rows = db.query(sql);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].text("t"), c.read);
    db.forEachRow(sql, {}, [&](const Row& row) { EXPECT_EQ(row.textView("t"), c.read); });
  }
}

// Cells of every size, small and far larger than the blocks a result keeps them in, read
// back whole through both readers, also from rows kept after the walk has gone on.
TEST_F(SQLiteDBTest, LongResultsKeepEveryCellWhateverItsSize) {
  db.execute("CREATE TABLE t(n INTEGER, s TEXT, b BLOB)");
  const auto textOf = [](int n) {
    std::string text;
    for (int i = 0; i < (n * 37) % 3001; ++i) text += static_cast<char>('a' + (n + i) % 26);
    return text;
  };
  const auto blobOf = [](int n) {
    return SQLBlob(static_cast<std::size_t>((n * 53) % 2049), static_cast<std::uint8_t>(n));
  };
  constexpr int kRows = 600;
  const std::string huge(300 * 1024, 'h');
  db.transaction([&] {
    for (int n = 0; n < kRows; ++n) {
      db.execute("INSERT INTO t VALUES(?, ?, ?)", {n, textOf(n), blobOf(n)});
      if (n == 300) db.execute("INSERT INTO t VALUES(?, ?, ?)", {-1, huge, SQLBlob(huge.begin(), huge.end())});
    }
  });
  const auto expectRow = [&](const Row& row) {
    const std::int64_t n = row.int64("n");
    if (n < 0) {
      EXPECT_EQ(row.textView("s"), huge);
      EXPECT_EQ(row.blobView("b")->size(), huge.size());
      return;
    }
    EXPECT_EQ(row.text("s"), textOf(static_cast<int>(n))) << n;
    EXPECT_EQ(row.blob("b"), blobOf(static_cast<int>(n))) << n;
  };
  const Rows rows = db.query("SELECT n, s, b FROM t ORDER BY rowid");
  ASSERT_EQ(rows.size(), static_cast<std::size_t>(kRows + 1));
  for (const Row& row : rows) expectRow(row);

  std::vector<Row> kept;
  std::size_t visits = 0;
  db.forEachRow("SELECT n, s, b FROM t ORDER BY rowid", {}, [&](const Row& row) {
    expectRow(row);
    if (++visits % 7 == 0 || row.int64("n") < 0) kept.push_back(row);
  });
  EXPECT_EQ(visits, static_cast<std::size_t>(kRows + 1));
  for (const Row& row : kept) expectRow(row);
}

TEST_F(SQLiteDBTest, IllFormedTextIsRepairedOnItsWayIn) {
  // What SQLite holds (read as bytes), for texts well-formed and not: a stray continuation
  // byte, a cut four-byte sequence, an encoded surrogate and an overlong form.
  struct Case {
    std::string given;
    std::string stored;
  } cases[] = {
      {"caf\xC3\xA9 \xF0\x9F\x92\xA1", "caf\xC3\xA9 \xF0\x9F\x92\xA1"},
      {"a\x80z", "a\xEF\xBF\xBDz"},
      {"cut \xF0\x9F\x92", "cut \xEF\xBF\xBD"},
      {"\xED\xA0\x80!", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD!"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  db.execute("CREATE TABLE t(x TEXT)");
  for (const Case& c : cases) {
    db.execute("DELETE FROM t");
    db.execute("INSERT INTO t VALUES(?)", {c.given});
    const std::optional<SQLBlob> raw = db.query("SELECT CAST(x AS BLOB) AS b FROM t")[0].blob("b");
    ASSERT_TRUE(raw);
    EXPECT_EQ(std::string(raw->begin(), raw->end()), c.stored) << c.given;
    EXPECT_EQ(db.scalarInt("SELECT count(*) FROM t WHERE x = ?", {c.stored}), 1) << c.given;
  }
}

// Whatever write brings it, a bound text loses its control characters before SQLite holds
// it; a blob keeps every byte.
TEST_F(SQLiteDBTest, ControlCharactersAreDroppedOnTheirWayIn) {
  struct Case {
    std::string given;
    std::string stored;
  } cases[] = {
      {"clear \x1b[2Jscreen", "clear [2Jscreen"},
      {"\x1b]0;title\x07"
       "after",
       "]0;titleafter"},
      {"c1 \xC2\x9B"
       "2J and \xC2\x85",
       "c1 2J and "},
      {std::string("nul\0del\x7F", 8), "nuldel"},
      {"lines\r\nand\ttabs\n", "lines\nand\ttabs\n"},
      {"stray \x9B"
       "byte",
       "stray \xEF\xBF\xBD"
       "byte"},
  };
  db.execute("CREATE TABLE t(x TEXT, y BLOB)");
  for (const Case& c : cases) {
    db.execute("DELETE FROM t");
    db.execute("INSERT INTO t VALUES(?, ?)", {c.given, SQLBlob(c.given.begin(), c.given.end())});
    const Row row = db.query("SELECT CAST(x AS BLOB) AS b, y FROM t")[0];
    const std::optional<SQLBlob> raw = row.blob("b");
    ASSERT_TRUE(raw);
    EXPECT_EQ(std::string(raw->begin(), raw->end()), c.stored) << c.given;
    const std::optional<SQLBlob> blob = row.blob("y");
    ASSERT_TRUE(blob);
    EXPECT_EQ(std::string(blob->begin(), blob->end()), c.given);
  }
}

// ---------------------------------------------------------------------------------------------
// Binding: each kind of argument is stored as SQLite's own type and reads back unchanged.

TEST_F(SQLiteDBTest, ArgumentsAreStoredAsSQLiteTypes) {
  db.execute("CREATE TABLE t(id INTEGER PRIMARY KEY, v)");
  const TimePoint instant = 1700000000.25;
  struct Case {
    SQLParam arg;
    const char* type;
    SQLValue stored;
  };
  const std::vector<Case> cases = {
      {true, "integer", std::int64_t{1}},
      {false, "integer", std::int64_t{0}},
      {42, "integer", std::int64_t{42}},
      {std::int64_t{-9000000000}, "integer", std::int64_t{-9000000000}},
      {std::uint32_t{4000000000u}, "integer", std::int64_t{4000000000}},
      {instant, "real", instant},
      {"text", "text", std::string("text")},
      {std::string("caf\xC3\xA9"), "text", std::string("caf\xC3\xA9")},
      {SQLBlob{0, 255}, "blob", SQLBlob{0, 255}},
      {SQLBlob{}, "blob", SQLBlob{}},
      {std::nullopt, "null", SQLValue{}},
      {static_cast<const char*>(nullptr), "null", SQLValue{}},
      {std::optional<std::string>("x"), "text", std::string("x")},
      {std::optional<std::int64_t>(), "null", SQLValue{}},
      {SQLValue(2.5), "real", 2.5},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    db.execute("INSERT INTO t(id, v) VALUES(?, ?)", {static_cast<std::int64_t>(i), cases[i].arg});
    const Rows rows = db.query("SELECT v, typeof(v) AS type FROM t WHERE id = ?", {static_cast<std::int64_t>(i)});
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].text("type"), cases[i].type);
    EXPECT_EQ(rows[0].value("v"), cases[i].stored);
  }
  EXPECT_EQ(db.query("SELECT v FROM t WHERE v = ?", {instant})[0].date("v"), instant);
}

TEST_F(SQLiteDBTest, AnUnsignedValueBeyondTheIntegerRangeIsRefused) {
  try {
    db.execute("SELECT ?", {std::numeric_limits<std::uint64_t>::max()});
    FAIL() << "no error";
  } catch (const SQLiteError& e) {
    EXPECT_EQ(e.code(), 25);
  }
}

TEST_F(SQLiteDBTest, ParametersWithoutAnArgumentStayNull) {
  const Rows rows = db.query("SELECT ? AS a, ? AS b", {5});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].int64("a"), 5);
  EXPECT_TRUE(isNull(rows[0].value("b")));
}

TEST_F(SQLiteDBTest, ArgumentListsMayBeBuiltAtRunTime) {
  db.execute("CREATE TABLE t(a, b, c)");
  std::vector<SQLParam> args;
  for (int i = 0; i < 3; ++i) args.emplace_back(std::to_string(i));
  db.execute("INSERT INTO t VALUES(?, ?, ?)", args);
  EXPECT_EQ(db.query("SELECT c FROM t")[0].text("c"), "2");
}

// ---------------------------------------------------------------------------------------------
// Statements and errors.

TEST_F(SQLiteDBTest, FailuresCarrySQLiteCodesAndDescriptions) {
  db.execute("CREATE TABLE t(k TEXT PRIMARY KEY)");
  db.execute("INSERT INTO t VALUES('a')");
  struct Case {
    const char* sql;
    std::vector<SQLParam> args;
    int code;
    const char* description;
  };
  const Case cases[] = {
      {"", {}, 0, "SQLite error 0: not an error"},
      {"-- only a comment", {}, 0, "SQLite error 0: not an error"},
      {"INSERT INTO t VALUES('a')", {}, 19, "SQLite error 19: UNIQUE constraint failed: t.k"},
      {"SELECT ?", {1, 2}, 25, "SQLite error 25: column index out of range"},
      {"SELEC 1", {}, 1, "SQLite error 1: near \"SELEC\": syntax error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    for (bool asQuery : {false, true}) {
      try {
        if (asQuery) {
          db.query(c.sql, c.args);
        } else {
          db.execute(c.sql, c.args);
        }
        ADD_FAILURE() << "no error";
      } catch (const SQLiteError& e) {
        EXPECT_EQ(e.code(), c.code);
        EXPECT_STREQ(e.what(), c.description);
      }
    }
  }
  // The connection stays usable.
  EXPECT_EQ(count("t"), 1);
}

TEST_F(SQLiteDBTest, ExecuteCountsChangesAndInsertGivesTheRowID) {
  db.execute("CREATE TABLE t(id INTEGER PRIMARY KEY, x INTEGER)");
  EXPECT_EQ(db.insert("INSERT INTO t(x) VALUES(1)"), 1);
  EXPECT_EQ(db.insert("INSERT INTO t(x) VALUES(1)"), 2);
  EXPECT_EQ(db.execute("INSERT INTO t(x) VALUES(2)"), 1);
  EXPECT_EQ(db.scalarInt("SELECT last_insert_rowid()"), 3);
  EXPECT_EQ(db.execute("UPDATE t SET x = 5 WHERE x = 1"), 2);
  EXPECT_EQ(db.changes(), 2);
  EXPECT_EQ(db.execute("UPDATE t SET x = 5 WHERE x = 99"), 0);
  // A SELECT is stepped through and changes nothing; its "insert id" is the last insert's.
  EXPECT_EQ(db.execute("SELECT * FROM t"), 0);
  EXPECT_EQ(db.insert("SELECT * FROM t"), 3);
  // query of an INSERT performs it and gives no rows.
  EXPECT_TRUE(db.query("INSERT INTO t(x) VALUES(9)").empty());
  EXPECT_EQ(count("t"), 4);
  EXPECT_EQ(db.execute("DELETE FROM t"), 4);
}

TEST_F(SQLiteDBTest, OnlyTheFirstStatementOfATextRuns) {
  db.execute("CREATE TABLE t(x)");
  db.execute("INSERT INTO t VALUES(1); INSERT INTO t VALUES(2)");
  EXPECT_EQ(count("t"), 1);
}

TEST_F(SQLiteDBTest, ScalarsReadTheFirstColumnOfTheFirstRow) {
  EXPECT_EQ(db.scalarInt("SELECT 3.9"), 3);
  EXPECT_EQ(db.scalarInt("SELECT 'x'"), 0);
  EXPECT_EQ(db.scalarInt("SELECT 1 WHERE 0"), 0);
  EXPECT_EQ(db.scalarDouble("SELECT 4"), 4.0);
  EXPECT_EQ(db.scalarDouble("SELECT ?", {0.25}), 0.25);
  EXPECT_EQ(db.scalarDouble("SELECT NULL"), 0.0);
}

TEST_F(SQLiteDBTest, AScriptStopsAtItsFailingStatement) {
  try {
    db.executeScript("CREATE TABLE a(x); CREATE TABLE b(x); CREATE TABLE a(y); CREATE TABLE c(x);");
    FAIL() << "no error";
  } catch (const SQLiteError& e) {
    EXPECT_EQ(e.code(), 1);
    EXPECT_STREQ(e.what(), "SQLite error 1: table a already exists");
  }
  EXPECT_EQ(db.scalarInt("SELECT count(*) FROM sqlite_master WHERE name IN ('a', 'b')"), 2);
  EXPECT_EQ(db.scalarInt("SELECT count(*) FROM sqlite_master WHERE name = 'c'"), 0);
}

TEST_F(SQLiteDBTest, ReusedStatementsFollowSchemaChangesAndManyTexts) {
  db.execute("CREATE TABLE t(a)");
  db.execute("INSERT INTO t VALUES(1)");
  EXPECT_EQ(db.query("SELECT * FROM t")[0].size(), 1u);
  db.execute("ALTER TABLE t ADD COLUMN b DEFAULT 7");
  const Rows rows = db.query("SELECT * FROM t");
  ASSERT_EQ(rows[0].size(), 2u);
  EXPECT_EQ(rows[0].int64("b"), 7);
  // Far more distinct texts than are kept prepared: each still runs right.
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 300; ++i) {
      ASSERT_EQ(db.scalarInt("SELECT " + std::to_string(i) + " + ?", {round}), i + round);
    }
  }
}

TEST_F(SQLiteDBTest, ConnectionIsConfigured) {
  EXPECT_EQ(db.query("PRAGMA journal_mode")[0].text(0), "wal");
  EXPECT_EQ(db.scalarInt("PRAGMA foreign_keys"), 1);
  EXPECT_EQ(db.scalarInt("PRAGMA synchronous"), 1);
  EXPECT_EQ(db.busyTimeout(), 10000);
  EXPECT_EQ(db.path(), file);
}

// Temporary storage is kept in memory, and in files only while a body of withTemporaryFiles
// runs: outside a transaction and inside one (where SQLite allows the switch only while the
// connection holds no temporary table), and back in memory when the body throws. The body's
// statements run and count as the transaction's own.
TEST_F(SQLiteDBTest, TemporaryStorageIsInFilesOnlyWhileTheBodyRuns) {
  const auto storage = [&] { return db.scalarInt("PRAGMA temp_store"); };
  constexpr std::int64_t kFiles = 1;
  constexpr std::int64_t kMemory = 2;
  db.execute("CREATE TABLE t(x INTEGER)");
  EXPECT_EQ(storage(), kMemory);
  EXPECT_EQ(db.withTemporaryFiles([&] { return storage(); }), kFiles);
  EXPECT_EQ(storage(), kMemory);
  db.transaction([&] {
    db.execute("INSERT INTO t(x) VALUES(1)");
    db.withTemporaryFiles([&] {
      EXPECT_EQ(storage(), kFiles);
      db.execute("INSERT INTO t(x) VALUES(2)");
    });
    EXPECT_EQ(storage(), kMemory);
  });
  EXPECT_EQ(db.scalarInt("SELECT count(*) FROM t"), 2);
  EXPECT_THROW(db.withTemporaryFiles([&] { db.execute("INSERT INTO missing VALUES(1)"); }), SQLiteError);
  EXPECT_EQ(storage(), kMemory);
}

// Temporary files are a speed-up: inside a transaction, a body that cannot have them (here the
// directory for them takes no file, as when it is full or unwritable) is undone
// and runs again with its sort in memory, and what the transaction wrote before stays; outside
// a transaction, and for a failure of the body's own, the error is the caller's, and the body
// runs once.
TEST_F(SQLiteDBTest, ABodyThatCannotHaveTemporaryFilesRunsAgainInMemory) {
  struct Case {
    const char* name;
    bool refused;        // the directory for temporary files takes none
    bool inTransaction;  // the body runs inside a transaction
    const char* statement;
    bool fails;
    int runs;
  };
  // An index whose sort spills to files: its entries are larger than the page cache.
  const char* makeIndex = "CREATE INDEX wide_text ON wide(text)";
  const Case cases[] = {
      {"files to be had", false, true, makeIndex, false, 1},
      {"no file to be had, in a transaction", true, true, makeIndex, false, 2},
      {"no file to be had, outside a transaction", true, false, makeIndex, true, 1},
      {"the body's own failure", true, true, "CREATE INDEX wide_text ON missing(text)", true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    db.execute("DROP TABLE IF EXISTS wide");
    db.execute("DROP TABLE IF EXISTS marks");
    db.execute("CREATE TABLE wide(text TEXT)");
    db.execute("CREATE TABLE marks(x INTEGER)");
    db.execute(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 4000) "
        "INSERT INTO wide(text) SELECT printf('%.1000d', abs(random())) FROM n");
    db.execute("PRAGMA cache_size = -1024");
    int runs = 0;
    const auto body = [&] {
      ++runs;
      db.execute("INSERT INTO marks(x) VALUES(2)");
      db.execute(c.statement);
    };
    std::optional<test::RefusedTemporaryFiles> refused;
    if (c.refused) {
      refused.emplace(db);
      if (!refused->refusing()) GTEST_SKIP() << "SQLite refuses /proc for its temporary files but to the root user";
    }
    const auto run = [&] {
      if (!c.inTransaction) return db.withTemporaryFiles(body);
      db.transaction([&] {
        db.execute("INSERT INTO marks(x) VALUES(1)");
        try {
          db.withTemporaryFiles(body);
        } catch (const SQLiteError&) {
          // What the body left is the transaction's to keep or not: it keeps it.
        }
      });
    };
    if (c.fails && !c.inTransaction) {
      EXPECT_THROW(run(), SQLiteError);
    } else {
      run();
    }
    EXPECT_EQ(runs, c.runs);
    EXPECT_EQ(db.scalarInt("PRAGMA temp_store"), 2);
    EXPECT_EQ(db.scalarInt("SELECT count(*) FROM sqlite_master WHERE name = 'wide_text'"), c.fails ? 0 : 1);
    EXPECT_EQ(db.query("SELECT group_concat(x, ' ') AS x FROM marks")[0].text("x"), c.inTransaction ? "1 2" : "2");
    // Of the main database alone: a check of every one opens the temporary one, after which
    // SQLite switches the storage of temporaries no more inside a transaction.
    EXPECT_EQ(db.query("PRAGMA main.integrity_check")[0].text(0), "ok");
  }
}

// The busy time-out may be set lower through the environment (for tests of a database that
// stays locked), never higher, and text that is not a whole number of milliseconds leaves it.
TEST(SQLiteDBBusyTimeout, TheEnvironmentMayOnlyShortenIt) {
  test::TempDir folder;
  const std::string file = folder.file("busy.sqlite").string();
  const std::vector<std::pair<std::optional<std::string>, int>> cases = {
      {std::nullopt, 10000}, {"", 10000},      {"200", 200},     {"0", 0},
      {"9999", 9999},        {"10000", 10000}, {"60000", 10000}, {"-1", 10000},
      {"200ms", 10000},      {" 200", 10000},  {"2.5", 10000},   {"99999999999999999999", 10000},
  };
  for (const auto& [value, expected] : cases) {
    test::EnvGuard env;
    if (value) {
      env.set("DROVI_BUSY_TIMEOUT_MS", *value);
    } else {
      env.unset("DROVI_BUSY_TIMEOUT_MS");
    }
    SQLiteDB db(file, nullptr);
    EXPECT_EQ(db.busyTimeout(), expected) << value.value_or("(unset)");
    db.withoutWaiting([&] { EXPECT_EQ(db.busyTimeout(), 0); });
    EXPECT_EQ(db.busyTimeout(), expected);
  }
}

// What a connection's wait for another's write lock says: a wait of some seconds is announced
// once, while it goes on, and the write then lands when the lock is given back; a lock held
// past the time-out fails the write with the time waited (a short wait is not announced);
// withoutWaiting fails at once, saying nothing of a wait. Two connections of one process, each with its own lock, as
// two processes.
class SQLiteDBLockWait : public ::testing::Test {
 protected:
  void SetUp() override {
    SQLiteDB setup(file, nullptr);
    setup.execute("CREATE TABLE t(x INTEGER)");
    setLockWaitNotice([this](std::string_view line) {
      std::lock_guard<std::mutex> guard(mutex);
      notices.emplace_back(line);
      announced.notify_all();
    });
  }
  void TearDown() override { setLockWaitNotice({}); }

  std::vector<std::string> noticesSoFar() {
    std::lock_guard<std::mutex> guard(mutex);
    return notices;
  }

  test::TempDir folder;
  std::string file = folder.file("locked.sqlite").string();
  std::mutex mutex;
  std::condition_variable announced;
  std::vector<std::string> notices;
};

TEST_F(SQLiteDBLockWait, ALongWaitIsAnnouncedAndTheWriteLandsOnceTheLockIsGivenBack) {
  test::EnvGuard env;
  env.unset("DROVI_BUSY_TIMEOUT_MS");
  SQLiteDB holder(file, nullptr);
  holder.execute("BEGIN IMMEDIATE");
  holder.execute("INSERT INTO t VALUES(1)");
  std::optional<std::string> error;
  std::thread writer([&] {
    try {
      SQLiteDB db(file, nullptr);
      db.execute("INSERT INTO t VALUES(2)");
    } catch (const SQLiteError& e) {
      error = e.what();
    }
  });
  {
    // The writer is waiting, and says so, before the lock is given back.
    std::unique_lock<std::mutex> lock(mutex);
    announced.wait(lock, [&] { return !notices.empty(); });
  }
  holder.execute("COMMIT");
  writer.join();
  EXPECT_EQ(error, std::nullopt);
  EXPECT_EQ(noticesSoFar(), std::vector<std::string>{"Waiting for the database: another process is writing to it"});
  EXPECT_EQ(holder.query("SELECT group_concat(x, ' ') AS x FROM t")[0].text("x"), "1 2");
}

TEST_F(SQLiteDBLockWait, ALockHeldPastTheTimeOutFailsTheWriteWithTheTimeWaited) {
  struct Case {
    const char* name;
    std::function<void(SQLiteDB&)> write;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"a write that waits", [](SQLiteDB& db) { db.execute("INSERT INTO t VALUES(3)"); },
       "SQLite error 5: database is locked (the database stayed locked by another process for 0.3 s)"},
      {"a transaction that waits", [](SQLiteDB& db) { db.transaction([&] { db.execute("INSERT INTO t VALUES(3)"); }); },
       "SQLite error 5: database is locked (the database stayed locked by another process for 0.3 s)"},
      {"a write without waiting",
       [](SQLiteDB& db) { db.withoutWaiting([&] { db.execute("INSERT INTO t VALUES(3)"); }); },
       "SQLite error 5: database is locked"},
  };
  test::EnvGuard env;
  env.set("DROVI_BUSY_TIMEOUT_MS", "300");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard<std::mutex> guard(mutex);
      notices.clear();
    }
    SQLiteDB holder(file, nullptr);
    holder.execute("BEGIN IMMEDIATE");
    SQLiteDB db(file, nullptr);
    try {
      c.write(db);
      ADD_FAILURE() << "no error";
    } catch (const SQLiteError& e) {
      EXPECT_EQ(e.code(), 5);
      EXPECT_EQ(std::string(e.what()), c.error);
    }
    holder.execute("ROLLBACK");
    // Too short a wait to be announced.
    EXPECT_EQ(noticesSoFar(), std::vector<std::string>{});
    // The connection waits as before for its next write, and that one lands.
    EXPECT_NO_THROW(db.execute("INSERT INTO t VALUES(4)"));
    EXPECT_EQ(db.busyTimeout(), 300);
  }
}

TEST(SQLiteDBOpen, AFileThatCannotBeOpenedFailsWithCode14) {
  test::TempDir folder;
  try {
    SQLiteDB db(folder.file("missing/folder/x.sqlite").string(), nullptr);
    FAIL() << "no error";
  } catch (const SQLiteError& e) {
    EXPECT_EQ(e.code(), 14);
  }
}

TEST(SQLiteDBOpen, AnEmptyPathIsRefusedRatherThanOpenedAsAThrowAwayDatabase) {
  try {
    SQLiteDB db("", nullptr);
    FAIL() << "no error";
  } catch (const SQLiteError& e) {
    EXPECT_EQ(e.code(), 14);
    EXPECT_STREQ(e.what(), "SQLite error 14: no database file named (the path is empty)");
  }
}

TEST(SQLiteDBDamage, ADamagedFileIsReportedAsDamageNotAsADatabaseError) {
  test::TempDir folder;
  const std::string file = folder.file("damaged.sqlite").string();
  {
    SQLiteDB db(file, nullptr);
    db.executeScript("CREATE TABLE t(x); CREATE INDEX t_x ON t(x); CREATE TABLE u(y);");
    for (int i = 0; i < 50; ++i) db.execute("INSERT INTO t VALUES(?)", {i});
  }
  test::damagePage(file, "t_x");
  SQLiteDB db(file, nullptr);
  EXPECT_EQ(db.scalarInt("SELECT count(*) FROM u"), 0);  // the rest of the file reads
  const auto damaged = [&](const std::function<void()>& use) {
    try {
      use();
      ADD_FAILURE() << "no error";
    } catch (const DatabaseDamagedError& e) {
      EXPECT_EQ(e.code(), 11);
      EXPECT_EQ(std::string(e.what()),
                "the database at " + file + " is damaged (SQLite error 11: database disk image is malformed)");
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
    }
  };
  damaged([&] { db.query("SELECT x FROM t WHERE x > 10"); });
  damaged([&] { db.scalarInt("SELECT count(*) FROM t INDEXED BY t_x WHERE x > 3"); });
  damaged([&] { db.transaction([&] { db.execute("INSERT INTO t VALUES(99)"); }); });
  EXPECT_EQ(db.transactionDepth(), 0);
}

TEST(SQLiteDBDamage, AFileThatIsNoDatabaseIsDamage) {
  test::TempDir folder;
  const std::string file = folder.file("notes.sqlite").string();
  std::FILE* f = std::fopen(file.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  const std::string text(4096, 'x');
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
  try {
    SQLiteDB db(file, nullptr);
    FAIL() << "no error";
  } catch (const DatabaseDamagedError& e) {
    EXPECT_EQ(e.code(), 26);
    EXPECT_EQ(std::string(e.what()),
              "the database at " + file + " is damaged (SQLite error 26: file is not a database)");
  }
}

TEST(SQLiteDBOpen, TheFileAndItsCompanionsAreForTheOwnerOnly) {
  test::TempDir folder;
  const std::string file = folder.file("private.sqlite").string();
  // Opened through a link whose file is not there yet, the file is made where the link leads.
  const std::string target = folder.file("target.sqlite").string();
  std::filesystem::create_symlink("target.sqlite", folder.file("link.sqlite"));
  const mode_t previous = ::umask(0);
  for (const auto& [given, real] : {std::pair{file, file}, std::pair{folder.file("link.sqlite").string(), target}}) {
    SCOPED_TRACE(given);
    SQLiteDB db(given, nullptr);
    db.execute("CREATE TABLE t(x)");
    db.execute("INSERT INTO t VALUES('token')");
    for (const char* suffix : {"", "-wal", "-shm"}) {
      SCOPED_TRACE(suffix);
      struct stat info {};
      ASSERT_EQ(::stat((real + suffix).c_str(), &info), 0);
      EXPECT_EQ(info.st_mode & 0777, 0600u);
    }
  }
  ::umask(previous);
}

// ---------------------------------------------------------------------------------------------
// Transactions.

class TransactionTest : public SQLiteDBTest {
 protected:
  void SetUp() override { db.execute("CREATE TABLE t(x INTEGER)"); }
  void add(int x) { db.execute("INSERT INTO t(x) VALUES(?)", {x}); }
};

TEST_F(TransactionTest, ReturnsTheBodysResultAndCommits) {
  const std::int64_t id = db.transaction([&] {
    add(1);
    return db.scalarInt("SELECT last_insert_rowid()");
  });
  EXPECT_EQ(id, 1);
  EXPECT_EQ(db.transactionDepth(), 0);
  EXPECT_EQ(count("t"), 1);
}

TEST_F(TransactionTest, AnInnerFailureCaughtByTheOuterBodyUndoesNothing) {
  db.transaction([&] {
    add(1);
    try {
      db.transaction([&] {
        add(2);
        EXPECT_EQ(db.transactionDepth(), 2);
        throw std::runtime_error("inner");
      });
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(db.transactionDepth(), 1);
    add(3);
  });
  EXPECT_EQ(db.transactionDepth(), 0);
  EXPECT_EQ(count("t"), 3);
}

TEST_F(TransactionTest, AnOuterThrowAfterANestedTransactionRollsEverythingBack) {
  add(0);
  EXPECT_THROW(db.transaction([&] {
    add(1);
    db.transaction([&] { add(2); });
    throw std::runtime_error("outer");
  }),
               std::runtime_error);
  EXPECT_EQ(db.transactionDepth(), 0);
  EXPECT_EQ(count("t"), 1);
}

TEST_F(TransactionTest, AFailedCommitRollsBackAndTheNextTransactionBeginsAfresh) {
  db.executeScript(
      "CREATE TABLE parent(id INTEGER PRIMARY KEY);"
      "CREATE TABLE child(pid INTEGER REFERENCES parent(id) DEFERRABLE INITIALLY DEFERRED);");
  try {
    db.transaction([&] {
      add(1);
      db.execute("INSERT INTO child(pid) VALUES(99)");
    });
    FAIL() << "no error";
  } catch (const SQLiteError& e) {
    EXPECT_EQ(e.code(), 19);
    EXPECT_STREQ(e.what(), "SQLite error 19: FOREIGN KEY constraint failed");
  }
  EXPECT_EQ(db.transactionDepth(), 0);
  EXPECT_EQ(count("t"), 0);
  EXPECT_EQ(count("child"), 0);
  db.transaction([&] { add(2); });
  EXPECT_EQ(count("t"), 1);
}

TEST_F(TransactionTest, ADatabaseErrorInsideRollsBackAndIsRethrown) {
  EXPECT_THROW(db.transaction([&] {
    add(1);
    db.execute("INSERT INTO nowhere VALUES(1)");
  }),
               SQLiteError);
  EXPECT_EQ(count("t"), 0);
  EXPECT_EQ(db.transactionDepth(), 0);
}

// SQLite can end a transaction by itself in the middle of a body (after a disk-full or I/O
// error; "OR ROLLBACK" does the same on demand). A body that drops that error must not go on
// writing outside any transaction, and the whole call must fail.
TEST_F(TransactionTest, ARollbackBySQLiteItselfFailsTheRestOfTheBodyAndTheCall) {
  db.execute("CREATE TABLE u(x INTEGER UNIQUE)");
  db.execute("INSERT INTO u(x) VALUES(1)");
  bool laterWriteFailed = false;
  try {
    db.transaction([&] {
      add(1);
      try {
        db.execute("INSERT OR ROLLBACK INTO u(x) VALUES(1)");
      } catch (const SQLiteError&) {
        // dropped, as the store's writers drop their errors
      }
      try {
        add(2);
      } catch (const SQLiteError& e) {
        laterWriteFailed = true;
        EXPECT_EQ(e.code(), 4);
      }
    });
    FAIL() << "the transaction reported success";
  } catch (const SQLiteError& e) {
    EXPECT_STREQ(e.what(), "SQLite error 4: the transaction was rolled back after an earlier error");
  }
  EXPECT_TRUE(laterWriteFailed);
  EXPECT_EQ(count("t"), 0);
  EXPECT_EQ(db.transactionDepth(), 0);
  db.transaction([&] { add(3); });
  EXPECT_EQ(count("t"), 1);
}

// Two processes on one file: while one holds a write transaction, the other's write waits for
// it (busy time-out) and then succeeds after it.
TEST(SQLiteDBProcesses, AWriteWaitsForAnotherProcesssTransaction) {
  test::TempDir folder;
  const std::string file = folder.file("shared.sqlite").string();
  {
    SQLiteDB setup(file, nullptr);
    setup.execute("CREATE TABLE t(id INTEGER PRIMARY KEY, who TEXT NOT NULL)");
  }
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    int status = 1;
    try {
      SQLiteDB db(file, nullptr);
      db.transaction([&] {
        db.execute("INSERT INTO t(who) VALUES('child')");
        const char byte = 1;
        if (::write(ready[1], &byte, 1) != 1) throw std::runtime_error("pipe");
        ::sleep(2);
      });
      status = 0;
    } catch (...) {
    }
    ::_exit(status);
  }
  ::close(ready[1]);
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);

  SQLiteDB db(file, nullptr);
  EXPECT_NO_THROW(db.execute("INSERT INTO t(who) VALUES('parent')"));
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The parent's row came after the child's commit.
  const Rows rows = db.query("SELECT who FROM t ORDER BY id");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].text("who"), "child");
  EXPECT_EQ(rows[1].text("who"), "parent");
}

}  // namespace
}  // namespace drovi
