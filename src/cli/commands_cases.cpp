// The reference-case command: refreshes the corpus of resolved questions, fills the crowd's
// prices, prints the crowd's calibration and, for a question, its reference class (cases).
#include <fmt/printf.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cli_support.h"
#include "commands.h"
#include "drovi/database/question_store.h"
#include "drovi/database/reference_case_store.h"
#include "drovi/database/store.h"
#include "drovi/engine/engine.h"
#include "drovi/graph/embedder.h"
#include "drovi/modules/reference_cases.h"
#include "drovi/modules/reference_class.h"
#include "drovi/net/host_reach.h"
#include "drovi/platform/text.h"

namespace drovi::cli {

namespace {
constexpr std::int64_t kCrowdCases = 5000;
constexpr std::size_t kCriteriaCharacters = 300;
}  // namespace

void commandCases(Context& context) {
  Engine& engine = *context.engine;
  Store& store = engine.store();
  // One pass over the market services for the refresh and the crowd's prices.
  PredictionMarkets::Options markets = PredictionMarkets::Options::fromEnvironment();
  markets.http.hosts = std::make_shared<HostReach>();
  markets.http.announce = [&engine](const std::string& line) { engine.log(line); };
  const CasesRefresh refreshed = refreshReferenceCases(engine, true, markets);
  const CaseCount count = ReferenceCaseStore(store.db()).referenceCaseCount();
  printLine("  " + std::to_string(refreshed.added) + " new; " + std::to_string(count.cases) +
            " resolved questions in the reference class, " + std::to_string(count.yes) + " of them YES");
  // Neither market could be read (each said why in the log): the counts are the stored ones,
  // and the crowd's prices would fail the same way, so they are not asked for. The stored
  // calibration and the question's reference class are still printed; the command fails
  // after them.
  const bool everyServiceFailed = refreshed.everySourceFailed();
  if (!everyServiceFailed) {
    const std::int64_t filled = fillCrowdPrices(
        engine.store(), engine.clock(), kCrowdCases, crowdSecondsFromEnvironment(),
        [&engine](const std::string& line) { engine.log(line); }, markets);
    printLine("  the crowd's prices found for " + std::to_string(filled) + " more");
  }

  const std::vector<CalibrationBucket> calibration = ReferenceCaseStore(store.db()).crowdCalibration();
  if (!calibration.empty()) {
    printLine("  The crowd midway through each question's life, against what happened:");
    for (const CalibrationBucket& row : calibration) {
      printLine(fmt::sprintf(
          "    priced %2d\u2013%3d%%: %4d questions, %3.0f%% resolved YES", row.bucket * 10, row.bucket * 10 + 10,
          row.cases, static_cast<double>(row.yes) / static_cast<double>(std::max<std::int64_t>(row.cases, 1)) * 100));
    }
  }

  // A question's reference class only for a whole number that names a question; without one
  // (or with a word that is no number) no reference section is printed.
  const std::optional<std::int64_t> id = numberOperand(context, 0);
  if (id) {
    const std::optional<Question> question = QuestionStore(store.db(), engine.clock()).question(*id);
    if (!question) {
      namesNothingHere(noQuestion(*id));
    } else {
      // Made by the stored vectors' backend, as every query compared with them.
      Embedder::Embedded query =
          engine.embedQuery(question->text + " " + text::prefixCharacters(question->criteria, kCriteriaCharacters));
      const std::vector<float> vector = query.vectors.empty() ? std::vector<float>() : std::move(query.vectors.front());
      std::vector<TraceItem> used;
      printLine(referenceSection(engine, *question, vector, used));
    }
  }
  if (everyServiceFailed) {
    fail("Failed: " + text::joined(refreshed.failedNames, " and ") +
         " could not be read; the counts, calibration and reference class above are the stored ones");
  }
}

}  // namespace drovi::cli
