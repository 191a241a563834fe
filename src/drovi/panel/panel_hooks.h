#pragma once
// What the end of a panel run needs from the outside agents (the Sentrel fleet and
// commissioned research), gathered in one place until that code exists. The end of a run
// takes a PanelHooks value, so a test or a later subsystem can put its own in.
//
// The stand-ins of PanelHooks::standard() do the least their step needs:
// - requestRelayForecast: the fleet is never asked for a relay forecast (no action id, no
//   marker written);
// - awaitRelay: the fleet never answers a relay request here (no relay answer);
// - outsideView: there is no commissioned research to draw an estimate from (no research);
// - recentDeepDive: none is recent, since none is ever commissioned here.
// fleetAddress and dispatchDeepDive are the outside agents' own (panel_hooks::fleetAddress
// and panel_hooks::dispatchDeepDive below, defined in agents/dispatch_hooks.cpp).
// relayProbability and relayModel are the real readings of a fleet answer; they move to the
// agents' folder with the rest.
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
#include "drovi/records/question.h"

namespace drovi {

class Engine;

// The newest estimate stated by finished commissioned research on a question.
struct OutsideView {
  double probability = 0.5;
  // Who did the research: the commission's target, "sentrel" for the fleet.
  std::string source;
  // When the commission finished (else when it was made).
  TimePoint date = 0;
};

// Every member must be set: start from standard() and replace what differs.
struct PanelHooks {
  // Asks the fleet for a relay forecast of the question from the whole dossier text; the id
  // of its forecast action, whose marker "relay.awaiting.<id>" then holds "1", or nothing
  // when the fleet is not asked this time.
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

  // The stand-ins listed above.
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

}  // namespace panel_hooks

// The probability a fleet answer states: the answer must be an object with a non-empty
// array "drivers" and a "probability" that is a number or a numeric text (one ending in "%"
// divided by 100); a value above 1 and at most 100 is read as a percentage; the result is
// clamped to [0.005, 0.995]. Nothing otherwise.
std::optional<double> relayProbability(const JSONValue& answer);

// "sentrel (" + at most the first 40 characters of the answer's trimmed "model" text + ")",
// or "sentrel" when that text is missing or empty.
std::string relayModel(const JSONValue& answer);

}  // namespace drovi
