#pragma once
// Timeline horizons and pooled timelines. A panel member states, besides its probability,
// its cumulative chance of YES at a few horizons (days from today); `horizons` chooses those
// days for a question, and `pooledTimeline` pools the members' timelines into the one
// timeline stored with the ensemble forecast.
//
// Thread safety: pure functions; no database, no model calls, no logging.

#include <cstdint>
#include <optional>
#include <vector>

#include "drovi/platform/clock.h"

namespace drovi {

// A member's cumulative probability that the question has resolved YES within `days` days.
// Its JSON form is {"days": whole number, "probability": number}.
struct TimelinePoint {
  std::int64_t days = 0;
  double probability = 0;

  bool operator==(const TimelinePoint&) const = default;
};

}  // namespace drovi

namespace drovi::Reasoning {

// One member's timeline (its points in the answer's order) with its pooling weight.
struct MemberTimeline {
  std::vector<TimelinePoint> timeline;
  double weight = 0;
};

// The whole days from `now` to `deadline`, rounded up: a deadline 36 hours away is 2 days
// off, one 12 hours past 0, one 36 hours past -1. The one day count of a deadline wherever a
// forecast names it (the prompt's deadline line and the horizons), so the two always agree.
// A deadline too far away to count in days (or NaN) counts as 9e18 days (-9e18 when as far
// past), so no input overflows.
std::int64_t daysUntil(TimePoint deadline, TimePoint now);

// Without a deadline: 30, 90, 365, 1095. With one, d being daysUntil(deadline, now): 7 when d is at least 8, then each
// of 30, 90, 180, 365 and 730 that is below d, and last d itself (1 when d is below 2).
std::vector<std::int64_t> horizons(std::optional<TimePoint> deadline, TimePoint now);

// The members' timelines pooled at each horizon, in the order given. At horizon h every
// member with points offers its point nearest to h (the first of equally near ones) when
// that point's days lie within [h/2, 2h]; the offers are pooled in log-odds without
// extremizing (Prob::pool), and a horizon without a pooled value gets no point. The level
// never falls from one point to the next. When the last horizon got a point, that point is
// `final` and every earlier point above `final` is lowered to it.
std::vector<TimelinePoint> pooledTimeline(const std::vector<MemberTimeline>& members,
                                          const std::vector<std::int64_t>& horizons, double final);

}  // namespace drovi::Reasoning
