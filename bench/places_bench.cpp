// Reading places in a report of about 1.5 KB against a plain substring scan of the same names
// over the same text (std::string_view::find for each name, every occurrence), in the same run.
//
// Mentions: Places::mentions against a scan of the names of both place patterns; the ICU
// alternations of the same names (the reference the matcher stands in for) are timed beside
// them. Origin: Places::origin of a report without a dateline whose speaker comes late, against
// a scan of the speaker names.
//
// Counters: drovi_us, floor_us and icu_us (thread CPU time per report) and ratio (ours divided
// by the floor: the goal is 2 or below).

#include <benchmark/benchmark.h>

#include <time.h>

#include <string>
#include <string_view>
#include <vector>

#include "drovi/places/name_patterns.h"
#include "drovi/places/places.h"

namespace {

using drovi::Places::NamePattern;

double cpuSeconds() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

template <typename F>
double timed(F&& f) {
  const double t0 = cpuSeconds();
  auto result = f();
  const double t = cpuSeconds() - t0;
  benchmark::DoNotOptimize(result);
  return t;
}

const std::string& report() {
  static const std::string text = [] {
    std::string r =
        "Oil prices rose on Tuesday after tankers reported harassment near the Strait of Hormuz, "
        "while insurers raised premiums for ships bound for the Red Sea and the Suez Canal. Analysts in "
        "Singapore noted that freight rates on the Asia-Europe trade lane had doubled since January, and some "
        "carriers now sail around the Cape of Good Hope instead. In Washington, officials weighed new "
        "sanctions; the Fed kept rates on hold and Treasuries rallied as the S&P 500 slipped. Shipping "
        "data showed fewer calls at Rotterdam and Hamburg, and European gas prices climbed on worries "
        "about supplies from Ras Laffan. Meanwhile Ukrainian drones struck a refinery near Novorossiysk "
        "and a depot in the Belgorod region, and the Black Sea grain corridor stayed open. Chipmakers "
        "fell: TSMC and Samsung shares dropped after new export rules, and ASML cut its outlook on weaker orders "
        "from China. Satellite images from Maxar showed new construction on Mischief Reef in the South "
        "China Sea, where Philippine vessels were blocked near Second Thomas Shoal. ";
    while (r.size() < 1400) r += "Markets were calm elsewhere, with traders waiting for more data next week. ";
    r += "The ministry in Tokyo has announced talks, and the Kremlin said it would respond.";
    return r;
  }();
  return text;
}

size_t scan(const std::vector<std::string>& names, std::string_view text) {
  size_t found = 0;
  for (const std::string& name : names) {
    for (size_t at = text.find(name); at != std::string_view::npos; at = text.find(name, at + 1)) ++found;
  }
  return found;
}

void Mentions(benchmark::State& state) {
  const std::string& text = report();
  std::vector<std::string> names = drovi::Places::patternNames(NamePattern::places);
  const auto& sensitive = drovi::Places::patternNames(NamePattern::placesCaseSensitive);
  names.insert(names.end(), sensitive.begin(), sensitive.end());
  if (drovi::Places::mentions(text).size() < 10) state.SkipWithError("the report names too few places");
  double ours = 0, floor = 0, icu = 0;
  for (auto _ : state) {
    const double a = timed([&] { return drovi::Places::mentions(text); });
    const double b = timed([&] { return scan(names, text); });
    const double c = timed([&] {
      return drovi::Places::findNamesByRegex(NamePattern::places, text).size() +
             drovi::Places::findNamesByRegex(NamePattern::placesCaseSensitive, text).size();
    });
    ours += a;
    floor += b;
    icu += c;
    state.SetIterationTime(a);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["names"] = static_cast<double>(names.size());
  state.counters["text_bytes"] = static_cast<double>(text.size());
  state.counters["drovi_us"] = ours / n * 1e6;
  state.counters["floor_us"] = floor / n * 1e6;
  state.counters["icu_us"] = icu / n * 1e6;
  state.counters["ratio"] = ours / floor;
}
BENCHMARK(Mentions)->UseManualTime()->Unit(benchmark::kMicrosecond)->MinTime(1.0);

void Origin(benchmark::State& state) {
  const std::string& text = report();
  const auto& names = drovi::Places::patternNames(NamePattern::speakers);
  const auto* place = drovi::Places::origin(text);
  if (place == nullptr || place->name != "Tokyo") state.SkipWithError("the report's speaker was not found");
  double ours = 0, floor = 0, icu = 0;
  for (auto _ : state) {
    const double a = timed([&] { return drovi::Places::origin(text); });
    const double b = timed([&] { return scan(names, text); });
    const double c = timed([&] { return drovi::Places::findNamesByRegex(NamePattern::speakers, text).size(); });
    ours += a;
    floor += b;
    icu += c;
    state.SetIterationTime(a);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["names"] = static_cast<double>(names.size());
  state.counters["drovi_us"] = ours / n * 1e6;
  state.counters["floor_us"] = floor / n * 1e6;
  state.counters["icu_us"] = icu / n * 1e6;
  state.counters["ratio"] = ours / floor;
}
BENCHMARK(Origin)->UseManualTime()->Unit(benchmark::kMicrosecond)->MinTime(1.0);

}  // namespace

BENCHMARK_MAIN();
