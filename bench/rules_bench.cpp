// The nearest-rule search over one module of 100,000 embedded rules of 512 dimensions.
//
// NearestRulesWarm: `nearestRules` with the store cache already holding the module (each call
// pays the cache's change check, one small query, and the scoring), against a floor measured
// in the same run: a plain scan of the same vectors kept in one contiguous array, scored with
// the same dot product (Vector::dot) and the best three kept. Goal: "ratio" at most 3. The
// scan is bound by reading the vectors from memory, so the cached rule base keeps them packed
// in the rules' order (RuleBase); one allocation per rule had it at four to five times the
// floor.
//
// RuleBaseCold: the rebuild of the module's cached rule base by a fresh cache (the
// fingerprint, the vectors and the enabled rules), against the same rows read once with the
// bare SQLite C API into plain records. Reported, no goal.
//
// Each pair is timed in turn, so that other work on the machine slows both alike.

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "drovi/database/rule_store.h"
#include "drovi/database/store.h"
#include "drovi/database/store_cache.h"
#include "drovi/engine/engine.h"
#include "drovi/modules/rule_base.h"
#include "drovi/records/vector.h"
#include "support/bench_support.h"

namespace {

using drovi::bench::BenchFolder;
using drovi::bench::check;

constexpr int kRules = 100'000;
constexpr int kDimension = 512;
constexpr std::size_t kLimit = 3;
const std::string kModule = "strategy";

std::vector<float> randomUnit(std::mt19937& random) { return drovi::bench::randomUnit(random, kDimension); }

const std::string& benchDatabase() {
  static BenchFolder folder{"drovi-rules-bench"};
  static const std::string path = [] {
    const std::string file = (folder.dir / "drovi.sqlite").string();
    {
      drovi::Engine engine(file, drovi::EngineOptions{.ruleBase = drovi::ruleBaseSteps()});
      engine.prepare();  // the seed rules, the owner's principles and their vectors
    }
    sqlite3* db = nullptr;
    check(sqlite3_open(file.c_str(), &db), db);
    check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db);
    std::mt19937 random(7);
    sqlite3_stmt* insert = nullptr;
    check(sqlite3_prepare_v2(db,
                             "INSERT INTO rule(module, topic, title, cond, implication, strength, horizon, "
                             "fails_when, evidence, votes, provenance, embedding, created_at, source) "
                             "VALUES(?, 'Topic', ?, 'A condition that can be observed', 'What it implies', ?, 'any', "
                             "'When it fails', 'established', ?, 'seed', ?, 1700000000, 'A thinker, a work')",
                             -1, &insert, nullptr),
          db);
    for (int i = 0; i < kRules; ++i) {
      const std::vector<float> v = randomUnit(random);
      const std::string title = "Rule number " + std::to_string(i);
      sqlite3_bind_text(insert, 1, kModule.c_str(), -1, SQLITE_STATIC);
      sqlite3_bind_text(insert, 2, title.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_double(insert, 3, 0.3 + 0.1 * (i % 7));
      sqlite3_bind_int(insert, 4, 1 + i % 5);
      sqlite3_bind_blob(insert, 5, v.data(), kDimension * 4, SQLITE_TRANSIENT);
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

// The floor of the warm search: every vector of one array scored, the best kLimit kept.
std::size_t plainScan(const std::vector<float>& matrix, const std::vector<float>& query) {
  const std::size_t rows = matrix.size() / kDimension;
  std::vector<std::pair<float, std::size_t>> best;
  for (std::size_t r = 0; r < rows; ++r) {
    const float score = drovi::Vector::dot(query.data(), matrix.data() + r * kDimension, kDimension);
    if (best.size() < kLimit || score > best.back().first) {
      best.emplace_back(score, r);
      std::sort(best.begin(), best.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
      if (best.size() > kLimit) best.pop_back();
    }
  }
  return best.empty() ? 0 : best.front().second;
}

void NearestRulesWarm(benchmark::State& state) {
  const std::string& file = benchDatabase();
  drovi::Engine engine(file);
  std::mt19937 random(3);
  const std::vector<float> query = randomUnit(random);
  // Fill the cache, and lay the same vectors out in one array for the floor.
  const auto base = engine.storeCache().ruleBase(kModule);
  std::vector<float> matrix;
  matrix.reserve(base->size() * kDimension);
  for (const drovi::RuleEntry& entry : *base) matrix.insert(matrix.end(), entry.vector->begin(), entry.vector->end());

  double floorTotal = 0;
  double searchTotal = 0;
  int passes = 0;
  std::size_t best = 0;
  std::int64_t found = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    best = plainScan(matrix, query);
    floorTotal += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    start = std::chrono::steady_clock::now();
    const auto matches = drovi::nearestRules(engine, query, kModule, kLimit, {});
    searchTotal += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    found = matches.empty() ? -1 : matches.front().rule.id;
    ++passes;
  }
  state.counters["floor_ms"] = floorTotal / passes * 1000;
  state.counters["nearest_ms"] = searchTotal / passes * 1000;
  state.counters["ratio"] = searchTotal / floorTotal;
  state.counters["floor_best_row"] = static_cast<double>(best);
  state.counters["best_rule"] = static_cast<double>(found);
}

// The floor of the cold rebuild: the module's enabled rules with their vectors, read once.
std::size_t rawRead(const std::string& file) {
  struct Plain {
    std::int64_t id;
    std::string module, topic, title, when, then, horizon, failsWhen, evidence, provenance, source;
    double strength;
    std::int64_t votes;
    std::vector<float> vector;
  };
  sqlite3* db = nullptr;
  check(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), db);
  sqlite3_stmt* select = nullptr;
  check(sqlite3_prepare_v2(db,
                           "SELECT id, module, topic, title, cond, implication, strength, horizon, fails_when, "
                           "evidence, votes, provenance, source, embedding FROM rule WHERE module = ? AND enabled = 1 "
                           "ORDER BY votes DESC, strength DESC, id",
                           -1, &select, nullptr),
        db);
  sqlite3_bind_text(select, 1, kModule.c_str(), -1, SQLITE_STATIC);
  const auto text = [&](int column) {
    const unsigned char* t = sqlite3_column_text(select, column);
    return t ? std::string(reinterpret_cast<const char*>(t),
                           static_cast<std::size_t>(sqlite3_column_bytes(select, column)))
             : std::string();
  };
  std::vector<Plain> rows;
  while (sqlite3_step(select) == SQLITE_ROW) {
    Plain p{sqlite3_column_int64(select, 0),
            text(1),
            text(2),
            text(3),
            text(4),
            text(5),
            text(7),
            text(8),
            text(9),
            text(11),
            text(12),
            sqlite3_column_double(select, 6),
            sqlite3_column_int64(select, 10),
            {}};
    const int bytes = sqlite3_column_bytes(select, 13);
    p.vector.resize(static_cast<std::size_t>(bytes) / 4);
    if (bytes > 0) std::memcpy(p.vector.data(), sqlite3_column_blob(select, 13), static_cast<std::size_t>(bytes));
    rows.push_back(std::move(p));
  }
  sqlite3_finalize(select);
  sqlite3_close(db);
  return rows.size();
}

void RuleBaseCold(benchmark::State& state) {
  const std::string& file = benchDatabase();
  drovi::Engine engine(file);
  drovi::StoreCacheReaders readers;
  readers.rules = [&engine](drovi::Store& store, const std::optional<std::string>& module, bool enabledOnly) {
    return drovi::RuleStore(store.db(), engine.clock()).rules(module, enabledOnly);
  };
  readers.ruleEmbeddings = [&engine](drovi::Store& store, const std::string& module) {
    return drovi::RuleStore(store.db(), engine.clock()).ruleEmbeddings(module);
  };
  double floorTotal = 0;
  double rebuildTotal = 0;
  int passes = 0;
  std::size_t raw = 0;
  std::size_t cached = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    raw = rawRead(file);
    floorTotal += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    start = std::chrono::steady_clock::now();
    drovi::StoreCache cache(engine.store(), readers);
    cached = cache.ruleBase(kModule)->size();
    rebuildTotal += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ++passes;
  }
  state.counters["raw_ms"] = floorTotal / passes * 1000;
  state.counters["rebuild_ms"] = rebuildTotal / passes * 1000;
  state.counters["ratio"] = rebuildTotal / floorTotal;
  state.counters["raw_rows"] = static_cast<double>(raw);
  state.counters["cached_rules"] = static_cast<double>(cached);
}

BENCHMARK(NearestRulesWarm)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(RuleBaseCold)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
