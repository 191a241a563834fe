#pragma once
// The rows of the evidence classification (extraction/evidence_classification.h): the current
// events whose kind of evidence is unset, and the kinds written onto them.
//
// Failure: as each operation says. A damaged database file (DatabaseDamagedError) and a fault
// in a statement's reading (ColumnError) always pass through.
//
// Thread safety: every operation may be called from any thread; each statement takes the
// database's lock for its own duration, and `setNatures` holds it for its transaction.
// Lifetime: the store keeps a reference to the database, which must outlive it; it is cheap
// to make one where it is needed.

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "drovi/database/sqlite_db.h"

namespace drovi {

class ClassificationStore {
 public:
  explicit ClassificationStore(SQLiteDB& db) : db_(db) {}

  // A current event without a kind of evidence.
  struct Event {
    std::int64_t id = 0;
    std::string title;
    std::string summary;
  };
  // At most `limit` of them, newest (highest id) first; empty on a database error.
  std::vector<Event> unclassifiedEvents(std::int64_t limit);

  // Writes each (event id, kind's stored text) onto its node, in order, in one transaction,
  // which is begun and committed also for an empty list. Returns how many were written (one
  // per entry, whether or not its node exists). Throws SQLiteError; nothing is written then.
  std::int64_t setNatures(std::span<const std::pair<std::int64_t, std::string>> natures);

 private:
  SQLiteDB& db_;
};

}  // namespace drovi
