// JSON reading and writing against nlohmann::json on the same ~10 MB document in the same
// run, and the extraction scan on hostile (unbalanced) text of growing length.
//
// Counters:
//   Parse / Write: drovi_MBps and nlohmann_MBps (throughput of each in this run, thread
//   CPU time) and speedup (nlohmann's time divided by ours: above 1 means faster).
//   FirstJSON*/AllJSON*: ns_per_byte, which stays flat when the scan is linear; the
//   benchmark's own BigO fit over the lengths is printed as well.

#include <benchmark/benchmark.h>

#include <malloc.h>
#include <time.h>

#include <nlohmann/json.hpp>
#include <random>
#include <string>

#include "drovi/json/json_extract.h"
#include "drovi/json/json_value.h"

namespace {

using drovi::JSONValue;

// Thread CPU time in seconds: on a busy machine it is far steadier than wall time, and both
// sides of each ratio are measured the same way.
double cpuSeconds() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// A deterministic document of about `bytes` bytes: records of the kinds the system stores
// (texts with escapes and non-ASCII, integers, fractions, booleans, nulls, nested lists).
std::string makeDocument(size_t bytes) {
  std::mt19937_64 rng(42);
  std::uniform_real_distribution<double> unit(0, 1);
  const char* words[] = {"market",   "forecast",     "Kyiv", "élection",    "tariff \"hike\"",
                         "rate/cut", "línea\nnueva", "東京", "probability", "signal\t7"};
  JSONValue::Array records;
  size_t approx = 0;
  for (int64_t id = 0; approx < bytes; ++id) {
    JSONValue r = JSONValue::object({
        {"id", id},
        {"title", std::string(words[rng() % 10]) + " " + words[rng() % 10] + " " + words[rng() % 10]},
        {"prob", unit(rng)},
        {"weight", unit(rng) * 1000},
        {"count", static_cast<int64_t>(rng() % 100000)},
        {"open", rng() % 2 == 0},
        {"resolved", nullptr},
        {"tags", JSONValue::array({words[rng() % 10], words[rng() % 10], int64_t(rng() % 50)})},
        {"source", JSONValue::object({{"url", "https://example.org/news/" + std::to_string(rng() % 1000000)},
                                      {"score", unit(rng) - 0.5},
                                      {"lang", "en"}})},
    });
    approx += 275;
    records.push_back(std::move(r));
  }
  return JSONValue(std::move(records)).text();
}

const std::string& document() {
  static const std::string doc = makeDocument(10 * 1000 * 1000);
  return doc;
}

void setCounters(benchmark::State& state, size_t bytes, double ours, double floor) {
  const double n = static_cast<double>(state.iterations());
  state.counters["drovi_MBps"] = static_cast<double>(bytes) * n / ours / 1e6;
  state.counters["nlohmann_MBps"] = static_cast<double>(bytes) * n / floor / 1e6;
  state.counters["speedup"] = floor / ours;
  state.counters["doc_MB"] = static_cast<double>(bytes) / 1e6;
}

// Runs `f` once and returns its thread CPU time; its result is destroyed after the clock
// stops, so freeing is not counted.
template <typename F>
double timed(F&& f) {
  const double t0 = cpuSeconds();
  auto result = f();
  const double t = cpuSeconds() - t0;
  benchmark::DoNotOptimize(result);
  return t;
}

// Times ours and nlohmann's alternately, each starting first every other iteration, so
// neither gains from the order of allocations.
template <typename Ours, typename Floor>
void compare(benchmark::State& state, size_t bytes, Ours&& ours, Floor&& floor) {
  double oursTotal = 0, floorTotal = 0;
  bool oursFirst = true;
  for (auto _ : state) {
    double a = 0, b = 0;
    if (oursFirst) {
      a = timed(ours);
      b = timed(floor);
    } else {
      b = timed(floor);
      a = timed(ours);
    }
    oursFirst = !oursFirst;
    oursTotal += a;
    floorTotal += b;
    state.SetIterationTime(a);
  }
  setCounters(state, bytes, oursTotal, floorTotal);
}

void Parse(benchmark::State& state) {
  const std::string& doc = document();
  compare(
      state, doc.size(), [&] { return JSONValue::parse(doc); }, [&] { return nlohmann::json::parse(doc); });
}
BENCHMARK(Parse)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

void Write(benchmark::State& state) {
  const std::string& doc = document();
  const JSONValue v = JSONValue::parse(doc);
  const nlohmann::json j = nlohmann::json::parse(doc);
  compare(
      state, v.text().size(), [&] { return v.text(); }, [&] { return j.dump(); });
}
BENCHMARK(Write)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

// Hostile texts for the extraction scan, each `n` bytes long.
std::string hostile(int kind, size_t n) {
  std::string s;
  s.reserve(n + 16);
  std::mt19937 rng(7);
  switch (kind) {
    case 0: {  // random brackets, quotes, backslashes and a little else
      const char alphabet[] = "{}[]\"\\,:1 a";
      while (s.size() < n) s.push_back(alphabet[rng() % (sizeof alphabet - 1)]);
      break;
    }
    case 1:  // openers that never close, each before a quote
      while (s.size() < n) s += "{\"a\":[\"";
      break;
    case 2: {  // deeply nested and balanced, but failing at the innermost value
      const size_t half = (n - 3) / 2;
      s = std::string(half, '[') + "1,]" + std::string(half - 1, ']');
      break;
    }
    case 3:  // long lists that never close, one inside the other
      while (s.size() < n) s += "[1,2,3,\"x\",4,5,6,7,8,9,0,";
      break;
  }
  s.resize(n);
  return s;
}

const char* kHostileNames[] = {"random", "unclosed_quotes", "deep_failing", "unclosed_lists"};

template <bool kAll>
void Extract(benchmark::State& state) {
  const int kind = static_cast<int>(state.range(0));
  const size_t n = static_cast<size_t>(state.range(1));
  const std::string text = hostile(kind, n);
  double total = 0;
  for (auto _ : state) {
    const auto t0 = cpuSeconds();
    if constexpr (kAll) {
      auto v = drovi::JSONExtract::allJSON(text);
      benchmark::DoNotOptimize(v);
    } else {
      auto v = drovi::JSONExtract::firstJSON(text);
      benchmark::DoNotOptimize(v);
    }
    total += (cpuSeconds() - t0);
  }
  state.SetLabel(kHostileNames[kind]);
  state.SetComplexityN(static_cast<int64_t>(n));
  state.counters["ns_per_byte"] = total * 1e9 / (static_cast<double>(state.iterations()) * static_cast<double>(n));
}

void extractArgs(benchmark::internal::Benchmark* b, int kind) {
  for (int64_t n : {100'000, 300'000, 1'000'000}) b->Args({kind, n});
  b->Complexity(benchmark::oN)->Unit(benchmark::kMillisecond);
}

#define DROVI_EXTRACT_BENCH(fn, kind, name) \
  BENCHMARK_TEMPLATE(Extract, fn)->Name(name)->Apply([](benchmark::internal::Benchmark* b) { extractArgs(b, kind); })

DROVI_EXTRACT_BENCH(false, 0, "FirstJSON/random");
DROVI_EXTRACT_BENCH(false, 1, "FirstJSON/unclosed_quotes");
DROVI_EXTRACT_BENCH(false, 2, "FirstJSON/deep_failing");
DROVI_EXTRACT_BENCH(false, 3, "FirstJSON/unclosed_lists");
DROVI_EXTRACT_BENCH(true, 0, "AllJSON/random");
DROVI_EXTRACT_BENCH(true, 2, "AllJSON/deep_failing");

}  // namespace

int main(int argc, char** argv) {
  // Keep freed memory inside the process: otherwise every call of a large scan maps fresh
  // pages, and on a virtual machine the page faults, not the scan, set the figures. Every
  // benchmark (and both sides of each ratio) runs under the same setting.
  mallopt(M_MMAP_THRESHOLD, 1 << 30);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
