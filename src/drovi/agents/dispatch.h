#pragma once
// The one door through which commissioned work leaves the engine: `dispatch` records a new
// action (table action) and then posts it to the Sentrel fleet's webhook, whose answer comes
// later as a file, or has a ready model perform it at once and finishes it on the spot.
// `actionTargets` lists where work can be sent.
//
// Thread safety: any thread may dispatch; several dispatches may run at once, each on its own
// row. No lock is held while sending or performing.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "drovi/json/json_value.h"
#include "drovi/net/http.h"
#include "drovi/records/action.h"

namespace drovi {

class Engine;
class Store;

// Where work can be sent: the fleet first ("sentrel", "Sentrel (webhook)", can search,
// answers later) when its address begins with "http", then every ready provider in registry
// order (its id and name, can search when it searches the web, answers at once).
std::vector<ActionTarget> actionTargets(Engine& engine);

// A new action id: "drv-" and the first 12 hexadecimal characters, lower-cased, of a random
// UUID.
std::string newActionID();

// Completes the caller's `fields` as the fleet and the models receive them: "action" (the
// kind's text) and "id" always (replacing the caller's); for a question that exists,
// "question_id", and where the caller gave none, "question" (its text), "context"
// ("Resolution criteria: " and the first 600 characters of non-empty criteria) and "horizon"
// ("by " and the deadline's day); for research and deep dives, "facts_wanted" unless given.
JSONValue::Object completedFields(Store& store, ActionKind kind, const std::string& id, JSONValue::Object fields,
                                  std::optional<std::int64_t> questionID);

// Commissions one piece of work of `kind` from `target` ("sentrel" or a provider id) and
// returns the new action's id. First writes the row ("pending", the completed fields as
// compact JSON, the question id or NULL, now); when that write fails the SQLiteError passes
// through and nothing is sent or performed. Then:
// - the fleet: with no usable address ("http..." that reads as an address) the row ends
//   "error" "Sentrel's webhook is not set up" and LLMError notConfigured "Sentrel's webhook
//   address is not set. Add it in Settings → Webhook." is thrown; a key that holds a control
//   character or a setting sentrelHeader that names no header ends it "error" with a message
//   naming where the key came from (never the key); otherwise the request is posted with one
//   retry (waits through `http.sleeper`) and the id returned, the row still pending. A failed
//   post ends the row "error" with the error's text and throws that error.
// - a model: the first ready provider with that id performs the work (perform()); the answer
//   is finished as the provider's (finish()). No such provider: "error" "that model is not
//   ready" and LLMError notConfigured `The model "ID" is not ready.`; a failure of the work:
//   "error" with its text, and the error passes through.
std::string dispatch(Engine& engine, ActionKind kind, const std::string& target, JSONValue::Object fields,
                     std::optional<std::int64_t> questionID = std::nullopt, const HTTPOptions& http = {});

}  // namespace drovi
