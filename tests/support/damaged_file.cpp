/*
 * Finds the root page of a table or index through SQLite, closes the database, then zeroes the
 * first bytes of that page with plain file writes. The order matters: the log is emptied into the
 * file first, because a page still in it would be read instead of the damaged one.
 */
#include "support/damaged_file.h"

#include <sqlite3.h>

#include <cstdint>
#include <cstdio>
#include <stdexcept>

namespace drovi::test {

namespace {

std::int64_t scalar(sqlite3* db, const std::string& sql, const std::string& argument = "") {
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
    throw std::runtime_error(sqlite3_errmsg(db));
  }
  if (!argument.empty()) sqlite3_bind_text(statement, 1, argument.c_str(), -1, SQLITE_TRANSIENT);
  // A query without a row gives 0, which damagePage takes as a name that was not found.
  const std::int64_t value = sqlite3_step(statement) == SQLITE_ROW ? sqlite3_column_int64(statement, 0) : 0;
  sqlite3_finalize(statement);
  return value;
}

}  // namespace

void damagePage(const std::string& file, const std::string& name) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    throw std::runtime_error("cannot open " + file);
  }
  scalar(db, "PRAGMA wal_checkpoint(TRUNCATE)");
  const std::int64_t page = scalar(db, "SELECT rootpage FROM sqlite_master WHERE name = ?", name);
  const std::int64_t pageSize = scalar(db, "PRAGMA page_size");
  sqlite3_close(db);
  // Page 1 also holds the file header and the schema; views and triggers have root page 0.
  if (page <= 1 || pageSize <= 0) throw std::runtime_error(name + " has no page of its own in " + file);

  std::FILE* f = std::fopen(file.c_str(), "r+b");
  if (f == nullptr) throw std::runtime_error("cannot write " + file);
  const char zeros[8] = {};
  // Pages count from 1: with a page size of 4096, page 3 starts at byte 8192.
  const bool written = std::fseek(f, static_cast<long>((page - 1) * pageSize), SEEK_SET) == 0 &&
                       std::fwrite(zeros, 1, sizeof zeros, f) == sizeof zeros;
  std::fclose(f);
  if (!written) throw std::runtime_error("cannot write " + file);
}

}  // namespace drovi::test
