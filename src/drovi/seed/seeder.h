#pragma once
// The one-time seed: writes the compiled-in knowledge graph (factors, patterns, events,
// actors and the relations between actors, see seed_data.h) and the default sources into a
// store, and marks it done under the settings key "seed.version".
//
// Thread safety: run it on the thread that builds the engine, before the store is shared.
// The whole run is one transaction of the store's connection, so it holds the connection's
// lock from begin to commit and no other statement of the process interleaves with it.
//
// Failure: never logs, and throws only DatabaseDamagedError (a damaged file must not look
// like a store that was never seeded). Any other failure while writing a node rolls the
// whole run back (no node, edge, source or marker of the run stays), so the next start tries
// again; failing edge and source writes are dropped one by one and the run goes on.

#include <cstdint>

#include "drovi/platform/clock.h"

namespace drovi {

class Store;

// What one seed run wrote.
struct SeedResult {
  // Nodes inserted by the run (known nodes found again by their key do not count).
  std::int64_t nodes = 0;
  // Links resolved by the run: every link item and relation row whose ends are both known,
  // also when no edge could be written for it (a link from a node to itself).
  std::int64_t edges = 0;
};

struct Seeder {
  Seeder() = delete;

  // Runs the seed unless "seed.version" already holds SeedData::version ("2"), in which case
  // it returns zeros without touching the database; an absent or other value (such as "1",
  // left by an older seed) runs it over whatever graph exists: missing nodes are added,
  // shorter summaries lengthened (nothing else of a known node changes), every link written
  // again with the seed's weight, confidence 0.8 and provenance "seed", and only sources
  // with a new address added (a source the user switched off stays off). Ends by setting
  // "seed.version" to "2" and committing. Nodes and edges are stamped with `clock`'s time.
  //
  // When a node write fails with a database error (SQLiteError) the run is rolled back and
  // the counts reached before the failure are returned all the same; the marker is left as
  // it was, so the next start runs the seed again. Any other failure rolls the run back and
  // is thrown: a damaged file (reading the marker included) as DatabaseDamagedError, a
  // statement read for a column it lacks as ColumnError.
  static SeedResult seedIfNeeded(Store& store, const Clock& clock);
};

}  // namespace drovi
