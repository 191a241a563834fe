// The cables and trade-lanes tables: route parsing, positions and generated cable aliases.
#include "drovi/places/route_table.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "drovi/places/places.h"

namespace drovi {
namespace {

using Strings = std::vector<std::string>;
using Point = std::array<double, 2>;

TEST(RouteTable, ParsesLinesWithSixFieldsAndTwoPoints) {
  // The first two rows are dropped: one has five fields, the other six but a single point, since
  // the lone 60.15 lacks a second number. Blanks before "Odd" and the tab at its end must not
  // reach the fields.
  const std::string text =
      "Five|a|telecom|X:0.5|note\n"
      "One point|a|telecom|X:0.5|note|60.15 24.95; 60.15\n"
      "  Odd|A;B|power|Finland:0.8;Bad;Estonia:x|Note|1 2; 3  4;north 5 6; 7 8 9; 60.15; 10 11\t\n"
      "Even||grain||n|1 1;2 2;3 3;4 4;5 5;6 6;7 7;8 8;9 9;10 10\n";
  auto places = RouteTable::places(text, "cable", {});
  ASSERT_EQ(places.size(), 2u);
  const auto& odd = places[0];
  EXPECT_EQ(odd.name, "Odd");
  // With the empty third argument no aliases are generated, even for the kind "cable".
  EXPECT_EQ(odd.aliases, (Strings{"A", "B"}));
  EXPECT_EQ(odd.kind, "cable");
  EXPECT_EQ(odd.model, "power");
  EXPECT_EQ(odd.country, "");
  // One stake of three survives: Bad has no weight, and x is not a number.
  EXPECT_EQ(odd.stakes, (std::vector<StrategicPlace::Stake>{{"Finland", 0.8}}));
  EXPECT_EQ(odd.why, "Note");
  EXPECT_EQ(odd.count, 1);
  EXPECT_FALSE(odd.altitude);
  // "north 5 6" gives two numbers and is a point; "7 8 9" and "60.15" are not.
  EXPECT_EQ(odd.route, (std::vector<Point>{{1, 2}, {3, 4}, {5, 6}, {10, 11}}));
  // Of four points the position is the first of the second half; of ten, the sixth.
  EXPECT_EQ(odd.lat, 5);
  EXPECT_EQ(odd.lon, 6);
  EXPECT_EQ(places[1].lat, 6);
  EXPECT_EQ(places[1].lon, 6);
  EXPECT_TRUE(places[1].aliases.empty());
}

TEST(RouteTable, GeneratedCableAliases) {
  const auto& cables = Cables::places();
  // Returns a copy, found by exact name. An unknown name is recorded as a failure and gives an
  // empty place, on whose aliases at(1) throws.
  auto cable = [&](const std::string& name) {
    for (const auto& c : cables) {
      if (c.name == name) return c;
    }
    ADD_FAILURE() << name;
    return StrategicPlace{};
  };
  // The row's own aliases lead and the generated forms follow. The form with "power" is added
  // although this is a telecom cable.
  EXPECT_EQ(cable("C-Lion1").aliases,
            (Strings{"C-Lion1", "C-Lion", "C-Lion1 cable", "C-Lion1 cables", "C-Lion1 subsea cable",
                     "C-Lion1 undersea cable", "C-Lion1 submarine cable", "C-Lion1 power cable"}));
  // A name ending in "cable" loses that word first, so the forms build on "Svalbard". Two are
  // missing: "Svalbard cable" is the name itself, and the undersea form repeats the row's alias in
  // other capitals.
  EXPECT_EQ(cable("Svalbard cable").aliases,
            (Strings{"Svalbard Undersea Cable", "Svalbard cables", "Svalbard subsea cable", "Svalbard submarine cable",
                     "Svalbard power cable"}));
  // "Coral Sea cable" is left out, as it differs from the name in capitals alone.
  EXPECT_EQ(cable("Coral Sea Cable").aliases,
            (Strings{"Coral Sea Cable System", "Coral Sea cables", "Coral Sea subsea cable", "Coral Sea undersea cable",
                     "Coral Sea submarine cable", "Coral Sea power cable"}));
  // The ending "cables" is cut too, and this time the plural is the form left out. The name has an
  // en dash where the row's first alias has a hyphen.
  EXPECT_EQ(cable("Taiwan–Matsu cables").aliases,
            (Strings{"Taiwan-Matsu cables", "Matsu cables", "TPKM-2", "TPKM-3", "Taiwan–Matsu cable",
                     "Taiwan–Matsu subsea cable", "Taiwan–Matsu undersea cable", "Taiwan–Matsu submarine cable",
                     "Taiwan–Matsu power cable"}));
  // "Cable" is not the last word here, so the name stays whole and gets the word once more.
  EXPECT_EQ(cable("Caucasus Cable System").aliases.at(1), "Caucasus Cable System cable");
  // "SEACOM" repeats "Seacom" by normal form.
  EXPECT_EQ(cable("Seacom").aliases.at(1), "Seacom cable");
  // Compared exactly, since the position is one of the parsed points and not an average.
  EXPECT_EQ(cable("C-Lion1").lat, 56.3);
  EXPECT_EQ(cable("C-Lion1").lon, 18.6);
  EXPECT_EQ(cable("C-Lion1").route.size(), 10u);
}

TEST(RouteTable, EmbeddedTables) {
  // The rows below follow the order of the embedded tables, because check() compares by index; a
  // new table row needs its counterpart at the same position. A point lost in parsing shows in the
  // number of points.
  struct Row {
    const char* name;
    const char* subkind;
    size_t points;
  };
  const Row cables[] = {
      {"C-Lion1", "telecom", 10},
      {"BCS East-West Interlink", "telecom", 3},
      {"Estlink 2", "power", 3},
      {"NordBalt", "power", 4},
      {"North Sea Link", "power", 4},
      {"Viking Link", "power", 4},
      {"Svalbard cable", "telecom", 5},
      {"MAREA", "telecom", 6},
      {"Dunant", "telecom", 4},
      {"Grace Hopper", "telecom", 5},
      {"Havfrue", "telecom", 8},
      {"EllaLink", "telecom", 5},
      {"Equiano", "telecom", 11},
      {"2Africa", "telecom", 37},
      {"SEA-ME-WE 5", "telecom", 18},
      {"AAE-1", "telecom", 27},
      {"PEACE cable", "telecom", 16},
      {"EIG", "telecom", 19},
      {"Seacom", "telecom", 15},
      {"FASTER cable", "telecom", 5},
      {"Jupiter cable", "telecom", 7},
      {"Pacific Light Cable Network", "telecom", 6},
      {"Southern Cross NEXT", "telecom", 10},
      {"Hawaiki cable", "telecom", 8},
      {"JGA", "telecom", 8},
      {"Taiwan–Matsu cables", "telecom", 3},
      {"Penghu cable", "telecom", 3},
      {"SJC2", "telecom", 11},
      {"INDIGO cable", "telecom", 10},
      {"Coral Sea Cable", "telecom", 5},
      {"ALBA-1", "telecom", 4},
      {"SAIL cable", "telecom", 3},
      {"Great Sea Interconnector", "power", 5},
      {"Caucasus Cable System", "telecom", 4},
  };
  const Row lanes[] = {
      {"Asia–Europe via Suez", "container", 31},  {"Cape of Good Hope route", "container", 21},
      {"Transpacific route", "container", 6},     {"North Pacific route", "container", 9},
      {"Transatlantic route", "container", 6},    {"Panama route", "container", 15},
      {"Gulf oil to Asia", "tanker", 16},         {"Gulf oil to Europe", "tanker", 24},
      {"Baltic oil route", "tanker", 20},         {"Kozmino oil route", "tanker", 5},
      {"Black Sea grain corridor", "grain", 13},  {"Northern Sea Route", "arctic", 18},
      {"Northwest Passage", "arctic", 15},        {"US Gulf LNG to Europe", "lng", 12},
      {"Brazil to China ore route", "bulk", 15},  {"Australia to China ore route", "bulk", 11},
      {"Chile to China copper route", "bulk", 7},
  };
  // Generic because the two arrays differ in length. ASSERT leaves this lambda alone, so a wrong
  // number of cables does not keep the lanes from being checked, and it keeps rows[i] within the
  // array.
  auto check = [](const std::vector<StrategicPlace>& places, const auto& rows, const char* kind) {
    ASSERT_EQ(places.size(), std::size(rows));
    for (size_t i = 0; i < places.size(); ++i) {
      EXPECT_EQ(places[i].name, rows[i].name);
      EXPECT_EQ(places[i].kind, kind);
      EXPECT_EQ(places[i].model, rows[i].subkind) << rows[i].name;
      EXPECT_EQ(places[i].route.size(), rows[i].points) << rows[i].name;
      for (const auto& point : places[i].route) {
        // Latitude comes first; a swapped pair is noticed when its longitude lies beyond 90.
        EXPECT_TRUE(std::abs(point[0]) <= 90 && std::abs(point[1]) <= 180) << rows[i].name;
      }
      EXPECT_FALSE(places[i].stakes.empty()) << rows[i].name;
    }
  };
  check(Cables::places(), cables, "cable");
  check(Lanes::places(), lanes, "lane");

  // The values follow the field order: name, aliases, latitude, longitude, kind, country, stakes,
  // why. The position is the middle one of the three route points, at index 3 / 2 = 1.
  StrategicPlace estlink{"Estlink 2",
                         {"Estlink 2", "Estlink", "Estlink 2 cable", "Estlink 2 cables", "Estlink 2 subsea cable",
                          "Estlink 2 undersea cable", "Estlink 2 submarine cable", "Estlink 2 power cable"},
                         59.85,
                         26.2,
                         "cable",
                         "",
                         {{"Estonia", 0.85}, {"Finland", 0.85}, {"Russia", 0.3}},
                         "Power cable under the Gulf of Finland; damaged on Christmas Day 2024"};
  estlink.model = "power";
  estlink.route = {{59.47, 26.55}, {59.85, 26.2}, {60.3, 25.75}};
  EXPECT_EQ(Cables::places()[2], estlink);

  // A lane gets no generated aliases and its parties are its stakes.
  const auto& tanker = Lanes::places()[6];
  EXPECT_EQ(tanker.aliases, (Strings{"Gulf to Asia tanker route", "Persian Gulf to Asia"}));
  EXPECT_EQ(tanker.model, "tanker");
  EXPECT_EQ(tanker.parties(), tanker.stakes);
}

}  // namespace
}  // namespace drovi
