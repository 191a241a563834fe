#pragma once
// The settings: table kv, whose every write is this file's. Text values under dotted
// lower-case keys, read afresh on every call (nothing is cached), and the rows kept in the
// same table: the panel runs waiting for a relay action's answer, the weighing's count of
// changes, the extraction's marks and the vector copy's generation and log (SettingsStore),
// and a search service's daily request count (SearchCountStore, which reads the day from the
// clock it is given). Other stores read their own keys.
//
// Failure: every writer throws SQLiteError (a setting that seems stored must be), and so does
// getChecked; every other reader drops it (no value or 0). A damaged database file
// (DatabaseDamagedError) and a fault in a statement's reading (ColumnError) always pass
// through, so that damage never reads as an unset setting.
//
// Thread safety: every operation may be called from any thread, also inside a caller's
// transaction; each statement takes the database's lock for its own duration. Lifetime: the
// stores keep references to the database (and the clock), which must outlive them; they are
// cheap to make where they are needed.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "drovi/database/sqlite_db.h"
#include "drovi/platform/clock.h"

namespace drovi {

class SettingsStore {
 public:
  explicit SettingsStore(SQLiteDB& db) : db_(db) {}

  // The stored text, or absent (also for a value that is not text, or a database error).
  std::optional<std::string> get(std::string_view key);
  // Stores `value` under `key`, replacing an earlier one. Throws SQLiteError.
  void set(std::string_view key, std::string_view value);
  // As get, but a database error is thrown (SQLiteError): for a read, change and write inside
  // one transaction. setChecked is set.
  std::optional<std::string> getChecked(std::string_view key);
  void setChecked(std::string_view key, std::string_view value);

  // Whether vectors made by the embedding backend `backend` may be stored now: the stored
  // "embedding.backend" is `backend`, or none is stored yet (the first start forgets every
  // vector before it sets one). Every writer of a vector asks this inside the transaction of
  // its write, so that a vector made by a backend another process has since switched away from
  // is never stored among the new backend's ones. Throws SQLiteError.
  bool storesVectorsOf(std::string_view backend);

  // The panel runs waiting for the fleet's answer to the relay action `actionID`, counted
  // under "relay.awaiting." + id ("1" one run, "" or absent none). A run adds itself once
  // when it takes the id and removes itself once when its wait or run ends, each in one
  // statement, so that two runs sharing a request never clear each other's wait. A stored
  // value that is not a decimal count reads as 0. The writers throw SQLiteError; a read that
  // fails gives 0.
  void addRelayWaiter(std::string_view actionID);
  void removeRelayWaiter(std::string_view actionID);
  std::int64_t relayWaiters(std::string_view actionID);

  // Adds the setting `key` with the count "0" unless it exists (the weighing's count of
  // changes). Throws SQLiteError.
  void startCount(std::string_view key);
  // Adds one to the count `key` (a row that is no count reads as 0; no row, nothing). Throws
  // SQLiteError.
  void addToCount(std::string_view key);

  // ---- The extraction's marks: "extraction.unlinked." + the event's id ---------------------

  // Marks the event as waiting for its cross-references (a mark already there stays); for the
  // transaction of the story that touched it. Throws SQLiteError.
  void awaitCrossReferences(std::int64_t eventID);
  // The events marked, ascending; none when the table cannot be read.
  std::vector<std::int64_t> eventsAwaitingCrossReferences();
  // Clears the marks of `eventIDs` (repeats and events not marked change nothing), all in one
  // transaction. Throws SQLiteError, leaving every mark for the next run.
  void crossReferenced(const std::vector<std::int64_t>& eventIDs);

  // ---- The vector copy's generation and log of changes (vector_store.h) ---------------------

  // Moves "vectors.generation" on by a random step, or starts it at a random value below 2^48
  // (so that about 2^31 steps fit below the 64-bit limit). Throws SQLiteError.
  void moveVectorGenerationOn();
  // Marks the log pruned through `generation` ("vectors.pruned"); the mark only moves
  // forward. Throws SQLiteError.
  void markVectorsPruned(std::int64_t generation);
  // Drops the logged changes ("vectors.change." keys) up to and including `throughKey`.
  // Throws SQLiteError.
  void dropVectorChanges(std::string_view throughKey);
  // Drops up to `limit` of the oldest logged changes up to and including `throughKey`, oldest
  // first; returns how many. Throws SQLiteError.
  std::int64_t dropOldestVectorChanges(std::string_view throughKey, std::int64_t limit);

 private:
  SQLiteDB& db_;
};

// The daily request counters of the search services: the rows "search." + service id + "." +
// the UTC day (yyyy-MM-dd), each a decimal count. Counters of past days stay.
class SearchCountStore {
 public:
  SearchCountStore(SQLiteDB& db, const Clock& clock) : db_(db), clock_(clock) {}

  // Adds `count` (nothing when below 1) to the counter of the service for the clock's day,
  // in one statement, so that concurrent callers lose no count; a stored value that is not a
  // decimal number counts as 0. Throws SQLiteError.
  void recordSearches(std::string_view serviceID, std::int64_t count);
  // The counter of the service for the clock's day; 0 when it is absent, empty or not a
  // decimal number, and on a database error. For a host application: no command reads it.
  std::int64_t searchesToday(std::string_view serviceID);

 private:
  SQLiteDB& db_;
  const Clock& clock_;
};

}  // namespace drovi
