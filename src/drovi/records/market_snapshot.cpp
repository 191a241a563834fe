// The snapshot of a price series.
#include "drovi/records/market_snapshot.h"

#include <cmath>
#include <string>

namespace drovi::MarketData {

namespace {

// The floor keeps the furthest look-back in range: the 20-step change reads points[n - 21], which
// is index 4 at 25 points.
constexpr std::size_t kMinimumPoints = 25;
constexpr std::size_t kSampleReturns = 60;
constexpr std::size_t kHistory = 90;

// The change of `last` against `reference`, 0 when the reference is 0.
double change(double last, double reference) { return reference == 0 ? 0 : last / reference - 1; }

}  // namespace

std::optional<SeriesSnapshot> snapshot(std::string_view symbol, std::string_view name,
                                       const std::vector<SeriesPoint>& points) {
  const std::size_t n = points.size();
  if (n < kMinimumPoints) return std::nullopt;
  std::vector<double> returns;
  returns.reserve(n - 1);
  for (std::size_t j = 0; j + 1 < n; ++j) {
    // A pair that starts at 0 is skipped to avoid dividing by it, so returns can be shorter than n
    // - 1, even empty.
    if (points[j].value != 0) returns.push_back(points[j + 1].value / points[j].value - 1);
  }
  // The sample: up to 60 returns before the newest.
  const std::size_t before = returns.empty() ? 0 : returns.size() - 1;
  // With 100 non-zero points there are 99 returns: before is 98, first is 38, and the sample is
  // indexes 38 to 97.
  const std::size_t first = before > kSampleReturns ? before - kSampleReturns : 0;
  const std::size_t k = before - first;
  double mean = 0;
  for (std::size_t i = first; i < before; ++i) mean += returns[i];
  if (k > 0) mean /= static_cast<double>(k);
  double squares = 0;
  for (std::size_t i = first; i < before; ++i) squares += (returns[i] - mean) * (returns[i] - mean);
  // Divides by k - 1, but by 1 for k up to 2, so an empty or single-return sample gives deviation
  // 0.
  const double deviation = std::sqrt(squares / (k > 2 ? static_cast<double>(k - 1) : 1.0));
  const double newest = returns.empty() ? 0 : returns.back();

  SeriesSnapshot s;
  s.symbol = std::string(symbol);
  s.name = std::string(name);
  s.last = points[n - 1].value;
  s.lastDate = points[n - 1].t;
  s.change1d = change(s.last, points[n - 2].value);
  // Steps count points, not calendar days.
  s.change5d = change(s.last, points[n - 6].value);
  s.change20d = change(s.last, points[n - 21].value);
  // A sample without spread scores 0 instead of dividing by zero.
  s.zScore = deviation > 0 ? (newest - mean) / deviation : 0;
  const std::size_t from = n > kHistory ? n - kHistory : 0;
  for (std::size_t i = from; i < n; ++i) s.history.push_back(points[i].value);
  return s;
}

}  // namespace drovi::MarketData
