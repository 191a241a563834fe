/*
 * Turns the strategic place tables into the JSON of the globe, in two stages. json() serialises
 * the places of all() and adds a coordinate pair for each entry of seats(); viewerDocument() takes
 * such a table document, leaves it unchanged and returns an enriched copy. The two are tied by the
 * short keys: viewerDocument() reads "places", "n" and "seats" back and writes geocoded entries
 * with the same names, so a key renamed in placeObject() must be renamed there too.
 */
#include "drovi/places/places_document.h"

#include <utility>

#include "drovi/places/places.h"

namespace drovi::Places {

namespace {

JSONValue orNull(const std::optional<double>& value) { return value ? JSONValue(*value) : JSONValue(); }

JSONValue placeObject(const StrategicPlace& place) {
  JSONValue::Array aliases;
  for (const std::string& alias : place.aliases) {
    // The leading "=" is only a marker for case-sensitive matching, so "=ABC" goes out as "ABC".
    // The empty check must come first because front() on an empty string is undefined.
    aliases.emplace_back(!alias.empty() && alias.front() == '=' ? alias.substr(1) : alias);
  }
  JSONValue::Array stakes;
  for (const StrategicPlace::Stake& stake : place.stakes)
    stakes.push_back(JSONValue::array({stake.state, stake.weight}));
  JSONValue route;
  // The points (1, 2) and (3, 4) become the flat list [1, 2, 3, 4], so readers must take the
  // numbers in pairs, latitude first. Without a route the value stays a default JSONValue, not an
  // empty array.
  if (!place.route.empty()) {
    JSONValue::Array flat;
    flat.reserve(place.route.size() * 2);
    for (const auto& point : place.route) {
      flat.emplace_back(point[0]);
      flat.emplace_back(point[1]);
    }
    route = JSONValue(std::move(flat));
  }
  JSONValue out;
  out.set("n", place.name);
  out.set("a", JSONValue(std::move(aliases)));
  out.set("lat", place.lat);
  out.set("lon", place.lon);
  out.set("k", place.kind);
  out.set("c", place.country);
  out.set("why", place.why);
  out.set("s", JSONValue(std::move(stakes)));
  out.set("alt", orNull(place.altitude));
  out.set("inc", orNull(place.inclination));
  out.set("m", place.model ? JSONValue(*place.model) : JSONValue());
  out.set("cnt", static_cast<std::int64_t>(place.count));
  out.set("r", std::move(route));
  return out;
}

}  // namespace

const std::map<std::string, StrategicPlace>& seats() {
  static const std::map<std::string, StrategicPlace> table = [] {
    std::map<std::string, StrategicPlace> out;
    for (const StrategicPlace& place : all()) {
      // try_emplace keeps the entry already there, which is what makes the first capital in table
      // order win.
      if (place.kind == "capital" && !place.country.empty()) out.try_emplace(place.country, place);
    }
    static const std::pair<const char*, const char*> kOverrides[] = {
        {"Austria", "Vienna"},      {"Belgium", "Brussels"},    {"Israel", "Knesset"},
        {"Palestine", "West Bank"}, {"Singapore", "Singapore"}, {"European Union", "Brussels"},
        {"Djibouti", "Djibouti"},   {"Vatican", "Vatican"}};
    for (const auto& [country, seat] : kOverrides) {
      // insert_or_assign replaces a capital found above, so this loop has to run second. A seat
      // that lookup() does not find changes nothing.
      if (const StrategicPlace* place = lookup(seat)) out.insert_or_assign(country, *place);
    }
    return out;
  }();
  return table;
}

JSONValue json() {
  JSONValue::Array places;
  places.reserve(all().size());
  for (const StrategicPlace& place : all()) places.push_back(placeObject(place));
  // Starts as an explicit object so that "seats" is an object even when the loop adds no country.
  JSONValue seatsObject = JSONValue(JSONValue::Object{});
  for (const auto& [country, place] : seats()) seatsObject.set(country, JSONValue::array({place.lat, place.lon}));
  JSONValue out;
  out.set("places", JSONValue(std::move(places)));
  out.set("seats", std::move(seatsObject));
  return out;
}

JSONValue viewerDocument(const JSONValue& table, const std::map<std::string, std::int64_t>& orbitalNodes,
                         const std::map<std::string, GeocodedPlace>& geocoded) {
  JSONValue::Array places;
  for (const JSONValue& element : table["places"].arrayValue()) {
    JSONValue copy = element;
    // An element that is not an object or has no string name is passed on as it is, without "id".
    if (const std::optional<std::string> name = element["n"].stringValue(); name && element.objectValue()) {
      if (const auto node = orbitalNodes.find(*name); node != orbitalNodes.end()) copy.set("id", node->second);
    }
    places.push_back(std::move(copy));
  }
  for (const auto& [name, place] : geocoded) {
    if (place.miss || !place.lat || !place.lon) continue;
    JSONValue entry;
    entry.set("n", name);
    entry.set("a", JSONValue(JSONValue::Array{}));
    entry.set("lat", *place.lat);
    entry.set("lon", *place.lon);
    entry.set("k", place.kind);
    entry.set("c", place.country);
    entry.set("why", "Located by the geocoder");
    entry.set("s", JSONValue(JSONValue::Array{}));
    entry.set("alt", JSONValue());
    entry.set("inc", JSONValue());
    // Marks the entry as geocoded; such entries carry no "m", "cnt" or "r", so a reader must cope
    // with those keys being absent.
    entry.set("g", true);
    places.push_back(std::move(entry));
  }
  JSONValue out;
  out.set("places", JSONValue(std::move(places)));
  out.set("seats", table["seats"]);
  return out;
}

}  // namespace drovi::Places
