// The outside agents' side of what the panel run and the fleet documents take from them.
#include "drovi/agents/agent_services.h"

#include "drovi/agents/dispatch.h"
#include "drovi/agents/relay.h"
#include "drovi/database/action_store.h"
#include "drovi/database/store.h"
#include "drovi/engine/engine.h"
#include "drovi/panel/research_context.h"
#include "drovi/providers/sentrel_link.h"

namespace drovi {

// Builds the panel run's set of functions afresh on each call. The lambdas capture nothing:
// whatever they need is taken from the engine passed in, so one set can serve any engine.
PanelAgents panelAgents() {
  PanelAgents agents;
  agents.requestRelayForecast = [](Engine& engine, const Question& question, const std::string& dossier) {
    return requestRelayForecast(engine, question, dossier);
  };
  agents.awaitRelay = [](Engine& engine, const std::string& actionID, const Question& question) {
    return awaitRelay(engine, actionID, question);
  };
  // The research context works on a store and a clock, not on an engine, so both are taken from
  // the engine here. The age limit is in seconds and is judged by the engine's own clock;
  // recentDeepDive below does the same.
  agents.outsideView = [](Engine& engine, std::int64_t questionID, double maxAgeSeconds) {
    return outsideView(engine.store(), engine.clock(), questionID, maxAgeSeconds);
  };
  agents.fleetAddress = [] { return SentrelLink::url(); };
  agents.recentDeepDive = [](Engine& engine, std::int64_t questionID, double withinSeconds) {
    return recentDeepDive(engine.store(), engine.clock(), questionID, withinSeconds);
  };
  agents.dispatchDeepDive = [](Engine& engine, const std::string& target, const JSONValue& fields,
                               std::int64_t questionID, const std::stop_token&) {
    // Fields that are not a JSON object give a null pointer, and an empty object is sent in their
    // place. The dispatch's result is not passed on.
    const JSONValue::Object* object = fields.objectValue();
    dispatch(engine, ActionKind::DeepDive, target, object != nullptr ? *object : JSONValue::Object{}, questionID);
  };
  return agents;
}

Commissioning agentCommissioning() {
  Commissioning commissioning;
  commissioning.dispatch = [](Engine& engine, ActionKind kind, const std::string& target,
                              const JSONValue::Object& fields, std::optional<std::int64_t> questionID) {
    return dispatch(engine, kind, target, fields, questionID);
  };
  // The ActionStore is a temporary over the engine's database and is gone when the call ends. The
  // lambda's deduced return type is a plain value, so the caller gets no reference to the
  // temporary.
  commissioning.action = [](Engine& engine, std::string_view id) {
    return ActionStore(engine.store().db()).action(id);
  };
  return commissioning;
}

}  // namespace drovi
