#pragma once
// Geocoding place names on an engine: the offline gazetteer first, then the model of the
// task `geocode` for the names the gazetteer cannot place, a batch of names per request.
// Every answer, a point or a miss, goes into the cache of places/geocoding.h, so that no
// name is asked twice. The extraction run calls geocodeNewPlaces with 40 and 20, the
// command `geocode [N]` with N and 20, the map preparation recheckGeocoded.
//
// This folder lies above the panel because the request is the panel's Prompts::geocode.
//
// Thread safety: every function may be called from any thread; one run's batches go to the
// model one after another. Nothing here throws, except DatabaseDamagedError.

#include <cstdint>
#include <string>
#include <vector>

#include "drovi/json/json_value.h"
#include "drovi/places/geocoded_place.h"
#include "drovi/places/geocoding.h"

namespace drovi {

class Engine;

// The gazetteer the geocoder asks: the engine's own.
const PlaceLocator& placeLocator(Engine& engine);

// Locates up to `limit` place names that have no cache entry: first with `locator`, then
// the rest with the geocode task's provider (its bulk model), `batchSize` names a request
// (all in one request when below 1). A failed batch is logged and its names come back in a
// later run. Returns the number placed: the gazetteer's points plus the model's answers that
// are not misses.
std::int64_t geocodeNewPlaces(Engine& engine, std::int64_t limit, std::int64_t batchSize, const PlaceLocator& locator);
// As above with placeLocator(engine).
std::int64_t geocodeNewPlaces(Engine& engine, std::int64_t limit, std::int64_t batchSize);

// Adds the entries to the cache (places/geocoding.h); a failure is logged.
void saveGeocoded(Engine& engine, const GeocodedPlaces& entries);
// recheckGeocoded of places/geocoding.h with placeLocator(engine) and the engine's log.
std::int64_t recheckGeocoded(Engine& engine);

}  // namespace drovi
