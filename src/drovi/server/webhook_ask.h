#pragma once
// The webhook's ask (POST /ask): one prompt put to several ready model providers at once,
// every member's answer or error handed back in one JSON object. Connected programs use the
// engine's providers, keys, budget and usage ledger this way without holding any of them.
//
// Thread safety: any number of asks may run at once on one engine; nothing is shared between
// them but the engine, whose parts guard themselves.

#include "drovi/json/json_value.h"

namespace drovi {

class Engine;

// The reply to the decoded request body: {"answers": [...]}, one object per member with
// "provider" and either "model", "text", "sources" (and "json" when the answer carries
// parsed JSON) or "error" (the description of the member's failure).
//
// Request keys: "prompt" (a non-empty string, required), "system" (default "You are a
// careful, concise analyst."), "models" (an array of provider ids, one id, or "all"; every
// ready provider when absent or of another kind), "schema" (an object), "search" (true: web
// and X search), "effort" ("low", "medium", "high"; else medium) and "bulk" (true: each
// member's bulk model when it has one). Every member is asked the same request through the
// engine's gateway with the purpose "webhook" (one usage row per answered call).
//
// Members that are not local are asked at once, each on a thread of its own, and their
// answers come first, in the order the calls finish; then the local members one at a time in
// registry order, so that one ask never has two local calls in flight.
//
// Throws LLMError::failed `"prompt" is required` when the body is not an object or its
// prompt is not a non-empty string, and "none of the requested models is ready; see GET
// /models" when no requested provider is ready. A member's failure never escapes: it becomes
// that member's answer. Blocks until the slowest member has answered.
JSONValue ask(Engine& engine, const JSONValue& body);

}  // namespace drovi
