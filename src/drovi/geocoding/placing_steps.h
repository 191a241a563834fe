#pragma once
// What reading signals into the graph needs from the places code (placing events on the
// map, the strategic places' interested parties, geocoding new place names), gathered in
// one place. The extraction run and the applying of its answers take a PlacingSteps value,
// so a test can put its own in.
//
// PlacingSteps::standard() gives the places code's own steps (places/placing.h and the
// geocoder, geocoding.h). They live beside the geocoder, the lowest folder that reaches both
// the places code and the geocoding request; the extraction lies above it.
//
// Thread safety: the steps are called on the caller's thread, one at a time per run; the
// standard ones keep no state. None of them throws.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "drovi/places/placing.h"
#include "drovi/places/strategic_place.h"

namespace drovi {

class Engine;

// Every member must be set: start from standard() and replace what differs.
struct PlacingSteps {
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

  // The places code's own steps (see above).
  static PlacingSteps standard();
};

}  // namespace drovi
