#pragma once
// The engine's map work: the start-up preparation of the map layers and the offline
// gazetteer, which runs as an engine background task, and the viewer's places document.

#include <stop_token>

#include "drovi/json/json_value.h"

namespace drovi {

class Engine;

// The name of the preparation's background task.
inline constexpr const char* kMapPreparationTask = "Map preparation";

// Fetches the missing map layers (logging "Maps: kept ... for the HQ globe" when any were
// written), builds the gazetteer when it is not usable (logging "Gazetteer: GeoNames' towns
// are ready for placing names offline"), then re-checks the geocoder's cached answers. Its
// failures are silent: a host that cannot be reached is asked once in the pass and said
// nothing of, neither in the log nor in a command's output. A stop
// request aborts the transfer or build in progress and ends it: whatever was fetched whole
// stays for the next start, nothing half-written is left. Never throws.
void prepareMaps(Engine& engine, const std::stop_token& stop = {});

// Waits until a preparation the start-up launched has finished (at once when none runs), for
// work that needs the gazetteer as it will be (the geocode command). Not from the
// preparation itself.
void waitForMapPreparation(Engine& engine);

// The viewer's places document: Places::json() with the graph's node ids of the orbital
// places and the geocoder's located names (places/places_document.h). Never throws.
JSONValue viewerPlaces(Engine& engine);

}  // namespace drovi
