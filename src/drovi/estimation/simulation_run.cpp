/*
 * Simulates the open questions jointly and writes the outcome back to them. simulate takes its
 * questions from crossImpactQuestions, joins them with the stored pairs into a model, runs it,
 * stores the probabilities and then hands the result to the engine. A refused write does not stop
 * that last step; its text travels back in the returned run.
 */
#include "drovi/estimation/simulation_run.h"

#include <chrono>
#include <unordered_set>

#include <fmt/printf.h>

#include "drovi/database/database_errors.h"
#include "drovi/database/forecast_store.h"
#include "drovi/database/question_store.h"
#include "drovi/database/sqlite_db.h"
#include "drovi/database/store.h"
#include "drovi/engine/engine.h"
#include "drovi/platform/system_info.h"
#include "drovi/providers/provider_registry.h"

namespace drovi {

namespace {

constexpr std::int64_t kQuestionLimit = 1000;
constexpr int kScenarioSize = 8;
constexpr int kTopScenarios = 12;

}  // namespace

std::vector<std::pair<Question, double>> crossImpactQuestions(Store& store) {
  std::vector<std::pair<Question, double>> result;
  for (Question& question :
       QuestionStore(store.db(), systemClock()).questions(QuestionStatus::Open, "", kQuestionLimit)) {
    const std::optional<double> probability = question.prob ? question.prob : question.marketProb;
    // `probability` is a copy, so moving the question away in the same call leaves it intact.
    if (probability) result.emplace_back(std::move(question), *probability);
  }
  return result;
}

SimulationRun simulate(Engine& engine) {
  const std::vector<std::pair<Question, double>> questions = crossImpactQuestions(engine.store());
  // A pair needs two questions, so there is nothing to simulate below that.
  if (questions.size() < 2) return {};
  std::vector<std::pair<std::int64_t, double>> marginals;
  marginals.reserve(questions.size());
  for (const auto& [question, probability] : questions) marginals.emplace_back(question.id, probability);
  Store& store = engine.store();
  const std::vector<CrossImpact> pairs = ForecastStore(store.db(), engine.clock()).crossImpacts(true);
  const CrossImpactModel model(marginals, pairs);

  const auto start = std::chrono::steady_clock::now();
  const std::int64_t runs = engine.registry().settings().simulationRuns;
  // The engine and the caller share this one object, and const keeps either from changing it under
  // the other.
  auto result = std::make_shared<const SimulationResult>(
      CrossImpactSimulator::simulate(model, runs, kSimulationSeed, kScenarioSize, kTopScenarios));

  // Holds both ends of each pair. A question outside it is written as NULL, which also clears a
  // value from an earlier run whose pair is gone.
  std::unordered_set<std::int64_t> linked;
  for (const CrossImpact& pair : pairs) {
    linked.insert(pair.a);
    linked.insert(pair.b);
  }
  std::string notStored;
  onDatabaseError(
      [&] {
        store.db().transaction([&] {
          for (std::size_t i = 0; i < result->ids.size(); ++i) {
            const std::int64_t id = result->ids[i];
            // All of them or none: a failing write undoes the others and is logged below.
            QuestionStore(store.db(), engine.clock())
                .setSimulatedProbability(id,
                                         linked.count(id) ? std::optional<double>(result->adjusted[i]) : std::nullopt);
          }
        });
      },
      [&](const SQLiteError& error) {
        notStored = error.what();
        engine.log("Simulated probabilities not stored: " + notStored);
      });

  engine.setLastSimulation(result);
  // Covers the simulation and the writes, but not the loading of questions and pairs.
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // fmt formats by the argument's real type, so %d also suits the 64-bit counts.
  engine.log(fmt::sprintf("Simulated %d joint futures of %d questions in %.2f s on %d cores", result->runs,
                          model.ids.size(), seconds, activeProcessorCount()));
  return {result, notStored};
}

}  // namespace drovi
