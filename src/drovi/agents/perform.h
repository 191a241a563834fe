#pragma once
// Work performed by a model: when an action goes to a ready provider rather than to the fleet,
// `perform` turns the action's fields into one request of its own, sends it through the
// engine's gateway (Engine::call) and gives the answer as one JSON value, which the dispatch
// finishes as it would a fleet answer.
//
// A model performs harvest (a live scan), research, deep_dive, verify, note and status (from
// the database, no model call). The fleet alone does schedule, forecast and check_sources;
// those are refused before any call, so they spend nothing.
//
// Thread safety: runs on the caller's thread; keeps no state but the two answer schemas,
// built once and shared read-only.

#include <cstdint>
#include <optional>

#include "drovi/json/json_value.h"
#include "drovi/records/action.h"

namespace drovi {

class Engine;
struct ProviderConfig;

// The answer schema of research and deep dives: summary, facts, base_rates, signals (title,
// summary, url, published), drivers, sources.
const JSONValue& researchSchema();
// The answer schema of a claim check: evidence (summary, url) and a verdict among
// "supported", "disputed", "unclear".
const JSONValue& verifySchema();

// Has `provider` do the work of `kind` with the action's completed fields as `payload` (only
// string members of an object are read) for the question `questionID`, if any, and returns
// the answer:
// - harvest: {"added": signals the live scan stored, "sphere": the payload's sphere text};
// - research, deep_dive: the model's JSON object (else {}) with "question" and "action" set;
// - verify: the model's JSON object (else {}) with "claim" set;
// - note: {"text": the model's answer text};
// - status: {"spheres": twelve {"sphere", "last_finding"}, "unread_signals", "open_questions"}.
// Throws LLMError failed for the kinds a model does not do, for research without a question
// and a check without a claim; the gateway's and the scan's errors pass through.
JSONValue perform(Engine& engine, ActionKind kind, const ProviderConfig& provider, const JSONValue& payload,
                  std::optional<std::int64_t> questionID);

}  // namespace drovi
