#include "drovi/agents/relay_health.h"

#include <fmt/printf.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "drovi/database/store.h"
#include "drovi/engine/engine.h"
#include "drovi/engine/model_tasks.h"
#include "drovi/engine/provider_registry.h"
#include "drovi/json/json_value.h"

namespace drovi {

namespace {

constexpr double kSecondsPerDay = 86'400;
// The patience reads the fleet's record of the last two weeks.
constexpr double kPatienceDays = 14;
// Added to the fleet's 75th-percentile answer time, in minutes.
constexpr double kPatienceMargin = 2;
// Caps of the patience in minutes: ordinary and tournament ("metaculus") questions.
constexpr double kPatienceCap = 20;
constexpr double kTournamentPatienceCap = 30;
constexpr std::string_view kTournamentOrigin = "metaculus";

// The "model" text of a stored answer, "" when it is no JSON object or names none.
std::string modelOf(std::string_view result) {
  try {
    return JSONValue::parse(result)["model"].stringValue().value_or("");
  } catch (const JSONParseError&) {
    return "";
  }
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

RelayHealth relayHealth(Engine& engine, double days) {
  RelayHealth health;
  const TimePoint cutoff = engine.clock().now() - days * kSecondsPerDay;
  std::vector<double> minutes;
  // The latest answer's stored text, copied only when a row becomes the latest.
  std::string latestResult;
  const auto visit = [&](const Row& row) {
    ++health.sent;
    const std::string_view status = row.textView("status");
    if (status == "done") {
      ++health.answered;
      const std::optional<TimePoint> completed = row.optDate("completed_at");
      if (!completed) return;
      minutes.push_back(std::max(0.0, (*completed - row.date("created_at")) / 60));
      if (!health.lastAnswer || *completed > *health.lastAnswer) {
        health.lastAnswer = completed;
        latestResult.assign(row.textView("result"));
      }
    } else if (status == "error") {
      ++health.failed;
    } else {
      ++health.waiting;
    }
  };
  try {
    engine.store().db().forEachRow(
        "SELECT status, created_at, completed_at, result FROM action WHERE target = ? AND created_at > ?",
        {std::string(kSentrel), cutoff}, visit);
  } catch (const SQLiteError&) {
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
  const std::optional<double> p75 = relayHealth(engine, kPatienceDays).p75Minutes;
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

}  // namespace drovi
