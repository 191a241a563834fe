#pragma once
// What the end of a panel run needs from the outside agents (the Sentrel fleet and
// commissioned research), gathered in one place. A panel run takes a PanelAgents value from
// its caller: the fleet's relay seat and the dispatch of a deep dive lie above the panel, so
// the outside agents make the standard one (agents/agent_services.h, panelAgents()), and a
// test puts its own in.
//
// Thread safety: the members may be called from any thread; dispatchDeepDive runs on an
// engine background task.

#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include "drovi/json/json_value.h"
#include "drovi/platform/clock.h"
#include "drovi/providers/model_tasks.h"
#include "drovi/records/outside_view.h"
#include "drovi/records/question.h"

namespace drovi {

class Engine;

// Every member must be set.
struct PanelAgents {
  // Asks the fleet for a relay forecast of the question from the whole dossier text; the id
  // of its forecast action, among whose waiters the run then counts (SettingsStore::addRelayWaiter;
  // the run leaves them once, when its wait or the run ends), or nothing when the fleet is
  // not asked this time.
  std::function<std::optional<std::string>(Engine&, const Question& question, const std::string& dossier)>
      requestRelayForecast;
  // Waits (as long as the relay patience allows) for the fleet's answer to the relay
  // action `actionID` on `question`; its JSON, or nothing when none arrived in time.
  std::function<std::optional<JSONValue>(Engine&, const std::string& actionID, const Question& question)> awaitRelay;
  // The newest estimate of research finished on the question no more than `maxAgeSeconds`
  // ago, or nothing.
  std::function<std::optional<OutsideView>(Engine&, std::int64_t questionID, double maxAgeSeconds)> outsideView;
  // The fleet's webhook address ("" when not set up), for choosing where research goes.
  FleetAddress fleetAddress;
  // Whether a deep dive on the question is pending or done, created within the last
  // `withinSeconds`.
  std::function<bool(Engine&, std::int64_t questionID, double withinSeconds)> recentDeepDive;
  // Commissions a deep dive ("deep_dive") from `target` with the payload `fields`. Runs on an
  // engine background task; `stop` is requested when the engine is going away (the work
  // should still finish what it has begun). Its errors are ignored.
  std::function<void(Engine&, const std::string& target, const JSONValue& fields, std::int64_t questionID,
                     std::stop_token stop)>
      dispatchDeepDive;
};

}  // namespace drovi
