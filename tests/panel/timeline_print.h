#pragma once
// Readable test output for timeline points.

#include <ostream>

#include "drovi/panel/panel_answer.h"

namespace drovi {

inline void PrintTo(const TimelinePoint& point, std::ostream* os) {
  *os << "(" << point.days << " days, " << point.probability << ")";
}

}  // namespace drovi
