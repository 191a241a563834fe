#pragma once
// The name index behind Places::lookup, shared with the text matching: every name, alias
// (without its "=") and organisation of Places::all() by normal form, the first place to claim
// a normal form keeping it.

#include <string>
#include <unordered_map>

#include "drovi/places/strategic_place.h"

namespace drovi::Places {
const std::unordered_map<std::string, const StrategicPlace*>& nameIndex();
}  // namespace drovi::Places
