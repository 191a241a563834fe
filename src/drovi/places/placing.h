#pragma once
// Placing events on the map: the graph edges from an event to the strategic places, the
// dateline origin and the orbital regime its texts name; the states with a stake in each
// placed place; the name and subkind the graph files an extracted entity under; and the
// re-placing of every current event when the places version changes.
//
// Events are placed by edges, never by columns: "involves" and "affects" to place nodes (entity
// nodes of subkind "place"), one "from" edge (provenance "dateline") to the origin, and
// "interested_in" edges from state nodes to the places.
//
// Times written come from the clock given. Thread safety: every function works through the
// database's connection, whose lock serialises each statement; the re-placing pass holds it
// for its one transaction. Nothing here throws, except that a damaged database file throws
// its DatabaseDamagedError.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "drovi/places/strategic_place.h"
#include "drovi/platform/clock.h"

namespace drovi {

class SQLiteDB;
class Store;

// An entity's name and node subkind after the places code has had its say.
struct CanonicalPlace {
  std::string name;
  std::string subkind;
  bool operator==(const CanonicalPlace&) const = default;
};

// An entity node that placing an event created; it still needs a vector.
struct PlacedEntity {
  std::int64_t id = 0;
  std::string name;
  std::string subkind;
  bool operator==(const PlacedEntity&) const = default;
};

// The version of the placing rules; the re-placing pass runs when "places.version" differs.
inline constexpr std::string_view kPlacesVersion = "9";

// The name and subkind the graph files an entity named `name` of type `type` under: an
// organisation's name stays as it is; a name of type "place", "other", "state" or
// "organisation" that is a strategic place other than a capital or seat becomes that place's
// own name with the subkind "place"; anything else keeps its name with the type as subkind.
CanonicalPlace canonicalPlace(std::string_view name, std::string_view type);

// Links event `eventID` to the places its headline and reports name (mention score: 2 per
// headline mention, 1 per report mention, 1 for an orbital regime read from an altitude),
// to its dateline origin and to the stakeholders of each place; returns the entity nodes it
// created (subkind "place"), in the order made. Seats of power get no "involves" edge, only a
// possible "from" edge as the origin.
std::vector<PlacedEntity> placeEvent(SQLiteDB& db, const Clock& clock, std::int64_t eventID, std::string_view headline,
                                     const std::vector<std::string>& reports, std::string_view provenance);

// Gives the place node its stakeholder edges ("interested_in" from each state of the place's
// parties), once: nothing when any such edge points at the node already.
void ensureInterestedParties(SQLiteDB& db, const Clock& clock, const StrategicPlace& place, std::int64_t nodeID);

// Moves the links events got to a place only through an organisation seated there onto that
// organisation: a link whose event text does not name the place is deleted, and a deleted
// "involves" edge goes to the first of the place's organisations that the text names as a
// whole word (case-sensitive), with the old weight.
void repairOrganisationPlaces(SQLiteDB& db, const Clock& clock);

// Re-places every current event when "places.version" is not kPlacesVersion: deletes the
// "map search" and "dateline" edges, repairs organisation links, places each event again
// ("map search") and stores the version, all in one transaction, then logs the counts. When
// the transaction fails, nothing of it stays, the failure is logged and the next call tries
// again. Returns whether a pass was made and committed.
bool backfillPlaces(Store& store, const Clock& clock, const std::function<void(const std::string&)>& log);

// Whether `name` occurs in `text` as a whole word (case-sensitive): neither neighbour of
// the occurrence is a letter, mark or number.
bool containsWord(std::string_view text, std::string_view name);

}  // namespace drovi
