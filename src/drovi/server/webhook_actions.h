#pragma once
// The webhook's routes for commissioned work (webhook_routes.h holds the table): GET /actions
// lists where work can be sent and the newest actions, POST /actions dispatches one piece of
// work.
//
// Thread safety: no state; any number may run at once on one engine.

#include "drovi/json/json_value.h"
#include "drovi/records/action.h"

namespace drovi {

class Engine;

// {"targets": [{"id", "name", "search", "deferred"}...], "actions": [the newest 50 actions]}.
JSONValue listActions(Engine& engine);

// Dispatches the action the body names: "action" (a kind's stored text) and "target" (a
// string) are required, "question_id" is the question the work serves, and every other key
// is passed to the dispatch as a field. Answers the new action's object, or {"id": the id}
// when its row cannot be read back. Throws LLMError::failed `"action" and "target" are
// required; see GET /actions`, LLMError::failed `"id" is required` for a "question_id" that
// is a number outside the 64-bit range or not finite, and whatever the dispatch throws.
// Blocks while a model target does the work.
JSONValue commissionAction(Engine& engine, const JSONValue& body);

// The action object: "id", "action" (the kind's text), "target", "status", and "result" when
// the result is not empty: decoded when it is JSON, else the text.
JSONValue describeAction(const ActionRecord& action);

}  // namespace drovi
