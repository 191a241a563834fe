// Start-up on a large graph: a database of 100,000 nodes that all have a 512-dimension vector,
// prepared once before (so every one-time step is done), measured three ways, each against a
// floor timed in the same iterations (floor and own work in turn, the order alternating, so
// that a machine busy with other work slows both alike; medians reported):
//   StatsCommandAsAProcess  `drovi-cli --db DB stats` as a whole process against
//                           `sqlite3 DB "select count(*) from node"` (also their processor
//                           times, "own_cpu_ms", "floor_cpu_ms", "cpu_ratio");
//   EngineStart             Engine(path) plus prepare() in this process against opening the
//                           file with the C API and counting its nodes;
//   EngineStartThenSearch   the same plus one vector search and one keyword scoring, which
//                           load the two indexes, against reading every node's vector, title
//                           and summary with the C API.
// Each reports "own_ms", "floor_ms" and "ratio" (own / floor).

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "drovi/engine/engine.h"
#include "drovi/graph/lexicon.h"
#include "drovi/graph/vector_index.h"
#include "drovi/modules/rule_base.h"
#include "support/bench_support.h"

namespace {

using drovi::bench::BenchFolder;
using drovi::bench::check;
using drovi::bench::childEnvironment;
using drovi::bench::closedLoopbackPort;
using drovi::bench::insertWeighedEvents;
using drovi::bench::placeMapFiles;
using drovi::bench::runMeasured;

// Every start prepares the map layers and the gazetteer in the background: their services
// point at the refusing discard port, so no measured start reaches the internet.
[[maybe_unused]] const bool kMapsOffline = [] {
  ::setenv("DROVI_MAPS_URL", "http://127.0.0.1:9", 1);
  ::setenv("DROVI_GEONAMES_URL", "http://127.0.0.1:9", 1);
  return true;
}();

constexpr int kNodes = 100'000;
constexpr int kDimension = 512;

using Clock = std::chrono::steady_clock;

// The options of an engine as the programs make it: with the rule base's start-up steps.
drovi::EngineOptions startOptions() { return drovi::EngineOptions{.ruleBase = drovi::ruleBaseSteps()}; }

// The benchmark's folder (also the home of the processes it starts), removed at exit.
BenchFolder& folder() {
  static BenchFolder made{"drovi-engine-bench"};
  return made;
}

// A database with kNodes embedded nodes, built once per process and prepared once, so that
// the measured starts find every marker set and the backend unchanged.
// Each event comes with the weight row an earlier weighing would have left: the novelty of an
// event is worked out once, at its first weighing, by comparing it with every other event,
// which for all kNodes at once takes the better part of an hour. With the rows in place the
// preparing start only weighs again what changes with time and the open questions, as any
// start of a long-used database does.
const std::string& benchDatabase() {
  static const std::string path = [] {
    const std::string file = (folder().dir / "drovi.sqlite").string();
    placeMapFiles(folder().dir / "Maps");
    {
      drovi::Engine engine(file, startOptions());
      engine.prepare();
    }
    insertWeighedEvents(file, kNodes, kDimension);
    {
      drovi::Engine engine(file, startOptions());
      engine.prepare();
    }  // embeds the seed's nodes, if any
    return file;
  }();
  return path;
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t mid = values.size() / 2;
  return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

template <class F>
double millisecondsOf(F&& f) {
  const auto start = Clock::now();
  f();
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Times `floor` and `own` once each per iteration, in alternating order, and reports the
// medians and their ratio; the benchmark's own time is that of `own`.
template <class Floor, class Own>
void paired(benchmark::State& state, Floor&& floor, Own&& own) {
  std::vector<double> floors, owns;
  bool floorFirst = true;
  for (auto _ : state) {
    double ownMs = 0;
    if (floorFirst) floors.push_back(millisecondsOf(floor));
    ownMs = millisecondsOf(own);
    owns.push_back(ownMs);
    if (!floorFirst) floors.push_back(millisecondsOf(floor));
    floorFirst = !floorFirst;
    state.SetIterationTime(ownMs / 1000);
  }
  state.counters["floor_ms"] = median(floors);
  state.counters["own_ms"] = median(owns);
  state.counters["ratio"] = median(owns) / median(floors);
}

// ---- Whole processes ---------------------------------------------------------------------------

// The started program's environment: home and data folders inside the benchmark's folder,
// and local-model discovery refused at once.
std::vector<std::string> statsEnvironment() {
  return childEnvironment(folder().dir / "home",
                          {{"DROVI_OLLAMA_URL", "http://127.0.0.1:" + std::to_string(closedLoopbackPort())}});
}

void StatsCommandAsAProcess(benchmark::State& state) {
  const std::string sqlite3Program = DROVI_SQLITE3_PROGRAM;
  if (sqlite3Program.empty()) {
    state.SkipWithError("the sqlite3 program was not found when the benchmark was configured");
    return;
  }
  const std::string& file = benchDatabase();
  const std::vector<std::string> environment = statsEnvironment();
  const std::vector<std::string> own = {DROVI_CLI_PROGRAM, "--db", file, "stats"};
  const std::vector<std::string> floor = {sqlite3Program, file, "select count(*) from node"};
  if (runMeasured(own, environment).status != 0 || runMeasured(floor, environment).status != 0) {
    state.SkipWithError("a program failed");
    return;
  }
  int failures = 0;
  std::vector<double> floorCPU, ownCPU;
  const auto run = [&](const std::vector<std::string>& argv, std::vector<double>& cpu) {
    const drovi::bench::MeasuredRun measured = runMeasured(argv, environment);
    failures += measured.status != 0;
    cpu.push_back(measured.cpuMs);
  };
  paired(
      state, [&] { run(floor, floorCPU); }, [&] { run(own, ownCPU); });
  if (failures > 0) state.SkipWithError("a program failed");
  // Processor time (user and system) as well: the part of a process's cost that other work on
  // the machine disturbs least.
  state.counters["floor_cpu_ms"] = median(floorCPU);
  state.counters["own_cpu_ms"] = median(ownCPU);
  state.counters["cpu_ratio"] = median(ownCPU) / median(floorCPU);
}

// ---- In this process ---------------------------------------------------------------------------

std::int64_t countNodesRaw(const std::string& file) {
  sqlite3* db = nullptr;
  check(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), db);
  sqlite3_stmt* select = nullptr;
  check(sqlite3_prepare_v2(db, "SELECT count(*) FROM node", -1, &select, nullptr), db);
  check(sqlite3_step(select), db);
  const std::int64_t count = sqlite3_column_int64(select, 0);
  sqlite3_finalize(select);
  sqlite3_close(db);
  return count;
}

// Every stored node vector read into one matrix of floats, and every title and summary into
// texts, with the bare C API: what the two indexes cannot do without.
std::size_t readIndexesRaw(const std::string& file) {
  sqlite3* db = nullptr;
  check(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), db);
  check(sqlite3_exec(db, "PRAGMA mmap_size=268435456", nullptr, nullptr, nullptr), db);
  sqlite3_stmt* select = nullptr;
  check(sqlite3_prepare_v2(db,
                           "SELECT n.id, n.kind, n.subkind, v.embedding FROM node_vector AS v JOIN node AS n ON n.id = "
                           "v.node_id WHERE v.embedding IS NOT NULL",
                           -1, &select, nullptr),
        db);
  std::vector<float> floats;
  floats.reserve(static_cast<std::size_t>(kNodes) * kDimension);
  std::size_t rows = 0;
  while (sqlite3_step(select) == SQLITE_ROW) {
    const auto* blob = static_cast<const float*>(sqlite3_column_blob(select, 3));
    const int bytes = sqlite3_column_bytes(select, 3);
    floats.insert(floats.end(), blob, blob + bytes / 4);
    ++rows;
  }
  sqlite3_finalize(select);
  check(sqlite3_prepare_v2(db, "SELECT id, title, summary FROM node", -1, &select, nullptr), db);
  std::vector<std::string> texts;
  texts.reserve(kNodes);
  while (sqlite3_step(select) == SQLITE_ROW) {
    std::string text(reinterpret_cast<const char*>(sqlite3_column_text(select, 1)));
    text += ' ';
    text += reinterpret_cast<const char*>(sqlite3_column_text(select, 2));
    texts.push_back(std::move(text));
  }
  sqlite3_finalize(select);
  sqlite3_close(db);
  benchmark::DoNotOptimize(floats.data());
  benchmark::DoNotOptimize(texts.data());
  return rows;
}

void EngineStart(benchmark::State& state) {
  const std::string& file = benchDatabase();
  std::int64_t nodes = 0;
  paired(
      state, [&] { nodes = countNodesRaw(file); },
      [&] {
        drovi::Engine engine(file, startOptions());
        engine.prepare();
      });
  state.counters["nodes"] = static_cast<double>(nodes);
}

void EngineStartThenSearch(benchmark::State& state) {
  const std::string& file = benchDatabase();
  std::size_t rows = 0, hits = 0;
  paired(
      state, [&] { rows = readIndexesRaw(file); },
      [&] {
        drovi::Engine engine(file, startOptions());
        engine.prepare();
        const std::vector<float> query(kDimension, 1.0f / 32);
        drovi::VectorIndex::SearchOptions options;
        hits = engine.index().search(query, options).size();
        hits += engine.lexicon().scores("markets summary").size();
      });
  state.counters["vectors"] = static_cast<double>(rows);
  state.counters["hits"] = static_cast<double>(hits);
}

BENCHMARK(StatsCommandAsAProcess)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(20);
BENCHMARK(EngineStart)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(20);
BENCHMARK(EngineStartThenSearch)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(4);

}  // namespace

BENCHMARK_MAIN();
