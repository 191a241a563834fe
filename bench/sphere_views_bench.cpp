// The sphere views on a large graph: 500,000 nodes (400,000 current events over the twelve
// spheres, a third without an event weight, plus historical events and entities) and
// 1,000,000 signals (every twentieth a fleet finding, three in five read into a node), with
// 1,000 open questions carrying 512-dimension vectors.
//
// Each view is timed against the floor of one raw pass over the table it reads, stepped
// with the bare SQLite C API in the same run (own and floor taken in turn, so that other
// work on the machine slows both alike):
//   Tensions              SphereStore::tensions()                  a pass over node
//   SphereEvents          GraphStore::sphereEvents("conflict", 30) a pass over node
//   QuestionsNearSphere   questionsNearSphere("conflict", 3)       a pass over question
// Reports own_ms, floor_ms and ratio (own / floor). The node_sphere index is made by the
// schema; DROVI_BENCH_NO_SPHERE_INDEX set drops it, to see what it saves.

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "drovi/database/graph_store.h"
#include "drovi/database/sphere_store.h"
#include "drovi/database/store.h"
#include "drovi/engine/engine.h"
#include "drovi/graph/vector_index.h"
#include "drovi/intake/sphere_reads.h"
#include "drovi/records/spheres.h"
#include "drovi/records/vector.h"
#include "support/bench_support.h"

namespace {

using drovi::bench::BenchFolder;
using drovi::bench::check;

constexpr int kNodes = 500'000;
constexpr int kSignals = 1'000'000;
constexpr int kQuestions = 1'000;
constexpr int kDimension = 512;
constexpr double kStart = 1'700'000'000.0;

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::vector<float> randomUnit(std::mt19937& random) { return drovi::bench::randomUnit(random, kDimension); }

// Writes the graph, the signals and the questions, each with one prepared statement, all in
// one transaction.
void seed(const std::string& file) {
  sqlite3* db = nullptr;
  check(sqlite3_open(file.c_str(), &db), db);
  check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db);
  std::mt19937 random(7);
  const std::vector<drovi::Sphere>& spheres = drovi::Spheres::all();

  sqlite3_stmt* node = nullptr;
  check(sqlite3_prepare_v2(db,
                           "INSERT INTO node(kind, subkind, title, summary, domain, key, salience, weight, nature, "
                           "created_at, updated_at) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                           -1, &node, nullptr),
        db);
  std::uniform_real_distribution<double> unit(0, 1);
  for (int i = 0; i < kNodes; ++i) {
    const bool entity = i % 10 == 9;
    const bool historical = i % 10 == 8;
    const std::string title = (entity ? "Actor " : "Event ") + std::to_string(i) + " in the region";
    const std::string key = (entity ? "entity:bench-" : "event:bench-") + std::to_string(i);
    const std::string domain = i % 13 == 12 ? "" : spheres[static_cast<std::size_t>(i % 13)].id;
    const double created = kStart - unit(random) * 60 * 86'400;
    sqlite3_bind_text(node, 1, entity ? "entity" : "event", -1, SQLITE_STATIC);
    sqlite3_bind_text(node, 2, entity ? "actor" : historical ? "historical" : "current", -1, SQLITE_STATIC);
    sqlite3_bind_text(node, 3, title.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(node, 4, "A short summary of what happened, in a sentence or two.", -1, SQLITE_STATIC);
    sqlite3_bind_text(node, 5, domain.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(node, 6, key.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_double(node, 7, unit(random));
    if (i % 3 == 0) {
      sqlite3_bind_null(node, 8);
    } else {
      sqlite3_bind_double(node, 8, unit(random));
    }
    sqlite3_bind_text(node, 9, "statement", -1, SQLITE_STATIC);
    sqlite3_bind_double(node, 10, created);
    sqlite3_bind_double(node, 11, created);
    check(sqlite3_step(node), db);
    sqlite3_reset(node);
  }
  sqlite3_finalize(node);
  const std::int64_t firstNode = sqlite3_last_insert_rowid(db) - kNodes + 1;

  sqlite3_stmt* signal = nullptr;
  check(sqlite3_prepare_v2(db,
                           "INSERT INTO signal(source_kind, source_name, url, title, body, published_at, fetched_at, "
                           "status, node_id) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?)",
                           -1, &signal, nullptr),
        db);
  std::uniform_int_distribution<std::int64_t> anyNode(firstNode, firstNode + kNodes - 1);
  for (int i = 0; i < kSignals; ++i) {
    const bool fleet = i % 20 == 0;
    const std::string source =
        fleet ? "Sentrel: " + spheres[static_cast<std::size_t>(i / 20 % 12)].title : "Outlet " + std::to_string(i % 40);
    const std::string url = (fleet ? "harvest://bench/" : "https://news.example/") + std::to_string(i);
    const std::string title = "Headline number " + std::to_string(i);
    const double fetched = kStart - unit(random) * 60 * 86'400;
    const bool read = i % 5 < 3;
    sqlite3_bind_text(signal, 1, fleet ? "harvest" : "rss", -1, SQLITE_STATIC);
    sqlite3_bind_text(signal, 2, source.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(signal, 3, url.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(signal, 4, title.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(signal, 5, "Officials met on Tuesday to discuss the budget and the border.", -1, SQLITE_STATIC);
    if (i % 10 < 7) {
      sqlite3_bind_double(signal, 6, fetched - 3600);
    } else {
      sqlite3_bind_null(signal, 6);
    }
    sqlite3_bind_double(signal, 7, fetched);
    sqlite3_bind_int(signal, 8, read ? 1 : 0);
    if (read) {
      sqlite3_bind_int64(signal, 9, anyNode(random));
    } else {
      sqlite3_bind_null(signal, 9);
    }
    check(sqlite3_step(signal), db);
    sqlite3_reset(signal);
  }
  sqlite3_finalize(signal);

  sqlite3_stmt* question = nullptr;
  check(sqlite3_prepare_v2(db,
                           "INSERT INTO question(text, origin, status, embedding, created_at) "
                           "VALUES(?, 'user', 'open', ?, ?)",
                           -1, &question, nullptr),
        db);
  for (int i = 0; i < kQuestions; ++i) {
    const std::vector<float> v = randomUnit(random);
    const std::string text = "Will question number " + std::to_string(i) + " resolve by the end of the year?";
    sqlite3_bind_text(question, 1, text.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_blob(question, 2, v.data(), kDimension * 4, SQLITE_TRANSIENT);
    sqlite3_bind_double(question, 3, kStart - i);
    check(sqlite3_step(question), db);
    sqlite3_reset(question);
  }
  sqlite3_finalize(question);
  check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db);
  sqlite3_close(db);
}

struct Fixture {
  BenchFolder folder{"drovi-sphere-bench"};
  std::string file = (folder.dir / "drovi.sqlite").string();
  std::unique_ptr<drovi::Engine> engine;
  sqlite3* raw = nullptr;

  Fixture() {
    { drovi::Engine created(file); }
    const auto start = std::chrono::steady_clock::now();
    seed(file);
    std::fprintf(stderr, "seeded in %.1f s\n", secondsSince(start));
    engine = std::make_unique<drovi::Engine>(file);
    if (std::getenv("DROVI_BENCH_NO_SPHERE_INDEX") != nullptr) {
      // The schema makes it; this measures the views without it.
      engine->store().db().execute("DROP INDEX IF EXISTS node_sphere");
    }
    // The vector index as a start leaves it: here the heaviest events of every sphere and
    // a spread of others carry vectors.
    std::mt19937 random(3);
    for (const drovi::Sphere& sphere : drovi::Spheres::all()) {
      for (const drovi::SphereEvent& event : drovi::GraphStore(engine->store().db()).sphereEvents(sphere.id, 100)) {
        engine->index().add(event.id, drovi::NodeKind::Event, "current", randomUnit(random));
      }
    }
    for (std::int64_t id = 1; id <= kNodes; id += 25) {
      engine->index().add(id, drovi::NodeKind::Event, "current", randomUnit(random));
    }
    check(sqlite3_open_v2(file.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr), raw);
  }
  ~Fixture() { sqlite3_close(raw); }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// One raw pass over `sql`: every row stepped and every column read.
double rawPass(const char* sql) {
  sqlite3* db = fixture().raw;
  const auto start = std::chrono::steady_clock::now();
  sqlite3_stmt* st = nullptr;
  check(sqlite3_prepare_v2(db, sql, -1, &st, nullptr), db);
  std::size_t bytes = 0;
  while (sqlite3_step(st) == SQLITE_ROW) {
    const int columns = sqlite3_column_count(st);
    for (int c = 0; c < columns; ++c) {
      sqlite3_column_double(st, c);
      bytes += static_cast<std::size_t>(sqlite3_column_bytes(st, c));
    }
  }
  sqlite3_finalize(st);
  benchmark::DoNotOptimize(bytes);
  return secondsSince(start);
}

void measure(benchmark::State& state, const std::function<std::size_t()>& own, const char* floorSQL) {
  fixture();
  double ownTotal = 0;
  double floorTotal = 0;
  int runs = 0;
  for (auto _ : state) {
    floorTotal += rawPass(floorSQL);
    const auto start = std::chrono::steady_clock::now();
    const std::size_t found = own();
    const double seconds = secondsSince(start);
    if (found == 0) state.SkipWithError("the view found nothing");
    ownTotal += seconds;
    ++runs;
    state.SetIterationTime(seconds);
  }
  state.counters["own_ms"] = ownTotal * 1000 / runs;
  state.counters["floor_ms"] = floorTotal * 1000 / runs;
  state.counters["ratio"] = ownTotal / floorTotal;
}

constexpr const char* kNodePass = "SELECT kind, subkind, domain, weight, salience, created_at FROM node";

void Tensions(benchmark::State& state) {
  measure(
      state, [] { return drovi::SphereStore(fixture().engine->store().db()).tensions().size(); }, kNodePass);
}

void SphereEvents(benchmark::State& state) {
  measure(
      state, [] { return drovi::GraphStore(fixture().engine->store().db()).sphereEvents("conflict", 30).size(); },
      kNodePass);
}

void QuestionsNearSphere(benchmark::State& state) {
  measure(
      state, [] { return drovi::questionsNearSphere(*fixture().engine, "conflict", 3).size(); },
      "SELECT * FROM question");
}

BENCHMARK(Tensions)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(SphereEvents)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(QuestionsNearSphere)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
