#pragma once
// The place links of events, as placing events on the map keeps them: the "involves",
// "affects" and "from" edges from event nodes into place nodes, the "interested_in" edges of
// the states with a stake in a place, and a node's filing under the subkind "place". Placing
// writes the other edges and the nodes it makes through NodeStore (node_store.h); the
// geocoder's reads of the places are GraphStore's (graph_store.h).
//
// Failure: the writers and placeLinkCountChecked throw SQLiteError (deleteMapLinks for the
// re-placing pass that must fail as a whole); every other reader drops a SQLiteError (a read
// gives nothing, false or no rows). A damaged database file (DatabaseDamagedError) and a fault in a
// statement's reading (ColumnError) always pass through.
//
// Thread safety: every operation may be called from any thread, also inside a transaction of
// the database; each statement takes the database's lock for its own duration. Lifetime: the
// store keeps references to the database and the clock, which must outlive it; it is cheap to
// make one where it is needed.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "drovi/database/sqlite_db.h"
#include "drovi/platform/clock.h"

namespace drovi {

class PlaceLinkStore {
 public:
  PlaceLinkStore(SQLiteDB& db, const Clock& clock) : db_(db), clock_(clock) {}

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

  // Links event -> node with an "involves" edge in one statement: a new edge gets `weight`,
  // `confidence`, `provenance`, `rationale` and now as its creation time; an existing one is
  // raised by `raise` (to at most 1, or to `raise` when its weight is no number) with its
  // confidence at least `minConfidence`, and keeps its provenance and rationale. Returns the
  // edge's weight now, or nothing when it could not be written.
  std::optional<double> linkInvolves(std::int64_t event, std::int64_t node, double weight, double confidence,
                                     std::string_view provenance, std::string_view rationale, double raise,
                                     double minConfidence);
  // Files the node under the subkind "place" unless it is a place or a state already. Throws
  // SQLiteError.
  void fileAsPlace(std::int64_t node);
  // Whether the event has a "from" edge to a node of subkind "place" (false on an error).
  bool hasDatelinePlace(std::int64_t event);
  // Whether any "interested_in" edge points at the node (false on an error).
  bool hasInterestedParties(std::int64_t node);
  // The "involves", "affects" and "from" edges from event nodes into the node.
  std::vector<PlaceLink> placeLinks(std::int64_t node);
  // Deletes every edge of provenance "map search" or "dateline". Throws SQLiteError.
  void deleteMapLinks();
  // The edges of the relations "involves", "from", "affects" and "interested_in". Throws
  // SQLiteError.
  std::int64_t placeLinkCountChecked();

 private:
  SQLiteDB& db_;
  const Clock& clock_;
};

}  // namespace drovi
