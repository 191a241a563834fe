#pragma once
// What reading signals into the graph needs from the places code (placing events on the
// map, the strategic places' interested parties, geocoding new place names), gathered in
// one place until that code exists. The extraction run and the applying of its answers take
// a PlacingHooks value, so a test or the places code can put its own in.
//
// The stand-ins of PlacingHooks::standard() do the least their step needs:
// - canonicalPlace: keeps the entity's name, with its type as the subkind;
// - lookup: finds no strategic place for a name, so no interested parties are looked for;
// - ensureInterestedParties: links nothing;
// - placeEvent: places nothing and creates no entity;
// - geocodeNewPlaces: places no name and returns 0.
//
// Thread safety: the hooks are called on the caller's thread, one at a time per run; the
// standard ones keep no state. None of them throws.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "drovi/places/strategic_place.h"

namespace drovi {

class Engine;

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

// Every member must be set: start from standard() and replace what differs.
struct PlacingHooks {
  // The name and subkind an entity named `name` with the type `type` is stored under: a
  // strategic place's own name with the subkind "place", else the name and the type.
  std::function<CanonicalPlace(const std::string& name, const std::string& type)> canonicalPlace;
  // The strategic place with this name or alias, or null. The pointer stays valid for the
  // life of the process.
  std::function<const StrategicPlace*(const std::string& name)> lookup;
  // Links the states with a stake in `place` to its entity node `nodeID` ("interested_in"),
  // unless the node already has such a link.
  std::function<void(Engine&, const StrategicPlace& place, std::int64_t nodeID)> ensureInterestedParties;
  // Links the event to the places, origin, organisations and orbits that its headline and
  // reports name; returns the entity nodes it created.
  std::function<std::vector<PlacedEntity>(Engine&, std::int64_t eventID, const std::string& headline,
                                          const std::vector<std::string>& reports, const std::string& provenance)>
      placeEvent;
  // Places up to `limit` place names that have no place yet, asking the geocoding model in
  // batches of `batchSize`; returns how many it placed.
  std::function<std::int64_t(Engine&, std::int64_t limit, std::int64_t batchSize)> geocodeNewPlaces;

  // The stand-ins listed above.
  static PlacingHooks standard();
};

}  // namespace drovi
