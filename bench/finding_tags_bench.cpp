// Tagging findings (FindingTags::tags, run over every harvested finding and once over every
// stored one) on 100,000 synthetic findings, against a floor measured in the same run: one
// byte search per keyword over the same texts already lower-cased. Reports "own_ms",
// "floor_ms" and "ratio" (own time / floor); the goal is a ratio within 1.5.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "drovi/graph/finding_tags.h"
#include "drovi/platform/text.h"

namespace {

using drovi::FindingTag;
namespace FindingTags = drovi::FindingTags;
using Clock = std::chrono::steady_clock;

constexpr int kFindings = 100'000;

struct Finding {
  std::string title;
  std::string summary;
};

// Titles and summaries of news-like length; about one in ten carries a keyword, a few a
// "Historical:" prefix, a few a non-ASCII letter.
std::vector<Finding> makeFindings() {
  const std::vector<std::string> filler = {"government", "Minister",  "announced", "talks",   "Border",   "economy",
                                           "market",     "election",  "report",    "Sources", "regional", "pressure",
                                           "officials",  "agreement", "Capital",   "weeks",   "troops"};
  const std::vector<std::string> keywords = {"desertion", "Blasphemy", "secularism", "tribalism", "martyrdom",
                                             "AWOL",      "antisemit", "conscript",  "zealot",    "hindutva"};
  std::mt19937 random(7);
  std::vector<Finding> findings;
  findings.reserve(kFindings);
  for (int i = 0; i < kFindings; ++i) {
    Finding f;
    if (i % 50 == 0) f.title = "Historical: ";
    if (i % 20 == 7) f.title += "Région ";
    for (int w = 0; w < 9; ++w) f.title += filler[random() % filler.size()] + " ";
    for (int w = 0; w < 40; ++w) {
      f.summary += filler[random() % filler.size()] + " ";
      if (random() % 400 == 0) f.summary += keywords[random() % keywords.size()] + " ";
    }
    findings.push_back(std::move(f));
  }
  return findings;
}

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

void BM_FindingTags(benchmark::State& state) {
  const std::vector<Finding> findings = makeFindings();
  std::vector<std::string> lowered;
  lowered.reserve(findings.size());
  for (const Finding& f : findings) lowered.push_back(drovi::text::lowercased(f.title + " " + f.summary));
  std::vector<std::string_view> words;
  for (FindingTag tag : FindingTags::beliefThemes()) {
    for (std::string_view w : FindingTags::words(tag)) words.push_back(w);
  }

  double own = 0;
  double base = 0;
  std::int64_t rounds = 0;
  std::size_t sink = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    for (const Finding& f : findings) sink += FindingTags::tags(f.title, f.summary).size();
    own += secondsSince(start);
    state.PauseTiming();
    start = Clock::now();
    for (const std::string& text : lowered) {
      for (std::string_view w : words) sink += text.find(w) != std::string::npos ? 1 : 0;
    }
    base += secondsSince(start);
    state.ResumeTiming();
    ++rounds;
  }
  benchmark::DoNotOptimize(sink);
  state.counters["own_ms"] = 1e3 * own / static_cast<double>(rounds);
  state.counters["floor_ms"] = 1e3 * base / static_cast<double>(rounds);
  state.counters["ratio"] = own / base;
}
BENCHMARK(BM_FindingTags)->Unit(benchmark::kMillisecond)->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
