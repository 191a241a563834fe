#pragma once
// What the extraction run (extraction/extraction.h) reads by name beside the store's signals
// and nodes: the notes tagged "historical", which go to the historical corpus instead of the
// graph. The events whose cross-references are still to be made are marked in the settings
// (SettingsStore::awaitCrossReferences, settings_store.h) in the transaction of the story that
// wrote them and cleared once their batch's cross-references are written, so that a run
// stopped in between leaves them to the next run.
//
// Failure: as each operation says. A damaged database file throws DatabaseDamagedError, never
// read as no rows.
//
// Thread safety: every operation may be called from any thread; each statement takes the
// database's lock for its own duration. Lifetime: the store keeps a reference to the
// database, which must outlive it; it is cheap to make one where it is needed.

#include <cstdint>
#include <unordered_set>

#include "drovi/database/sqlite_db.h"

namespace drovi {

class ExtractionStore {
 public:
  explicit ExtractionStore(SQLiteDB& db) : db_(db) {}

  // The ids of the signals tagged "historical" (graph/finding_tags.h); none when the tag table
  // cannot be read (it is made at start-up, so a database never started has none).
  std::unordered_set<std::int64_t> historicalSignalIDs();

 private:
  SQLiteDB& db_;
};

}  // namespace drovi
