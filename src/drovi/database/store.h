#pragma once
// The program's database: opening and migration, the settings table and the typed queries.
//
// One Store per process, owned by the engine and shared by every thread. It has no lock of
// its own: every query goes through its SQLiteDB, whose recursive lock serialises it, so any
// operation may be called from any thread, also inside `db().transaction(...)`.
//
// Failure: the constructor throws. Apart from that, and from the few writers that say so,
// operations never throw: on a database error readers return empty results (no row, 0, an
// empty list) and writers drop the error. All of that goes through `orEmpty` below.
//
// Layout for contributors: queries are declared here in one section per table (or group of
// tables) and defined in one .cpp per section (store_settings.cpp, store_graph.cpp, ...).

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "drovi/database/sqlite_db.h"

namespace drovi {

class Store {
 public:
  // ---- Opening (store_open.cpp) -------------------------------------------------------------

  // Creates the file's folder chain (a bare file name means the current folder), opens the
  // database and migrates it to the current schema version.
  // Throws std::filesystem::filesystem_error when the folder cannot be made, SQLiteError when
  // the file cannot be opened or configured or a migration script fails.
  explicit Store(const std::string& path);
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

  // ---- Settings: table kv (store_settings.cpp) -----------------------------------------------
  // Text values under dotted lower-case keys, read afresh on every call (nothing is cached).

  // The stored text, or absent (also for a value that is not text, or a database error).
  std::optional<std::string> get(std::string_view key);
  // Stores `value` under `key`, replacing an earlier one; a database error is dropped.
  void set(std::string_view key, std::string_view value);

 private:
  // Runs `fn` and returns its result; a SQLiteError becomes the empty value of the result
  // type (for void: nothing). The one place where store operations swallow database errors.
  template <class Fn>
  static auto orEmpty(Fn&& fn) -> std::invoke_result_t<Fn&> {
    using Result = std::invoke_result_t<Fn&>;
    try {
      return fn();
    } catch (const SQLiteError&) {
      if constexpr (!std::is_void_v<Result>) return Result{};
    }
  }

  std::shared_ptr<SQLiteDB> db_;
};

}  // namespace drovi
