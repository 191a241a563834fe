/*
 * Turns a deadline into the days at which a forecast is asked for, and merges the members'
 * timelines into one curve over such days. The curve never falls, and it ends on the final
 * probability when its last horizon could be pooled.
 */
#include "drovi/estimation/horizons.h"

#include <algorithm>
#include <cmath>

#include "drovi/platform/clock.h"
#include "drovi/probability/prob.h"

namespace drovi::Reasoning {

namespace {

// Below 2^63 and exactly representable: the most days a deadline can be away.
constexpr double kFarDays = 9.0e18;

// The member's point nearest to `horizon` (the first of equally near ones).
const TimelinePoint& nearest(const std::vector<TimelinePoint>& timeline, std::int64_t horizon) {
  // Needs a non-empty timeline, which pooledTimeline checks before calling.
  const TimelinePoint* best = &timeline.front();
  double bestDistance = std::abs(static_cast<double>(best->days) - static_cast<double>(horizon));
  for (const TimelinePoint& point : timeline) {
    const double distance = std::abs(static_cast<double>(point.days) - static_cast<double>(horizon));
    if (distance < bestDistance) {
      best = &point;
      bestDistance = distance;
    }
  }
  return *best;
}

}  // namespace

std::int64_t daysUntil(TimePoint deadline, TimePoint now) {
  // Rounds up, so a deadline 1.2 days away counts as 2 days.
  const double days = std::ceil((deadline - now) / kSecondsPerDay);
  // Casting NaN or a value outside the 64-bit range would be undefined, so both are caught before
  // the cast.
  if (std::isnan(days) || days >= kFarDays) return static_cast<std::int64_t>(kFarDays);
  if (days <= -kFarDays) return -static_cast<std::int64_t>(kFarDays);
  return static_cast<std::int64_t>(days);
}

std::vector<std::int64_t> horizons(std::optional<TimePoint> deadline, TimePoint now) {
  if (!deadline) return {30, 90, 365, 1095};
  const std::int64_t d = daysUntil(*deadline, now);
  std::vector<std::int64_t> result;
  // From 8 days on, 7 lies strictly before the deadline, so the list stays ascending without
  // repeats: 100 days give 7, 30, 90, 100, and 5 days give just 5.
  if (d >= 8) {
    result.push_back(7);
    for (const std::int64_t h : {30, 90, 180, 365, 730}) {
      if (h >= d) break;
      result.push_back(h);
    }
  }
  // A deadline that is due or past still yields a horizon of one day.
  result.push_back(std::max<std::int64_t>(d, 1));
  return result;
}

std::vector<TimelinePoint> pooledTimeline(const std::vector<MemberTimeline>& members,
                                          const std::vector<std::int64_t>& horizons, double final) {
  std::vector<TimelinePoint> result;
  double level = 0;
  for (const std::int64_t h : horizons) {
    std::vector<Prob::Opinion> opinions;
    for (const MemberTimeline& member : members) {
      if (member.timeline.empty()) continue;
      const TimelinePoint& point = nearest(member.timeline, h);
      const double days = static_cast<double>(point.days);
      // A member counts only if its nearest point lies between half and twice the horizon, for
      // instance 45 to 180 days for 90.
      if (days >= 0.5 * static_cast<double>(h) && days <= 2.0 * static_cast<double>(h)) {
        opinions.push_back({point.probability, member.weight});
      }
    }
    const std::optional<double> pooled = Prob::pool(opinions, 1);
    if (!pooled) continue;
    // A cumulative chance can't fall with time, so a lower pooled value is raised to the level
    // already reached.
    level = std::max(level, *pooled);
    result.push_back({h, level});
  }
  if (!result.empty() && !horizons.empty() && result.back().days == horizons.back()) {
    result.back().probability = final;
    // Capping the earlier points keeps the curve from falling at its end: 0.2, 0.5, 0.6 with a
    // final of 0.4 becomes 0.2, 0.4, 0.4.
    for (TimelinePoint& point : result) point.probability = std::min(point.probability, final);
  }
  return result;
}

}  // namespace drovi::Reasoning
