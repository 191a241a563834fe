#pragma once
// The timeline horizons a forecast is asked for: the days from now at which a member states
// its chance of YES. The forecast request lists them and the answer's timeline follows them.
//
// Thread safety: pure function, callable from any thread.

#include <cstdint>
#include <optional>
#include <vector>

#include "drovi/platform/clock.h"

namespace drovi::Reasoning {

// Without a deadline: 30, 90, 365, 1095. With one, d being the days from `now` to the
// deadline rounded up: 7 when d is at least 8, then each of 30, 90, 180, 365 and 730 that is
// below d, and last d itself (1 when d is below 2). A deadline too far away to count in days
// (or NaN) counts as 9e18 days, so no input overflows.
std::vector<std::int64_t> horizons(std::optional<TimePoint> deadline, TimePoint now);

}  // namespace drovi::Reasoning
