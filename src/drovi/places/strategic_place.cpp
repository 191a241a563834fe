/*
 * Derives from a place's own fields what placing needs to know about it, and hashes the whole
 * record for use as a key in unordered containers.
 */
#include "drovi/places/strategic_place.h"

#include <algorithm>
#include <functional>
#include <string_view>

#include "drovi/platform/hashing.h"

namespace drovi {

bool StrategicPlace::isSeatOfPower() const { return kind == "capital" || kind == "seat"; }

bool StrategicPlace::carriesEffects() const {
  // Compared exactly; a kind missing from this list gets no "affects" edges when events are
  // placed.
  static constexpr std::string_view kinds[] = {"chokepoint", "sea",       "resource", "base", "industrial",
                                               "orbit",      "satellite", "cable",    "lane"};
  return std::find(std::begin(kinds), std::end(kinds), kind) != std::end(kinds);
}

std::vector<StrategicPlace::Stake> StrategicPlace::parties() const {
  // A country already among the stakes keeps its listed weight and position. Otherwise country A
  // with the stake B 0.5 gives A 0.9, then B 0.5.
  if (country.empty() ||
      std::any_of(stakes.begin(), stakes.end(), [&](const Stake& s) { return s.state == country; })) {
    return stakes;
  }
  std::vector<Stake> out;
  out.reserve(stakes.size() + 1);
  out.push_back({country, 0.9});
  out.insert(out.end(), stakes.begin(), stakes.end());
  return out;
}

}  // namespace drovi

size_t std::hash<drovi::StrategicPlace>::operator()(const drovi::StrategicPlace& p) const noexcept {
  std::hash<std::string> text;
  std::hash<double> number;
  // Must use only fields that operator== compares, or equal places could hash differently.
  size_t seed = text(p.name);
  for (const auto& a : p.aliases) drovi::hashCombine(seed, text(a));
  drovi::hashCombine(seed, number(p.lat));
  drovi::hashCombine(seed, number(p.lon));
  drovi::hashCombine(seed, text(p.kind));
  drovi::hashCombine(seed, text(p.country));
  for (const auto& s : p.stakes) {
    drovi::hashCombine(seed, text(s.state));
    drovi::hashCombine(seed, number(s.weight));
  }
  drovi::hashCombine(seed, text(p.why));
  // An absent optional adds a fixed number, a different one for each field. A clash with a real
  // value's hash is harmless, since equality decides.
  drovi::hashCombine(seed, p.altitude ? number(*p.altitude) : 1);
  drovi::hashCombine(seed, p.inclination ? number(*p.inclination) : 2);
  for (const auto& o : p.organisations) drovi::hashCombine(seed, text(o));
  drovi::hashCombine(seed, p.model ? text(*p.model) : 3);
  drovi::hashCombine(seed, std::hash<long>{}(p.count));
  for (const auto& point : p.route) {
    drovi::hashCombine(seed, number(point[0]));
    drovi::hashCombine(seed, number(point[1]));
  }
  return seed;
}
