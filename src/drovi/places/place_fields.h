#pragma once
// Field reading shared by the places table and the route tables.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "drovi/places/strategic_place.h"

namespace drovi::place_fields {

// The non-empty lines of `text` (split at line feeds).
std::vector<std::string_view> lines(std::string_view text);

// Every piece between `separator`s; empty pieces are kept unless `dropEmpty`.
std::vector<std::string_view> split(std::string_view s, char separator, bool dropEmpty);

// A decimal number written whole (optional sign, digits, fraction, exponent); nothing else.
std::optional<double> number(std::string_view s);

// A whole decimal number with an optional sign.
std::optional<long> wholeNumber(std::string_view s);

// Stakes "State:weight;State:weight": pieces that do not split into exactly a state and a
// number are dropped.
std::vector<StrategicPlace::Stake> stakes(std::string_view field);

}  // namespace drovi::place_fields
