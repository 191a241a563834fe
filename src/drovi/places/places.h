#pragma once
// The strategic places the engine knows: the embedded places table (data/places.txt) followed
// by the subsea cables and trade lanes (route_table.h), the one normal form of place names used
// everywhere, the lookup of a place by any of its names, and the reading of place mentions,
// datelines, speakers, organisations and orbital altitudes in free text.
//
// Every table here is built once, on first use, safe under concurrent first use, and read-only
// afterwards; every function is pure and may be called from any thread. Returned pointers point
// into those tables and stay valid for the life of the process.

#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "drovi/places/strategic_place.h"

namespace drovi::Places {

// Parses a places text: one place per line of at least 8 "|"-separated fields whose
// latitude and longitude read as numbers; any other line (the comment line) is skipped.
std::vector<StrategicPlace> parseTable(std::string_view text);

// The places of the embedded table, in text order.
const std::vector<StrategicPlace>& tablePlaces();
// tablePlaces(), then Cables::places(), then Lanes::places(): the order every consumer uses.
const std::vector<StrategicPlace>& all();

// The normal form of a place name: case and diacritics folded, "’" as "'", a leading "the "
// removed, white space runs as single spaces and the ends trimmed.
std::string key(std::string_view name);

// The place with `name` as its name, an alias or a seated organisation, by normal form (the
// first place in all() to claim a normal form keeps it); nullptr when none.
const StrategicPlace* lookup(std::string_view name);

// The normal forms of every organisation of every place.
const std::unordered_set<std::string>& organisationKeys();
bool isOrganisation(std::string_view name);

struct Mention {
  const StrategicPlace* place = nullptr;
  int count = 0;
};

// Every place the text names, with the number of times, most often first (the order among
// equal counts is not fixed). Organisations are not mentions.
std::vector<Mention> mentions(std::string_view text);

// The place a story comes from: its dateline place (searched in the first 60 characters),
// else the first seat of power or organisation that speaks in it ("Kremlin said"); nullptr
// when there is neither.
const StrategicPlace* origin(std::string_view text);

// For each organisation named in the text, in order and with repeats, the place it is seated at.
std::vector<const StrategicPlace*> organisations(std::string_view text);

// An orbital altitude in kilometres stated in the text ("an orbit of 550 km", "300 miles
// high"), when one between 80 and 2,000,000 km is found.
std::optional<double> altitude(std::string_view text);

// The orbit place for an altitude in kilometres.
const StrategicPlace* regime(double altitude);

}  // namespace drovi::Places
