// The panel command: forecast one question, or the open questions that have no probability
// yet, and print the rows of a single run.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "cli_support.h"
#include "commands.h"
#include "drovi/agents/agent_services.h"
#include "drovi/database/forecast_store.h"
#include "drovi/database/question_store.h"
#include "drovi/database/sqlite_db.h"
#include "drovi/database/store.h"
#include "drovi/engine/engine.h"
#include "drovi/net/http.h"
#include "drovi/net/llm_error.h"
#include "drovi/panel/panel_run.h"
#include "drovi/platform/outside_text.h"
#include "drovi/records/question.h"

namespace drovi::cli {

namespace {

constexpr std::int64_t kDefaultBatch = 5;
constexpr std::int64_t kCandidates = 1000;
constexpr std::int64_t kRowsRead = 500;

// forecast all [N]: the first N open questions without a probability, one run after another;
// a failed run costs only its own line, and status 1 only when every run failed.
void forecastUnforecast(Engine& engine, std::int64_t count) {
  std::vector<std::int64_t> ids;
  for (const Question& q :
       QuestionStore(engine.store().db(), engine.clock()).questions(QuestionStatus::Open, "", kCandidates)) {
    if (static_cast<std::int64_t>(ids.size()) >= count) break;
    if (!q.prob) ids.push_back(q.id);
  }
  std::size_t failures = 0;
  for (const std::int64_t id : ids) {
    // A question the models or the database fail on is named and the batch goes on; anything
    // else (a damaged file, a fault of the program) ends it.
    const auto failed = [&](const std::exception& error) {
      printLine("  ! #" + std::to_string(id) + ": " + outside_text::inOneLine(error.what()));
      ++failures;
    };
    try {
      forecast(engine, id, panelAgents());
    } catch (const ServiceError& error) {
      failed(error);
    } catch (const SQLiteError& error) {
      failed(error);
    }
  }
  failWhenEveryItemFailed(ids.size(), failures, "question", "questions");
}

}  // namespace

void commandForecast(Context& context) {
  // Start-up has refused a missing operand; "all" is exact (not "ALL").
  Engine& engine = *context.engine;
  if (context.rest[0] == "all") {
    forecastUnforecast(engine, countOperand(context, 1, kDefaultBatch));
    return;
  }
  const std::optional<std::int64_t> id = numberOperand(context, 0);
  if (!id) operandError(context);
  // "That question no longer exists" is the panel's word for a question deleted during its
  // run; an id that never named one is said as every command says it.
  existingQuestion(engine, *id);

  const ForecastOutcome outcome = forecast(engine, *id, panelAgents());
  // The rows this run stored, newest first; rows of runs made at the same time are not shown.
  for (const Forecast& row : ForecastStore(engine.store().db(), engine.clock()).forecasts(*id, kRowsRead)) {
    if (row.runID != outcome.runID) continue;
    printLine("  " + percent(row.probability) + "  " + outside_text::inOneLine(row.source + " " + row.model));
    if (!row.rationale.empty()) printLine("        " + outside_text::inOneLine(row.rationale));
  }
}

}  // namespace drovi::cli
