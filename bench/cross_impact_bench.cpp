// The cross-impact Monte Carlo against the floor it cannot beat, measured in the same run:
// 20,000 runs over 1,000 questions and 5,000 pairs on 2 threads, and the same runs drawing
// every question independently from its marginal and tallying the same counts (no order, no
// shifts, no scenarios). Reports both times, "ratio" (own over floor) and the peak resident
// memory each reached above what the process held before it ("own_peak_mb", "floor_peak_mb").

#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "drovi/estimation/cross_impact.h"
#include "drovi/platform/parallel_for.h"
#include "drovi/probability/prob.h"

namespace {

using drovi::CrossImpact;
using drovi::CrossImpactModel;
using drovi::SplitMix64;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kQuestions = 1000;
constexpr std::size_t kPairs = 5000;
constexpr std::int64_t kRuns = 20000;
constexpr std::size_t kThreads = 2;
constexpr std::uint64_t kSeed = 10510513;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double uniform(SplitMix64& g) { return static_cast<double>(g.next() >> 11) * 0x1p-53; }

CrossImpactModel makeModel() {
  SplitMix64 g(42);
  std::vector<std::pair<std::int64_t, double>> questions;
  for (std::size_t i = 0; i < kQuestions; ++i) {
    questions.emplace_back(static_cast<std::int64_t>(i + 1), 0.05 + 0.9 * uniform(g));
  }
  std::vector<CrossImpact> pairs;
  while (pairs.size() < kPairs) {
    CrossImpact c;
    c.a = static_cast<std::int64_t>(g.next() % kQuestions) + 1;
    c.b = static_cast<std::int64_t>(g.next() % kQuestions) + 1;
    if (c.a == c.b) continue;
    c.pGivenA = uniform(g);
    c.pGivenNotA = uniform(g);
    c.confidence = uniform(g);
    pairs.push_back(c);
  }
  return CrossImpactModel(questions, pairs);
}

// The floor: 16 chunks of independent draws, each tallying per-question and joint yes counts
// (the joint counts as the simulator keeps them: one flat upper triangle of 32-bit counters),
// summed afterwards.
std::uint64_t floorRun(const CrossImpactModel& model) {
  const std::size_t n = model.ids.size();
  const std::int64_t per = (kRuns + 15) / 16;
  struct Tally {
    std::vector<std::uint64_t> happened;
    std::vector<std::uint32_t> joint;
  };
  std::array<std::optional<Tally>, 16> slots;
  std::mutex lock;
  drovi::parallelFor(
      16,
      [&](std::size_t c) {
        SplitMix64 g(kSeed + (c + 1) * 0x9E3779B97F4A7C15ULL);
        Tally t{std::vector<std::uint64_t>(n, 0), std::vector<std::uint32_t>(n * (n + 1) / 2, 0)};
        std::vector<std::uint32_t> flags(n);
        std::vector<std::uint32_t> yes;
        yes.reserve(n);
        for (std::int64_t run = 0; run < per; ++run) {
          yes.clear();
          for (std::size_t j = 0; j < n; ++j) {
            flags[j] = uniform(g) < model.marginals[j] ? 1 : 0;
            if (flags[j]) yes.push_back(static_cast<std::uint32_t>(j));
          }
          for (const std::uint32_t j : yes) {
            ++t.happened[j];
            std::uint32_t* row = t.joint.data() + (j * n - static_cast<std::size_t>(j) * (j + 1) / 2);
            for (std::size_t k = j; k < n; ++k) row[k] += flags[k];
          }
        }
        std::lock_guard<std::mutex> guard(lock);
        slots[c] = std::move(t);
      },
      kThreads);
  std::vector<std::uint64_t> total(n, 0);
  std::vector<std::uint64_t> joint(n * (n + 1) / 2, 0);
  for (const std::optional<Tally>& slot : slots) {
    for (std::size_t j = 0; j < n; ++j) total[j] += slot->happened[j];
    for (std::size_t e = 0; e < joint.size(); ++e) joint[e] += slot->joint[e];
  }
  return total[0] + joint[1];
}

// The resident-memory high-water mark of the process, in bytes, and its reset (Linux).
std::int64_t peakResident() {
  std::ifstream status("/proc/self/status");
  std::string word;
  while (status >> word) {
    if (word == "VmHWM:") {
      std::int64_t kb = 0;
      status >> kb;
      return kb * 1024;
    }
  }
  return 0;
}
std::int64_t resident() {
  std::ifstream status("/proc/self/status");
  std::string word;
  while (status >> word) {
    if (word == "VmRSS:") {
      std::int64_t kb = 0;
      status >> kb;
      return kb * 1024;
    }
  }
  return 0;
}
void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

void BM_CrossImpactSimulation(benchmark::State& state) {
  const CrossImpactModel model = makeModel();
  double own = 0;
  double base = 0;
  std::int64_t ownPeak = 0;
  std::int64_t floorPeak = 0;
  std::int64_t calls = 0;
  for (auto _ : state) {
    resetPeak();
    std::int64_t before = resident();
    auto start = Clock::now();
    const drovi::SimulationResult result = drovi::CrossImpactSimulator::simulate(model, kRuns, kSeed, 8, 12, kThreads);
    own += secondsSince(start);
    ownPeak = std::max(ownPeak, peakResident() - before);
    benchmark::DoNotOptimize(result.adjusted.data());

    state.PauseTiming();
    resetPeak();
    before = resident();
    start = Clock::now();
    benchmark::DoNotOptimize(floorRun(model));
    base += secondsSince(start);
    floorPeak = std::max(floorPeak, peakResident() - before);
    state.ResumeTiming();
    ++calls;
  }
  state.counters["own_ms"] = 1e3 * own / static_cast<double>(calls);
  state.counters["floor_ms"] = 1e3 * base / static_cast<double>(calls);
  state.counters["ratio"] = own / base;
  state.counters["own_peak_mb"] = static_cast<double>(ownPeak) / (1 << 20);
  state.counters["floor_peak_mb"] = static_cast<double>(floorPeak) / (1 << 20);
}
BENCHMARK(BM_CrossImpactSimulation)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
