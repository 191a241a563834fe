#pragma once
// The arithmetic of the forecasting site's distribution forecasts.
//
// A numeric or discrete question takes a cumulative distribution function (CDF): exactly
// `axis.size` points, point k being the probability that the outcome lies at or below the
// value at location k / (size − 1) of the question's scale. The mass below rangeMin is the first
// point, the mass above rangeMax is 1 minus the last. A multiple-choice question takes one
// probability per listed option.
//
// CDF turns one member's percentiles into a CDF (`raw`), pools members' CDFs (`pooled`, which
// reshapes the mean with `standardized` so that it meets the site's rules), checks those
// rules (`acceptable`) and reads the value at a cumulative probability (`quantile`). Choice
// pools members' option probabilities.
//
// The site's CDF rules, all of which `standardized` aims at and `acceptable` checks:
//   points           exactly axis.size, each finite and in [0, 1]
//   closed lower     first point at most 0.000001 (standardized gives 0)
//   open lower       first point at least 0.001 (mass left below rangeMin)
//   closed upper     last point at least 0.999999 (standardized gives 1)
//   open upper       last point at most 0.999 (mass left above rangeMax)
//   rising           every step at least 0.01 / (size − 1), less 1e-10 for the rounding
//   largest step     at most 0.2 × 200 / (size − 1); standardized aims at 95% of it (0.19 at
//                    201 points) and may end a hair above that; the first point and the mass
//                    above the last are not steps
//   spread           last point − first point at least 0.2
//   precision        standardized rounds every point to 10 decimal places
//
// Everything here is pure arithmetic on values: no storage, no logging, no exceptions.
// Thread safety: every function may be called from any thread at the same time.

#include <array>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "drovi/metaculus/numeric_scale.h"

namespace drovi {

// One member's percentile: the cumulative probability and the value in the question's units.
struct Percentile {
  double fraction = 0;
  double value = 0;
};

// One member's CDF and its weight in the pool.
struct WeightedCDF {
  std::vector<double> cdf;
  double weight = 0;
};

// One member's option probabilities (by the option's listed name) and its weight in the pool.
struct WeightedChoice {
  std::map<std::string, double> probabilities;
  double weight = 0;
};

namespace CDF {

// The percentiles a member is asked for: percentile p under the answer key "p" followed by
// the number (p1 ... p99), standing for the fraction p / 100.
inline constexpr std::array<int, 13> percentiles = {1, 5, 10, 20, 30, 40, 50, 60, 70, 80, 90, 95, 99};

// What the distribution forecast says when no member's percentiles made a CDF or the site
// would refuse the pooled one.
inline constexpr const char* kRefused = "the panel's percentiles did not make a distribution Metaculus would take";

// One member's percentiles as a piecewise-linear CDF of axis.size points, or none when they
// cannot make one (fewer than two usable percentiles, a scale whose locations are not
// finite, a size below 2). Order does not matter; fractions outside (0, 1) and values that
// are not finite are dropped; falling or repeated values are nudged up; values on or near a
// closed bound are kept off it; every point lies between the heights of the two knots
// around it, so in [0, 1]. The site's rules are not enforced yet (see `standardized`).
std::optional<std::vector<double>> raw(const std::vector<Percentile>& percentiles, const NumericSpec& axis);

// `cdf` reshaped to meet the site's rules: same length, a small ramp under every step, ends
// on 0 and 1 for closed bounds and 0.001 inside them for open ones, no middle step above the
// cap (steps above it capped, the others scaled up by a bisected factor, then all scaled so
// the first and last points stay), rounded to 10 decimal places. Fewer than 2 points come
// back as given.
std::vector<double> standardized(const std::vector<double>& cdf, const NumericSpec& axis);

// The weighted mean of the members whose CDF has axis.size points and whose weight is above
// 0, standardized; none when no member is left or the size is below 2.
std::optional<std::vector<double>> pooled(const std::vector<WeightedCDF>& members, const NumericSpec& axis);

// Whether the site takes `cdf` for a question of this scale: every rule of the table above.
bool acceptable(const std::vector<double>& cdf, const NumericSpec& axis);

// The value at which `cdf` reaches cumulative probability q: rangeMin when the first point
// already does, rangeMax when no point does, else interpolated between the points around it
// and read off the question's scale.
double quantile(const std::vector<double>& cdf, double q, const NumericSpec& axis);

}  // namespace CDF

namespace Choice {

// What the distribution forecast says when no member gave usable option probabilities.
inline constexpr const char* kRefused = "the panel gave no usable option probabilities";

// The weighted mean of the members' shares (each member's values divided by their sum; a
// member whose values sum to 0 or less counts with share 0) for every listed option, each
// raised to at least 0.005, then renormalised to sum to 1. Every listed option is a key.
// None when no member has a weight above 0 and a non-empty map, or there are no options.
std::optional<std::map<std::string, double>> pooled(const std::vector<WeightedChoice>& members,
                                                    const std::vector<std::string>& options);

}  // namespace Choice

}  // namespace drovi
