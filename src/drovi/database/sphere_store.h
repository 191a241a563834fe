#pragma once
// The sphere views over the graph: read-only cuts of the current events (table node, kind
// 'event', subkind 'current') by sphere (their domain), an event counting with
// coalesce(weight, salience). Nothing here writes. The dashboard lists the tensions; the
// activation and the day series are for a host application's sphere screens (no command
// reads them). A sphere's heaviest events are GraphStore's (sphereEvents) and its findings
// SignalStore's (sphereFindings), the one readers of a node and of a signal row.
//
// Failure: never throws a database error: a failed statement gives the empty result (twelve
// empty tensions). A damaged database file (DatabaseDamagedError) and a fault in a statement's
// reading (ColumnError) always pass through.
//
// Thread safety: every operation may be called from any thread, also inside a caller's
// transaction; each statement takes the database's lock for its own duration. Lifetime: the
// store keeps references to the database and the clock, which must outlive it; it is cheap
// to make one where it is needed.

#include <cstdint>
#include <string_view>
#include <vector>

#include "drovi/database/sqlite_db.h"
#include "drovi/platform/clock.h"
#include "drovi/records/spheres.h"

namespace drovi {

class SphereStore {
 public:
  // `clock` gives today for the day series.
  explicit SphereStore(SQLiteDB& db, const Clock& clock = systemClock()) : db_(db), clock_(clock) {}

  // One entry per sphere of Spheres::all, in that order: its current events and their
  // summed weight (0 and 0 without any). Events whose domain names no sphere count nowhere.
  std::vector<Tension> tensions();
  // The nodes that current events push on through edges of `relation` (from the event to
  // the node), by summed |edge weight| x event weight, largest first (ties in the database's
  // order), at most `limit` (negative: no limit).
  std::vector<Activation> activation(std::string_view relation, std::int64_t limit);
  // As activation, counting only the edges from the sphere's own current events.
  std::vector<Activation> sphereActivation(std::string_view sphere, std::string_view relation, std::int64_t limit);
  // The sphere's current events by local calendar day (the process's zone, TZ) over the
  // `days` days ending with the clock's today, oldest first, one entry per day with empty
  // days as 0 and 0; an event counts on the day its created_at falls on, and events created
  // before the first day or after today count nowhere. Empty for days <= 0, for more than a
  // million days, and for a window the calendar cannot form.
  std::vector<SphereDay> sphereDaily(std::string_view sphere, std::int64_t days);

 private:
  SQLiteDB& db_;
  const Clock& clock_;
};

}  // namespace drovi
