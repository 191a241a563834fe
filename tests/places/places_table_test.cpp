// The embedded places table: its parsing, the normal form of names and the lookup by name.
#include "drovi/places/places.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "drovi/embedded/places_data.h"
#include "drovi/places/place_fields.h"
#include "drovi/places/route_table.h"

namespace drovi {
namespace {

using Stake = StrategicPlace::Stake;

const StrategicPlace& named(const std::string& name) {
  for (const auto& place : Places::all()) {
    if (place.name == name) return place;
  }
  ADD_FAILURE() << "no place named " << name;
  static const StrategicPlace none;
  return none;
}

TEST(PlacesTable, ParsingSkipsWhatIsNotAPlace) {
  const std::string text =
      "// a comment line\n"
      "\n"
      "Seven|a|1|2|city|X|\n"
      "Nowhere||N/A|2|city|X||\n"
      " \tGood|Alias;=Case;@Org;;Other|10.5|-20.25|city|Land|Iran:0.95;Iran;Iran:high;A:B:0.5;Iraq:0.4|Why \n"
      "Orbit|o|0|10|orbit||||550|53\n"
      "Sat||0|-145|satellite|Finland|Finland:0.6|Radar|560|97|sar|4\n"
      "Sat2||0|-140|satellite|||Radar|x|97||x|extra\n"
      "Sat3||0|-140|satellite||||||radar|-3\n";
  auto places = Places::parseTable(text);
  ASSERT_EQ(places.size(), 5u);

  const auto& good = places[0];
  EXPECT_EQ(good.name, "Good");
  EXPECT_EQ(good.aliases, (std::vector<std::string>{"Alias", "=Case", "Other"}));
  EXPECT_EQ(good.organisations, (std::vector<std::string>{"Org"}));
  EXPECT_EQ(good.lat, 10.5);
  EXPECT_EQ(good.lon, -20.25);
  EXPECT_EQ(good.country, "Land");
  EXPECT_EQ(good.stakes, (std::vector<Stake>{{"Iran", 0.95}, {"Iraq", 0.4}}));
  EXPECT_EQ(good.why, "Why");
  EXPECT_FALSE(good.altitude);
  EXPECT_FALSE(good.model);
  EXPECT_EQ(good.count, 1);
  EXPECT_TRUE(good.route.empty());

  EXPECT_EQ(places[1].altitude, 550);
  EXPECT_EQ(places[1].inclination, 53);
  EXPECT_FALSE(places[1].model);
  EXPECT_EQ(places[1].count, 1);

  EXPECT_EQ(places[2].model, "sar");
  EXPECT_EQ(places[2].count, 4);
  // An unusable number is absent, an unusable count is 1.
  EXPECT_FALSE(places[3].altitude);
  EXPECT_EQ(places[3].inclination, 97);
  EXPECT_FALSE(places[3].model);
  EXPECT_EQ(places[3].count, 1);
  EXPECT_EQ(places[4].model, "radar");
  EXPECT_EQ(places[4].count, -3);
}

TEST(PlacesTable, NumbersAreReadWhole) {
  struct Case {
    const char* text;
    std::optional<double> value;
  } cases[] = {{"1.5", 1.5},           {"-20", -20},          {"+3", 3},
               {"1e3", 1000},          {"", std::nullopt},    {" 1", std::nullopt},
               {"1 ", std::nullopt},   {"N/A", std::nullopt}, {"+-1", std::nullopt},
               {"1.2.3", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(place_fields::number(c.text), c.value) << c.text;
}

TEST(PlacesTable, EmbeddedTableHoldsTheFixedRows) {
  const auto& table = Places::tablePlaces();
  EXPECT_EQ(Places::all().size(), table.size() + 34 + 17);
  EXPECT_EQ(Places::all().front(), table.front());
  EXPECT_EQ(Places::all()[table.size()].name, "C-Lion1");
  EXPECT_EQ(Places::all().back().name, "Chile to China copper route");

  // Every line of the text is a place except the one comment line.
  auto lines = place_fields::lines(embedded::data_places());
  EXPECT_EQ(lines.size(), table.size() + 1);
  size_t comments = 0;
  for (auto line : lines) comments += line.starts_with("//");
  EXPECT_EQ(comments, 1u);

  std::map<std::string, size_t> fieldsByKind;
  for (auto line : lines) {
    if (line.starts_with("//")) continue;
    auto fields = place_fields::split(line, '|', false);
    std::string kind(fields.at(4));
    size_t expected = kind == "orbit" ? 10 : kind == "satellite" ? 12 : 8;
    EXPECT_EQ(fields.size(), expected) << line;
  }

  std::map<std::string, int> kinds;
  std::vector<std::string> seats;
  std::vector<std::pair<std::string, std::vector<std::string>>> withOrganisations;
  for (const auto& place : table) {
    ++kinds[place.kind];
    if (place.kind == "seat") seats.push_back(place.name);
    if (!place.organisations.empty()) withOrganisations.emplace_back(place.name, place.organisations);
    EXPECT_TRUE(std::abs(place.lat) <= 90 && std::abs(place.lon) <= 180) << place.name;
    for (const auto& stake : place.stakes) {
      EXPECT_TRUE(stake.weight >= 0.3 && stake.weight <= 0.95) << place.name << " " << stake.state;
    }
    EXPECT_EQ(place.isOrbital(), place.kind == "orbit" || place.kind == "satellite") << place.name;
    if (place.kind == "satellite") {
      EXPECT_TRUE(place.model && place.inclination) << place.name;
    }
  }
  static const std::set<std::string> known = {"chokepoint", "sea",     "resource", "base", "industrial", "orbit",
                                              "satellite",  "capital", "seat",     "city", "region",     "flashpoint"};
  for (const auto& [kind, count] : kinds) EXPECT_TRUE(known.count(kind)) << kind;
  EXPECT_EQ(table.size(), 1146u);
  EXPECT_EQ(Places::all().size(), 1197u);
  EXPECT_EQ(kinds, (std::map<std::string, int>{{"chokepoint", 15},
                                               {"sea", 18},
                                               {"resource", 60},
                                               {"base", 73},
                                               {"industrial", 156},
                                               {"orbit", 9},
                                               {"satellite", 44},
                                               {"capital", 141},
                                               {"seat", 19},
                                               {"city", 436},
                                               {"region", 102},
                                               {"flashpoint", 73}}));
  EXPECT_EQ(seats, (std::vector<std::string>{
                       "White House", "Pentagon", "Capitol Hill", "State Department", "Wall Street", "United Nations",
                       "Kremlin", "Zhongnanhai", "Downing Street", "Elysee", "Brussels", "NATO headquarters",
                       "Frankfurt", "The Hague", "Vatican", "Knesset", "Federal Reserve", "City of London", "Basel"}));
  using Orgs = std::vector<std::string>;
  EXPECT_EQ(withOrganisations,
            (std::vector<std::pair<std::string, Orgs>>{
                {"Shenzhen", {"Huawei", "BYD", "Tencent"}},
                {"Silicon Valley", {"Nvidia", "NVIDIA", "Apple", "Alphabet", "Google", "Intel", "AMD"}},
                {"Hsinchu", {"TSMC", "Taiwan Semiconductor"}},
                {"Frankfurt", {"ECB", "European Central Bank", "Deutsche Bank"}},
                {"Vienna", {"IAEA", "OPEC", "OPEC+"}},
                {"Washington State", {"Microsoft", "Amazon", "Boeing"}},
                {"San Francisco", {"Anthropic", "OpenAI", "xAI", "Salesforce"}},
                {"Austin, Texas", {"Tesla", "Texas Instruments"}},
                {"Starbase", {"SpaceX"}},
                {"Veldhoven", {"ASML"}},
                {"Ulsan", {"Hyundai"}},
                {"Pyeongtaek", {"Samsung", "SK Hynix"}},
                {"Toulouse", {"Airbus"}},
                {"Wolfsburg", {"Volkswagen"}},
                {"Ludwigshafen", {"BASF"}},
                {"Stavanger", {"Equinor"}},
                {"Dammam", {"Aramco", "Saudi Aramco"}},
                {"Hangzhou", {"Alibaba", "DeepSeek"}},
                {"Pohang", {"POSCO"}},
            }));
}

TEST(PlacesTable, TellingRowsAndOrbits) {
  StrategicPlace suez{
      "Suez Canal",
      {"Suez"},
      30.6,
      32.33,
      "chokepoint",
      "Egypt",
      {{"Egypt", 0.95}, {"European Union", 0.6}, {"China", 0.55}, {"India", 0.45}, {"United Kingdom", 0.4}},
      "About a tenth of world trade and Egypt's largest source of hard currency"};
  EXPECT_EQ(named("Suez Canal"), suez);
  StrategicPlace frankfurt{
      "Frankfurt", {}, 50.11, 8.68, "seat", "Germany", {{"European Union", 0.7}}, "The euro's central bank"};
  frankfurt.organisations = {"ECB", "European Central Bank", "Deutsche Bank"};
  EXPECT_EQ(named("Frankfurt"), frankfurt);
  EXPECT_EQ(named("Köln"), (StrategicPlace{"Köln", {"=Cologne"}, 50.94, 6.96, "city", "Germany", {}, ""}));
  StrategicPlace iceye{"ICEYE",
                       {},
                       0,
                       -145,
                       "satellite",
                       "Finland",
                       {{"Finland", 0.6}, {"Ukraine", 0.5}},
                       "Radar imaging through cloud and darkness"};
  iceye.altitude = 560;
  iceye.inclination = 97;
  iceye.model = "sar";
  iceye.count = 4;
  EXPECT_EQ(named("ICEYE"), iceye);
  EXPECT_EQ(std::hash<StrategicPlace>{}(named("ICEYE")), std::hash<StrategicPlace>{}(iceye));

  struct Orbit {
    const char* name;
    const char* aliases;
    double altitude, inclination;
  } orbits[] = {
      {"Low Earth orbit",
       "low-Earth orbit;low Earth orbit;LEO satellites;LEO satellite;LEO constellation;LEO constellations;in LEO;"
       "low orbit",
       550, 53},
      {"Very low Earth orbit", "VLEO satellites;very low orbit", 300, 60},
      {"Sun-synchronous orbit", "sun-synchronous;sun synchronous orbit", 700, 98},
      {"Polar orbit", "polar orbits;polar-orbiting", 800, 90},
      {"Medium Earth orbit", "medium-Earth orbit;MEO satellites;MEO constellation", 20200, 55},
      {"Geostationary orbit",
       "geostationary;geosynchronous orbit;geosynchronous;GEO satellites;GEO satellite;in GEO;Clarke belt", 35786, 0},
      {"Highly elliptical orbit", "HEO satellites;Molniya orbit;Molniya;Tundra orbit", 39800, 63.4},
      {"Cislunar space", "cislunar;lunar orbit;Lunar Gateway;Gateway station", 384400, 5},
      {"Lagrange point", "Lagrange points;Sun-Earth L1;Sun-Earth L2;L1 point;L2 point", 1500000, 0},
  };
  for (const auto& orbit : orbits) {
    const auto& place = named(orbit.name);
    EXPECT_EQ(place.kind, "orbit");
    std::vector<std::string> aliases;
    for (auto a : place_fields::split(orbit.aliases, ';', true)) aliases.emplace_back(a);
    EXPECT_EQ(place.aliases, aliases) << orbit.name;
    EXPECT_EQ(place.altitude, orbit.altitude) << orbit.name;
    EXPECT_EQ(place.inclination, orbit.inclination) << orbit.name;
    EXPECT_FALSE(place.model);
    EXPECT_EQ(place.count, 1);
    EXPECT_EQ(place.lat, 0);
  }
}

TEST(PlacesTable, NormalForm) {
  struct Case {
    const char* name;
    const char* key;
  } cases[] = {
      {"Élysée", "elysee"},
      {"ELYSEE", "elysee"},
      {"São Paulo", "sao paulo"},
      {"Köln", "koln"},
      {"The Hague", "hague"},
      {" The   Hague ", "the hague"},  // the article is not at the start when it is looked for
      {"the\tHague", "hague"},
      {"Côte d’Ivoire", "cote d'ivoire"},
      {"THEODORE", "theodore"},
      {"The", "the"},
      {"St. Louis", "st. louis"},
      {"Straße", "strasse"},
      {"İstanbul", "istanbul"},
      {"Suez\n Canal", "suez canal"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Places::key(c.name), c.key) << c.name;
}

TEST(PlacesTable, Lookup) {
  struct Case {
    const char* name;
    const char* place;  // nullptr: none
  } cases[] = {
      {"suez", "Suez Canal"},
      {"SUEZ CANAL", "Suez Canal"},
      {"Suez  Canal", "Suez Canal"},
      {"cologne", "Köln"},
      {"European Central Bank", "Frankfurt"},
      {"ecb", "Frankfurt"},
      {"Fed", "Federal Reserve"},
      {"ICC", "The Hague"},
      {"the hague", "The Hague"},
      {"S&P 500", "Wall Street"},
      {"Kiev", "Kyiv"},
      {"Huawei", "Shenzhen"},
      {"Strait of Hormuz", "Strait of Hormuz"},
      {"Hormuz", "Strait of Hormuz"},
      {"GOES-East", "GOES"},
      {"C-Lion1 subsea cable", "C-Lion1"},
      {"Northeast Passage", "Northern Sea Route"},
      {"Atlantis", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    const StrategicPlace* place = Places::lookup(c.name);
    if (c.place == nullptr) {
      EXPECT_EQ(place, nullptr) << c.name;
    } else {
      ASSERT_NE(place, nullptr) << c.name;
      EXPECT_EQ(place->name, c.place) << c.name;
    }
  }
}

TEST(PlacesTable, NoTwoPlacesShareAKey) {
  std::map<std::string, std::string> owner;
  for (const auto& place : Places::all()) {
    std::vector<std::string> names = {place.name};
    names.insert(names.end(), place.aliases.begin(), place.aliases.end());
    names.insert(names.end(), place.organisations.begin(), place.organisations.end());
    for (std::string name : names) {
      if (name.starts_with("=")) name.erase(0, 1);
      auto [it, added] = owner.emplace(Places::key(name), place.name);
      EXPECT_TRUE(added || it->second == place.name)
          << "\"" << name << "\" of " << place.name << " is also " << it->second << "'s";
    }
  }
}

TEST(PlacesTable, DerivedValues) {
  EXPECT_EQ(named("Suez Canal").parties(), named("Suez Canal").stakes);
  EXPECT_EQ(named("Köln").parties(), (std::vector<Stake>{{"Germany", 0.9}}));
  EXPECT_EQ(named("Vienna").parties(), (std::vector<Stake>{{"Austria", 0.9}}));
  EXPECT_EQ(named("Hsinchu").parties().front(), (Stake{"Taiwan", 0.95}));
  StrategicPlace open;
  EXPECT_TRUE(open.parties().empty());
  open.country = "Norway";
  open.stakes = {{"Russia", 0.5}};
  EXPECT_EQ(open.parties(), (std::vector<Stake>{{"Norway", 0.9}, {"Russia", 0.5}}));

  EXPECT_TRUE(named("Guam").carriesEffects());
  EXPECT_FALSE(named("Köln").carriesEffects());
  EXPECT_FALSE(named("London").carriesEffects());
  EXPECT_TRUE(named("C-Lion1").carriesEffects());
  EXPECT_TRUE(named("Frankfurt").isSeatOfPower());
  EXPECT_TRUE(named("London").isSeatOfPower());
  EXPECT_FALSE(named("Köln").isSeatOfPower());

  EXPECT_TRUE(Places::isOrganisation("ecb"));
  EXPECT_TRUE(Places::isOrganisation("Deutsche Bank"));
  EXPECT_FALSE(Places::isOrganisation("Frankfurt"));
  EXPECT_EQ(Places::organisationKeys().size(), 40u);  // "Nvidia" and "NVIDIA" share a key
}

}  // namespace
}  // namespace drovi
