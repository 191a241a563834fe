// Engine start-up on a large graph: Engine(path) plus prepare() on a database of 100,000
// nodes that all have a 512-dimension vector (a second start: every one-time step is done,
// so the cost is opening, migrating, and loading the vector and keyword indexes), against
// the floor of reading those same vectors with the SQLite C API in the same run.
// Reports "ratio": the engine's time per start divided by the floor's.

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "drovi/engine/engine.h"

namespace {

constexpr int kNodes = 100'000;
constexpr int kDimension = 512;

void check(int rc, sqlite3* db) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    std::fprintf(stderr, "sqlite: %s\n", sqlite3_errmsg(db));
    std::abort();
  }
}

// The benchmark's folder, removed at exit.
struct BenchFolder {
  std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("drovi-engine-bench-" + std::to_string(::getpid()));
  BenchFolder() { std::filesystem::create_directories(dir); }
  ~BenchFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }
};

// A database with kNodes embedded nodes, built once per process and prepared once, so that
// the measured starts find every marker set and the backend unchanged.
const std::string& benchDatabase() {
  static BenchFolder folder;
  static const std::string path = [] {
    const std::string file = (folder.dir / "drovi.sqlite").string();
    { drovi::Engine engine(file); engine.prepare(); }
    sqlite3* db = nullptr;
    check(sqlite3_open(file.c_str(), &db), db);
    check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db);
    sqlite3_stmt* insert = nullptr;
    check(sqlite3_prepare_v2(db,
                             "INSERT INTO node(kind, subkind, title, summary, key, embedding, created_at, updated_at) "
                             "VALUES('event', 'current', ?, ?, ?, ?, 0, 0)",
                             -1, &insert, nullptr),
          db);
    std::mt19937 random(7);
    std::normal_distribution<float> component;
    std::vector<float> vector(kDimension);
    for (int i = 0; i < kNodes; ++i) {
      for (float& x : vector) x = component(random);
      const std::string title = "Event number " + std::to_string(i) + " in the markets";
      const std::string summary = "Summary of event " + std::to_string(i) + " with several words of text.";
      const std::string key = "event:bench-" + std::to_string(i);
      sqlite3_bind_text(insert, 1, title.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(insert, 2, summary.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(insert, 3, key.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_blob(insert, 4, vector.data(), kDimension * 4, SQLITE_TRANSIENT);
      check(sqlite3_step(insert), db);
      sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db);
    sqlite3_close(db);
    { drovi::Engine engine(file); engine.prepare(); }  // embeds the seed's nodes, if any
    return file;
  }();
  return path;
}

// The floor: every stored node vector read into floats with the bare C API.
std::size_t readVectorsRaw(const std::string& file) {
  sqlite3* db = nullptr;
  check(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), db);
  sqlite3_stmt* select = nullptr;
  check(sqlite3_prepare_v2(db, "SELECT id, kind, subkind, embedding FROM node WHERE embedding IS NOT NULL", -1,
                           &select, nullptr),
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
  sqlite3_close(db);
  benchmark::DoNotOptimize(floats.data());
  return rows;
}

template <class F>
double secondsPer(F&& f, int times) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < times; ++i) f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / times;
}

void EngineStartOn100kEmbeddedNodes(benchmark::State& state) {
  const std::string& file = benchDatabase();
  std::size_t rows = 0;
  const double floor = secondsPer([&] { rows = readVectorsRaw(file); }, 3);
  double total = 0;
  int starts = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    {
      drovi::Engine engine(file);
      engine.prepare();
    }
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ++starts;
  }
  state.counters["floor_ms"] = floor * 1000;
  state.counters["start_ms"] = total / starts * 1000;
  state.counters["ratio"] = (total / starts) / floor;
  state.counters["vectors"] = static_cast<double>(rows);
}

BENCHMARK(EngineStartOn100kEmbeddedNodes)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
