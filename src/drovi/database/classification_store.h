#pragma once
// The reads of the evidence classification (extraction/evidence_classification.h): the
// current events whose kind of evidence is unset. The kinds it finds are written by
// NodeStore::setNatures (node_store.h), the writer of the nodes.
//
// Failure: as each operation says. A damaged database file (DatabaseDamagedError) and a fault
// in a statement's reading (ColumnError) always pass through.
//
// Thread safety: every operation may be called from any thread; each statement takes the
// database's lock for its own duration.
// Lifetime: the store keeps a reference to the database, which must outlive it; it is cheap
// to make one where it is needed.

#include <cstdint>
#include <string>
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

 private:
  SQLiteDB& db_;
};

}  // namespace drovi
