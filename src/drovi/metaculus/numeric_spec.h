#pragma once
// NumericSpec: the scale of a numeric or discrete question of the forecasting site, as the
// site client reads it and the distribution forecast uses it. A plain value; comparable and
// hashable over all six fields in declaration order.

#include <cstddef>
#include <functional>
#include <optional>

namespace drovi {

struct NumericSpec {
  double rangeMin = 0;                  // lower end of the range, in the question's units
  double rangeMax = 1;                  // upper end; always above rangeMin
  std::optional<double> zeroPoint;      // zero point of a logarithmic scale; none for linear
  bool openLower = false;               // the outcome may fall below rangeMin
  bool openUpper = false;               // the outcome may fall above rangeMax
  int size = 201;                       // CDF points the site takes

  friend bool operator==(const NumericSpec&, const NumericSpec&) = default;
};

}  // namespace drovi

template <>
struct std::hash<drovi::NumericSpec> {
  std::size_t operator()(const drovi::NumericSpec& spec) const noexcept {
    std::size_t seed = 0;
    const auto mix = [&seed](std::size_t value) {
      seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
    };
    mix(std::hash<double>{}(spec.rangeMin));
    mix(std::hash<double>{}(spec.rangeMax));
    mix(spec.zeroPoint ? std::hash<double>{}(*spec.zeroPoint) : 0x51ed27);
    mix(std::hash<bool>{}(spec.openLower));
    mix(std::hash<bool>{}(spec.openUpper));
    mix(std::hash<int>{}(spec.size));
    return seed;
  }
};
