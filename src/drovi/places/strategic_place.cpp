#include "drovi/places/strategic_place.h"

#include <algorithm>
#include <functional>
#include <string_view>

namespace drovi {

bool StrategicPlace::isSeatOfPower() const { return kind == "capital" || kind == "seat"; }

bool StrategicPlace::carriesEffects() const {
  static constexpr std::string_view kinds[] = {"chokepoint", "sea",       "resource", "base", "industrial",
                                               "orbit",      "satellite", "cable",    "lane"};
  return std::find(std::begin(kinds), std::end(kinds), kind) != std::end(kinds);
}

std::vector<StrategicPlace::Stake> StrategicPlace::parties() const {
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

namespace {
void mix(size_t& seed, size_t value) { seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2); }
}  // namespace

size_t std::hash<drovi::StrategicPlace>::operator()(const drovi::StrategicPlace& p) const noexcept {
  std::hash<std::string> text;
  std::hash<double> number;
  size_t seed = text(p.name);
  for (const auto& a : p.aliases) mix(seed, text(a));
  mix(seed, number(p.lat));
  mix(seed, number(p.lon));
  mix(seed, text(p.kind));
  mix(seed, text(p.country));
  for (const auto& s : p.stakes) {
    mix(seed, text(s.state));
    mix(seed, number(s.weight));
  }
  mix(seed, text(p.why));
  mix(seed, p.altitude ? number(*p.altitude) : 1);
  mix(seed, p.inclination ? number(*p.inclination) : 2);
  for (const auto& o : p.organisations) mix(seed, text(o));
  mix(seed, p.model ? text(*p.model) : 3);
  mix(seed, std::hash<long>{}(p.count));
  for (const auto& point : p.route) {
    mix(seed, number(point[0]));
    mix(seed, number(point[1]));
  }
  return seed;
}
