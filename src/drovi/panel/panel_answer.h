#pragma once
// The records of a panel run's answers and of its end: what a member's answer becomes once
// it is usable (PanelAnswer), what one asking hands back per member (MemberResult), what
// the asking step hands to the end of the run (PanelTailInput) and what the run returns
// (ForecastOutcome); and the reading of answers: the usable check with its failure lines,
// and the timeline points of an answer (TimelinePoint, estimation/horizons.h).
//
// The readings are pure: no state, no input or output, nothing throws (but std::bad_alloc).
// Thread safety: plain values; copy them freely between threads.

#include <cstdint>
#include <exception>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "drovi/estimation/horizons.h"
#include "drovi/estimation/seat.h"
#include "drovi/json/json_value.h"
#include "drovi/llm/llm.h"
#include "drovi/providers/provider_config.h"
#include "drovi/records/engine_settings.h"
#include "drovi/records/question.h"

namespace drovi {

// One usable answer of a panel member.
struct PanelAnswer {
  // The member that answered.
  ProviderConfig provider;
  // The model the response names, which may differ from the member's configured model.
  std::string model;
  // Its probability of YES, within [0.005, 0.995].
  double probability = 0.5;
  // Its own rating of its evidence, within [0, 1]; 0.5 when it gave none.
  double quality = 0.5;
  // The whole answer object as received (never empty): "drivers", "groups", "timeline",
  // "pathways", "base_rate", "judgement" and whatever else it holds, its texts cleaned of
  // controls and capped (cleanedAnswer, json/outside_json.h).
  JSONValue json;
};

// What one asking gave for one member: its response, or the error its call threw.
struct MemberResult {
  ProviderConfig provider;
  std::variant<LLMResponse, std::exception_ptr> outcome;
};

// What a panel run returns.
struct ForecastOutcome {
  // The pooled probability, stored as the question's probability.
  double probability = 0.5;
  // This run's answers in the pool: the fleet's relay answer counted, carried members not.
  int answers = 0;
  // One line per member without a usable answer, in the order the answers came back.
  std::vector<std::string> failures;
  // The run's id, shared by every row the run stored.
  std::string runID;
};

// Everything the end of a panel run (finishForecast, pooling.h) takes over once the panel's
// last round is done.
struct PanelTailInput {
  // The question as read when the run started (its prob is the probability before the run).
  Question question;
  // The settings snapshot taken when the run started.
  EngineSettings settings;
  // The items the dossier used, in the dossier's order.
  std::vector<TraceItem> dossierTrace;
  // Each member's seat, by provider id.
  std::map<std::string, Seat> seats;
  // The run's id (a UUID's text form).
  std::string runID;
  // The fleet's forecast action, when the run asked the fleet for a relay forecast.
  std::optional<std::string> relayActionID;
  // The final answers: the usable round-one answers in their order, each replaced by the
  // same provider's later answer where there was one. Never empty.
  std::vector<PanelAnswer> answers;
  // The usable answers of round one.
  std::vector<PanelAnswer> roundOneAnswers;
  // One line per member without a usable answer (logged by the tail, returned unchanged).
  std::vector<std::string> failures;
  // 1, or 2 after a second round or a usable re-ask.
  int rounds = 1;
};

// A probability as a member states it, read as a percentage when it lies above 1 and at
// most 100 (70 gives 0.7); any other value unchanged.
double percentScaled(double value);

// percentScaled, then clamped to [0.005, 0.995]; a value that is not finite gives 0.5.
double answerProbability(double value);

// The usable answers of one asking, in the order of `results`; one line is appended to
// `failures` for each result that is not usable, in the same order ("name" being the
// member's name):
//   the call threw:                                   name + ": " + the error's description
//   no JSON object, an empty one, or no readable probability:
//                                                     name + ": no probability in the answer"
//   neither "drivers" nor "groups" a non-empty array: name + ": returned a placeholder
//                                                     instead of a forecast"
// Numbers are read with JSONValue::doubleValue (a text "70%" gives 0.7). The probability goes
// through answerProbability; "quality" defaults to 0.5 and is clamped to [0, 1], never read
// as a percentage unless written with "%". The answer kept is cleanedAnswer of the JSON.
std::vector<PanelAnswer> usable(const std::vector<MemberResult>& results, std::vector<std::string>& failures);

// The points of an answer's "timeline" array, in its order: elements that are not objects,
// are empty, or lack a readable "days" or "probability" are skipped; days are cut toward
// zero (an element whose days are not finite or outside the 64-bit range is skipped); the
// probability goes through answerProbability. Nothing when "timeline" is not an array.
std::vector<TimelinePoint> timelinePoints(const JSONValue& answer);

// The JSON form of timeline points: an array of {"days", "probability"} objects.
JSONValue toJSON(const std::vector<TimelinePoint>& points);

}  // namespace drovi
