// Celvar's pass on a large database: intuit() over 1,000 open questions (half never
// deliberated, half deliberated midway through the events) and 50,000 current events, all
// with 512-dimension vectors, with no triage provider. The floor, measured in the same run:
// the raw reads of the events, the question vectors and the newest ensemble rows with the
// bare SQLite C API, plus the question × event similarities in a plain loop of dot products.
// Reports "ratio": the pass's time divided by the floor's.

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "drovi/database/store.h"
#include "drovi/engine/engine.h"
#include "drovi/estimation/celvar.h"
#include "drovi/graph/vector_index.h"
#include "drovi/providers/provider_config.h"
#include "drovi/providers/provider_registry.h"
#include "drovi/records/vector.h"
#include "support/bench_support.h"

namespace {

using drovi::bench::BenchFolder;
using drovi::bench::check;

// The open-question query in floorPass repeats this number as a literal LIMIT 1000, so the two
// must change together.
constexpr int kQuestions = 1'000;
constexpr int kEvents = 50'000;
constexpr int kDimension = 512;
constexpr double kStart = 1'700'000'000.0;  // the first event's time; one event a second after

std::vector<float> randomUnit(std::mt19937& random) { return drovi::bench::randomUnit(random, kDimension); }

// Builds the database on the first call and returns the same path afterwards, since both statics
// are initialised once. The folder is declared before the path because the path's initialiser
// writes into it. The engine made in its own block is destroyed before the raw connection opens
// the file, and the inserts below use the tables it leaves there.
const std::string& benchDatabase() {
  static BenchFolder folder{"drovi-celvar-bench"};
  static const std::string path = [] {
    const std::string file = (folder.dir / "drovi.sqlite").string();
    { drovi::Engine engine(file); }
    sqlite3* db = nullptr;
    check(sqlite3_open(file.c_str(), &db), db);
    // One transaction holds all the inserts. Without it SQLite would commit each of the more than
    // 100,000 statements separately, and seeding would take far longer.
    check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db);
    // The fixed seed draws the same vectors in the same order on each run, events first and then
    // questions.
    std::mt19937 random(11);
    sqlite3_stmt* node = nullptr;
    check(sqlite3_prepare_v2(db,
                             "INSERT INTO node(kind, subkind, title, summary, key, salience, created_at, "
                             "updated_at) VALUES('event', 'current', ?, ?, ?, 0.6, ?, ?)",
                             -1, &node, nullptr),
          db);
    // An UPDATE, so it relies on a node_vector row already being there once the node is inserted.
    // An UPDATE that matches no row still finishes without an error, so check would not notice a
    // missing one.
    sqlite3_stmt* embed = nullptr;
    check(sqlite3_prepare_v2(db, "UPDATE node_vector SET embedding = ? WHERE node_id = ?", -1, &embed, nullptr), db);
    for (int i = 0; i < kEvents; ++i) {
      const std::vector<float> v = randomUnit(random);
      const std::string title = "Event number " + std::to_string(i) + " in the region";
      const std::string summary = "Summary of event " + std::to_string(i) + " with several words of text.";
      const std::string key = "event:celvar-bench-" + std::to_string(i);
      sqlite3_bind_text(node, 1, title.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(node, 2, summary.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(node, 3, key.c_str(), -1, SQLITE_TRANSIENT);
      // Event i gets the time kStart + i, so no two events share a time and ordering by created_at
      // gives exactly the insertion order.
      sqlite3_bind_double(node, 4, kStart + i);
      sqlite3_bind_double(node, 5, kStart + i);
      check(sqlite3_step(node), db);
      sqlite3_reset(node);
      sqlite3_bind_blob(embed, 1, v.data(), kDimension * 4, SQLITE_TRANSIENT);
      // The rowid is that of the node just inserted, so it has to be read before this connection
      // inserts anything else.
      sqlite3_bind_int64(embed, 2, sqlite3_last_insert_rowid(db));
      check(sqlite3_step(embed), db);
      sqlite3_reset(embed);
    }
    sqlite3_finalize(node);
    sqlite3_finalize(embed);
    sqlite3_stmt* question = nullptr;
    check(sqlite3_prepare_v2(db,
                             "INSERT INTO question(text, origin, status, embedding, created_at) "
                             "VALUES(?, 'user', 'open', ?, ?)",
                             -1, &question, nullptr),
          db);
    sqlite3_stmt* forecast = nullptr;
    check(sqlite3_prepare_v2(db,
                             "INSERT INTO forecast(question_id, run_id, source, probability, created_at) "
                             "VALUES(?, ?, 'ensemble', 0.4, ?)",
                             -1, &forecast, nullptr),
          db);
    for (int i = 0; i < kQuestions; ++i) {
      const std::vector<float> v = randomUnit(random);
      const std::string text = "Will question number " + std::to_string(i) + " resolve by the end of the year?";
      sqlite3_bind_text(question, 1, text.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_blob(question, 2, v.data(), kDimension * 4, SQLITE_TRANSIENT);
      sqlite3_bind_double(question, 3, kStart);
      check(sqlite3_step(question), db);
      sqlite3_reset(question);
      // Odd numbers only, which gives 500 of the 1,000 questions an ensemble row; the other 500
      // have none.
      if (i % 2 == 1) {  // deliberated midway through the events
        const std::string run = "run-" + std::to_string(i);
        sqlite3_bind_int64(forecast, 1, sqlite3_last_insert_rowid(db));
        sqlite3_bind_text(forecast, 2, run.c_str(), -1, SQLITE_TRANSIENT);
        // This equals the time of event 25,000. The floor counts only strictly later events, so
        // such a question is compared with events 25,001 to 49,999, which is 24,999 of them.
        sqlite3_bind_double(forecast, 3, kStart + kEvents / 2.0);
        check(sqlite3_step(forecast), db);
        sqlite3_reset(forecast);
      }
    }
    // Both statements are finalized before the close, because sqlite3_close returns SQLITE_BUSY
    // and keeps the connection open while a statement remains.
    sqlite3_finalize(question);
    sqlite3_finalize(forecast);
    check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db);
    sqlite3_close(db);
    return file;
  }();
  return path;
}

// The floor: the reads the pass cannot do without, and the similarities in a plain loop
// over the event matrix (held in memory, as the vector index holds it).
std::size_t floorPass(const std::string& file, const std::vector<float>& events, const std::vector<double>& created) {
  sqlite3* db = nullptr;
  check(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), db);
  sqlite3_stmt* select = nullptr;
  check(sqlite3_prepare_v2(db,
                           "SELECT id, created_at, coalesce(weight, salience), title, summary FROM node "
                           "WHERE kind = 'event' AND subkind = 'current'",
                           -1, &select, nullptr),
        db);
  // Adding up the text lengths makes the loop touch title and summary in each row; DoNotOptimize
  // at the end keeps the sum from being discarded.
  std::size_t bytes = 0;
  while (sqlite3_step(select) == SQLITE_ROW) {
    bytes += static_cast<std::size_t>(sqlite3_column_bytes(select, 3) + sqlite3_column_bytes(select, 4));
  }
  sqlite3_finalize(select);
  check(sqlite3_prepare_v2(db, "SELECT id, embedding FROM question WHERE status = 'open' LIMIT 1000", -1, &select,
                           nullptr),
        db);
  // Prepared once and reset for each question, so the floor does not pay for parsing the SQL 1,000
  // times.
  sqlite3_stmt* last = nullptr;
  check(sqlite3_prepare_v2(db,
                           "SELECT created_at FROM forecast WHERE question_id = ? AND source = 'ensemble' "
                           "ORDER BY created_at DESC LIMIT 1",
                           -1, &last, nullptr),
        db);
  std::size_t kept = 0;
  while (sqlite3_step(select) == SQLITE_ROW) {
    // The pointer belongs to SQLite and holds until select is stepped again or finalized. Stepping
    // the other statement in between leaves it valid, so the vector needs no copy.
    const auto* q = static_cast<const float*>(sqlite3_column_blob(select, 1));
    sqlite3_bind_int64(last, 1, sqlite3_column_int64(select, 0));
    // Zero stands for a question without an ensemble row. It lies before the first event, so the
    // search below starts at index 0 and all 50,000 events are compared.
    double since = 0;
    if (sqlite3_step(last) == SQLITE_ROW) since = sqlite3_column_double(last, 0);
    sqlite3_reset(last);
    // The binary search needs created in ascending order, with created[e] belonging to row e of
    // the matrix. Over all questions this leaves 500 × 50,000 + 500 × 24,999 = 37,499,500 dot
    // products.
    const std::size_t from =
        static_cast<std::size_t>(std::upper_bound(created.begin(), created.end(), since) - created.begin());
    for (std::size_t e = from; e < created.size(); ++e) {
      if (drovi::Vector::dot(q, events.data() + e * kDimension, kDimension) > 0.45f) ++kept;
    }
  }
  sqlite3_finalize(select);
  sqlite3_finalize(last);
  sqlite3_close(db);
  benchmark::DoNotOptimize(bytes);
  return kept;
}

// Mean seconds per call, with the clock read only around the whole loop. times must be above zero,
// as it is the divisor.
template <class F>
double secondsPer(F&& f, int times) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < times; ++i) f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / times;
}

void IntuitOn1000QuestionsAnd50kEvents(benchmark::State& state) {
  const std::string& file = benchDatabase();
  drovi::Engine engine(file);
  // The list is changed in a local copy, which then replaces the registry's whole list inside
  // update.
  std::vector<drovi::ProviderConfig> providers = engine.registry().providers();
  for (drovi::ProviderConfig& p : providers) p.enabled = false;  // no triage provider
  engine.registry().update([&](std::vector<drovi::ProviderConfig>& list) {
    list = providers;
    return true;
  });
  // The vectors were written through raw SQL, and gather below takes its matrix from this index,
  // so the load comes first. It also stays outside both timings.
  engine.index().load(engine.store());

  // The floor's event matrix, oldest first, as the index holds the vectors.
  std::vector<std::int64_t> ids;
  // Filled in step with ids, so the same position in both means the same event.
  std::vector<double> created;
  for (const drovi::Row& row : engine.store().db().query(
           "SELECT id, created_at FROM node WHERE kind = 'event' AND subkind = 'current' ORDER BY created_at")) {
    ids.push_back(row.int64(0));
    created.push_back(row.real(1));
  }
  const std::vector<float> events = engine.index().gather(ids).matrix;
  std::size_t kept = 0;
  // Two floor passes run before the measured loop and are averaged. kept is overwritten by each
  // pass, so it reports the matches of one pass and not a sum.
  const double floor = secondsPer([&] { kept = floorPass(file, events, created); }, 2);

  double total = 0;
  int passes = 0;
  std::size_t results = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    results = drovi::intuit(engine).size();
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ++passes;
  }
  state.counters["floor_ms"] = floor * 1000;
  state.counters["intuit_ms"] = total / passes * 1000;
  // Both sides are mean seconds for one pass, so the differing pass counts, three against two, do
  // not skew the ratio. A pass of 0.3 s over a floor of 0.2 s gives 1.5.
  state.counters["ratio"] = (total / passes) / floor;
  state.counters["questions"] = static_cast<double>(results);
  state.counters["floor_matches"] = static_cast<double>(kept);
}

BENCHMARK(IntuitOn1000QuestionsAnd50kEvents)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
