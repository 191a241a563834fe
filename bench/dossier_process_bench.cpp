// The dossier command as a whole process on graphs of 10,000 to 1,000,000 current events, each
// with a 512-dimension vector and the weight row an earlier weighing would have left (made as
// engine_bench.cpp makes its graph), each database built and prepared once:
//   DossierAsAProcess   `drovi-cli --db DB dossier 1` (the first start after the database was
//                       prepared is run once beforehand and not measured) against
//                       `sqlite3 DB "select count(*) from node"`, in turn, the order
//                       alternating, medians reported: "own_ms", "floor_ms", "ratio"; and the
//                       command's peak memory, from /proc/PID/status sampled every millisecond
//                       while it runs (support/bench_support.h, runMeasured): "peak_rss_anon_mb"
//                       (the largest anonymous resident memory, RssAnon: what the process holds
//                       for itself, not the file pages it shares with others; about what
//                       process_memory_bench.cpp reports as "anon_mb", which is not its
//                       "private_mb": that also counts the pages of files only the process maps)
//                       and "peak_rss_mb" (its peak resident set, VmHWM, which counts shared file
//                       pages too).
//   DossierCommonWordsAsAProcess  the same for a question whose words nearly every event holds
//                       (`kCommonWordsQuestion`, added to the graph when it is missing): its
//                       keyword scores give every event a boost.
//   FirstDossier        the same command once after the files the engine keeps beside the
//                       database (everything but the database and its journal) are removed,
//                       as after a change that no later start has caught up with yet.
//   NeighboursAsAProcess `drovi-cli --db DB neighbours TEXT`, the same way as the dossier: one
//                       search per node kind and nothing else that grows with the graph (the
//                       dossier also reads its keywords' lists from the database's keyword
//                       index).
// Each also runs at 100,000 and 1,000,000 events on a graph built like a user's (bench/support's
// insertUserGraph, "UserGraph" in the name), whose common-words question holds the four words
// of every event ("world news reported today") among others.
// The databases live in a folder of the system's temporary folder, removed when the next size
// starts and at exit; with DROVI_BENCH_KEEP_DIR set, in that folder instead, kept for later
// runs and taken up again by them (support/bench_support.h). DROVI_BENCH_BASELINE_CLI, when set, names another
// drovi-cli (an earlier build) that each benchmark also measures, as "<name>Baseline", on the same graphs.

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "drovi/engine/engine.h"
#include "drovi/platform/clock.h"
#include "support/bench_support.h"

namespace {

using drovi::bench::BenchFolder;
using drovi::bench::builtBefore;
using drovi::bench::closedLoopbackPort;
using drovi::bench::insertWeighedEvents;
using drovi::bench::markBuilt;
using drovi::bench::MeasuredRun;
using drovi::bench::placeMapFiles;

// Every start prepares the map layers and the gazetteer in the background: their services
// point at the refusing discard port, so no measured start reaches the internet.
[[maybe_unused]] const bool kMapsOffline = [] {
  ::setenv("DROVI_MAPS_URL", "http://127.0.0.1:9", 1);
  ::setenv("DROVI_GEONAMES_URL", "http://127.0.0.1:9", 1);
  return true;
}();

constexpr int kDimension = 512;

// Every keyword of it but "pass" is held by every event of the graph (support/bench_support.h
// gives each the same words but its number).
constexpr const char* kCommonWordsQuestion = "Will the number of market events in the summary text pass several words?";

// Its words "world news reported today" are in every event of a graph like a user's.
constexpr const char* kUserCommonWordsQuestion = "Will the world news reported today mention a ceasefire this year?";

// One graph: its folder (removed with it) and database, and the id of the common-words question.
struct Graph {
  int nodes = 0;
  bool user = false;
  std::unique_ptr<BenchFolder> folder;
  std::string database;
  std::int64_t commonWords = 0;
};

// The id of the open question of `text` in the database at `file`, added when it is missing.
std::int64_t questionOf(const std::string& file, const char* text) {
  sqlite3* db = nullptr;
  drovi::bench::check(sqlite3_open(file.c_str(), &db), db);
  sqlite3_stmt* find = nullptr;
  drovi::bench::check(sqlite3_prepare_v2(db, "SELECT id FROM question WHERE text = ?", -1, &find, nullptr), db);
  sqlite3_bind_text(find, 1, text, -1, SQLITE_STATIC);
  std::int64_t id = 0;
  if (sqlite3_step(find) == SQLITE_ROW) id = sqlite3_column_int64(find, 0);
  sqlite3_finalize(find);
  if (id == 0) {
    sqlite3_stmt* add = nullptr;
    drovi::bench::check(
        sqlite3_prepare_v2(db, "INSERT INTO question(text, created_at) VALUES(?, 0)", -1, &add, nullptr), db);
    sqlite3_bind_text(add, 1, text, -1, SQLITE_STATIC);
    drovi::bench::check(sqlite3_step(add), db);
    sqlite3_finalize(add);
    id = sqlite3_last_insert_rowid(db);
  }
  sqlite3_close(db);
  return id;
}

// The graph of `nodes` current events, built once; building another size removes the last.
const Graph& graph(int nodes, bool user = false) {
  static Graph current;
  if (current.nodes == nodes && current.user == user) return current;
  current = Graph{};
  current.nodes = nodes;
  current.user = user;
  current.folder = std::make_unique<BenchFolder>(std::string("drovi-dossier-process-bench-") + (user ? "user-" : "") +
                                                 std::to_string(nodes));
  current.database = (current.folder->dir / "drovi.sqlite").string();
  const char* common = user ? kUserCommonWordsQuestion : kCommonWordsQuestion;
  if (builtBefore(*current.folder, "graph")) {
    current.commonWords = questionOf(current.database, common);
    return current;
  }
  for (const auto& entry : std::filesystem::directory_iterator(current.folder->dir)) {
    std::filesystem::remove_all(entry.path());  // what a run that did not finish left
  }
  placeMapFiles(current.folder->dir / "Maps");
  {
    drovi::Engine engine(current.database);
    engine.prepare();
  }
  if (user) {
    drovi::bench::insertUserGraph(current.database, nodes, 11, drovi::systemClock().now());
  } else {
    insertWeighedEvents(current.database, nodes, kDimension);
  }
  current.commonWords = questionOf(current.database, common);
  {
    drovi::Engine engine(current.database);
    engine.prepare();
  }
  markBuilt(*current.folder, "graph");
  return current;
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t mid = values.size() / 2;
  return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

// This process's environment with the home, data and temporary folders inside the graph's
// folder, and local-model discovery refused at once.
std::vector<std::string> childEnvironment(const Graph& g) {
  const std::filesystem::path home = g.folder->dir / "home";
  return drovi::bench::childEnvironment(
      home,
      {{"TMPDIR", home.string()}, {"DROVI_OLLAMA_URL", "http://127.0.0.1:" + std::to_string(closedLoopbackPort())}});
}

// Runs the program without input and with its output thrown away and waits for it, sampling
// its memory (/proc/PID/status) every millisecond.
MeasuredRun runToEnd(const std::vector<std::string>& argv, const std::vector<std::string>& environment) {
  return drovi::bench::runMeasured(argv, environment,
                                   {.memory = drovi::bench::MemorySampling::status,
                                    .samplingPeriod = std::chrono::milliseconds(1),
                                    .inputFromNull = true});
}

const char* kSqlite3 = DROVI_SQLITE3_PROGRAM;

// Removes every file of the graph's folder but the database and its journals, the map
// folder, the home folder and the bench's own marks: what an engine keeps beside the database
// to spare later starts.
void removeKeptFiles(const Graph& g) {
  for (const auto& entry : std::filesystem::directory_iterator(g.folder->dir)) {
    const std::string name = entry.path().filename().string();
    if (name == "drovi.sqlite" || name == "drovi.sqlite-wal" || name == "drovi.sqlite-shm" || name == "Maps" ||
        name == "home" || name.ends_with(".built")) {
      continue;
    }
    std::filesystem::remove_all(entry.path());
  }
}

// Runs `own` against the floor in turn, the order alternating, and reports the medians and
// the peak memory of `own`.
void measureProcess(benchmark::State& state, const Graph& g, const std::vector<std::string>& own) {
  if (std::string(kSqlite3).empty()) {
    state.SkipWithError("the sqlite3 program was not found when the benchmark was configured");
    return;
  }
  const std::vector<std::string> environment = childEnvironment(g);
  const std::vector<std::string> floor = {kSqlite3, g.database, "select count(*) from node"};
  if (runToEnd(own, environment).status != 0 || runToEnd(floor, environment).status != 0) {
    state.SkipWithError("a program failed");
    return;
  }
  std::vector<double> owns, cpus, floors, anonymous, rss;
  bool floorFirst = true;
  int failures = 0;
  for (auto _ : state) {
    if (floorFirst) floors.push_back(runToEnd(floor, environment).wallMs);
    const MeasuredRun run = runToEnd(own, environment);
    failures += run.status != 0;
    owns.push_back(run.wallMs);
    cpus.push_back(run.cpuMs);
    anonymous.push_back(run.peakRssAnonMB);
    rss.push_back(run.peakHwmMB);
    if (!floorFirst) floors.push_back(runToEnd(floor, environment).wallMs);
    floorFirst = !floorFirst;
    state.SetIterationTime(run.wallMs / 1000);
  }
  if (failures > 0) state.SkipWithError("a program failed");
  state.counters["own_ms"] = median(owns);
  state.counters["own_cpu_ms"] = median(cpus);
  state.counters["floor_ms"] = median(floors);
  state.counters["ratio"] = median(owns) / median(floors);
  state.counters["peak_rss_anon_mb"] = *std::max_element(anonymous.begin(), anonymous.end());
  state.counters["peak_rss_mb"] = *std::max_element(rss.begin(), rss.end());
}

// The drovi-cli built beside this program, and the one DROVI_BENCH_BASELINE_CLI names, if any.
std::vector<std::pair<std::string, std::string>> programs() {
  std::vector<std::pair<std::string, std::string>> list = {{"", DROVI_CLI_PROGRAM}};
  const char* baseline = std::getenv("DROVI_BENCH_BASELINE_CLI");
  if (baseline != nullptr && *baseline != '\0') list.emplace_back("Baseline", baseline);
  return list;
}

void DossierAsAProcess(benchmark::State& state, const std::string& program) {
  const Graph& g = graph(static_cast<int>(state.range(0)), state.range(1) != 0);
  measureProcess(state, g, {program, "--db", g.database, "dossier", "1"});
}

void DossierCommonWordsAsAProcess(benchmark::State& state, const std::string& program) {
  const Graph& g = graph(static_cast<int>(state.range(0)), state.range(1) != 0);
  measureProcess(state, g, {program, "--db", g.database, "dossier", std::to_string(g.commonWords)});
}

void NeighboursAsAProcess(benchmark::State& state, const std::string& program) {
  const Graph& g = graph(static_cast<int>(state.range(0)), state.range(1) != 0);
  measureProcess(state, g, {program, "--db", g.database, "neighbours", "markets", "event"});
}

void FirstDossier(benchmark::State& state, const std::string& program) {
  const Graph& g = graph(static_cast<int>(state.range(0)), state.range(1) != 0);
  const std::vector<std::string> environment = childEnvironment(g);
  const std::vector<std::string> own = {program, "--db", g.database, "dossier", "1"};
  std::vector<double> owns, anonymous, rss;
  int failures = 0;
  for (auto _ : state) {
    state.PauseTiming();
    removeKeptFiles(g);
    state.ResumeTiming();
    const MeasuredRun run = runToEnd(own, environment);
    failures += run.status != 0;
    owns.push_back(run.wallMs);
    anonymous.push_back(run.peakRssAnonMB);
    rss.push_back(run.peakHwmMB);
    state.SetIterationTime(run.wallMs / 1000);
  }
  if (failures > 0) state.SkipWithError("a program failed");
  state.counters["own_ms"] = median(owns);
  state.counters["peak_rss_anon_mb"] = *std::max_element(anonymous.begin(), anonymous.end());
  state.counters["peak_rss_mb"] = *std::max_element(rss.begin(), rss.end());
}

// Each size's benchmarks run together, so that its graph is built once; with a baseline
// program, each benchmark of it right after the same one of this build.
void registerAll() {
  using Measure = void (*)(benchmark::State&, const std::string&);
  const std::pair<const char*, Measure> measures[] = {
      {"DossierAsAProcess", DossierAsAProcess},
      {"DossierCommonWordsAsAProcess", DossierCommonWordsAsAProcess},
      {"NeighboursAsAProcess", NeighboursAsAProcess},
      {"FirstDossier", FirstDossier},
  };
  const std::pair<int, bool> graphs[] = {{10'000, false},    {100'000, false}, {300'000, false},
                                         {1'000'000, false}, {100'000, true},  {1'000'000, true}};
  for (const auto& [nodes, user] : graphs) {
    for (const auto& [name, measure] : measures) {
      const bool first = measure == FirstDossier;
      const int iterations = first ? (nodes >= 1'000'000 ? 2 : 3) : (nodes >= 1'000'000 ? 3 : 10);
      for (const auto& [suffix, program] : programs()) {
        benchmark::RegisterBenchmark((std::string(name) + suffix + (user ? "UserGraph" : "")).c_str(), measure, program)
            ->Args({nodes, user ? 1 : 0})
            ->Unit(benchmark::kMillisecond)
            ->UseManualTime()
            ->Iterations(iterations);
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  registerAll();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
