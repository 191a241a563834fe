/*
 * Picks three moments in a market's life and reads the crowd's price at each of them from an
 * unsorted price history.
 */
#include "drovi/records/reference_case.h"

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <vector>

#include "drovi/platform/clock.h"
#include "drovi/records/time_util.h"

namespace drovi {

std::optional<std::array<TimePoint, 3>> CrowdPath::moments(TimePoint opened, TimePoint closed) {
  if (!TimeUtil::usableTime(opened) || !TimeUtil::usableTime(closed)) return std::nullopt;
  const double life = closed - opened;
  // Above two days, half the life exceeds one day, so early stays before mid. For three days
  // (259,200 s) a tenth is 25,920 s, so early falls at 86,400 s, mid at 129,600 s and late at
  // 233,280 s.
  if (!(life > kShortestLife)) return std::nullopt;
  return std::array<TimePoint, 3>{opened + std::max<double>(0.1 * life, kSecondsPerDay), opened + 0.5 * life,
                                  opened + 0.9 * life};
}

std::optional<CrowdPath> CrowdPath::sample(std::span<const PricePoint> points, std::span<const TimePoint> moments) {
  if (moments.size() != 3) return std::nullopt;
  std::vector<PricePoint> sorted(points.begin(), points.end());
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const PricePoint& a, const PricePoint& b) { return a.time < b.time; });
  std::array<double, 3> prices{};
  for (std::size_t i = 0; i < 3; ++i) {
    // The first point after the moment; the one before it is the last at or before it.
    const auto after = std::upper_bound(sorted.begin(), sorted.end(), moments[i],
                                        [](TimePoint moment, const PricePoint& p) { return moment < p.time; });
    // No price is known yet at this moment, or the history is empty; std::prev would step before
    // the start.
    if (after == sorted.begin()) return std::nullopt;
    prices[i] = std::prev(after)->price;
  }
  return CrowdPath{prices[0], prices[1], prices[2]};
}

}  // namespace drovi
