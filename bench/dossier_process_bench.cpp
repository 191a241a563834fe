// The dossier command as a whole process on graphs of 10,000 to 1,000,000 current events, each
// with a 512-dimension vector and the weight row an earlier weighing would have left (made as
// engine_bench.cpp makes its graph), each database built and prepared once:
//   DossierAsAProcess   `drovi-cli --db DB dossier 1` (the first start after the database was
//                       prepared is run once beforehand and not measured) against
//                       `sqlite3 DB "select count(*) from node"`, in turn, the order
//                       alternating, medians reported: "own_ms", "floor_ms", "ratio"; and the
//                       command's peak memory: "peak_private_mb" (the largest anonymous
//                       resident memory, RssAnon of /proc/PID/status, sampled every
//                       millisecond while it runs: what the process holds for itself, not the
//                       file pages it shares with others) and "peak_rss_mb" (its peak resident
//                       set, VmHWM, which counts shared file pages too; read the same way, since
//                       the usage wait4 reports also counts this program's memory, which a
//                       child shares until its exec).
//   FirstDossier        the same command once after the files the engine keeps beside the
//                       database (everything but the database and its journal) are removed,
//                       as after a change that no later start has caught up with yet.
//   NeighboursAsAProcess `drovi-cli --db DB neighbours TEXT`, the same way as the dossier: one
//                       search per node kind and nothing else that grows with the graph (the
//                       dossier also loads the keyword index, which reads every node's text).
// The databases live in a folder of the system's temporary folder, removed when the next size
// starts and at exit; with DROVI_BENCH_KEEP_DIR set, in that folder instead, kept for later
// runs and taken up again by them (support/bench_support.h). DROVI_BENCH_BASELINE_CLI, when set, names another
// drovi-cli (an earlier build) that each benchmark also measures, as "<name>Baseline", on the same graphs.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "drovi/engine/engine.h"
#include "drovi/places/gazetteer.h"
#include "drovi/places/map_data.h"
#include "drovi/records/significance.h"
#include "support/bench_support.h"

extern char** environ;

namespace {

using drovi::bench::BenchFolder;
using drovi::bench::builtBefore;
using drovi::bench::check;
using drovi::bench::insertWeighedEvents;
using drovi::bench::markBuilt;
using Clock = std::chrono::steady_clock;

// Every start prepares the map layers and the gazetteer in the background: their services
// point at the refusing discard port, so no measured start reaches the internet.
[[maybe_unused]] const bool kMapsOffline = [] {
  ::setenv("DROVI_MAPS_URL", "http://127.0.0.1:9", 1);
  ::setenv("DROVI_GEONAMES_URL", "http://127.0.0.1:9", 1);
  return true;
}();

constexpr int kDimension = 512;

// What an installation holds beside its database after its first start (the map layers and a
// usable gazetteer), as placeholders no measured command reads.
void placeMapFiles(const std::filesystem::path& maps) {
  std::filesystem::create_directories(maps);
  for (const drovi::MapData::Layer& layer : drovi::MapData::layers()) {
    std::ofstream out(maps / layer.name, std::ios::binary);
    out << (layer.name.ends_with(".png") ? std::string("\x89PNG\r\n\x1a\n", 8)
                                         : std::string(R"({"type":"FeatureCollection","features":[]})"));
    if (!out) throw std::runtime_error("cannot write the map layer " + layer.name);
  }
  sqlite3* db = nullptr;
  check(sqlite3_open((maps / "gazetteer.sqlite").c_str(), &db), db);
  const std::string schema =
      "CREATE TABLE meta(key TEXT PRIMARY KEY, value TEXT);"
      "CREATE TABLE place(id INTEGER PRIMARY KEY, name TEXT NOT NULL, lat REAL NOT NULL, lon REAL NOT NULL, "
      "country TEXT NOT NULL, region TEXT NOT NULL, population INTEGER NOT NULL);"
      "CREATE TABLE name(key TEXT NOT NULL, place INTEGER NOT NULL);"
      "CREATE TABLE area(key TEXT PRIMARY KEY, kind TEXT NOT NULL);"
      "INSERT INTO meta VALUES('version', '" +
      std::string(drovi::Gazetteer::kVersion) + "'), ('source', 'GeoNames');";
  check(sqlite3_exec(db, schema.c_str(), nullptr, nullptr, nullptr), db);
  sqlite3_close(db);
}

// One graph: its folder (removed with it) and database.
struct Graph {
  int nodes = 0;
  std::unique_ptr<BenchFolder> folder;
  std::string database;
};

// The graph of `nodes` current events, built once; building another size removes the last.
const Graph& graph(int nodes) {
  static Graph current;
  if (current.nodes == nodes) return current;
  current = Graph{};
  current.nodes = nodes;
  current.folder = std::make_unique<BenchFolder>("drovi-dossier-process-bench-" + std::to_string(nodes));
  current.database = (current.folder->dir / "drovi.sqlite").string();
  if (builtBefore(*current.folder, "graph")) return current;
  for (const auto& entry : std::filesystem::directory_iterator(current.folder->dir)) {
    std::filesystem::remove_all(entry.path());  // what a run that did not finish left
  }
  placeMapFiles(current.folder->dir / "Maps");
  {
    drovi::Engine engine(current.database);
    engine.prepare();
  }
  insertWeighedEvents(current.database, nodes, kDimension);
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

// A loopback port nothing listens on: local-model discovery of the started program is
// refused at once instead of reaching whatever may run on this machine.
int closedLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int port = 1;
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  if (fd >= 0) ::close(fd);
  return port;
}

// This process's environment with the home and data folders inside the graph's folder.
std::vector<std::string> childEnvironment(const Graph& g) {
  const std::string home = (g.folder->dir / "home").string();
  std::filesystem::create_directories(home);
  const std::vector<std::string> replaced = {
      "HOME=" + home,
      "XDG_DATA_HOME=" + home + "/data",
      "XDG_CONFIG_HOME=" + home + "/config",
      "TMPDIR=" + home,
      "DROVI_OLLAMA_URL=http://127.0.0.1:" + std::to_string(closedLoopbackPort()),
  };
  std::vector<std::string> result;
  for (char** entry = environ; *entry; ++entry) {
    const std::string text = *entry;
    const std::string name = text.substr(0, text.find('='));
    const bool isReplaced = std::any_of(replaced.begin(), replaced.end(), [&](const std::string& r) {
      return r.compare(0, name.size() + 1, name + "=") == 0;
    });
    if (!isReplaced) result.push_back(text);
  }
  result.insert(result.end(), replaced.begin(), replaced.end());
  return result;
}

// The anonymous and the peak resident memory in kB (RssAnon, VmHWM of /proc/PID/status) when
// the process runs `program` (before its exec, a started child still shows this program's
// memory), else -1 for both.
std::pair<long, long> memoryKB(pid_t pid, const std::string& program) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  bool ours = false;
  long anonymous = -1;
  long peak = -1;
  while (std::getline(in, line)) {
    if (line.starts_with("Name:")) ours = line.find(program.substr(0, 15)) != std::string::npos;
    if (line.starts_with("RssAnon:")) anonymous = std::strtol(line.c_str() + 8, nullptr, 10);
    if (line.starts_with("VmHWM:")) peak = std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return ours ? std::pair(anonymous, peak) : std::pair(-1L, -1L);
}

struct Run {
  int status = -1;
  double wallMs = 0;
  double peakPrivateMB = 0;
  double peakRssMB = 0;
};

// Runs the program without input and with its output thrown away and waits for it, sampling
// its memory every millisecond on a thread of its own.
Run runToEnd(const std::vector<std::string>& argv, const std::vector<std::string>& environment) {
  std::vector<char*> args, env;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const std::string& e : environment) env.push_back(const_cast<char*>(e.c_str()));
  env.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  Run run;
  pid_t pid = 0;
  const auto start = Clock::now();
  const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return run;
  std::atomic<bool> done{false};
  long peakAnonKB = 0;
  long peakRssKB = 0;
  const std::string program = std::filesystem::path(argv[0]).filename().string();
  std::thread sampler([&] {
    while (!done.load(std::memory_order_relaxed)) {
      const auto [anonymous, peak] = memoryKB(pid, program);
      peakAnonKB = std::max(peakAnonKB, anonymous);
      peakRssKB = std::max(peakRssKB, peak);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  int status = 0;
  const pid_t waited = ::waitpid(pid, &status, 0);
  run.wallMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  done = true;
  sampler.join();
  if (waited != pid || !WIFEXITED(status)) return run;
  run.status = WEXITSTATUS(status);
  run.peakPrivateMB = static_cast<double>(peakAnonKB) / 1024;
  run.peakRssMB = static_cast<double>(peakRssKB) / 1024;
  return run;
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
  std::vector<double> owns, floors, privates, rss;
  bool floorFirst = true;
  int failures = 0;
  for (auto _ : state) {
    if (floorFirst) floors.push_back(runToEnd(floor, environment).wallMs);
    const Run run = runToEnd(own, environment);
    failures += run.status != 0;
    owns.push_back(run.wallMs);
    privates.push_back(run.peakPrivateMB);
    rss.push_back(run.peakRssMB);
    if (!floorFirst) floors.push_back(runToEnd(floor, environment).wallMs);
    floorFirst = !floorFirst;
    state.SetIterationTime(run.wallMs / 1000);
  }
  if (failures > 0) state.SkipWithError("a program failed");
  state.counters["own_ms"] = median(owns);
  state.counters["floor_ms"] = median(floors);
  state.counters["ratio"] = median(owns) / median(floors);
  state.counters["peak_private_mb"] = *std::max_element(privates.begin(), privates.end());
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
  const Graph& g = graph(static_cast<int>(state.range(0)));
  measureProcess(state, g, {program, "--db", g.database, "dossier", "1"});
}

void NeighboursAsAProcess(benchmark::State& state, const std::string& program) {
  const Graph& g = graph(static_cast<int>(state.range(0)));
  measureProcess(state, g, {program, "--db", g.database, "neighbours", "markets", "event"});
}

void FirstDossier(benchmark::State& state, const std::string& program) {
  const Graph& g = graph(static_cast<int>(state.range(0)));
  const std::vector<std::string> environment = childEnvironment(g);
  const std::vector<std::string> own = {program, "--db", g.database, "dossier", "1"};
  std::vector<double> owns, privates, rss;
  int failures = 0;
  for (auto _ : state) {
    state.PauseTiming();
    removeKeptFiles(g);
    state.ResumeTiming();
    const Run run = runToEnd(own, environment);
    failures += run.status != 0;
    owns.push_back(run.wallMs);
    privates.push_back(run.peakPrivateMB);
    rss.push_back(run.peakRssMB);
    state.SetIterationTime(run.wallMs / 1000);
  }
  if (failures > 0) state.SkipWithError("a program failed");
  state.counters["own_ms"] = median(owns);
  state.counters["peak_private_mb"] = *std::max_element(privates.begin(), privates.end());
  state.counters["peak_rss_mb"] = *std::max_element(rss.begin(), rss.end());
}

// Each size's benchmarks run together, so that its graph is built once; with a baseline
// program, each benchmark of it right after the same one of this build.
void registerAll() {
  using Measure = void (*)(benchmark::State&, const std::string&);
  const std::pair<const char*, Measure> measures[] = {
      {"DossierAsAProcess", DossierAsAProcess},
      {"NeighboursAsAProcess", NeighboursAsAProcess},
      {"FirstDossier", FirstDossier},
  };
  for (const int nodes : {10'000, 100'000, 300'000, 1'000'000}) {
    for (const auto& [name, measure] : measures) {
      const bool first = measure == FirstDossier;
      const int iterations = first ? (nodes >= 1'000'000 ? 2 : 3) : (nodes >= 1'000'000 ? 3 : 10);
      for (const auto& [suffix, program] : programs()) {
        benchmark::RegisterBenchmark((std::string(name) + suffix).c_str(), measure, program)
            ->Arg(nodes)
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
