/*
 * Turns raw model replies into the values the rest of a panel run works with. Each member result
 * passes through a chain of checks that ends in either one answer or one failure line, so a bad
 * reply costs only its own member. Stated probabilities, whether an answer's headline figure or a
 * timeline point, go through the same scaling and clamping. Nothing is kept between calls; the
 * only outside effect is appending to the caller's failure list.
 */
#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include "drovi/json/outside_json.h"
#include "drovi/panel/panel_answer.h"
#include "drovi/platform/error_text.h"
#include "drovi/probability/prob.h"

namespace drovi {

namespace {

bool nonEmptyArray(const JSONValue& value) {
  return value.kind() == JSONValue::Kind::Array && !value.arrayValue().empty();
}

}  // namespace

// The bounds matter: 1 stays 1 (certainty, not 1%), 1.5 becomes 0.015, and 150 is passed on
// unchanged for the clamp to handle.
double percentScaled(double value) { return value > 1 && value <= 100 ? value / 100 : value; }

// Scaling must come before clamping: 70 becomes 0.7, whereas clamping first would turn it into
// 0.995.
double answerProbability(double value) { return Prob::clamp(percentScaled(value), Prob::kAnswerEpsilon); }

std::vector<PanelAnswer> usable(const std::vector<MemberResult>& results, std::vector<std::string>& failures) {
  std::vector<PanelAnswer> answers;
  for (const MemberResult& result : results) {
    const std::string& name = result.provider.name;
    if (const auto* error = std::get_if<std::exception_ptr>(&result.outcome)) {
      failures.push_back(name + ": " + errorText(*error));
      continue;
    }
    const LLMResponse& response = std::get<LLMResponse>(result.outcome);
    const JSONValue::Object* object = response.json ? response.json->objectValue() : nullptr;
    const std::optional<double> probability =
        object && !object->empty() ? (*response.json)["probability"].doubleValue() : std::nullopt;
    // Tested before the driver lists, so a reply lacking both is reported only as having no
    // probability.
    if (!probability) {
      failures.push_back(name + ": no probability in the answer");
      continue;
    }
    const JSONValue& json = *response.json;
    if (!nonEmptyArray(json["drivers"]) && !nonEmptyArray(json["groups"])) {
      failures.push_back(name + ": returned a placeholder instead of a forecast");
      continue;
    }
    // Unlike the probability, a bare 80 is not scaled here and ends up as 1 after the clamp.
    const double quality = json["quality"].doubleValue().value_or(0.5);
    PanelAnswer answer;
    answer.provider = result.provider;
    answer.model = response.model;
    answer.probability = answerProbability(*probability);
    answer.quality = std::clamp(quality, 0.0, 1.0);  // the number readers give finite values only
    // Kept, stored and shown: its texts without controls and each within its cap.
    answer.json = cleanedAnswer(json);
    answers.push_back(std::move(answer));
  }
  return answers;
}

std::vector<TimelinePoint> timelinePoints(const JSONValue& answer) {
  std::vector<TimelinePoint> points;
  const JSONValue& timeline = answer["timeline"];
  if (timeline.kind() != JSONValue::Kind::Array) return points;
  for (const JSONValue& element : timeline.arrayValue()) {
    const JSONValue::Object* object = element.objectValue();
    if (!object || object->empty()) continue;
    const std::optional<std::int64_t> days = element["days"].intValue();
    if (!days) continue;
    const std::optional<double> probability = element["probability"].doubleValue();
    if (!probability) continue;
    // Points are neither sorted nor merged, so repeated or out-of-order days reach the caller as
    // given.
    points.push_back({*days, answerProbability(*probability)});
  }
  return points;
}

JSONValue toJSON(const std::vector<TimelinePoint>& points) {
  JSONValue array{JSONValue::Array{}};
  for (const TimelinePoint& point : points) {
    array.push(JSONValue::object({{"days", point.days}, {"probability", point.probability}}));
  }
  return array;
}

}  // namespace drovi
