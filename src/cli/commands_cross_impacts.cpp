// Cross-impact commands: the model's estimate of how open questions bear on each other
// (impacts) and the Monte Carlo over those pairs with its most frequent joint futures
// (simulate).
#include <fmt/printf.h>

#include <algorithm>
#include <memory>
#include <string>
#include <unordered_map>

#include "cli_support.h"
#include "commands.h"
#include "drovi/database/question_store.h"
#include "drovi/database/store.h"
#include "drovi/engine/engine.h"
#include "drovi/estimation/simulation_run.h"
#include "drovi/panel/cross_impact_estimation.h"
#include "drovi/platform/outside_text.h"
#include "drovi/platform/text.h"

namespace drovi::cli {

namespace {

constexpr std::int64_t kNeighboursPerQuestion = 5;
constexpr std::size_t kScenariosShown = 5;
constexpr std::size_t kTextCharacters = 80;

}  // namespace

void commandImpacts(Context& context) { estimateCrossImpacts(*context.engine, kNeighboursPerQuestion); }

void commandSimulate(Context& context) {
  const SimulationRun run = simulate(*context.engine);
  if (!run.result) fail("simulate needs at least two questions with probabilities");
  const std::shared_ptr<const SimulationResult>& result = run.result;
  std::unordered_map<std::int64_t, std::string> texts;
  for (const Question& q :
       QuestionStore(context.engine->store().db(), context.engine->clock()).questions(result->scenarioIDs))
    texts.emplace(q.id, q.text);

  printLine("  Most frequent joint futures of the " + std::to_string(result->scenarioIDs.size()) +
            " most pivotal questions:");
  const std::size_t shown = std::min(kScenariosShown, result->scenarios.size());
  for (std::size_t s = 0; s < shown; ++s) {
    const Scenario& scenario = result->scenarios[s];
    printLine(fmt::sprintf("  %5.1f%%", scenario.frequency * 100));
    for (std::size_t t = 0; t < result->scenarioIDs.size() && t < scenario.outcomes.size(); ++t) {
      const auto text = texts.find(result->scenarioIDs[t]);
      printLine(std::string(8, ' ') + (scenario.outcomes[t] ? "YES" : "no ") + "  " +
                (text == texts.end() ? std::string()
                                     : text::prefixCharacters(outside_text::inOneLine(text->second), kTextCharacters)));
    }
  }
  // The futures stand (the engine keeps them), but the simulated probabilities the command
  // stores were not stored.
  if (!run.notStored.empty()) fail("Failed: the simulated probabilities were not stored: " + run.notStored);
}

}  // namespace drovi::cli
