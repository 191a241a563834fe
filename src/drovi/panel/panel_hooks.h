#pragma once
// What the end of a panel run needs from the outside agents (the Sentrel fleet and
// commissioned research), gathered in one place. The end of a run takes a PanelHooks value,
// so a test can put its own in.
//
// Every hook of PanelHooks::standard() is the outside agents' own.
// fleetAddress and dispatchDeepDive are defined in agents/dispatch_hooks.cpp; outsideView
// and recentDeepDive in agents/research_hooks.cpp; requestRelayForecast and awaitRelay, the
// fleet's relay seat, in agents/relay_request.cpp. relayProbability and relayModel, the
// readings of a fleet answer, are defined in agents/relay.cpp.
//
// Thread safety: the hooks may be called from any thread; dispatchDeepDive runs on an
// engine background task.

#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include "drovi/engine/model_tasks.h"
#include "drovi/json/json_value.h"
#include "drovi/platform/clock.h"
#include "drovi/records/outside_view.h"
#include "drovi/records/question.h"

namespace drovi {

class Engine;

// Every member must be set: start from standard() and replace what differs.
struct PanelHooks {
  // Asks the fleet for a relay forecast of the question from the whole dossier text; the id
  // of its forecast action, among whose waiters the run then counts (Store::addRelayWaiter;
  // the run leaves them once, when its wait or the run ends), or nothing when the fleet is
  // not asked this time.
  std::function<std::optional<std::string>(Engine&, const Question& question, const std::string& dossier)>
      requestRelayForecast;
  // Waits (as long as the relay patience allows) for the fleet's answer to the relay
  // action `actionID` on `question`; its JSON, or nothing when none arrived in time.
  std::function<std::optional<JSONValue>(Engine&, const std::string& actionID, const Question& question)> awaitRelay;
  // The newest estimate of research finished on the question no more than `maxAge` seconds
  // ago, or nothing.
  std::function<std::optional<OutsideView>(Engine&, std::int64_t questionID, double maxAge)> outsideView;
  // The fleet's webhook address ("" when not set up), for choosing where research goes.
  FleetAddress fleetAddress;
  // Whether a deep dive on the question is pending or done, created within the last
  // `within` seconds.
  std::function<bool(Engine&, std::int64_t questionID, double within)> recentDeepDive;
  // Commissions a deep dive ("deep_dive") from `target` with the payload `fields`. Runs on an
  // engine background task; `stop` is requested when the engine is going away (the work
  // should still finish what it has begun). Its errors are ignored.
  std::function<void(Engine&, const std::string& target, const JSONValue& fields, std::int64_t questionID,
                     std::stop_token stop)>
      dispatchDeepDive;

  // The hooks listed above.
  static PanelHooks standard();
};

namespace panel_hooks {

// The fleet's webhook address, "" when not set up (SentrelLink::url).
std::string fleetAddress();
// Commissions the deep dive through the dispatch, with the default network options; `stop`
// is not passed on, so a commission begun is finished before the engine goes. Throws what
// the dispatch throws.
void dispatchDeepDive(Engine& engine, const std::string& target, const JSONValue& fields, std::int64_t questionID,
                      std::stop_token stop);
// The newest estimate of the question's finished research no older than `maxAge` seconds
// (agents/research_context.h).
std::optional<OutsideView> outsideView(Engine& engine, std::int64_t questionID, double maxAge);
// Whether a deep dive on the question, pending or done, was commissioned within the last
// `within` seconds (agents/research_context.h).
bool recentDeepDive(Engine& engine, std::int64_t questionID, double within);

}  // namespace panel_hooks

// The probability a fleet answer states: the answer must be an object with a non-empty
// array "drivers" and a "probability" that is a number or a numeric text (one ending in "%"
// divided by 100); a value above 1 and at most 100 is read as a percentage; the result is
// clamped to [0.005, 0.995]. Nothing otherwise.
std::optional<double> relayProbability(const JSONValue& answer);

// "sentrel (" + at most the first 40 characters of the answer's trimmed "model" text + ")",
// or "sentrel" when that text is missing or empty.
std::string relayModel(const JSONValue& answer);

// The bodies of standard()'s relay hooks (agents/relay_request.cpp).
namespace panel_hooks {
std::optional<std::string> requestRelayForecast(Engine& engine, const Question& question, const std::string& dossier);
std::optional<JSONValue> awaitRelay(Engine& engine, const std::string& actionID, const Question& question);
}  // namespace panel_hooks

}  // namespace drovi
