#pragma once
// The one-time seed: writes the compiled-in knowledge graph (factors, patterns, events,
// actors and the relations between actors, see seed_data.h) and the default sources into a
// store, and marks it done under the settings key "seed.version".
//
// Thread safety: run it on the thread that builds the engine, before the store is shared.
// The whole run is one transaction of the store's connection, so it holds the connection's
// lock from begin to commit and no other statement of the process interleaves with it.
//
// Failure: never logs. A database error of any write rolls the whole run back (no node, edge,
// source or marker of the run stays) and is thrown as SeedError, which says the starter graph
// could not be made and why: the command that opened the store fails with it rather than
// leaving an empty graph behind at every start. A damaged file throws DatabaseDamagedError.

#include <cstdint>
#include <stdexcept>

#include "drovi/platform/clock.h"

namespace drovi {

class SQLiteError;
class Store;

// The seed could not be written. what(): "the starter graph could not be made (SQLite error
// N: message)".
class SeedError : public std::runtime_error {
 public:
  explicit SeedError(const SQLiteError& cause);
};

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
  // When a write fails with a database error (SQLiteError) the run is rolled back, the marker
  // left as it was, and SeedError thrown. Any other failure rolls the run back and is thrown
  // as it is: a damaged file (reading the marker included) as DatabaseDamagedError, a
  // statement read for a column it lacks as ColumnError. A failing read of the marker counts
  // as no marker (the run then fails on its first write).
  static SeedResult seedIfNeeded(Store& store, const Clock& clock);
};

}  // namespace drovi
