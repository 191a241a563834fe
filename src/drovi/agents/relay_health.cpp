#include "drovi/agents/relay_health.h"

#include <fmt/printf.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "drovi/database/action_store.h"
#include "drovi/database/database_errors.h"
#include "drovi/database/relay_store.h"
#include "drovi/database/store.h"
#include "drovi/engine/engine.h"
#include "drovi/json/json_value.h"
#include "drovi/platform/clock.h"
#include "drovi/platform/text.h"
#include "drovi/providers/model_tasks.h"
#include "drovi/providers/provider_registry.h"
#include "drovi/records/action.h"
#include "drovi/records/spheres.h"

namespace drovi {

namespace {

// The patience reads the fleet's record of the last two weeks.
constexpr double kPatienceDays = 14;
// Added to the fleet's 75th-percentile answer time, in minutes.
constexpr double kPatienceMargin = 2;
// Caps of the patience in minutes: ordinary and tournament ("metaculus") questions.
constexpr double kPatienceCap = 20;
constexpr double kTournamentPatienceCap = 30;
constexpr std::string_view kTournamentOrigin = "metaculus";
// A harvest request without findings fails once it is older than two days.
constexpr double kHarvestGrace = 172'800;

// The "model" text of a stored answer trimmed of blanks and line breaks at both ends, "" when
// it is no JSON object or names none.
std::string modelOf(std::string_view result) {
  try {
    return text::trimmed(JSONValue::parse(result)["model"].stringValue().value_or(""));
  } catch (const JSONParseError&) {
    return "";
  }
}

// The sphere a harvest request names in its payload's "sphere", or none.
const Sphere* requestedSphere(const ActionRecord& action) {
  std::string id;
  try {
    id = JSONValue::parse(action.payload)["sphere"].stringValue().value_or("");
  } catch (const JSONParseError&) {
    return nullptr;
  }
  for (const Sphere& sphere : Spheres::all()) {
    if (sphere.id == id) return &sphere;
  }
  return nullptr;
}

}  // namespace

std::string RelayHealth::summary() const {
  if (sent < 1) return "No requests sent yet";
  std::string line = std::to_string(answered) + " of " + std::to_string(sent) + " answered";
  if (medianMinutes) line += fmt::sprintf(", usually in %.0f min", *medianMinutes);
  if (waiting > 0) line += ", " + std::to_string(waiting) + " waiting";
  if (failed > 0) line += ", " + std::to_string(failed) + " failed";
  if (!lastModel.empty()) line += "; latest answer from " + lastModel;
  return line;
}

RelayHealth relayHealth(Store& store, const Clock& clock, double days) {
  RelayHealth health;
  const TimePoint cutoff = clock.now() - days * kSecondsPerDay;
  std::vector<double> minutes;
  // The latest answer's stored text, copied only when a row becomes the latest.
  std::string latestResult;
  const auto visit = [&](const RelayStore::SentAction& action) {
    ++health.sent;
    if (action.status == "done") {
      ++health.answered;
      const std::optional<TimePoint> completed = action.completedAt;
      if (!completed) return;
      minutes.push_back(std::max(0.0, (*completed - action.createdAt) / 60));
      if (!health.lastAnswer || *completed > *health.lastAnswer) {
        health.lastAnswer = completed;
        latestResult.assign(action.result);
      }
    } else if (action.status == "error") {
      ++health.failed;
    } else {
      ++health.waiting;
    }
  };
  const bool read = RelayStore(store.db()).forEachSent(kSentrel, cutoff, visit);
  if (!read) {
    // Counted as no rows.
    health = RelayHealth{};
    minutes.clear();
  }
  if (!minutes.empty()) {
    const std::size_t c = minutes.size();
    std::sort(minutes.begin(), minutes.end());
    health.medianMinutes = minutes[c / 2];
    health.p75Minutes = minutes[std::min(c - 1, static_cast<std::size_t>(std::floor(0.75 * static_cast<double>(c))))];
  }
  // Only the latest answer's model is wanted, so only its answer is decoded.
  if (health.lastAnswer) health.lastModel = modelOf(latestResult);
  return health;
}

double relayPatience(Engine& engine, const Question* question) {
  const double wait = static_cast<double>(engine.registry().settings().relayWaitMinutes);
  const std::optional<double> p75 = relayHealth(engine.store(), engine.clock(), kPatienceDays).p75Minutes;
  const double floor = p75 ? *p75 + kPatienceMargin : wait;
  const double cap = question && question->origin == kTournamentOrigin ? kTournamentPatienceCap : kPatienceCap;
  return std::min(std::max(wait, floor), cap) * 60;
}

double relayPatienceMinutes(Engine& engine, bool tournament) {
  if (!tournament) return relayPatience(engine, nullptr) / 60;
  Question question;
  question.origin = std::string(kTournamentOrigin);
  return relayPatience(engine, &question) / 60;
}

std::int64_t settleHarvestRequests(Store& store, TimePoint now, const std::function<void(const std::string&)>& log) {
  RelayStore relays(store.db());
  ActionStore actions(store.db());
  std::int64_t settled = 0;
  // Every request's end lands in one transaction (one commit, not one per request); when it
  // cannot commit, nothing is written, nothing counts, and the log says so.
  const bool committed = onDatabaseError(
      [&] {
        store.db().transaction([&] {
          for (const ActionRecord& action : actions.pendingActions(kSentrel)) {
            if (action.kind != ActionKind::Harvest) continue;
            const Sphere* sphere = requestedSphere(action);
            if (!sphere) continue;  // left pending: nothing here can tell when it is answered
            // A failed read counts as no findings: the two-day rule still applies.
            const RelayStore::Findings found = relays.harvestFindings("Sentrel: " + sphere->title, action.createdAt);
            const std::int64_t findings = found.count;
            if (findings > 0) {
              const std::string result = JSONValue::object({{"action", "harvest"},
                                                            {"via", "harvest folder"},
                                                            {"sphere", sphere->id},
                                                            {"findings", findings}})
                                             .text();
              // Only a request this call ends (another collection may have got there first) is
              // counted; it is completed at its newest finding's time with one statement, so its
              // completion and that time land together or not at all (then it stays pending).
              // A completion the database refuses leaves that request pending, logged and not
              // counted; the others go on.
              try {
                if (actions.completeAction(action.id, "done", result, found.last.value_or(now))) ++settled;
              } catch (const SQLiteError& error) {
                log("Sentrel: harvest request " + action.id + " could not be ended (" + error.what() + ")");
              }
            } else if (now - action.createdAt > kHarvestGrace) {
              try {
                actions.completeAction(action.id, "error", "no findings for this sphere within two days", now);
              } catch (const SQLiteError& error) {
                log("Sentrel: harvest request " + action.id + " could not be ended (" + error.what() + ")");
              }
            }
          }
        });
        return true;
      },
      [&](const SQLiteError& error) {
        log(std::string("Sentrel: the ends of the harvest requests could not be stored (") + error.what() + ")");
        return false;
      });
  if (!committed) settled = 0;
  if (settled > 0) {
    log("Sentrel: " + std::to_string(settled) + " harvest request" + (settled == 1 ? "" : "s") +
        " answered through the harvest folder");
  }
  return settled;
}

std::int64_t settleHarvestRequestsNow(Store& store, const Clock& clock,
                                      const std::function<void(const std::string&)>& log) {
  return settleHarvestRequests(store, clock.now(), log);
}

}  // namespace drovi
