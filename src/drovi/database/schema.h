#pragma once
// The layout of the main database: twelve numbered migration scripts keyed on the file's
// `user_version`, and the texts of the tables made on demand (not versioned).
//
// Every instant is a REAL of seconds since 1970, `embedding` columns hold raw 32-bit floats.
// Thread safety: the texts are constants; `migrate` uses only the SQLiteDB it is given.

#include <array>
#include <cstdint>
#include <string_view>

namespace drovi {

class SQLiteDB;

namespace schema {

// The schema version a migrated file ends at.
inline constexpr int kVersion = 12;

// Script n (1 to 12) at index n - 1. Each ends with "PRAGMA user_version = n;".
const std::array<std::string_view, kVersion>& migrationScripts();

// Brings the database to version 12: reads "PRAGMA user_version" and runs every later script
// in order. Each script runs together with its version step in one transaction, so a script
// that fails leaves the file at the previous version with none of its statements applied, and
// a later opening runs it again. A file above version 12 is left unchanged. Returns the
// version the file ends at; throws the first failing script's SQLiteError.
std::int64_t migrate(SQLiteDB& db);

// "CREATE TABLE IF NOT EXISTS crowd_post(...)" with its index and crowd_mood: run at every
// start by the engine's preparation, errors ignored.
std::string_view crowdTablesScript();

// "CREATE TABLE IF NOT EXISTS lead(...)": run at every start by the re-indexing step, errors
// ignored.
std::string_view leadTableStatement();

// "CREATE TABLE IF NOT EXISTS signal_tag(...)" with its index signal_tag_tag: run at every
// start by the preparation of the finding tags (graph/finding_tags.h), errors ignored.
std::string_view signalTagScript();

// "CREATE INDEX IF NOT EXISTS node_sphere ON node(kind, subkind, domain, ...)": the current
// events by sphere and weight, which serves the sphere views (tensions grouped without a
// sort, a sphere's heaviest events read in order); run at every start by the engine's
// preparation, errors ignored.
std::string_view sphereIndexStatement();

// "CREATE INDEX IF NOT EXISTS action_pending ON action(target) WHERE status = 'pending'": the
// pending actions of a target, which every collection of answers reads, without a pass over
// every finished action; run at every start by the engine's preparation, errors ignored.
std::string_view pendingActionIndexStatement();
// Two "CREATE INDEX IF NOT EXISTS" statements for the reads about the fleet's work:
// signal_harvest on signal(source_kind, source_name, fetched_at) (a sphere's harvest
// findings since a request) and action_target on action(target, created_at) (the actions
// sent to one target in a window); run at every start by the engine's preparation, errors
// ignored.
std::string_view fleetIndexesScript();

}  // namespace schema
}  // namespace drovi
