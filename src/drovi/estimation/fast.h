#pragma once
// Celvar's arithmetic: the clock a question runs on, the decay of the panel's probability
// through quiet time, following the market, and the pressure and nudge of new events with
// the triage model's readings of them. Celvar's pass over the open questions (celvar.h)
// drives these once per question.
//
// Thread safety: pure functions of their arguments; no state, nothing throws.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "drovi/estimation/horizons.h"

namespace drovi::Fast {

// What quiet time does to a question's chance of YES.
enum class Clock {
  arrival,      // "does it happen by the deadline": quiet time makes YES less likely
  persistence,  // "does a present state last": quiet time makes YES more likely
  none,         // quiet time changes nothing
};

// One new event that may bear on a question.
struct Item {
  std::int64_t nodeID = 0;
  std::string title;    // empty when the node has none
  std::string summary;  // empty when the node has none
  double pull = 0;      // positive: how strongly it bears on the question before any reading
};

// The triage model's verdict on one item for one question.
struct Reading {
  bool relevant = false;
  double direction = 0;  // -1 (YES much less likely) ... 1 (much more likely)
  double strength = 0;   // 0 ... 1: how much it should move a forecast

  bool operator==(const Reading&) const = default;
};

// Readings by event node id; an item without an entry is untriaged.
using Readings = std::unordered_map<std::int64_t, Reading>;

// The clock of a question text: persistence when the lower-cased text, with one space added
// at each end, holds " still ", " remain", " continue", " stay ", " hold ", " survive" or
// " keep "; else arrival when it holds " by ", " before ", " at any ", " within " or
// " by the end "; else none.
Clock clock(std::string_view questionText);

// The panel's probability `p` for the whole horizon after `elapsedDays` quiet days, the
// deadline lying `horizonDays` after the deliberation. Unchanged (not clamped) for the clock
// none or when either span is not above 0. Otherwise the chance of the event (arrival) or of
// the state breaking (persistence) still coming in the remaining time, given that it has not
// come so far: the part already used up is read from the timeline (arrival, when it gives a
// value) or from a constant hazard; the result is clamped to [0.005, 0.995].
double afterQuietTime(double probability, double elapsedDays, double horizonDays,
                      const std::vector<TimelinePoint>& timeline, Clock clock);

// The timeline's cumulative probability at `days`: linear between its points (sorted by
// days, stably), starting from (0 days, 0), flat beyond its last point. None for an empty
// timeline. Not clamped.
std::optional<double> cumulative(const std::vector<TimelinePoint>& timeline, double days);

// `p` moved in log-odds by `share` of the market's own move from `marketThen` to
// `marketNow`, clamped to [0.005, 0.995]; unchanged (not clamped) when either price is absent.
double followingMarket(double probability, std::optional<double> marketThen, std::optional<double> marketNow,
                       double share);

// The pressure of the items: a triaged relevant item counts pull × max(strength, 1/3), a
// triaged irrelevant one 0, an untriaged one pull × the relevance rate ((relevant + 0.5) /
// (triaged + 1), or 1 when none is triaged). 0 without items.
double pressure(const std::vector<Item>& items, const Readings& readings);

// The log-odds shift of the relevant readings: the sum of min(pull, 1) × direction ×
// strength × 0.4, clamped to [-0.6, 0.6].
double nudge(const std::vector<Item>& items, const Readings& readings);

// A reading as the settings table stores it: "1" or "0", then direction and strength as the
// shortest decimal texts that read back as the same doubles ("1,0.4,0.9", "0,-1.0,0.0").
std::string readingText(const Reading& reading);

// A stored value read back: the parts between commas (empty ones dropped) that read as
// numbers; exactly three numbers give relevant = first > 0.5, direction, strength. None
// otherwise.
std::optional<Reading> readingFromText(std::string_view text);

// The shortest decimal text that reads back as the same double, with ".0" added when it
// would otherwise look like a whole number ("-1.0", "0.3", "1700000000.0"); magnitudes below
// 0.0001 or from 1e16 on take the exponent form ("1e-05", "1e+16").
std::string shortestDecimal(double value);

}  // namespace drovi::Fast
