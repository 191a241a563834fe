#pragma once
// What the extraction run (extraction/extraction.h) reads and writes by name beside the
// store's signals and nodes: the notes tagged "historical", which go to the historical corpus
// instead of the graph; and the events whose cross-references are still to be made, marked
// in the transaction of the story that wrote them and cleared once their batch's
// cross-references are written, so that a run stopped in between leaves them to the next
// run ("extraction.unlinked.<event id>" rows of the settings table kv).
//
// Failure: as each operation says. A damaged database file throws DatabaseDamagedError, never
// read as no rows.
//
// Thread safety: every operation may be called from any thread; each statement takes the
// database's lock for its own duration. Lifetime: the store keeps a reference to the
// database, which must outlive it; it is cheap to make one where it is needed.

#include <cstdint>
#include <unordered_set>
#include <vector>

#include "drovi/database/sqlite_db.h"

namespace drovi {

class ExtractionStore {
 public:
  explicit ExtractionStore(SQLiteDB& db) : db_(db) {}

  // The ids of the signals tagged "historical" (graph/finding_tags.h); none when the tag table
  // cannot be read (it is made at start-up, so a database never started has none).
  std::unordered_set<std::int64_t> historicalSignalIDs();

  // Marks the event as waiting for its cross-references (a mark already there stays); for the
  // transaction of the story that touched it. Throws SQLiteError.
  void awaitCrossReferences(std::int64_t eventID);
  // The events marked, ascending; none when the table cannot be read.
  std::vector<std::int64_t> eventsAwaitingCrossReferences();
  // Clears the marks of `eventIDs` (repeats and events not marked change nothing), all in one
  // transaction. Throws SQLiteError, leaving every mark for the next run.
  void crossReferenced(const std::vector<std::int64_t>& eventIDs);

 private:
  SQLiteDB& db_;
};

}  // namespace drovi
