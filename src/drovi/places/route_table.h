#pragma once
// Routes on the map: the subsea cables (data/cables.txt) and trade lanes (data/lanes.txt),
// parsed into StrategicPlace records of kind "cable" and "lane" that carry their route.

#include <string>
#include <string_view>
#include <vector>

#include "drovi/places/strategic_place.h"

namespace drovi {

namespace RouteTable {
// Parses one route table: lines of exactly 6 "|"-separated fields (name, aliases, subkind,
// stakes, note, route) with at least two usable route points. Each place gets, after its own
// aliases, the base name (a trailing " cable"/" cables"/" Cable" removed) followed by each
// suffix, unless that has the name's normal form; aliases repeating an earlier alias's normal
// form are dropped. Its position is the route's middle point (n / 2 of n points).
std::vector<StrategicPlace> places(std::string_view text, std::string_view kind,
                                   const std::vector<std::string>& suffixes);
}  // namespace RouteTable

namespace Cables {
// "cable", "cables", "subsea cable", "undersea cable", "submarine cable", "power cable".
const std::vector<std::string>& suffixes();
// The embedded cables table (34 places).
const std::vector<StrategicPlace>& places();
}  // namespace Cables

namespace Lanes {
// The embedded trade-lanes table (17 places); lanes get no generated aliases.
const std::vector<StrategicPlace>& places();
}  // namespace Lanes

}  // namespace drovi
