#pragma once
// The program's database: opening and migration, and the typed queries.
//
// One Store per process, owned by the engine and shared by every thread. It has no lock of
// its own: every query goes through its SQLiteDB, whose recursive lock serialises it, so any
// operation may be called from any thread, also inside `db().transaction(...)`.
//
// Failure: the constructor throws. Apart from that, and from the few writers that say so,
// operations never throw: on a database error readers return empty results (no row, 0, an
// empty list) and writers drop the error. All of that goes through `orEmpty` below. A damaged
// file is the exception: every operation throws its DatabaseDamagedError (sqlite_db.h), so
// that damage never reads as an empty database or an unset setting; so is a fault in an
// operation's own SQL or reading (ColumnError, sqlite_db.h), which must not read as no data.
//
// Layout for contributors: queries are declared here in one section per table (or group of
// tables) and defined in one .cpp per section (store_questions.cpp, store_usage.cpp, ...).

#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "drovi/database/database_errors.h"
#include "drovi/database/sqlite_db.h"
#include "drovi/database/store_cache.h"
#include "drovi/records/node.h"
#include "drovi/records/question.h"
#include "drovi/records/reference_case.h"
#include "drovi/records/signal.h"
#include "drovi/records/significance.h"
#include "drovi/records/spheres.h"
#include "drovi/records/usage.h"

namespace drovi {

class Store {
 public:
  // ---- Opening (store_open.cpp) -------------------------------------------------------------

  // Creates the file's folder chain (a bare file name means the current folder), opens the
  // database and migrates it to the current schema version.
  // Throws std::filesystem::filesystem_error when the folder cannot be made, SQLiteError when
  // the file cannot be opened or configured or a migration script fails.
  explicit Store(const std::string& path);
  // As above, the database's statements reported to `profile` (null: none) instead of the
  // process's profiler; `profile` must outlive the store.
  Store(const std::string& path, SQLProfile* profile);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // $XDG_DATA_HOME (else ~/.local/share) + "Drovi/drovi.sqlite". When no database is there
  // and a legacy "Velmo/velmo.sqlite" exists beside it, the legacy file and its "-wal" and
  // "-shm" companions are moved into place together: when any move fails, the ones already
  // made are undone and the legacy files stay where they were. File-system errors are
  // ignored; throws std::runtime_error only when there is no home folder at all.
  static std::string defaultPath();

  // The normaliser of titles into identifiers (node keys and other keys made from titles):
  // lower-cased; letters, marks and numbers of every script kept; every run of other
  // characters one "-", none at the start; trailing hyphens removed; then cut to at most 96
  // user-perceived characters (so a cut right after a hyphen may end the slug with one). Pure.
  static std::string slug(std::string_view text);

  // The connection, for queries of other subsystems and for transactions spanning several
  // store operations.
  SQLiteDB& db() const { return *db_; }



 private:
  // Runs `fn` and returns its result; a SQLiteError becomes the empty value of the result
  // type (for void: nothing). The one place where store operations swallow database errors,
  // through the program's one way of dropping them (database_errors.h): a DatabaseDamagedError
  // or a ColumnError is no SQLiteError and passes through.
  template <class Fn>
  static auto orEmpty(Fn&& fn) -> std::invoke_result_t<Fn&> {
    return drovi::orEmpty(std::forward<Fn>(fn));
  }

  std::shared_ptr<SQLiteDB> db_;
};

}  // namespace drovi
