#pragma once
// The layout of the main database: numbered migration scripts keyed on the file's
// `user_version`. Script 13 makes the tables, indexes and triggers that earlier programs made
// when they first needed them; script 14 the vector generation's triggers
// (database/vector_store.h); script 15 the keyword index (database/keyword_store.h), filled
// from the nodes already there; script 16 moves the node vectors to a table of their own
// (node_vector) with the generation's triggers on it, keeps the number of nodes, and puts the
// keyword index in blocks; script 17 makes the tables and triggers by which the weighing of
// events re-weighs only what a change can move (graph/event_weights.h); script 18 makes the
// weighing's own index of current events without the node weight, which the weighing writes;
// script 19 keeps the similarities of the events bearing on a question; script 20 makes the
// index of current events by sphere hold the node weight after the time, where a written weight
// leaves the entry in its place; script 21 makes the table in which a change of the embedding
// backend makes the new vectors beside the stored ones, and script 22 drops it again: they are
// made in a scratch file beside the database (database/embedding_store.h).
//
// Every instant is a REAL of seconds since 1970, `embedding` columns hold raw 32-bit floats.
// Thread safety: the texts are constants; `migrate` uses only the SQLiteDB it is given.

#include <cstdint>
#include <span>

#include "drovi/database/statements.h"

namespace drovi {

class SQLiteDB;

namespace schema {

// The schema version a migrated file ends at: the number of migration scripts, counted from
// their list (schema.cpp), so that neither changes without the other.
extern const int kVersion;

// Script n (1 to kVersion) at index n - 1. Scripts 1 to 15 end with "PRAGMA user_version = n;"
// themselves; a script need not, since migrate sets the version after it.
std::span<const Statement> migrationScripts();

// Brings the database to the version of the last of `scripts` (script n at index n - 1; the
// program's own by default, ending at kVersion): reads "PRAGMA user_version" and runs every
// later script in order, then sets "PRAGMA user_version" to that script's number, both in one
// transaction; so a script that fails leaves the file at the previous version with none of its
// statements applied, and a later opening runs it again, while a script that succeeds never
// runs again. The scripts run with the connection's foreign keys off (its setting comes back
// after them), so that a table made anew keeps the rows that refer to it; called inside a
// transaction, where that setting cannot change, it runs no script and throws
// std::logic_error. A file above the last version is left unchanged. Returns the version the
// file ends at; throws the first failing script's SQLiteError.
std::int64_t migrate(SQLiteDB& db, std::span<const Statement> scripts = migrationScripts());

// The six CREATE TRIGGER IF NOT EXISTS statements that keep table node_vector in step with
// table node and move the vector generation on (database/vector_store.h), as script 16 makes
// them; for VectorStore::watch, which makes them again on a file that has lost them.
Statement vectorTriggersScript();

// For a rebuild's move of new vectors into place (NodeStore::takeAsideVectors): drops every
// trigger that names the vector table (on it and on the node table), renames node_vector_aside
// (which holds the vector table's two indexes by then) to node_vector and the old table to
// node_vector_aside, and makes the triggers again on the table put in place as the migration
// scripts make them (those of script 16, the weighing's triggers on the table of script 17).
Statement vectorTableSwapScript();
// The vector table's two indexes as script 16 makes them: made again on the vector table when
// a move is given up before the swap (NodeStore::clearAsideVectors).
Statement vectorIndexesScript();

}  // namespace schema
}  // namespace drovi
