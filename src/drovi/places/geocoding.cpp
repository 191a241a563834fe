// The geocoder's cache, its candidates, the check of a model's answer and the re-check.

#include "drovi/places/geocoding.h"

#include <algorithm>
#include <cmath>
#include <exception>

#include "drovi/database/graph_store.h"
#include "drovi/database/settings_store.h"
#include "drovi/database/sqlite_db.h"
#include "drovi/database/store.h"
#include "drovi/json/json_value.h"
#include "drovi/places/places.h"

namespace drovi {
namespace {

// Thirty days in seconds: 30 * 86,400.
constexpr double kMonth = 2'592'000;
constexpr std::int64_t kCandidateRows = 2000;

std::optional<std::string> textOf(const JSONValue& value) { return value.stringValue(); }

std::optional<double> numberOf(const JSONValue& value) {
  // Only a JSON number counts. A null or a number written as a string reads as absent.
  if (value.kind() != JSONValue::Kind::Number) return std::nullopt;
  return value.doubleValue();
}

double roundedToHundredths(double value) { return std::round(value * 100) / 100; }

// The result is an object in every case: a missing text, broken JSON and valid JSON of another
// kind, such as an array, all give an empty one. decodeGeocoded dereferences objectValue() without
// a check because of this.
JSONValue storedObject(const std::optional<std::string>& text) {
  if (!text) return JSONValue(JSONValue::Object{});
  try {
    JSONValue value = JSONValue::parse(*text);
    if (value.objectValue()) return value;
  } catch (const JSONParseError&) {
    // Not JSON: the cache starts again from the entries written now.
  }
  return JSONValue(JSONValue::Object{});
}

}  // namespace

JSONValue geocodedJSON(const GeocodedPlace& place) {
  JSONValue value = JSONValue::object({{"country", place.country}, {"kind", place.kind}, {"miss", place.miss}});
  // Absent values are left out rather than written as null, and geocodedFromJSON reads them back
  // as absent.
  if (place.lat) value.set("lat", *place.lat);
  if (place.lon) value.set("lon", *place.lon);
  if (place.source) value.set("source", *place.source);
  return value;
}

std::optional<GeocodedPlace> geocodedFromJSON(const JSONValue& value) {
  if (!value.objectValue()) return std::nullopt;
  GeocodedPlace place;
  const std::optional<std::string> country = textOf(value["country"]);
  const std::optional<std::string> kind = textOf(value["kind"]);
  const std::optional<bool> miss = value["miss"].boolValue();
  // Country, kind and miss are required; coordinates and source are not. decodeGeocoded skips an
  // entry that fails here, so its place counts as not cached and can be offered for geocoding
  // again.
  if (!country || !kind || !miss) return std::nullopt;
  place.country = *country;
  place.kind = *kind;
  place.miss = *miss;
  place.lat = numberOf(value["lat"]);
  place.lon = numberOf(value["lon"]);
  place.source = textOf(value["source"]);
  return place;
}

GeocodedPlaces decodeGeocoded(std::string_view text) {
  GeocodedPlaces places;
  const JSONValue stored = storedObject(std::string(text));
  for (const auto& [name, entry] : *stored.objectValue()) {
    if (std::optional<GeocodedPlace> place = geocodedFromJSON(entry)) places.emplace(name, std::move(*place));
  }
  return places;
}

GeocodedPlaces geocodedPlaces(Store& store) {
  const std::optional<std::string> text = SettingsStore(store.db()).get(kGeocodedKey);
  return text ? decodeGeocoded(*text) : GeocodedPlaces{};
}

void saveGeocoded(Store& store, const GeocodedPlaces& entries) {
  if (entries.empty()) return;
  // Reading, merging and writing are one transaction, so entries saved by someone else since the
  // caller read the cache are kept. The merge works on the stored JSON, which also preserves
  // entries that cannot be decoded. recheckGeocoded calls this inside a transaction of its own, so
  // transaction() has to allow nesting.
  store.db().transaction([&] {
    JSONValue cache = storedObject(SettingsStore(store.db()).getChecked(kGeocodedKey));
    for (const auto& [name, place] : entries) cache.set(name, geocodedJSON(place));
    SettingsStore(store.db()).setChecked(kGeocodedKey, cache.text());
  });
}

std::vector<GeocodeItem> placesToGeocode(Store& store, std::int64_t limit, TimePoint now) {
  std::vector<GeocodeItem> items;
  if (limit <= 0) return items;
  const GeocodedPlaces cache = geocodedPlaces(store);
  for (GraphStore::PlaceCandidate& row : GraphStore(store.db()).recentPlaces(now - kMonth, kCandidateRows)) {
    if (static_cast<std::int64_t>(items.size()) >= limit) break;
    // Places known to the built-in lookup need no geocoding. The cache test covers misses too, so
    // a name once refused is not asked about again.
    if (Places::lookup(row.name) != nullptr || cache.contains(row.name)) continue;
    // Only the name and the context are moved out of the row, which leaves its id valid for the
    // query. That query runs only for items that are kept.
    items.push_back({std::move(row.name), std::move(row.context), countriesBeside(store, row.id)});
  }
  return items;
}

std::vector<std::string> countriesBeside(Store& store, std::int64_t placeID) {
  return GraphStore(store.db()).statesBeside(placeID);
}

GeocodedPlace checkedGeocode(const JSONValue& item) {
  GeocodedPlace place;
  place.kind = item["kind"].stringValue().value_or("other");
  place.country = item["country"].stringValue().value_or("");
  const std::optional<double> lat = item["lat"].doubleValue();
  const std::optional<double> lon = item["lon"].doubleValue();
  const std::optional<double> confidence = item["confidence"].doubleValue();
  // A point needs all of this: a kind other than "not_a_place", a confidence of 0.5 or more, and
  // both coordinates within range. Exactly 0, 0 is refused, though a single zero is fine: latitude
  // 0 with longitude 32 passes.
  const bool point = place.kind != "not_a_place" && confidence && *confidence >= 0.5 && lat && lon && *lat >= -90 &&
                     *lat <= 90 && *lon >= -180 && *lon <= 180 && !(*lat == 0 && *lon == 0);
  if (point) {
    // Two decimals: 48.8566 becomes 48.86. Rounding cannot leave the range, as its limits are
    // whole numbers.
    place.lat = roundedToHundredths(*lat);
    place.lon = roundedToHundredths(*lon);
  }
  // A refused answer keeps its kind and country, so the country can still narrow the search in
  // recheckGeocoded.
  place.miss = !point;
  return place;
}

std::int64_t recheckGeocoded(Store& store, const PlaceLocator& locator,
                             const std::function<void(const std::string&)>& log) {
  // Returns without setting the marker, so the check still takes place once the gazetteer is
  // ready.
  if (!locator.isReady()) return 0;
  if (SettingsStore(store.db()).get(kGazetteerCheckedKey) == "2") return 0;

  GeocodedPlaces changed;
  for (const auto& [name, entry] : geocodedPlaces(store)) {
    // Entries without a source came from a model, and its misses are among them, so a place the
    // model could not find may get a point here.
    if (entry.source) continue;
    std::vector<std::string> countries;
    auto add = [&](const std::string& country) {
      // "Multiple" is no country: as the only one in the list it would make locate drop every town
      // instead of searching without a filter.
      if (country.empty() || country == "Multiple") return;
      if (std::find(countries.begin(), countries.end(), country) == countries.end()) countries.push_back(country);
    };
    add(entry.country);
    if (const std::optional<Node> node = GraphStore(store.db()).node("entity:" + Store::slug(name))) {
      for (const std::string& state : countriesBeside(store, node->id)) add(state);
    }
    // When locate has no answer the entry stays as it is; nothing is turned into a miss.
    if (std::optional<GeocodedPlace> point = locator.locate(name, countries)) changed.emplace(name, std::move(*point));
  }

  try {
    // The new points and the marker are stored together, so a failure leaves the marker unset and
    // the next call repeats the whole check. The marker is set even when nothing changed, which
    // keeps later calls from going through the cache again.
    store.db().transaction([&] {
      saveGeocoded(store, changed);
      SettingsStore(store.db()).setChecked(kGazetteerCheckedKey, "2");
    });
  } catch (const SQLiteError& error) {
    log(std::string("Gazetteer: the geocoded places could not be checked: ") + error.what());
    return 0;
  }
  if (!changed.empty()) {
    log("Gazetteer: checked the geocoded places; " + std::to_string(changed.size()) + " now placed from GeoNames");
  }
  return static_cast<std::int64_t>(changed.size());
}

}  // namespace drovi
