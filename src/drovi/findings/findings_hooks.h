#pragma once
// What the fleet documents of this folder need from commissioned work (the outside agents:
// the dispatch of an action and the reading of an action row), gathered in one place.
// Operations that commission work take an ActionHooks value, so a test can put its own in.
//
// ActionHooks::standard():
// - dispatch: the outside agents' dispatch (findings_hooks::dispatch below, defined in
//   agents/dispatch_hooks.cpp);
// - action: reads the row through Store::action.
//
// Thread safety: the hooks may be called from any thread.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "drovi/json/json_value.h"
#include "drovi/records/action.h"

namespace drovi {

class Engine;

// Every member must be set: start from standard() and replace what differs.
struct ActionHooks {
  // Commissions work of `kind` from `target` ("sentrel" for the fleet) with the request
  // fields and the question it serves, if any; returns the new action's id. Throws when the
  // work cannot be sent (the action is then recorded as an error).
  std::function<std::string(Engine&, ActionKind kind, const std::string& target, const JSONValue::Object& fields,
                            std::optional<std::int64_t> questionID)>
      dispatch;
  // The action row with this id, or nothing.
  std::function<std::optional<ActionRecord>(Engine&, std::string_view id)> action;

  // The hooks listed above.
  static ActionHooks standard();
};

namespace findings_hooks {

// The outside agents' dispatch (agents/dispatch.h) with the default network options.
std::string dispatch(Engine& engine, ActionKind kind, const std::string& target, const JSONValue::Object& fields,
                     std::optional<std::int64_t> questionID);

}  // namespace findings_hooks
}  // namespace drovi
