// The bodies of the hooks that lower folders declare for the outside agents' work: the fleet's
// address of the engine's start-up and setup (engine/engine_hooks.h), the panel's fleet
// address and automatic deep dive (panel/panel_hooks.h), and the dispatch of the fleet
// documents and lead checks (findings/findings_hooks.h).
#include "drovi/agents/dispatch.h"
#include "drovi/agents/sentrel_link.h"
#include "drovi/engine/engine_hooks.h"
#include "drovi/findings/findings_hooks.h"
#include "drovi/panel/panel_hooks.h"

namespace drovi {

namespace hooks {

std::string sentrelURL() { return SentrelLink::url(); }

}  // namespace hooks

namespace panel_hooks {

std::string fleetAddress() { return SentrelLink::url(); }

void dispatchDeepDive(Engine& engine, const std::string& target, const JSONValue& fields, std::int64_t questionID,
                      std::stop_token) {
  const JSONValue::Object* object = fields.objectValue();
  dispatch(engine, ActionKind::DeepDive, target, object != nullptr ? *object : JSONValue::Object{}, questionID);
}

}  // namespace panel_hooks

namespace findings_hooks {

std::string dispatch(Engine& engine, ActionKind kind, const std::string& target, const JSONValue::Object& fields,
                     std::optional<std::int64_t> questionID) {
  return drovi::dispatch(engine, kind, target, fields, questionID);
}

}  // namespace findings_hooks
}  // namespace drovi
