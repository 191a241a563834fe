#pragma once
// The weights of the voices that go into a panel run's pool: each usable answer of the run,
// the fleet's relay answer when it arrived in time, and members that did not answer now but
// forecast the question within the last seven days, carried at half weight.
//
// A weight is the source's skill (learned from its Brier scores on resolved questions: 1
// without a record) times a quality factor 0.5 + 0.5 × quality; an answer whose scenario
// pathways do not add up to its probability (a gap above 0.2) is marked down by 0.7.
//
// Thread safety: the pure functions may be called from any thread; the ones taking a Store
// or an Engine read the shared database (serialised by its connection).

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "drovi/json/json_value.h"
#include "drovi/panel/panel_answer.h"
#include "drovi/probability/prob.h"
#include "drovi/records/question.h"

namespace drovi {

class Engine;
class Store;

// How far back a member that did not answer is carried: 7 days, in seconds.
inline constexpr double kCarriedWindow = 604'800;

// Each forecast source's score over resolved questions, by source.
using SkillTable = std::map<std::string, Prob::Score, std::less<>>;

// Prob::scores of every resolved forecast in the database, keyed by source; empty when the
// database cannot be read.
SkillTable skillTable(Store& store);

// The skill weight of `source`: its score's weight, or 1 without a record.
double skill(const SkillTable& skills, std::string_view source);

// |sum of the answer's pathway probabilities − its probability|, or 0 when its JSON has no
// "pathways" array with at least one readable probability. Pathway elements that are not
// objects, lack "probability", or give no finite number are skipped. A pathway number is
// read as a percentage like the answer's probability (above 1 and at most 100: divided by
// 100), so an answer written in percent is compared in the same scale.
double pathwayGap(const PanelAnswer& answer);

// Whether a pathway gap is large enough to mark the answer down: above 0.2. A gap meant to
// be exactly 0.2 (0.8 against 0.6 is 0.20000000000000007 in binary) is not.
bool largePathwayGap(double gap);

// skill × (0.5 + 0.5 × quality), times 0.7 when the pathway gap is large.
double answerWeight(const PanelAnswer& answer, const SkillTable& skills);

// The probability a fleet answer states: the answer must be an object with a non-empty
// array "drivers" and a "probability" that is a number or a numeric text (one ending in "%"
// divided by 100); a value above 1 and at most 100 is read as a percentage; the result is
// clamped to [0.005, 0.995]. Nothing otherwise.
std::optional<double> relayProbability(const JSONValue& answer);

// "sentrel (" + at most the first 40 characters of the answer's trimmed "model" text + ")",
// or "sentrel" when that text is missing or empty.
std::string relayModel(const JSONValue& answer);

// The fleet's relay answer as a panel answer: provider "sentrel" ("Sentrel (relay)"),
// model relayModel(answer), the given probability, and the answer's "quality" (0.5 when it
// is not an object, the member is missing or not numeric) clamped to [0, 1].
PanelAnswer relayMember(const JSONValue& answer, double probability);

// For each member of the panel (the configured providers that are enabled and in the panel,
// and "sentrel" when the setting relayForecasts is on) whose id is not in `answered`: its
// newest row among the question's newest 300 forecasts made no more than `withinSeconds`
// before the engine's clock says now; one row per source, by source ascending.
std::vector<Forecast> absentMembers(Engine& engine, std::int64_t questionID, const std::set<std::string>& answered,
                                    double withinSeconds);

// A member carried into the pool from an earlier run.
struct CarriedMember {
  std::string source;
  double probability = 0.5;
  // When its row was made.
  TimePoint from = 0;
  // skill × 0.5 × (0.75 without a stored confidence, else 0.5 + 0.5 × confidence).
  double weight = 0;
};

// The carried members of `rows` (from absentMembers), in their order.
std::vector<CarriedMember> carriedMembers(const std::vector<Forecast>& rows, const SkillTable& skills);

// {"source", "probability", "from": the day of its row, yyyy-MM-dd in UTC}.
JSONValue toJSON(const CarriedMember& member);

// "Panel: " + one text per member joined by "; ", each "<source> did not answer; its N% from
// <day> is carried at half weight". Empty when there are none.
std::string carriedLogLine(const std::vector<CarriedMember>& members);

}  // namespace drovi
