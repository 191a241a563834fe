// The places code's steps of reading signals into the graph (placing_steps.h).

#include "drovi/geocoding/placing_steps.h"

#include "drovi/database/store.h"
#include "drovi/engine/engine.h"
#include "drovi/geocoding/geocoding.h"
#include "drovi/places/places.h"
#include "drovi/places/placing.h"

namespace drovi {

PlacingSteps PlacingSteps::standard() {
  PlacingSteps steps;
  steps.canonicalPlace = [](const std::string& name, const std::string& type) {
    // The qualification is needed: inside this struct the bare name finds the member of the same
    // name, not the free function. The same holds for the other steps that call a namesake.
    return drovi::canonicalPlace(name, type);
  };
  steps.lookup = [](const std::string& name) { return Places::lookup(name); };
  steps.ensureInterestedParties = [](Engine& engine, const StrategicPlace& place, std::int64_t nodeID) {
    drovi::ensureInterestedParties(engine.store().db(), engine.clock(), place, nodeID);
  };
  steps.placeEvent = [](Engine& engine, std::int64_t eventID, const std::string& headline,
                        const std::vector<std::string>& reports, const std::string& provenance) {
    return drovi::placeEvent(engine.store().db(), engine.clock(), eventID, headline, reports, provenance);
  };
  steps.geocodeNewPlaces = [](Engine& engine, std::int64_t limit, std::int64_t batchSize) {
    // Calls the overload without a locator, so the engine's own gazetteer is asked before the
    // model. A test that wants another locator has to replace this step.
    return drovi::geocodeNewPlaces(engine, limit, batchSize);
  };
  return steps;
}

}  // namespace drovi
