// The webhook's routes for commissioned work.

#include "drovi/server/webhook_actions.h"

#include <cmath>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "drovi/agents/dispatch.h"
#include "drovi/database/action_store.h"
#include "drovi/database/store.h"
#include "drovi/engine/engine.h"
#include "drovi/llm/llm.h"
#include "drovi/platform/numbers.h"
#include "drovi/platform/text.h"

namespace drovi {

namespace {

constexpr std::int64_t kActionLimit = 50;

JSONValue describeTarget(const ActionTarget& target) {
  return JSONValue::object(
      {{"id", target.id}, {"name", target.name}, {"search", target.canSearch}, {"deferred", target.deferred}});
}

// A value that spells a number no question id can be: a JSON number outside the 64-bit
// range, or a text reading as an infinite, undefined or out-of-range number ("inf", "nan",
// "1e999"). Other values that give no whole number (a word, a flag) simply name no question.
bool unusableNumber(const JSONValue& value) {
  if (value.kind() == JSONValue::Kind::Number) return !value.intValue();
  const std::optional<std::string> text = value.stringValue();
  if (!text) return false;
  // A finite number in the text, but too large ("1e19").
  if (value.doubleValue()) return !value.intValue();
  // doubleValue refuses the texts of numbers that are not finite; find those.
  std::string_view number = text::trimmedSpacesAndTabs(*text);
  if (number.empty()) return false;
  if (number.starts_with('+')) number.remove_prefix(1);
  const NumberReading<double> read = readNumber<double>(number, {.finite = false});
  if (read.failure == NumberFailure::malformed) return false;
  return read.failure == NumberFailure::outOfRange || !std::isfinite(read.value);
}

}  // namespace

JSONValue describeAction(const ActionRecord& action) {
  JSONValue object = JSONValue::object(
      {{"id", action.id}, {"action", toText(action.kind)}, {"target", action.target}, {"status", action.status}});
  if (!action.result.empty()) {
    try {
      object.set("result", JSONValue::parse(action.result));
    } catch (const JSONParseError&) {
      object.set("result", action.result);
    }
  }
  return object;
}

JSONValue listActions(Engine& engine) {
  JSONValue::Array targets;
  for (const ActionTarget& target : actionTargets(engine)) targets.push_back(describeTarget(target));
  JSONValue::Array actions;
  for (const ActionRecord& action : ActionStore(engine.store().db()).actions(kActionLimit))
    actions.push_back(describeAction(action));
  return JSONValue::object({{"targets", std::move(targets)}, {"actions", std::move(actions)}});
}

JSONValue commissionAction(Engine& engine, const JSONValue& body) {
  const JSONValue::Object* members = body.objectValue();
  const std::optional<std::string> kindText = body["action"].stringValue();
  const std::optional<ActionKind> kind = kindText ? actionKindFromText(*kindText) : std::nullopt;
  const std::optional<std::string> target = body["target"].stringValue();
  if (!members || !kind || !target) {
    throw LLMError::failed("\"action\" and \"target\" are required; see GET /actions");
  }
  if (unusableNumber(body["question_id"])) throw LLMError::failed("\"id\" is required");
  const std::optional<std::int64_t> questionID = body["question_id"].intValue();
  JSONValue::Object fields;
  for (const auto& [key, value] : *members) {
    if (key != "action" && key != "target" && key != "question_id") fields.emplace(key, value);
  }
  const std::string id = dispatch(engine, *kind, *target, std::move(fields), questionID);
  if (const std::optional<ActionRecord> action = ActionStore(engine.store().db()).action(id))
    return describeAction(*action);
  return JSONValue::object({{"id", id}});
}

}  // namespace drovi
