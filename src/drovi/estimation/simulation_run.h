#pragma once
// The simulation run: the cross-impact Monte Carlo over the open questions and the stored
// pairs among them, with its results written to question.sim_prob and kept on the engine.
// The estimation of the pairs by a model, which needs the panel's prompts, lives in
// panel/cross_impact_estimation.h.
//
// Calls block the calling thread; the simulation itself runs on every active processor.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "drovi/estimation/cross_impact.h"
#include "drovi/records/question.h"

namespace drovi {

class Engine;
class Store;

// The seed of every simulation run, so that unchanged questions, pairs and settings always
// give the same simulated probabilities.
inline constexpr std::uint64_t kSimulationSeed = 10510513;

// The questions both cross-impact operations work on: of the 1,000 open questions the store
// lists first (most recently updated first), those with a probability, each with it (its own
// probability, else its market price), in that order.
std::vector<std::pair<Question, double>> crossImpactQuestions(Store& store);

// What one simulation run gives: the result (none with fewer than two questions), and, when
// the database refused the simulated probabilities, SQLite's text (else empty).
struct SimulationRun {
  std::shared_ptr<const SimulationResult> result;
  std::string notStored;
};

// With fewer than two such questions: no result (no log line, no writes, the engine's last
// result unchanged). Otherwise builds the model from them and the stored pairs between open
// questions, simulates the setting `simulationRuns` runs with kSimulationSeed, 8 scenario
// questions and 12 top scenarios, and in one transaction sets sim_prob of every question of
// the model: its simulated probability when a stored pair links it, else NULL. A transaction
// that cannot run (the database held by another process, a write it refuses) stores none of
// them: it is logged as "Simulated probabilities not stored: " and SQLite's text, which the
// run's `notStored` holds, and the result still stands. The result is kept as the engine's
// last simulation, "Simulated R joint futures of N questions in S s on C cores" is logged and
// the run returned. Throws DatabaseDamagedError, and std::invalid_argument for a setting of
// runs beyond what the simulator counts.
SimulationRun simulate(Engine& engine);

}  // namespace drovi
