#pragma once
// The sphere views over the graph: read-only cuts of the current events (table node, kind
// 'event', subkind 'current') by sphere (their domain), an event counting with
// coalesce(weight, salience). Nothing here writes.
//
// Failure: never throws a database error: a failed statement gives the empty result (twelve
// empty tensions). A damaged database file (DatabaseDamagedError) and a fault in a statement's
// reading (ColumnError) always pass through.
//
// Thread safety: every operation may be called from any thread, also inside a caller's
// transaction; each statement takes the database's lock for its own duration. Lifetime: the
// store keeps a reference to the database, which must outlive it; it is cheap to make one
// where it is needed.

#include <vector>

#include "drovi/database/sqlite_db.h"
#include "drovi/records/spheres.h"

namespace drovi {

class SphereStore {
 public:
  explicit SphereStore(SQLiteDB& db) : db_(db) {}

  // One entry per sphere of Spheres::all, in that order: its current events and their
  // summed weight (0 and 0 without any). Events whose domain names no sphere count nowhere.
  std::vector<Tension> tensions();

 private:
  SQLiteDB& db_;
};

}  // namespace drovi
