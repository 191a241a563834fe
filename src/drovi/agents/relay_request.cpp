// The relay request, the panel's wait for its answer, and the fleet-only request.

#include <cmath>
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "drovi/agents/dispatch.h"
#include "drovi/agents/finishing.h"
#include "drovi/agents/relay.h"
#include "drovi/agents/relay_health.h"
#include "drovi/database/action_store.h"
#include "drovi/database/database_errors.h"
#include "drovi/database/question_store.h"
#include "drovi/database/settings_store.h"
#include "drovi/database/sqlite_db.h"
#include "drovi/database/store.h"
#include "drovi/engine/engine.h"
#include "drovi/engine/exchange_answer_formats.h"
#include "drovi/json/json_value.h"
#include "drovi/net/http.h"
#include "drovi/net/llm_error.h"
#include "drovi/panel/dossier.h"
#include "drovi/providers/model_tasks.h"
#include "drovi/providers/provider_registry.h"
#include "drovi/providers/sentrel_link.h"
#include "drovi/records/time_util.h"

namespace drovi {

namespace {

// Whether relay forecasts are on and the fleet's webhook is set up.
bool relayOn(Engine& engine) {
  return engine.registry().settings().relayForecasts && SentrelLink::url().rfind("http", 0) == 0;
}

// Sends a new relay request when the day's cap allows it; its id, or nothing (logged).
std::optional<std::string> sendRelay(Engine& engine, const Question& question, const std::string& dossier) {
  const std::int64_t cap = engine.registry().settings().relayDailyCap;
  if (relaysToday(engine.store(), engine.clock()) >= cap) {
    engine.log("Sentrel relay: today's " + std::to_string(cap) + " forecast requests are used; it sits out this one");
    return std::nullopt;
  }
  JSONValue::Object fields = {
      {"dossier", relayDossier(dossier, kRelayDossierLimit)},
      {"seat", "current events and X"},
      {"answer_format", std::string(kForecastAnswerFormat)},
  };
  if (question.deadline) fields.emplace("horizon", TimeUtil::isoDay(*question.deadline));
  std::string failure;
  try {
    // A resent post waits on the engine's sleeper.
    HTTPOptions http;
    http.sleeper = &engine.sleeper();
    http.stop = engine.stopToken();
    return dispatch(engine, ActionKind::Forecast, std::string(kSentrel), std::move(fields), question.id, http);
  } catch (const ServiceError& error) {  // not set up, refused, or not reached
    failure = error.what();
  } catch (const SQLiteError& error) {  // the action's row could not be written
    failure = error.what();
  }
  engine.log("Sentrel relay: " + failure);
  return std::nullopt;
}

// The action's answer when it is done and its result reads as JSON. A failed read (which the
// store drops) or a result that is no JSON counts as no answer yet.
std::optional<JSONValue> answerOf(Engine& engine, const std::string& actionID) {
  const std::optional<ActionRecord> action = ActionStore(engine.store().db()).action(actionID);
  if (!action || action->status != "done") return std::nullopt;
  try {
    return JSONValue::parse(action->result);
  } catch (const JSONParseError&) {
    return std::nullopt;
  }
}

}  // namespace

std::optional<std::string> requestRelayForecast(Engine& engine, const Question& question, const std::string& dossier) {
  if (!relayOn(engine)) return std::nullopt;
  expireRelays(engine.store(), engine.clock());
  if (std::optional<std::string> pending = pendingRelay(engine.store(), question.id)) {
    SettingsStore(engine.store().db()).addRelayWaiter(*pending);
    return pending;
  }
  std::optional<std::string> id = sendRelay(engine, question, dossier);
  if (id) SettingsStore(engine.store().db()).addRelayWaiter(*id);
  return id;
}

std::optional<JSONValue> awaitRelay(Engine& engine, const std::string& actionID,
                                    const std::optional<Question>& question) {
  const double patience = SettingsStore(engine.store().db()).get("relay.answered")
                              ? relayPatience(engine, question ? &*question : nullptr)
                              : 0;
  const TimePoint deadline = engine.clock().now() + patience;
  bool announced = false;
  for (;;) {
    collectResponses(engine);
    if (std::optional<JSONValue> answer = answerOf(engine, actionID)) return answer;
    // A stopped engine waits no longer: its program is ending.
    if (engine.clock().now() >= deadline || engine.stopRequested()) return std::nullopt;
    if (!announced && patience > kRelayAnnouncedWaitSeconds) {
      // Minutes of patience are whole or a fleet's quartile plus a margin: never enormous.
      const long minutes = static_cast<long>(std::ceil(patience / 60));
      engine.log("Sentrel relay: waiting up to " + std::to_string(minutes) + " min for Sentrel's answer");
      announced = true;
    }
    engine.sleeper().sleepUnlessStopped(kRelayPollSeconds, engine.stopToken());
  }
}

std::optional<std::string> relayOnly(Engine& engine, std::int64_t questionID) {
  const std::optional<Question> question = QuestionStore(engine.store().db(), engine.clock()).question(questionID);
  if (!question) return std::nullopt;
  // Nothing in flight is given up unless a new request can go: the relay on, the dossier
  // built, the cap not used and the new request sent.
  if (!relayOn(engine)) return std::nullopt;
  std::string dossier;
  try {
    dossier = assembleDossier(engine, *question).text;
  } catch (const ServiceError&) {  // the embedder failed: no dossier, so no request
    return std::nullopt;
  }
  expireRelays(engine.store(), engine.clock());
  std::optional<std::string> id = sendRelay(engine, *question, dossier);
  if (!id) return std::nullopt;
  // A failure is logged and the request goes on: the older request stays pending and expires
  // in time.
  try {
    ActionStore(engine.store().db()).replaceForecastRequests(kSentrel, questionID, *id, engine.clock().now());
  } catch (const SQLiteError& error) {
    engine.log(std::string("Sentrel relay: the older requests could not be ended (") + error.what() + ")");
  }
  return id;
}

}  // namespace drovi
