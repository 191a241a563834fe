#pragma once
// Cross impacts between open questions: the matrix of log-odds shifts built from the stored
// pairs (CrossImpactModel), the seeded Monte Carlo over it (CrossImpactSimulator) and what it
// gives (SimulationResult): each question's simulated probability, the simulated conditional
// probabilities, the most frequent joint outcomes of the most pivotal questions (Scenario)
// and, on request, their outcome tree (Branch).
//
// A run decides the questions one after another in a fresh random order; each decided
// question adds its row of shifts to the log-odds of the questions not yet decided. The runs
// are cut into 16 chunks, each with a generator seeded from the seed and its own number, so
// the result depends only on the model, the runs and the seed, never on the thread count or
// on which chunk finishes first.
//
// Everything here is pure computation on values: no database, no model calls, no log.
// Thread safety: the types are plain values; simulate may be called from any thread and
// runs its chunks on parallelFor.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "drovi/records/question.h"

namespace drovi {

struct CrossImpactModel {
  // Builds the model from (question id, probability) pairs and the stored pairs: marginals
  // clamped into [0.005, 0.995] (0.5 when not finite); for each pair whose two questions are
  // both in the model and differ, shiftYes[a][b] and shiftNo[a][b] move B from the value the
  // pair and A's marginal imply to P(B | A yes) and P(B | A no), scaled by the confidence
  // clamped into [0, 1]. A later pair for the same (a, b) replaces an earlier one. Throws
  // std::invalid_argument when an id is given twice.
  CrossImpactModel(const std::vector<std::pair<std::int64_t, double>>& questions,
                   const std::vector<CrossImpact>& impacts);
  // The ids and marginals as given (no clamping) and every shift 0, for a caller to fill.
  // Throws std::invalid_argument when the two lists differ in length.
  CrossImpactModel(std::vector<std::int64_t> ids, std::vector<double> marginals);

  // Position i holds question ids[i] with probability marginals[i].
  std::vector<std::int64_t> ids;
  std::vector<double> marginals;
  // shiftYes[i][j] is added to question j's log-odds when question i comes out yes, shiftNo
  // when it comes out no. Both are n rows of n.
  std::vector<std::vector<double>> shiftYes;
  std::vector<std::vector<double>> shiftNo;
};

// One joint outcome of the scenario questions. `id` is the pattern in base 2 (bit t set when
// the t-th scenario question came out yes; "0" when none did).
struct Scenario {
  std::string id;
  // One per scenario question, in the order of SimulationResult::scenarioIDs.
  std::vector<bool> outcomes;
  // The share of the runs with this joint outcome.
  double frequency = 0;

  bool operator==(const Scenario&) const = default;
};

// One node of the outcome tree: "root", or the path from it as "1" (yes) and "0" (no), one
// character per level.
struct Branch {
  std::string id;
  // The scenario question decided here and its outcome on this branch; absent on the root.
  std::optional<std::int64_t> questionID;
  std::optional<bool> outcome;
  // The share of runs with every outcome of the path, and that share over the parent's.
  double joint = 1;
  double conditional = 1;
  // The yes branch first, then the no branch, each only when not pruned.
  std::vector<Branch> children;

  bool operator==(const Branch&) const = default;
};

struct SimulationResult {
  // The model's question ids, position for position.
  std::vector<std::int64_t> ids;
  // The runs simulated: 16 × ceil(runs asked / 16), 0 when nothing ran.
  std::int64_t runs = 0;
  // Per position, the share of runs in which the question came out yes.
  std::vector<double> adjusted;
  // conditional[i][j]: the share of runs with i yes in which j was also yes; a question that
  // never came out yes has `adjusted` as its row.
  std::vector<std::vector<double>> conditional;
  // The scenario questions (the most uncertain and most connected), in position order.
  std::vector<std::int64_t> scenarioIDs;
  // The most frequent joint outcomes of the scenario questions, most frequent first (equal
  // frequencies in pattern order).
  std::vector<Scenario> scenarios;
  // Every joint outcome pattern of the scenario questions that occurred, with its share.
  // Only the first 64 scenario questions have a bit.
  std::map<std::uint64_t, double> distribution;

  // The simulated probability of the question `id` (its first position), or none.
  std::optional<double> adjustedProbability(std::int64_t id) const;
  // The outcome tree of the first `depth` scenario questions (a depth below 0 counts as 0),
  // leaving out every branch whose joint share is below `prune`, with everything below it.
  // With `prune` 0 every branch is kept, so the tree has 2^depth leaves: keep the depth small.
  Branch tree(int depth, double prune) const;

  bool operator==(const SimulationResult&) const = default;
};

namespace CrossImpactSimulator {

// The runs above which simulate refuses: a chunk counts its runs in 32-bit counters.
inline constexpr std::int64_t kMaxRuns = 16 * static_cast<std::int64_t>(UINT32_MAX);

// Runs the Monte Carlo: 16 chunks of ceil(runs / 16) runs each on parallelFor with `threads`
// threads (0: every active processor; the result is the same on any count). Without
// questions, or with `runs` 0 or below, the result holds the ids and marginals only.
// `scenarioSize` and `topScenarios` below 0 count as 0. Throws std::invalid_argument when the
// model's lists and matrices are not all n long, or when `runs` is above kMaxRuns.
SimulationResult simulate(const CrossImpactModel& model, std::int64_t runs, std::uint64_t seed, int scenarioSize,
                          int topScenarios, std::size_t threads = 0);

}  // namespace CrossImpactSimulator

}  // namespace drovi
