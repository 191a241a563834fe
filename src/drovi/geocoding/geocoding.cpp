// The geocoding run on an engine.

#include "drovi/geocoding/geocoding.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <utility>

#include "drovi/database/sqlite_db.h"
#include "drovi/database/store.h"
#include "drovi/engine/engine.h"
#include "drovi/net/http.h"
#include "drovi/net/llm_error.h"
#include "drovi/panel/prompts.h"
#include "drovi/places/gazetteer.h"
#include "drovi/providers/provider_registry.h"

namespace drovi {
namespace {

std::function<void(const std::string&)> logOf(Engine& engine) {
  // The callback refers to the engine without owning it, so it must not outlive the engine.
  return [&engine](const std::string& line) { engine.log(line); };
}

// Saves the entries; a database error is logged and the run goes on (the names come back
// later).
void saveLogged(Engine& engine, const GeocodedPlaces& entries) {
  try {
    // This is the overload on the store, which can throw; the one on the engine, below, comes back
    // to this function.
    saveGeocoded(engine.store(), entries);
  } catch (const SQLiteError& error) {
    engine.log(std::string("Geocoder: the answers could not be stored: ") + error.what());
  }
}

}  // namespace

const PlaceLocator& placeLocator(Engine& engine) { return engine.gazetteer(); }

std::int64_t geocodeNewPlaces(Engine& engine, std::int64_t limit, std::int64_t batchSize, const PlaceLocator& locator) {
  const std::vector<GeocodeItem> items = placesToGeocode(engine.store(), limit, engine.clock().now());
  if (items.empty()) return 0;

  // The gazetteer first.
  GeocodedPlaces placed;
  std::vector<PlaceMention> leftovers;
  for (const GeocodeItem& item : items) {
    if (std::optional<GeocodedPlace> point = locator.locate(item.name, item.countries)) {
      placed.insert_or_assign(item.name, std::move(*point));
    } else {
      leftovers.push_back({item.name, item.context});
    }
  }
  // Saved before the model is asked, so these points are kept whatever becomes of the requests
  // below.
  if (!placed.empty()) {
    saveLogged(engine, placed);
    engine.log("Gazetteer: placed " + std::to_string(placed.size()) + " of " + std::to_string(items.size()) +
               " new places from GeoNames");
  }
  const auto placedCount = static_cast<std::int64_t>(placed.size());
  if (leftovers.empty()) return placedCount;

  // Then the model, one batch at a time.
  const std::optional<ProviderConfig> provider = engine.registry().providerFor(ModelTask::geocode);
  // Without a provider the leftovers get no cache entry, not even a miss, so a later run can still
  // pick them up.
  if (!provider) return placedCount;
  // The leftovers are not empty here, so the step is at least 1 and the loop ends. With 45
  // leftovers, a batchSize of 20 gives batches of 20, 20 and 5, and a batchSize of 0 gives one of
  // 45.
  const std::size_t size = batchSize < 1 ? leftovers.size() : static_cast<std::size_t>(batchSize);
  std::int64_t located = 0;
  for (std::size_t start = 0; start < leftovers.size(); start += size) {
    const std::vector<PlaceMention> batch(
        leftovers.begin() + static_cast<std::ptrdiff_t>(start),
        leftovers.begin() + static_cast<std::ptrdiff_t>(std::min(leftovers.size(), start + size)));
    LLMResponse response;
    // The failure is carried out of the handler as text, and the loop goes on to the next batch.
    // Only a ServiceError is handled this way; other exceptions leave the function.
    std::optional<std::string> failure;
    try {
      response = engine.call(*provider, provider->bulkModel(), Prompts::geocode(batch));
    } catch (const ServiceError& error) {
      failure = error.what();
    }
    if (failure) {
      engine.log("Geocoder: a batch of " + std::to_string(batch.size()) + " places failed: " + *failure);
      continue;
    }
    // A reply that is no JSON object, or has no "places" array, stores nothing for its batch, so
    // those names are not recorded as misses.
    if (!response.json || !response.json->objectValue()) continue;
    const JSONValue& places = (*response.json)["places"];
    if (places.kind() != JSONValue::Kind::Array) continue;
    GeocodedPlaces answers;
    for (const JSONValue& element : places.arrayValue()) {
      const JSONValue::Object* object = element.objectValue();
      if (object == nullptr || !object->contains("n")) continue;
      const std::optional<std::int64_t> n = element["n"].intValue();
      // The model refers to a name by its position in the batch, counted from 1. In a batch of 20,
      // n = 20 means batch[19], while 0 and 21 are dropped before they can index outside it.
      if (!n || *n < 1 || *n > static_cast<std::int64_t>(batch.size())) continue;
      GeocodedPlace answer = checkedGeocode(element);
      // A miss is stored like a point but not counted.
      if (!answer.miss) ++located;
      answers.insert_or_assign(batch[static_cast<std::size_t>(*n - 1)].name, std::move(answer));
    }
    // Each batch is saved before the next request, so a later failure cannot lose it. Names the
    // reply left out get no entry.
    saveLogged(engine, answers);
  }
  if (located > 0) {
    engine.log("Geocoder: located " + std::to_string(located) + " of " + std::to_string(leftovers.size()) +
               " new places with " + provider->name);
  }
  // With 12 names placed by the gazetteer and 25 of 30 leftovers located by the model, the result
  // is 37. A failed save does not lower it.
  return placedCount + located;
}

std::int64_t geocodeNewPlaces(Engine& engine, std::int64_t limit, std::int64_t batchSize) {
  return geocodeNewPlaces(engine, limit, batchSize, placeLocator(engine));
}

void saveGeocoded(Engine& engine, const GeocodedPlaces& entries) { saveLogged(engine, entries); }

std::int64_t recheckGeocoded(Engine& engine) {
  // The arguments select the overload of places/geocoding.h, so this is no recursion.
  return recheckGeocoded(engine.store(), placeLocator(engine), logOf(engine));
}

}  // namespace drovi
