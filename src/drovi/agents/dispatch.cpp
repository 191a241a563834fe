/*
 * Records each piece of commissioned work as an action row and then sends it out or performs it.
 * dispatch makes the id, completes the fields, inserts the row and branches on the target. The
 * fleet branch posts the fields and returns with the row still pending, to be ended when
 * collectResponses finds the answer file. The model branch does the work before returning and ends
 * the row through finish. Both branches handle failure alike: the row is ended "error" first, then
 * the exception goes on to the caller.
 */
#include "drovi/agents/dispatch.h"

#include <algorithm>
#include <exception>
#include <string>

#include "drovi/agents/finishing.h"
#include "drovi/agents/perform.h"
#include "drovi/database/action_store.h"
#include "drovi/database/question_store.h"
#include "drovi/database/store.h"
#include "drovi/engine/engine.h"
#include "drovi/platform/error_text.h"
#include "drovi/platform/text.h"
#include "drovi/platform/uuid.h"
#include "drovi/providers/provider_config.h"
#include "drovi/providers/provider_registry.h"
#include "drovi/providers/sentrel_link.h"
#include "drovi/records/time_util.h"

namespace drovi {
namespace {

// Caps the criteria alone; with the 21 characters of the label "Resolution criteria: " a context
// can reach 621.
constexpr size_t kCriteriaCharacters = 600;
// Work handed to the fleet is never sent twice: a fleet that took it and then answered 502 or
// dropped the connection would do it twice. The failure ends the action "error".
constexpr int kWebhookRetries = 0;
// Meant for the fleet: research() in perform.cpp never reads this field, since its schema asks for
// facts itself.
constexpr const char* kFactsWanted =
    "Please include a \"facts\" array: hard, dated facts your sources confirm (current official rates, latest "
    "decisions, latest data releases).";

// Ends the action "error" with `result`. Called on the way out of a failure, whose error is
// what the caller must see: an update that fails is logged (the action stays pending) and
// does not take that error's place.
void failAction(Engine& engine, const std::string& id, const std::string& result) {
  // Callers run this inside their own catch blocks, so an SQLiteError escaping here would replace
  // the error they are about to rethrow.
  try {
    ActionStore(engine.store().db()).completeAction(id, "error", result, engine.clock().now());
  } catch (const SQLiteError& error) {
    engine.log("Could not end action " + id + " (" + error.what() + ")");
  }
}

// The row already exists when this runs, so each refusal must end it before throwing; otherwise it
// would stay pending for an answer that cannot come.
std::string sendToFleet(Engine& engine, ActionKind kind, const std::string& id, const JSONValue::Object& fields,
                        const HTTPOptions& http) {
  const std::string address = SentrelLink::url();
  if (address.rfind("http", 0) != 0 || !HTTP::isAddress(address)) {
    failAction(engine, id, "Sentrel's webhook is not set up");
    throw LLMError::notConfigured("Sentrel's webhook address is not set. Add it in Settings → Webhook.");
  }
  if (const auto problem = SentrelLink::keyProblem()) {
    // Names where the key came from, never the key.
    const std::string message = "Sentrel's key cannot be used: " + *problem + ". Replace it in Settings → Webhook.";
    failAction(engine, id, message);
    throw LLMError::notConfigured(message);
  }
  const std::string headerName = engine.registry().settings().sentrelHeader;
  const std::string key = SentrelLink::key();
  // The header name matters only when there is a key to put in it, so a bad name without a key
  // does not stop the post.
  if (!key.empty() && !SentrelLink::isHeaderName(headerName)) {
    const std::string message = "The setting for Sentrel's key header names no header. Fix it in Settings → Webhook.";
    failAction(engine, id, message);
    throw LLMError::notConfigured(message);
  }
  try {
    HTTP::send(SentrelLink::request(address, fields, headerName, key), kWebhookRetries, http);
  } catch (...) {
    // The bare throw below keeps the error's own type, so callers can still tell a network failure
    // from a settings one.
    failAction(engine, id, errorText(std::current_exception()));
    throw;
  }
  engine.log("Sent " + text::lowercased(label(kind)) + " to Sentrel (" + id + "); the answer will arrive as a file");
  return id;
}

std::string performByModel(Engine& engine, ActionKind kind, const std::string& target, const std::string& id,
                           JSONValue::Object fields, std::optional<std::int64_t> questionID) {
  // Must stay alive to the end of the method: provider is an iterator into this vector and is used
  // down to finish.
  const std::vector<ProviderConfig> ready = engine.registry().readyProviders();
  const auto provider =
      std::find_if(ready.begin(), ready.end(), [&](const ProviderConfig& p) { return p.id == target; });
  if (provider == ready.end()) {
    failAction(engine, id, "that model is not ready");
    throw LLMError::notConfigured("The model \"" + target + "\" is not ready.");
  }
  JSONValue answer;
  try {
    answer = perform(engine, kind, *provider, JSONValue(std::move(fields)), questionID);
  } catch (...) {
    failAction(engine, id, errorText(std::current_exception()));
    throw;
  }
  // Outside the try, so only a failure of the work itself is recorded by failAction. The id is
  // returned whatever finish reports; the outcome stands in the row.
  finish(engine, id, answer, provider->name);
  return id;
}

}  // namespace

std::vector<ActionTarget> actionTargets(Engine& engine) {
  std::vector<ActionTarget> targets;
  if (SentrelLink::isConfigured()) {
    // The two flags are "can search" and "answers later".
    targets.push_back({std::string(SentrelLink::kTargetID), "Sentrel (webhook)", true, true});
  }
  for (const ProviderConfig& provider : engine.registry().readyProviders()) {
    targets.push_back({provider.id, provider.name, provider.capabilities().contains(Capabilities::webSearch), false});
  }
  return targets;
}

std::string newActionID() {
  // The first two UUID groups supply the 12 characters: "1A2B3C4D-5E6F-..." gives
  // "drv-1a2b3c4d5e6f".
  std::string hex;
  for (char c : newUUID()) {
    if (c == '-') continue;
    hex += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    if (hex.size() == 12) break;
  }
  return "drv-" + hex;
}

JSONValue::Object completedFields(Store& store, ActionKind kind, const std::string& id, JSONValue::Object fields,
                                  std::optional<std::int64_t> questionID) {
  // Assignment replaces what the caller gave, while try_emplace below keeps it, even when it is an
  // empty string.
  fields["action"] = JSONValue(std::string(toText(kind)));
  fields["id"] = JSONValue(id);
  if (questionID) {
    if (const std::optional<Question> question = QuestionStore(store.db(), systemClock()).question(*questionID)) {
      fields["question_id"] = JSONValue(question->id);
      fields.try_emplace("question", question->text);
      if (!question->criteria.empty()) {
        fields.try_emplace("context",
                           "Resolution criteria: " + text::prefixCharacters(question->criteria, kCriteriaCharacters));
      }
      if (question->deadline) fields.try_emplace("horizon", "by " + TimeUtil::isoDay(*question->deadline));
    }
  }
  if (kind == ActionKind::Research || kind == ActionKind::DeepDive) fields.try_emplace("facts_wanted", kFactsWanted);
  return fields;
}

std::string dispatch(Engine& engine, ActionKind kind, const std::string& target, JSONValue::Object fields,
                     std::optional<std::int64_t> questionID, const HTTPOptions& http) {
  const std::string id = newActionID();
  // Completed before the insert, so the stored payload is the same set of fields the fleet or
  // model receives.
  fields = completedFields(engine.store(), kind, id, std::move(fields), questionID);
  // Written before anything is sent or performed: without its row, a fleet answer could not
  // be collected and a model's paid answer could not be stored, so a failed write fails here.
  ActionStore(engine.store().db())
      .insert({.id = id,
               .kind = kind,
               .target = target,
               .payload = JSONValue(fields).text(),
               .questionID = questionID,
               .createdAt = engine.clock().now()});
  // Any other target is taken for a provider id. The http options reach only the fleet branch.
  if (target == SentrelLink::kTargetID) return sendToFleet(engine, kind, id, fields, http);
  return performByModel(engine, kind, target, id, std::move(fields), questionID);
}

}  // namespace drovi
