#include "drovi/estimation/horizons.h"

#include <cmath>
#include <limits>

namespace drovi::Reasoning {

namespace {

// Days from `now` to `deadline`, rounded up, held within the range of int64 (a NaN reads as
// far away: it can only come from an infinite deadline or clock).
std::int64_t daysUntil(TimePoint deadline, TimePoint now) {
  const double days = std::ceil((deadline - now) / 86'400.0);
  constexpr double kLimit = 9.0e18;  // below 2^63, exactly representable
  if (std::isnan(days) || days >= kLimit) return static_cast<std::int64_t>(kLimit);
  if (days <= -kLimit) return -static_cast<std::int64_t>(kLimit);
  return static_cast<std::int64_t>(days);
}

}  // namespace

std::vector<std::int64_t> horizons(std::optional<TimePoint> deadline, TimePoint now) {
  if (!deadline) return {30, 90, 365, 1095};
  const std::int64_t d = daysUntil(*deadline, now);
  std::vector<std::int64_t> result;
  if (d >= 8) {
    result.push_back(7);
    for (const std::int64_t h : {30, 90, 180, 365, 730}) {
      if (h >= d) break;
      result.push_back(h);
    }
  }
  result.push_back(d < 2 ? 1 : d);
  return result;
}

}  // namespace drovi::Reasoning
