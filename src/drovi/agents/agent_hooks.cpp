// The outside agents' side of the panel run's and the fleet documents' hooks.
#include "drovi/agents/agent_hooks.h"

#include "drovi/agents/dispatch.h"
#include "drovi/agents/relay.h"
#include "drovi/database/store.h"
#include "drovi/engine/engine.h"
#include "drovi/engine/sentrel_link.h"
#include "drovi/panel/research_context.h"

namespace drovi {

// Fills each hook with a lambda that captures nothing and gets the engine as an argument, so the
// returned hooks hold no reference to an engine and can be copied or kept freely.
PanelHooks agentPanelHooks() {
  PanelHooks hooks;
  hooks.requestRelayForecast = [](Engine& engine, const Question& question, const std::string& dossier) {
    return requestRelayForecast(engine, question, dossier);
  };
  hooks.awaitRelay = [](Engine& engine, const std::string& actionID, const Question& question) {
    return awaitRelay(engine, actionID, question);
  };
  hooks.outsideView = [](Engine& engine, std::int64_t questionID, double maxAge) {
    return outsideView(engine, questionID, maxAge);
  };
  // The address is asked for at each call, not stored when the hooks are made.
  hooks.fleetAddress = [] { return SentrelLink::url(); };
  hooks.recentDeepDive = [](Engine& engine, std::int64_t questionID, double within) {
    return recentDeepDive(engine, questionID, within);
  };
  hooks.dispatchDeepDive = [](Engine& engine, const std::string& target, const JSONValue& fields,
                              std::int64_t questionID, std::stop_token) {
    // objectValue gives null when the fields are not a JSON object; the deep dive is then
    // dispatched with an empty set of fields instead of dereferencing null. What the dispatch
    // returns is dropped, as this hook reports nothing back.
    const JSONValue::Object* object = fields.objectValue();
    dispatch(engine, ActionKind::DeepDive, target, object != nullptr ? *object : JSONValue::Object{}, questionID);
  };
  return hooks;
}

ActionHooks agentActionHooks() {
  ActionHooks hooks;
  // Unlike the deep dive hook, this one leaves the kind to the caller, accepts work tied to no
  // question, and hands the dispatch's result back.
  hooks.dispatch = [](Engine& engine, ActionKind kind, const std::string& target, const JSONValue::Object& fields,
                      std::optional<std::int64_t> questionID) {
    return dispatch(engine, kind, target, fields, questionID);
  };
  hooks.action = [](Engine& engine, std::string_view id) { return engine.store().action(id); };
  return hooks;
}

}  // namespace drovi
