#pragma once
// The geocoder's store-side work: the cache of located and refused place names under the
// settings key "places.geocoded", the choice of the place names to locate next, the states
// beside a place, the check of one model answer and the one-time re-check of the model's
// answers against the gazetteer. The engine's run that asks the gazetteer and the model is
// geocoding/geocoding.h.
//
// The cache is one JSON object from place name (the node's title, exactly) to a record:
// "lat" and "lon" (numbers, only for a point), "country" and "kind" (texts), "miss" (true or
// false), "source" (text, only when present: "GeoNames" for the gazetteer). Entries are read
// one by one: an entry that does not decode is passed over and the others are kept. Writers
// merge their entries into the cache as it is stored at that moment, in one transaction, so
// two runs that overlap keep both runs' entries, and an entry this build cannot read stays
// stored as it was.
//
// Thread safety: every function may be called from any thread; the store's connection
// serialises the statements. Apart from saveGeocoded nothing throws (a damaged database file
// throws its DatabaseDamagedError everywhere).

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "drovi/json/json_value.h"
#include "drovi/places/geocoded_place.h"
#include "drovi/platform/clock.h"

namespace drovi {

class Store;

using GeocodedPlaces = std::map<std::string, GeocodedPlace>;

// The settings keys of the cache and of the re-check's mark ("2" once done).
inline constexpr std::string_view kGeocodedKey = "places.geocoded";
inline constexpr std::string_view kGazetteerCheckedKey = "places.gazetteer";

// The record's JSON form, and back: nothing when "country" or "kind" is not text or "miss"
// is not true or false; "lat", "lon" and "source" absent, null or of another kind read as
// absent.
JSONValue geocodedJSON(const GeocodedPlace& place);
std::optional<GeocodedPlace> geocodedFromJSON(const JSONValue& value);
// The entries of a stored cache text that decode; empty when the text is not a JSON object.
GeocodedPlaces decodeGeocoded(std::string_view text);

// The cache as stored now; empty when absent or unreadable.
GeocodedPlaces geocodedPlaces(Store& store);
// Adds `entries` to the cache as stored now, each replacing the stored entry of its name,
// in one transaction (joining the caller's). Throws SQLiteError; nothing is written then.
void saveGeocoded(Store& store, const GeocodedPlaces& entries);

// One name to locate: the place node's title, a headline that names it and up to four
// states its events also involve.
struct GeocodeItem {
  std::string name;
  std::string context;
  std::vector<std::string> countries;
  bool operator==(const GeocodeItem&) const = default;
};

// The next names to locate: place nodes linked from events created in the 30 days before
// `now`, the most linked first (of at most 2,000 read), that are no strategic place and have
// no cache entry; at most `limit` (none for 0 or less).
std::vector<GeocodeItem> placesToGeocode(Store& store, std::int64_t limit, TimePoint now);
// Up to four names of the states involved by the events linked to the place node.
std::vector<std::string> countriesBeside(Store& store, std::int64_t placeID);

// One answered item of the geocoding model, checked: a point (rounded to 2 decimals) when
// the kind is not "not_a_place", the confidence is at least 0.5, the latitude lies in
// [-90, 90] and the longitude in [-180, 180] and they are not both 0; otherwise a miss. The
// kind defaults to "other", the country to ""; no source.
GeocodedPlace checkedGeocode(const JSONValue& item);

// Once the gazetteer is usable, tries every cached entry without a source (the model's
// answers, misses included) with the gazetteer, near its country and the states beside its
// place node; a point replaces the entry. Saves the changes and marks "places.gazetteer"
// "2" in one transaction, so that it runs once. Returns how many entries changed; 0 at once
// when the locator is not ready or the mark is set. A failed save is logged and leaves the
// mark unset, so the next start tries again.
std::int64_t recheckGeocoded(Store& store, const PlaceLocator& locator,
                             const std::function<void(const std::string&)>& log);

}  // namespace drovi
