#include "drovi/engine/map_preparation.h"

#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <string>

#include "drovi/database/graph_store.h"
#include "drovi/database/store.h"
#include "drovi/engine/engine.h"
#include "drovi/net/host_reach.h"
#include "drovi/net/http.h"
#include "drovi/places/gazetteer.h"
#include "drovi/places/geocoding.h"
#include "drovi/places/map_data.h"
#include "drovi/places/places.h"
#include "drovi/places/places_document.h"
#include "drovi/platform/text.h"

namespace drovi {

void prepareMaps(Engine& engine, const std::stop_token& stop) {
  // One pass over the map hosts: one that cannot be reached is asked once. The pass tells
  // nothing of its failures: the layers only decorate the dashboard's globe, and its lines
  // would land in the middle of whatever command the start was for. A layer or gazetteer that
  // could not be made is simply tried again at the next start.
  HTTPOptions pass;
  pass.hosts = std::make_shared<HostReach>();
  const std::vector<std::string> kept = engine.maps().ensure(stop, pass);
  if (!kept.empty()) engine.log("Maps: kept " + text::joined(kept, ", ") + " for the HQ globe");
  if (stop.stop_requested()) return;
  if (!engine.gazetteer().isReady()) {
    if (engine.gazetteer().ensure(engine.maps().folder(), stop, pass)) {
      engine.log("Gazetteer: GeoNames' towns are ready for placing names offline");
    }
  }
  if (stop.stop_requested()) return;
  recheckGeocoded(engine.store(), engine.gazetteer(), [&engine](const std::string& line) { engine.log(line); });
}

void waitForMapPreparation(Engine& engine) { engine.background().waitFor(kMapPreparationTask); }

JSONValue viewerPlaces(Engine& engine) {
  // Both readers drop a database error: a failed lookup leaves the place without its id, a
  // failed read of the cache without the geocoded points.
  std::map<std::string, std::int64_t> orbitalNodes;
  GraphStore graph(engine.store().db());
  for (const StrategicPlace& place : Places::all()) {
    if (!place.isOrbital()) continue;
    if (const auto node = graph.node("entity:" + Store::slug(place.name))) orbitalNodes[place.name] = node->id;
  }
  const std::map<std::string, GeocodedPlace> geocoded = geocodedPlaces(engine.store());
  return Places::viewerDocument(Places::json(), orbitalNodes, geocoded);
}

}  // namespace drovi
