#include "drovi/metaculus/cdf.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <set>

namespace drovi {

namespace {

// A knot of the piecewise-linear CDF: a location on the [0, 1] scale and the cumulative
// probability there.
struct Knot {
  double location = 0;
  double height = 0;
};

// How far outside a pair of knots a location may lie and still be read between them.
constexpr double kKnotTolerance = 0.0000000001;

// The location of `value` on the question's scale (not finite when the scale cannot place it:
// a zero point inside the range, a value beyond the zero point).
double locationOf(double value, const NumericSpec& axis) {
  const double width = axis.rangeMax - axis.rangeMin;
  if (!axis.zeroPoint) return (value - axis.rangeMin) / width;
  const double zero = *axis.zeroPoint;
  const double ratio = (axis.rangeMax - zero) / (axis.rangeMin - zero);
  if (value == zero) value += 0.0000000001;
  return (std::log(width + (ratio - 1) * (value - axis.rangeMin)) - std::log(width)) / std::log(ratio);
}

// The CDF's height at location x, read off the knots. The first pair of neighbouring knots
// whose locations enclose x (within the tolerance) is used; the point is interpolated
// between them and kept between their two heights, since x may lie a tolerance outside a
// pair whose locations are a hair apart, where the line through them climbs without bound.
double heightAt(const std::vector<Knot>& knots, double x) {
  for (std::size_t j = 0; j + 1 < knots.size(); ++j) {
    const Knot& left = knots[j];
    const Knot& right = knots[j + 1];
    if (!(left.location - kKnotTolerance <= x && x <= right.location + kKnotTolerance)) continue;
    if (left.location == right.location) return right.height;
    double share = (x - left.location) / (right.location - left.location);
    share = std::isnan(share) ? 0 : std::clamp(share, 0.0, 1.0);
    const double point = left.height + share * (right.height - left.height);
    return std::clamp(point, std::min(left.height, right.height), std::max(left.height, right.height));
  }
  return x < knots.front().location ? knots.front().height : knots.back().height;
}

// Rounded to 10 decimal places, halves away from zero.
double roundedToTenPlaces(double value) { return std::round(value * 10000000000.0) / 10000000000.0; }

}  // namespace

namespace CDF {

std::optional<std::vector<double>> raw(const std::vector<Percentile>& percentiles, const NumericSpec& axis) {
  if (axis.size < 2) return std::nullopt;
  std::vector<Percentile> pairs;
  for (const Percentile& pair : percentiles) {
    if (pair.fraction > 0 && pair.fraction < 1 && std::isfinite(pair.value)) pairs.push_back(pair);
  }
  std::stable_sort(pairs.begin(), pairs.end(),
                   [](const Percentile& a, const Percentile& b) { return a.fraction < b.fraction; });
  if (pairs.size() < 2) return std::nullopt;

  const double width = axis.rangeMax - axis.rangeMin;
  const double magnitude = std::fabs(width);
  // Values must rise strictly: a falling or repeated one is set just above the one before.
  const double nudge = magnitude * 0.000001 > 0.000000001 ? magnitude * 0.000001 : 0.000000001;
  for (std::size_t i = 1; i < pairs.size(); ++i) {
    if (pairs[i].value <= pairs[i - 1].value) pairs[i].value = pairs[i - 1].value + nudge;
  }
  // Off a closed bound: the site gives no mass beyond it, and the end knot sits on it.
  const double margin = magnitude > 100 ? 1 : magnitude * 0.01;
  for (Percentile& pair : pairs) {
    if (!axis.openLower && pair.value <= axis.rangeMin + margin) pair.value = axis.rangeMin + margin;
    if (!axis.openUpper && pair.value >= axis.rangeMax - margin) pair.value = axis.rangeMax - margin;
  }

  const Percentile first = pairs.front();
  const Percentile last = pairs.back();
  if (!axis.openUpper) {
    pairs.push_back({1, axis.rangeMax});
  } else if (last.value < axis.rangeMax) {
    pairs.push_back({1 - (1 - last.fraction) / 2, axis.rangeMax});
  }
  if (!axis.openLower) {
    pairs.insert(pairs.begin(), {0, axis.rangeMin});
  } else if (first.value > axis.rangeMin) {
    pairs.insert(pairs.begin(), {first.fraction * 0.5, axis.rangeMin});
  }

  std::vector<Knot> knots;
  knots.reserve(pairs.size());
  for (const Percentile& pair : pairs) {
    const double location = locationOf(pair.value, axis);
    if (!std::isfinite(location)) return std::nullopt;
    knots.push_back({location, pair.fraction});
  }

  const auto size = static_cast<std::size_t>(axis.size);
  std::vector<double> points(size);
  for (std::size_t k = 0; k < size; ++k) {
    points[k] = heightAt(knots, static_cast<double>(k) / static_cast<double>(size - 1));
  }
  return points;
}

std::vector<double> standardized(const std::vector<double>& cdf, const NumericSpec& axis) {
  const std::size_t n = cdf.size();
  if (n < 2) return cdf;
  const double intervals = static_cast<double>(n - 1);

  // Reshape onto the bounds, with a ramp under every step.
  const double lo = axis.openLower ? 0 : cdf.front();
  const double hi = axis.openUpper ? 1 : cdf.back();
  double span = hi - lo;
  if (span <= 0.000000001) span = 0.000000001;
  double scale = 0.99;
  double base = 0;
  if (axis.openLower && axis.openUpper) {
    scale = 0.988;
    base = 0.001;
  } else if (axis.openLower) {
    scale = 0.989;
    base = 0.001;
  } else if (axis.openUpper) {
    scale = 0.989;
  }
  std::vector<double> shaped(n);
  for (std::size_t k = 0; k < n; ++k) {
    shaped[k] = 0.01 * static_cast<double>(k) / intervals + scale * ((cdf[k] - lo) / span) + base;
  }

  // The steps: the first point, the n − 1 middle steps, the mass above the last point.
  std::vector<double> steps(n + 1);
  steps[0] = shaped[0];
  for (std::size_t k = 1; k < n; ++k) steps[k] = shaped[k] - shaped[k - 1];
  steps[n] = 1 - shaped[n - 1];

  // No middle step above the cap: cap the steps at a scale m and find the m at which they
  // still sum to 1, so the mass a capped step gives up goes to the others.
  const double cap = (200 / intervals) * 0.2 * 0.95;
  const auto cappedTotal = [&](double m) {
    double total = steps[0];
    for (std::size_t k = 1; k < n; ++k) total += std::min(steps[k] * m, cap);
    return total + steps[n];
  };
  double high = 1;
  while (cappedTotal(high) < 1 && high < 1000000) high *= 1.2;
  double low = 1;
  double mid = 1;
  for (int round = 0; round < 100; ++round) {
    mid = (high + low) / 2;
    const double total = cappedTotal(mid);
    if (total == 1) break;
    if (total < 1) {
      low = mid;
    } else {
      high = mid;
    }
    if (high - low < 0.00002) break;
  }

  // The capped middle steps, scaled so that the first and last points stay where they were.
  double middle = 0;
  for (std::size_t k = 1; k < n; ++k) {
    steps[k] = std::min(steps[k] * mid, cap);
    middle += steps[k];
  }
  if (middle > 0) {
    const double factor = (shaped[n - 1] - shaped[0]) / middle;
    for (std::size_t k = 1; k < n; ++k) steps[k] *= factor;
  }

  std::vector<double> result(n);
  double sum = 0;
  for (std::size_t k = 0; k < n; ++k) {
    sum += steps[k];
    result[k] = roundedToTenPlaces(sum);
  }
  return result;
}

std::optional<std::vector<double>> pooled(const std::vector<WeightedCDF>& members, const NumericSpec& axis) {
  if (axis.size < 2) return std::nullopt;
  const auto size = static_cast<std::size_t>(axis.size);
  std::vector<double> mean(size, 0.0);
  double total = 0;
  for (const WeightedCDF& member : members) {
    if (member.cdf.size() != size || !(member.weight > 0) || !std::isfinite(member.weight)) continue;
    total += member.weight;
    for (std::size_t k = 0; k < size; ++k) mean[k] += member.weight * member.cdf[k];
  }
  if (!(total > 0)) return std::nullopt;
  for (double& point : mean) point /= total;
  return standardized(mean, axis);
}

bool acceptable(const std::vector<double>& cdf, const NumericSpec& axis) {
  if (axis.size < 2 || cdf.size() != static_cast<std::size_t>(axis.size)) return false;
  for (const double point : cdf) {
    if (!std::isfinite(point) || point < 0 || point > 1) return false;
  }
  const double first = cdf.front();
  const double last = cdf.back();
  if (axis.openLower ? first < 0.001 : first > 0.000001) return false;
  if (axis.openUpper ? last > 0.999 : last < 0.999999) return false;
  const double intervals = static_cast<double>(cdf.size() - 1);
  const double smallestStep = 0.01 / intervals - 1e-10;  // the site's tolerance for the rounding
  const double largestStep = 0.2 * 200 / intervals;
  for (std::size_t k = 1; k < cdf.size(); ++k) {
    const double step = cdf[k] - cdf[k - 1];
    if (!(cdf[k] > cdf[k - 1]) || step < smallestStep || step > largestStep) return false;
  }
  return last - first >= 0.2;
}

double quantile(const std::vector<double>& cdf, double q, const NumericSpec& axis) {
  const auto reached = std::find_if(cdf.begin(), cdf.end(), [q](double point) { return point >= q; });
  if (reached == cdf.end()) return axis.rangeMax;
  const auto i = static_cast<std::size_t>(reached - cdf.begin());
  if (i == 0) return axis.rangeMin;
  const double below = cdf[i - 1];
  const double share = cdf[i] > below ? (q - below) / (cdf[i] - below) : 0;
  return axis.value((static_cast<double>(i - 1) + share) / static_cast<double>(cdf.size() - 1));
}

}  // namespace CDF

namespace Choice {

std::optional<std::map<std::string, double>> pooled(const std::vector<WeightedChoice>& members,
                                                    const std::vector<std::string>& options) {
  std::vector<const WeightedChoice*> kept;
  double total = 0;
  for (const WeightedChoice& member : members) {
    if (!(member.weight > 0) || !std::isfinite(member.weight) || member.probabilities.empty()) continue;
    kept.push_back(&member);
    total += member.weight;
  }
  if (kept.empty() || options.empty()) return std::nullopt;

  // Each member's values as shares of their own sum; a member whose values do not make a
  // positive finite sum gives every option a share of 0 but keeps its weight.
  std::vector<double> sums;
  for (const WeightedChoice* member : kept) {
    double sum = 0;
    for (const auto& entry : member->probabilities) sum += entry.second;
    sums.push_back(std::isfinite(sum) && sum > 0 ? sum : 0);
  }

  std::map<std::string, double> result;
  double sum = 0;
  for (const std::string& option : options) {
    if (result.count(option) > 0) continue;  // a name listed twice is one option
    double pooled = 0;
    for (std::size_t m = 0; m < kept.size(); ++m) {
      const auto found = kept[m]->probabilities.find(option);
      if (sums[m] == 0 || found == kept[m]->probabilities.end()) continue;
      const double share = found->second / sums[m];
      if (std::isfinite(share)) pooled += kept[m]->weight * share;
    }
    // No option the site lists is ever given (near) zero: the log score punishes it without bound.
    double probability = pooled / total;
    if (!(probability >= 0.005)) probability = 0.005;
    result[option] = probability;
    sum += probability;
  }
  for (auto& entry : result) entry.second /= sum;
  return result;
}

}  // namespace Choice

}  // namespace drovi
