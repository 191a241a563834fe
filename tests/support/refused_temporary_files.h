#pragma once
// SQLite's temporary files refused while a RefusedTemporaryFiles lives: the directory for them
// (PRAGMA temp_store_directory, which holds for every connection of the process) is /proc,
// which passes SQLite's check of a writable directory for the root user and takes no file, so
// that a statement whose temporaries spill to files fails with SQLITE_CANTOPEN, as where the
// directory for them is unwritable or full. Only for the root user (`refusing()` says whether
// it took): for any other SQLite refuses the directory. The files already open go on working;
// the directory SQLite chooses itself comes back when it ends.

#include <unistd.h>

#include "drovi/database/sqlite_db.h"
#include "support/test_sql.h"

namespace drovi::test {

class RefusedTemporaryFiles {
 public:
  explicit RefusedTemporaryFiles(SQLiteDB& db) : db_(db) {
    if (::geteuid() != 0) return;
    db_.execute("PRAGMA temp_store_directory = '/proc'");
    refusing_ = true;
  }
  ~RefusedTemporaryFiles() {
    if (!refusing_) return;
    try {
      db_.execute("PRAGMA temp_store_directory = ''");
    } catch (const SQLiteError&) {
      // The next test may then find its temporary files refused too, and says so.
    }
  }
  RefusedTemporaryFiles(const RefusedTemporaryFiles&) = delete;
  RefusedTemporaryFiles& operator=(const RefusedTemporaryFiles&) = delete;

  bool refusing() const { return refusing_; }

 private:
  SQLiteDB& db_;
  bool refusing_ = false;
};

}  // namespace drovi::test
