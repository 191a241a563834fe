#pragma once
// One strategic place of the embedded places, cables and trade-lanes tables: a strait, a sea,
// a base, a capital, an orbit, a satellite, a subsea cable, a shipping lane...

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace drovi {

struct StrategicPlace {
  // A state with an interest in the place; the tables use weights from 0.3 to 0.95.
  struct Stake {
    std::string state;
    double weight = 0;
    friend bool operator==(const Stake&, const Stake&) = default;
  };

  std::string name;
  // Other names in table order; one beginning with "=" is matched case-sensitively in text
  // (the "=" is not part of the name).
  std::vector<std::string> aliases;
  double lat = 0;
  double lon = 0;
  std::string kind;
  // The state the place lies in; empty for seas, most straits and the orbits.
  std::string country;
  std::vector<Stake> stakes;
  std::string why;
  // Kilometres above the Earth and orbital inclination in degrees: orbits and satellites only.
  std::optional<double> altitude;
  std::optional<double> inclination;
  // Organisations seated at the place (companies, central banks, agencies).
  std::vector<std::string> organisations;
  // For satellites the kind of spacecraft ("sar", "eo", ...); for cables and lanes their subkind.
  std::optional<std::string> model;
  // For satellites, how many spacecraft the entry stands for.
  long count = 1;
  // The path of a cable or lane as (latitude, longitude) points.
  std::vector<std::array<double, 2>> route;

  // Kind "capital" or "seat".
  bool isSeatOfPower() const;
  bool isOrbital() const { return altitude.has_value(); }
  // One of the nine kinds an event at the place also affects: "chokepoint", "sea",
  // "resource", "base", "industrial", "orbit", "satellite", "cable", "lane".
  bool carriesEffects() const;
  // The stakes, with the place's own country first at 0.9 when it is not empty and no stake
  // names it exactly.
  std::vector<Stake> parties() const;

  friend bool operator==(const StrategicPlace&, const StrategicPlace&) = default;
};

}  // namespace drovi

template <>
struct std::hash<drovi::StrategicPlace> {
  size_t operator()(const drovi::StrategicPlace& place) const noexcept;
};
