#pragma once
// What commissioned research (actions of kind research and deep_dive that ended done) and the
// panel's own recent forecasts give the next forecast of a question: two dossier blocks, a
// researched estimate for the second pooling stage, and whether an automatic deep dive is
// already under way. The members carried at half weight are read by `absentMembers`
// (panel/member_weights.h), the one copy the pooling calls.
//
// Every line these blocks write holds one value of an answer: a line break inside a value
// (summary, fact, base rate, driver, explanation, the target's name) becomes a space, so that
// an answer can neither spread over several lines nor open a heading the seats' slices cut
// the dossier by.
//
// An action's date is its completion time, else its creation time; its age is the engine's
// clock now minus that date, and it lies inside a window when its age is at most the window.
// Days are written yyyy-MM-dd in UTC.
//
// Thread safety: reads only, from any thread (the store serialises them); nothing throws
// except a damaged database file (DatabaseDamagedError).

#include <cstdint>
#include <optional>
#include <string>

#include "drovi/json/json_value.h"
#include "drovi/records/outside_view.h"

namespace drovi {

class Clock;
class Store;

// Each reads the research actions from `store` during the call only; `clock` gives now, for
// the ages.

// The block of the question's two newest finished research actions, no age limit: a blank
// line, "COMMISSIONED RESEARCH (treat as one more source, not as settled)", then per readable
// answer "From <target>, <day>: <summary>" and, for an object, up to five "  Base rate: ",
// up to six "  Driver: " lines (text elements only) and "  <explanation>". Empty when there
// is nothing to show.
std::string researchSection(Store& store, std::int64_t questionID);

// The block of dated facts from the question's three newest finished research actions no
// older than `maxAgeSeconds`: the heading "KEY FACTS, CHECKED BY SEARCH (...)", then "- " +
// fact + " (" + source + ", " + day + ")" for up to ten facts an answer (text elements, or
// objects with a text "fact"), or its summary when it has none; the source is "Sentrel" for
// the fleet, else the target as stored. Records stop being read once more than 11 lines are
// held. Ends with a blank line; empty when there is nothing to show.
std::string keyFactsSection(Store& store, const Clock& clock, std::int64_t questionID, double maxAgeSeconds);

// The estimate of the newest of the question's three newest finished research actions,
// no older than `maxAgeSeconds`, whose answer holds one (`estimate`); nothing when
// none does.
std::optional<OutsideView> outsideView(Store& store, const Clock& clock, std::int64_t questionID, double maxAgeSeconds);

// Whether the question has a deep dive, pending or done, created within the last
// `withinSeconds`. False on a database error.
bool recentDeepDive(Store& store, const Clock& clock, std::int64_t questionID, double withinSeconds);

// The probability a research answer states: the first of "independent_estimate",
// "probability", "estimate" that is a number or numeric text (JSONValue::doubleValue),
// else "suggested_probability" as a number, numeric text, or the mean of an object's
// numeric "low" and "high". A value above 1 and at most 100 is a percentage; the result is
// clamped to [0.005, 0.995]. Nothing when the answer is no object or states none.
std::optional<double> estimate(const JSONValue& answer);

}  // namespace drovi
