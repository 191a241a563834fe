#pragma once
// The places document of the dashboard globe: every strategic place, cable and trade lane
// with what the globe shows of it, and the seat of power of each country; and the viewer's
// form of it, with the graph's node ids of the orbital places and the geocoded names added.
//
// Pure functions over the embedded tables; safe from any thread.

#include <cstdint>
#include <map>
#include <string>

#include "drovi/json/json_value.h"
#include "drovi/places/geocoded_place.h"
#include "drovi/places/strategic_place.h"

namespace drovi::Places {

// {"places": one object per place of all() in order with the keys "n", "a", "lat", "lon",
// "k", "c", "why", "s", "alt", "inc", "m", "cnt", "r"; "seats": country -> [lat, lon]}.
// Built afresh on each call.
JSONValue json();

// The seat of power of each country: the first place of kind "capital" of the country in
// table order, then eight overrides ("Belgium" and "European Union" at "Brussels", ...).
// Built once.
const std::map<std::string, StrategicPlace>& seats();

// The viewer's document from the table document `table`: each place object whose "n" has a
// node id in `orbitalNodes` gains "id"; after them one object per geocoded name that is no
// miss and has both coordinates ("g": true, "why": "Located by the geocoder").
JSONValue viewerDocument(const JSONValue& table, const std::map<std::string, std::int64_t>& orbitalNodes,
                         const std::map<std::string, GeocodedPlace>& geocoded);

}  // namespace drovi::Places
