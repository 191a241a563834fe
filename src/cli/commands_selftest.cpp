// selftest: times the local compute paths with fixed loads: the embedding of 600 sentences,
// 200 nearest-neighbour searches over the graph's vector index, and 200,000 Monte Carlo runs
// over a chain of 40 linked questions.
#include <fmt/printf.h>

#include <chrono>
#include <string>
#include <vector>

#include "cli_support.h"
#include "commands.h"
#include "drovi/engine/engine.h"
#include "drovi/estimation/cross_impact.h"
#include "drovi/estimation/simulation_run.h"
#include "drovi/graph/embedder.h"
#include "drovi/graph/vector_index.h"
#include "drovi/platform/system_info.h"

namespace drovi::cli {

namespace {

// The loads are fixed so that timings from different runs can be compared. kSearches should stay
// at or below kSentences, because every search takes one sentence vector as its query.
constexpr int kSentences = 600;
constexpr std::size_t kSearches = 200;
// The marginals below rise by 0.02 a question from 0.10, so 40 questions end at 0.88; a chain of
// 46 would reach 1.0, which is certainty.
constexpr int kChainQuestions = 40;
constexpr std::int64_t kMonteCarloRuns = 200'000;

// The steady clock never goes backwards, so a correction of the system time during a load cannot
// distort its figure.
double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

void commandSelftest(Context& context) {
  Engine& engine = *context.engine;
  printLine("  Embedding backend: " + engine.embedder().backendLabel());

  std::vector<std::string> sentences;
  sentences.reserve(kSentences);
  for (int i = 0; i < kSentences; ++i) {
    sentences.push_back("Sentence number " + std::to_string(i) + " about tariffs, alliances and the price of wheat.");
  }
  auto start = std::chrono::steady_clock::now();
  // The whole batch goes to the embedder in one call, so the time is that of batch embedding, not
  // of 600 separate calls.
  const std::vector<std::vector<float>> vectors = engine.embedder().embed(sentences);
  printLine(fmt::sprintf("  Embedded %d sentences in %.2f s (%d dimensions)", vectors.size(), secondsSince(start),
                         vectors.empty() ? 0 : vectors.front().size()));

  start = std::chrono::steady_clock::now();
  VectorIndex::SearchOptions options;
  options.limit = 10;
  options.minScore = -1;
  // The sentence vectors are used as queries against whatever the engine's index already holds;
  // this command does not add them to it. The results are dropped, since the time alone matters.
  for (std::size_t i = 0; i < kSearches && i < vectors.size(); ++i) engine.index().search(vectors[i], options);
  printLine(fmt::sprintf("  200 nearest-neighbour searches over %d nodes in %.3f s", engine.index().count(),
                         secondsSince(start)));

  std::vector<std::int64_t> ids;
  std::vector<double> marginals;
  for (int i = 0; i < kChainQuestions; ++i) {
    ids.push_back(i + 1);
    marginals.push_back(0.1 + 0.02 * i);
  }
  CrossImpactModel model(ids, marginals);
  // Stopping at i + 1 < 40 gives 39 links, from 0 to 1 up to 38 to 39. The first index is the
  // earlier question, the second the one it shifts: by 0.8 after a yes, by -0.4 after a no.
  for (int i = 0; i + 1 < kChainQuestions; ++i) {
    model.shiftYes[i][i + 1] = 0.8;
    model.shiftNo[i][i + 1] = -0.4;
  }
  start = std::chrono::steady_clock::now();
  // The constant seed keeps the random draws from being a source of difference between two
  // timings.
  const SimulationResult result = CrossImpactSimulator::simulate(model, kMonteCarloRuns, kSimulationSeed, 8, 12);
  printLine(fmt::sprintf("  %d Monte Carlo runs over 40 linked questions in %.2f s on %d cores", result.runs,
                         secondsSince(start), activeProcessorCount()));
}

}  // namespace drovi::cli
