// The nearest-case search of the reference class over 100,000 embedded cases of 512
// dimensions (and a few own resolved questions), against a floor measured in the same run:
// the same blobs read with the bare SQLite C API and scored with the same dot product. The
// two are timed in turn, so that other work on the machine slows both alike. Reports "ratio":
// the search's time divided by the floor's (the goal is at most 1.5).

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "drovi/engine/engine.h"
#include "drovi/modules/reference_class.h"
#include "drovi/records/question.h"
#include "drovi/records/vector.h"
#include "support/bench_support.h"

namespace {

using drovi::bench::BenchFolder;
using drovi::bench::check;

constexpr int kCases = 100'000;
constexpr int kDimension = 512;

std::vector<float> randomUnit(std::mt19937& random) { return drovi::bench::randomUnit(random, kDimension); }

const std::string& benchDatabase() {
  static BenchFolder folder{"drovi-cases-bench"};
  static const std::string path = [] {
    const std::string file = (folder.dir / "drovi.sqlite").string();
    { drovi::Engine engine(file); }
    sqlite3* db = nullptr;
    check(sqlite3_open(file.c_str(), &db), db);
    check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db);
    std::mt19937 random(7);
    sqlite3_stmt* insert = nullptr;
    check(sqlite3_prepare_v2(db,
                             "INSERT INTO reference_case(source, external_id, text, outcome, resolved_at, topic, url, "
                             "group_key, embedding, crowd_early, crowd_mid, crowd_late, crowd_checked) "
                             "VALUES(?, ?, ?, ?, 1700000000, 'war', '', ?, ?, 0.3, 0.5, 0.7, 1)",
                             -1, &insert, nullptr),
          db);
    for (int i = 0; i < kCases; ++i) {
      const std::vector<float> v = randomUnit(random);
      const std::string id = std::to_string(i);
      const std::string text = "Will resolved market number " + id + " have happened by the end of the year?";
      const std::string group = "manifold:" + id;
      sqlite3_bind_text(insert, 1, i % 3 == 0 ? "polymarket" : "manifold", -1, SQLITE_STATIC);
      sqlite3_bind_text(insert, 2, id.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(insert, 3, text.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_int(insert, 4, i % 4 == 0 ? 1 : 0);
      sqlite3_bind_text(insert, 5, group.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_blob(insert, 6, v.data(), kDimension * 4, SQLITE_TRANSIENT);
      check(sqlite3_step(insert), db);
      sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db);
    sqlite3_close(db);
    return file;
  }();
  return path;
}

// The floor: every case's blob read with the bare C API and scored against the query.
std::size_t floorPass(const std::string& file, const std::vector<float>& query) {
  sqlite3* db = nullptr;
  check(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), db);
  sqlite3_stmt* select = nullptr;
  check(
      sqlite3_prepare_v2(db, "SELECT embedding FROM reference_case WHERE embedding IS NOT NULL", -1, &select, nullptr),
      db);
  std::vector<float> vector(kDimension);
  std::size_t kept = 0;
  while (sqlite3_step(select) == SQLITE_ROW) {
    const int bytes = sqlite3_column_bytes(select, 0);
    if (bytes != kDimension * 4) continue;
    std::memcpy(vector.data(), sqlite3_column_blob(select, 0), static_cast<std::size_t>(bytes));
    if (drovi::Vector::dot(query.data(), vector.data(), kDimension) >= 0.1f) ++kept;
  }
  sqlite3_finalize(select);
  sqlite3_close(db);
  return kept;
}

void NearestCasesOf100kCases(benchmark::State& state) {
  const std::string& file = benchDatabase();
  drovi::Engine engine(file);
  std::mt19937 random(3);
  const std::vector<float> query = randomUnit(random);
  drovi::Question question;
  question.id = -1;

  double floorTotal = 0;
  double searchTotal = 0;
  int passes = 0;
  std::size_t kept = 0;
  std::size_t found = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    kept = floorPass(file, query);
    floorTotal += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    start = std::chrono::steady_clock::now();
    found = drovi::nearestCases(engine.store(), query, question, 8, 0.1).size();
    searchTotal += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ++passes;
  }
  state.counters["floor_ms"] = floorTotal / passes * 1000;
  state.counters["nearest_ms"] = searchTotal / passes * 1000;
  state.counters["ratio"] = searchTotal / floorTotal;
  state.counters["floor_matches"] = static_cast<double>(kept);
  state.counters["cases"] = static_cast<double>(found);
}

BENCHMARK(NearestCasesOf100kCases)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
