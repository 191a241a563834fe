#include "drovi/database/database_errors.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "drovi/database/sqlite_db.h"
#include "support/damaged_file.h"
#include "support/temp_dir.h"
#include "support/test_sql.h"

namespace drovi {
namespace {

// The one way of dropping database errors drops SQLiteError only: a column the statement does
// not return (a fault of the program) and a damaged file pass through every form of it.
class DatabaseErrorsTest : public ::testing::Test {
 protected:
  test::TempDir folder;
  std::string file = folder.file("test.sqlite").string();

  void SetUp() override {
    SQLiteDB db(file, nullptr);
    db.execute("CREATE TABLE t(x INTEGER)");
    db.execute("INSERT INTO t VALUES(7)");
  }
};

TEST_F(DatabaseErrorsTest, OnlyADatabaseErrorReadsAsEmpty) {
  SQLiteDB db(file, nullptr);
  // A statement SQLite refuses: dropped, in each form.
  const auto failing = [&] { return db.query("SELECT x FROM no_such_table").front().int64("x"); };
  EXPECT_EQ(orEmpty(failing), 0);
  EXPECT_FALSE(withoutDatabaseError([&] { (void)failing(); }));
  std::string seen;
  EXPECT_EQ(onDatabaseError(failing,
                            [&](const SQLiteError& error) -> std::int64_t {
                              seen = error.what();
                              return -1;
                            }),
            -1);
  EXPECT_EQ(seen, "SQLite error 1: no such table: no_such_table");
  // A statement that works gives its result.
  EXPECT_EQ(orEmpty([&] { return db.query("SELECT x FROM t").front().int64("x"); }), 7);
  EXPECT_TRUE(withoutDatabaseError([&] { db.execute("UPDATE t SET x = 8"); }));

  // A column the statement does not return passes through every form.
  const auto typo = [&] { return db.query("SELECT x FROM t").front().int64("y"); };
  const std::function<void()> forms[] = {
      [&] { (void)orEmpty(typo); },
      [&] { (void)withoutDatabaseError([&] { (void)typo(); }); },
      [&] { (void)onDatabaseError(typo, [](const SQLiteError&) -> std::int64_t { return 0; }); },
      [&] { orEmpty([&] { db.forEachRow("SELECT x FROM t", {}, [](const Row& row) { (void)row.optText("y"); }); }); },
  };
  for (const auto& form : forms) EXPECT_THROW(form(), ColumnError);
}

TEST_F(DatabaseErrorsTest, ADamagedFileIsNeverDropped) {
  test::damagePage(file, "t");
  SQLiteDB db(file, nullptr);
  const auto read = [&] { return db.query("SELECT x FROM t"); };
  EXPECT_THROW((void)orEmpty(read), DatabaseDamagedError);
  EXPECT_THROW((void)withoutDatabaseError([&] { (void)read(); }), DatabaseDamagedError);
  EXPECT_THROW((void)onDatabaseError(read, [](const SQLiteError&) { return Rows{}; }), DatabaseDamagedError);
}

}  // namespace
}  // namespace drovi
