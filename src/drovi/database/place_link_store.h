#pragma once
// The place links of events as placing events on the map reads them: the "involves",
// "affects" and "from" edges from event nodes into place nodes and the "interested_in" edges
// of the states with a stake in a place. Placing writes them, the nodes it makes and their
// filing under the subkind "place" through NodeStore (node_store.h), the writer of the graph;
// the geocoder's reads of the places are GraphStore's (graph_store.h).
//
// Failure: placeLinkCountChecked throws SQLiteError (for the re-placing pass that must fail
// as a whole); every other reader drops a SQLiteError (a read gives false or no rows). A
// damaged database file (DatabaseDamagedError) and a fault in a statement's reading
// (ColumnError) always pass through.
//
// Thread safety: every operation may be called from any thread, also inside a transaction of
// the database; each statement takes the database's lock for its own duration. Lifetime: the
// store keeps a reference to the database, which must outlive it; it is cheap to make one
// where it is needed.

#include <cstdint>
#include <string>
#include <vector>

#include "drovi/database/sqlite_db.h"

namespace drovi {

class PlaceLinkStore {
 public:
  explicit PlaceLinkStore(SQLiteDB& db) : db_(db) {}

  // One edge from an event into a place node, with the event's texts.
  struct PlaceLink {
    std::int64_t event = 0;
    std::string relation;
    // NaN when the stored weight is not a number.
    double weight = 0;
    std::string provenance;
    std::string title;
    std::string summary;
  };

  // Whether the event has a "from" edge to a node of subkind "place" (false on an error).
  bool hasDatelinePlace(std::int64_t event);
  // Whether any "interested_in" edge points at the node (false on an error).
  bool hasInterestedParties(std::int64_t node);
  // The "involves", "affects" and "from" edges from event nodes into the node.
  std::vector<PlaceLink> placeLinks(std::int64_t node);
  // The edges of the relations "involves", "from", "affects" and "interested_in". Throws
  // SQLiteError.
  std::int64_t placeLinkCountChecked();

 private:
  SQLiteDB& db_;
};

}  // namespace drovi
