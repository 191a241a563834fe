#pragma once
// NumericSpec: the scale of a numeric or discrete question of the forecasting site, as the
// site client reads it and the distribution forecast uses it. A plain value; comparable and
// hashable over all six fields in declaration order.

#include <cmath>
#include <cstddef>
#include <functional>
#include <optional>

#include "drovi/platform/hashing.h"

namespace drovi {

struct NumericSpec {
  double rangeMin = 0;              // lower end of the range, in the question's units
  double rangeMax = 1;              // upper end; always above rangeMin
  std::optional<double> zeroPoint;  // zero point of a logarithmic scale; none for linear
  bool openLower = false;           // the outcome may fall below rangeMin
  bool openUpper = false;           // the outcome may fall above rangeMax
  int size = 201;                   // CDF points the site takes

  // The value of the question at location `at` of the [0, 1] scale: linear from rangeMin (0)
  // to rangeMax (1) without a zero point; with a zero point z, geometric in the distance
  // from z (r = (rangeMax − z) / (rangeMin − z), value = rangeMin + width × (r^at − 1) /
  // (r − 1)). `at` is not clamped, so locations outside [0, 1] extrapolate.
  double value(double at) const {
    const double width = rangeMax - rangeMin;
    if (!zeroPoint) return rangeMin + width * at;
    const double ratio = (rangeMax - *zeroPoint) / (rangeMin - *zeroPoint);
    return rangeMin + width * (std::pow(ratio, at) - 1) / (ratio - 1);
  }

  friend bool operator==(const NumericSpec&, const NumericSpec&) = default;
};

}  // namespace drovi

template <>
struct std::hash<drovi::NumericSpec> {
  std::size_t operator()(const drovi::NumericSpec& axis) const noexcept {
    std::size_t seed = 0;
    const auto mix = [&seed](std::size_t value) { drovi::hashCombine(seed, value); };
    mix(std::hash<double>{}(axis.rangeMin));
    mix(std::hash<double>{}(axis.rangeMax));
    mix(axis.zeroPoint ? std::hash<double>{}(*axis.zeroPoint) : 0x51ed27);
    mix(std::hash<bool>{}(axis.openLower));
    mix(std::hash<bool>{}(axis.openUpper));
    mix(std::hash<int>{}(axis.size));
    return seed;
  }
};
