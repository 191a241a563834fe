#pragma once
// What the fleet documents of this folder need from commissioned work (the outside agents:
// the dispatch of an action and the reading of an action row), gathered in one place.
// Operations that commission work take a Commissioning value from their caller: the outside
// agents lie above this folder, so they make the standard one (agents/agent_services.h,
// agentCommissioning(): their dispatch, and the action rows of the store), and a test puts its
// own in.
//
// Thread safety: the members may be called from any thread.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "drovi/json/json_value.h"
#include "drovi/records/action.h"

namespace drovi {

class Engine;

// Every member must be set.
struct Commissioning {
  // Commissions work of `kind` from `target` ("sentrel" for the fleet) with the request
  // fields and the question it serves, if any; returns the new action's id. Throws when the
  // work cannot be sent (the action is then recorded as an error).
  std::function<std::string(Engine&, ActionKind kind, const std::string& target, const JSONValue::Object& fields,
                            std::optional<std::int64_t> questionID)>
      dispatch;
  // The action row with this id, or nothing.
  std::function<std::optional<ActionRecord>(Engine&, std::string_view id)> action;
};

}  // namespace drovi
