#pragma once
// The program's database: the file's place, its opening and migration, and the one connection
// every store works on.
//
// One Store per process, owned by the engine and shared by every thread. It has no lock of
// its own: every query goes through its SQLiteDB, whose recursive lock serialises it, so the
// connection may be used from any thread, also inside `db().transaction(...)`.
//
// The typed queries live in the area stores beside it, one per table or group of tables
// (settings_store.h, graph_store.h, node_store.h, signal_store.h, question_store.h, ...; the
// map in ARCHITECTURE.md says which owns which table). Each is made on the connection where it
// is needed, with the clock it stamps its writes by when it writes times.
//
// Failure: the constructor throws; nothing else here does.

#include <memory>
#include <string>
#include <string_view>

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
  std::shared_ptr<SQLiteDB> db_;
};

}  // namespace drovi
