// The stand-ins of PanelHooks::standard() and the readings of a fleet answer. When the
// outside agents' code lands, standard() calls it here instead.

#include "drovi/panel/panel_hooks.h"

#include "drovi/panel/panel_answer.h"
#include "drovi/platform/text.h"

namespace drovi {

// Each std::function member gets a target here, since calling an empty one throws
// std::bad_function_call.
PanelHooks PanelHooks::standard() {
  PanelHooks hooks;
  hooks.requestRelayForecast = [](Engine&, const Question&, const std::string&) -> std::optional<std::string> {
    return std::nullopt;
  };
  hooks.awaitRelay = [](Engine&, const std::string&, const Question&) -> std::optional<JSONValue> {
    return std::nullopt;
  };
  hooks.outsideView = [](Engine&, std::int64_t, double) -> std::optional<OutsideView> { return std::nullopt; };
  hooks.fleetAddress = panel_hooks::fleetAddress;
  hooks.recentDeepDive = [](Engine&, std::int64_t, double) { return false; };
  hooks.dispatchDeepDive = panel_hooks::dispatchDeepDive;
  return hooks;
}

std::optional<double> relayProbability(const JSONValue& answer) {
  if (!answer.objectValue()) return std::nullopt;
  const JSONValue& drivers = answer["drivers"];
  // Stricter than usable(): a fleet answer holding only "groups" is turned down, because "drivers"
  // alone counts here.
  if (drivers.kind() != JSONValue::Kind::Array || drivers.arrayValue().empty()) return std::nullopt;
  const std::optional<double> probability = answer["probability"].doubleValue();
  if (!probability) return std::nullopt;
  // Shares the panel members' scaling and bounds, so 70 gives 0.7 and 100 gives 0.995.
  return answerProbability(*probability);
}

std::string relayModel(const JSONValue& answer) {
  // Trimming comes before the empty test, so a model text of nothing but spaces falls back to the
  // plain name.
  const std::string model = text::trimmed(answer["model"].stringValue().value_or(""));
  if (model.empty()) return std::string(kSentrel);
  // The cap applies to the model text alone; the prefix and closing bracket come on top of its 40
  // characters.
  return "sentrel (" + text::prefixCharacters(model, 40) + ")";
}

}  // namespace drovi
