// The weighing of events (reweigh, run at every start) on a synthetic graph of 50,000 current
// events with 512-dimensional vectors, 150,000 signals read into them, 100,000 "involves"
// edges and 1,000 open questions with vectors, against a floor measured in the same run:
// the same reads through the bare SQLite C API (every current event, every attached signal,
// the stored rows, the edges, the open questions with their vectors, every event vector), the
// product of every event vector with every question vector in a plain loop, and the writes of
// a pass that rewrites every row (below).
//
// Four cases (the floor runs on a copy of the database, so its writes change nothing measured):
// - Steady: nothing changed since the last pass, moments ago (a command soon after another;
//   the pass finds the database marked steady and reads nothing else);
// - DayLater: a day passed since the last pass, so every weight aged and every row is
//   written again (the first command of a day);
// - NewEvents: 1,000 new events with vectors and signals since the last pass (after an
//   extraction), each measured on a fresh copy of the steady database;
// - QuestionsChanged: an open question's probability changed since the last pass (after a
//   forecast), so consequence is worked out for every event again.
// Reports per pass: "reweigh_ms", "floor_ms" with its parts, and "ratio" (own time / floor).
//
// And on graphs built like a user's (bench/support's insertUserGraph: 100,000 current events
// of the last 30 days unless DROVI_BENCH_USER_EVENTS says otherwise, their entities, signals
// of 12 sources and 17 open questions), weighed twice to settle:
// - UserAllDue: 20 idle minutes since the last pass, so that every event has come due;
// - UserCreditDue: a source's record moved by a credit falling due (half a count against it)
//   a second after the last pass, so that every event it reported is weighed again by its
//   stored factors (the clock stands still while the floor is measured);
// - UserConfirmation: a source's record moved by a confirmation (a count for it), enough to
//   rewrite every event it reported;
// - UserForecast: an open question's probability changed (after a forecast);
// - InferredAllDue: 20 idle minutes on the graph of inferred statements (no event has a kind
//   yet, as before evidence classification: all come due together);
// - BearingAllDue: 20 idle minutes on a graph whose questions bear on a third of the events;
// - BearingMoved: on that graph, the first question's probability moved by 0.01 a second after
//   the last pass, which moves the consequence of the events bearing on it past the tolerance.
//
// The floors of writing (support/bench_support.h, rewriteWeights), each on a fresh copy of the
// database, through the bare SQLite C API on a connection set up like the program's, in one
// transaction, in the order of ids, each row moved as a pass twenty minutes after the last
// moves it (by 0.2 %):
// - "floor_ms" (in the synthetic cases "floor_writes_ms", part of "floor_ms"): every current
//   event's weight row (an upsert of every column) and node weight, with the schema's indexes
//   and triggers, as a pass writes them; "ratio" is own time / floor;
// - "rows_floor_ms": the weight rows alone, the triggers dropped; "rows_ratio" is own time /
//   that floor. In BearingMoved both floors rewrite only the rows of the events that bear on
//   the moved question ("floor_rows").

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "drovi/database/question_store.h"
#include "drovi/database/settings_store.h"
#include "drovi/database/store.h"
#include "drovi/engine/engine.h"
#include "drovi/graph/embedder.h"
#include "drovi/graph/event_weights.h"
#include "drovi/platform/clock.h"
#include "drovi/records/vector.h"
#include "support/bench_support.h"

namespace {

using drovi::bench::BenchFolder;
using drovi::bench::check;

using drovi::Engine;
using Clock = std::chrono::steady_clock;

constexpr int kDimension = 512;
constexpr std::int64_t kFirstID = 1'000'000;  // above the seed graph's ids
constexpr int kEvents = 50'000;
constexpr int kEntities = 15'000;
constexpr int kSignalsPerEvent = 3;
constexpr int kQuestions = 1'000;
constexpr int kNewEvents = 1'000;
constexpr double kDay = 86'400;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

const char* kKinds[] = {"rss", "rss", "rss", "rss", "rss", "gdelt", "gdelt", "scan", "community", "harvest", "market"};
const char* kNatures[] = {"action", "decision", "data", "statement", "forecast", "rumour", "structural"};
const char* kSpheres[] = {"geopolitics", "conflict",   "politics", "monetary", "markets", "business",
                          "energy",      "technology", "society",  "power",    "belief",  "environment"};

std::vector<float> randomVector(std::mt19937& random) {
  std::normal_distribution<float> component;
  std::vector<float> v(kDimension);
  for (float& x : v) x = component(random);
  drovi::Vector::normalize(v);
  return v;
}

// Adds `count` current events from `firstID` on, each with a vector, two "involves" edges and
// three signals, in one transaction.
void addEvents(drovi::Store& store, std::mt19937& random, std::int64_t firstID, int count, double now,
               double maxAgeDays) {
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::uniform_int_distribution<int> entity(0, kEntities - 1), kind(0, 10), nature(0, 9), sphere(0, 11), name(0, 299);
  store.db().transaction([&] {
    for (int i = 0; i < count; ++i) {
      const std::int64_t id = firstID + i;
      const double created = now - unit(random) * maxAgeDays * kDay;
      const int n = nature(random);
      store.db().execute(
          "INSERT INTO node(id, kind, subkind, title, summary, domain, key, salience, nature, created_at, "
          "updated_at) VALUES(?, 'event', 'current', ?, ?, ?, ?, ?, ?, ?, ?)",
          {id, "Event " + std::to_string(id), "What happened in event " + std::to_string(id), kSpheres[sphere(random)],
           "event:bench-" + std::to_string(id), unit(random),
           n < 7 ? std::optional<std::string>(kNatures[n]) : std::nullopt, created, created});
      store.db().execute("UPDATE node_vector SET embedding = ? WHERE node_id = ?",
                         {drovi::Vector::data(randomVector(random)), id});
      for (int e = 0; e < 2; ++e) {
        store.db().execute(
            "INSERT OR IGNORE INTO edge(src, dst, relation, weight, created_at) VALUES(?, ?, 'involves', 1, 0)",
            {id, kFirstID + 10 * kEvents + entity(random)});
      }
      for (int s = 0; s < kSignalsPerEvent; ++s) {
        const char* k = kKinds[kind(random)];
        const std::string url = "https://bench.test/" + std::to_string(id) + "/" + std::to_string(s);
        const std::string body = std::string(280, 'x') + " Source: https://www.outlet" + std::to_string(name(random)) +
                                 ".example.com/story/" + std::to_string(id);
        store.db().execute(
            "INSERT INTO signal(source_kind, source_name, url, title, body, published_at, fetched_at, status, node_id) "
            "VALUES(?, ?, ?, ?, ?, ?, ?, 1, ?)",
            {k, std::string(k) + " source " + std::to_string(name(random)), url, "Headline " + url, body,
             created + unit(random) * kDay, created + kDay, id});
      }
    }
  });
}

// The system clock moved on by a settable number of seconds.
class ShiftedClock final : public drovi::Clock {
 public:
  drovi::TimePoint now() const override { return drovi::systemClock().now() + shift; }
  double shift = 0;
};

// One pass as the engine runs it.
std::int64_t weigh(Engine& engine) { return engine.reweigh(); }

struct Bench {
  BenchFolder folder{"drovi-weights-bench"};
  std::string file = (folder.dir / "steady.sqlite").string();
  std::string floorFile = (folder.dir / "floor.sqlite").string();
  ShiftedClock clock;
  std::unique_ptr<Engine> engine;
};

Bench& bench() {
  static Bench b = [] {
    Bench made;
    made.engine = std::make_unique<Engine>(made.file, drovi::EngineOptions{&made.clock, {}});
    drovi::Store& store = made.engine->store();
    drovi::SettingsStore(store.db()).set("embedding.backend", made.engine->embedder().backendID());
    const double now = drovi::systemClock().now();
    std::mt19937 random(7);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    store.db().transaction([&] {
      for (int i = 0; i < kEntities; ++i) {
        const std::int64_t id = kFirstID + 10 * kEvents + i;
        store.db().execute(
            "INSERT INTO node(id, kind, subkind, title, key, created_at, updated_at) VALUES(?, 'entity', '', ?, ?, 0, "
            "0)",
            {id, "Entity " + std::to_string(i), "entity:bench-" + std::to_string(i)});
      }
      for (int i = 0; i < kQuestions; ++i) {
        const std::int64_t id =
            drovi::QuestionStore(store.db(), made.engine->clock())
                .upsertQuestion({"Will question " + std::to_string(i) + " resolve yes?", "", std::nullopt, "", "user",
                                 "", "", i % 3 == 0 ? std::optional<double>(unit(random)) : std::nullopt})
                .id;
        if (i % 2 == 0) drovi::QuestionStore(store.db(), made.engine->clock()).setQuestionProbability(id, unit(random));
        drovi::QuestionStore(store.db(), made.engine->clock()).setQuestionEmbedding(id, randomVector(random));
      }
    });
    addEvents(store, random, kFirstID, kEvents, now, 60);
    weigh(*made.engine);  // the first weighing: every row, novelty and consequence
    weigh(*made.engine);  // settles the basis
    store.db().execute("PRAGMA wal_checkpoint(TRUNCATE)");
    return made;
  }();
  return b;
}

// The floor: the same reads and writes through a connection of its own, and the product.
class Floor {
 public:
  Floor() = default;
  explicit Floor(const std::string& file) : db_(drovi::bench::openLikeProgram(file)) {}
  ~Floor() { sqlite3_close(db_); }
  Floor(const Floor&) = delete;
  Floor& operator=(const Floor&) = delete;

  double readsSeconds = 0, productSeconds = 0, writesSeconds = 0, rowsSeconds = 0;

  // The reads and the product; the writes are measured apart (floorOn).
  void readAndMultiply() {
    auto start = Clock::now();
    steps("SELECT id, salience, nature, created_at FROM node WHERE kind = 'event' AND subkind = 'current'");
    steps(
        "SELECT node_id, source_kind, source_name,\n"
        "  CASE WHEN source_kind IN ('harvest', 'scan', 'community') THEN body END AS body,\n"
        "  coalesce(published_at, fetched_at) AS t\nFROM signal WHERE node_id IS NOT NULL");
    steps("SELECT nature, half_life FROM weight_param");
    steps("SELECT name, alpha, beta FROM source_score");
    steps("SELECT node_id, surprise, confirmation, consequence, credited FROM weight");
    steps("SELECT src, dst FROM edge WHERE relation = 'involves'");
    steps(
        "SELECT * FROM question WHERE status = 'open' ORDER BY (status = 'open') DESC, "
        "coalesce(prob_updated, created_at) DESC LIMIT 1000");
    std::vector<float> questions, events;
    steps("SELECT id, embedding FROM question WHERE embedding IS NOT NULL AND status = 'open'",
          [&](sqlite3_stmt* s) { append(questions, s); });
    steps(
        "SELECT n.id, v.embedding FROM node AS n JOIN node_vector AS v ON v.node_id = n.id\n"
        "WHERE n.kind = 'event' AND n.subkind = 'current' AND v.embedding IS NOT NULL",
        [&](sqlite3_stmt* s) { append(events, s); });
    readsSeconds += secondsSince(start);

    start = Clock::now();
    const std::size_t e = events.size() / kDimension, q = questions.size() / kDimension;
    double sum = 0;
    for (std::size_t i = 0; i < e; ++i) {
      float best = 0;
      for (std::size_t j = 0; j < q; ++j) {
        best = std::max(
            best, drovi::Vector::dot(events.data() + i * kDimension, questions.data() + j * kDimension, kDimension));
      }
      sum += best;
    }
    benchmark::DoNotOptimize(sum);
    productSeconds += secondsSince(start);
  }

 private:
  sqlite3_stmt* prepare(const char* sql) {
    sqlite3_stmt* statement = nullptr;
    check(sqlite3_prepare_v2(db_, sql, -1, &statement, nullptr), db_);
    return statement;
  }
  template <class Visit>
  void steps(const char* sql, Visit visit) {
    sqlite3_stmt* statement = prepare(sql);
    int rc;
    while ((rc = sqlite3_step(statement)) == SQLITE_ROW) visit(statement);
    check(rc, db_);
    sqlite3_finalize(statement);
  }
  void steps(const char* sql) {
    double sink = 0;
    steps(sql, [&](sqlite3_stmt* s) {
      for (int c = 0; c < sqlite3_column_count(s); ++c) sink += sqlite3_column_bytes(s, c);
    });
    benchmark::DoNotOptimize(sink);
  }
  static void append(std::vector<float>& matrix, sqlite3_stmt* s) {
    const auto* blob = static_cast<const float*>(sqlite3_column_blob(s, 1));
    if (sqlite3_column_bytes(s, 1) == kDimension * 4) matrix.insert(matrix.end(), blob, blob + kDimension);
  }

  sqlite3* db_ = nullptr;
};

void report(benchmark::State& state, double own, const Floor& floor, std::int64_t passes) {
  const double n = static_cast<double>(passes);
  const double base = floor.readsSeconds + floor.productSeconds + floor.writesSeconds;
  state.counters["reweigh_ms"] = 1e3 * own / n;
  state.counters["floor_ms"] = 1e3 * base / n;
  state.counters["floor_reads_ms"] = 1e3 * floor.readsSeconds / n;
  state.counters["floor_product_ms"] = 1e3 * floor.productSeconds / n;
  state.counters["floor_writes_ms"] = 1e3 * floor.writesSeconds / n;
  state.counters["ratio"] = own / base;
  state.counters["ratio_to_reads_and_writes"] = own / (floor.readsSeconds + floor.writesSeconds);
  state.counters["rows_floor_ms"] = 1e3 * floor.rowsSeconds / n;
  state.counters["rows_ratio"] = own / floor.rowsSeconds;
}

// Folds the write-ahead log back into the database file, as the last connection of a
// process does when it closes: each pass starts as a command's start would.
void settle(Engine& engine) { engine.store().db().execute("PRAGMA wal_checkpoint(TRUNCATE)"); }

// The two floors of writing every current event's weight (support/bench_support.h,
// rewriteWeights), each on a fresh copy of `file` (settled): the weight row and the node's
// weight with the schema's triggers, as a pass writes them, and the weight row alone without
// triggers. Wall times, as the pass's own.
struct WriteFloors {
  double writesSeconds = 0, rowsSeconds = 0;
};

WriteFloors writeFloors(const std::string& file, const std::string& copy, double now,
                        const std::vector<std::int64_t>* only = nullptr) {
  WriteFloors floors;
  drovi::bench::copyDatabase(file, copy);
  floors.writesSeconds =
      drovi::bench::rewriteWeights(copy, {.only = only, .nodeWeight = true, .triggers = true}, now).wallSeconds;
  drovi::bench::copyDatabase(file, copy);
  floors.rowsSeconds =
      drovi::bench::rewriteWeights(copy, {.only = only, .nodeWeight = false, .triggers = false}, now).wallSeconds;
  return floors;
}

// Runs the floor on a copy of `file` (settled), so that its writes leave the measured
// database as it was; adds its times to `totals`.
void floorOn(const std::string& file, const std::string& copy, Floor& totals) {
  drovi::bench::copyDatabase(file, copy);
  {
    Floor floor(copy);
    floor.readAndMultiply();
    totals.readsSeconds += floor.readsSeconds;
    totals.productSeconds += floor.productSeconds;
  }
  const WriteFloors floors = writeFloors(file, copy, drovi::systemClock().now());
  totals.writesSeconds += floors.writesSeconds;
  totals.rowsSeconds += floors.rowsSeconds;
}

// One timed pass on the shared database after `change` (untimed), with the floor on a copy.
template <class Change>
void passes(benchmark::State& state, Change change) {
  Bench& b = bench();
  Floor totals;
  double own = 0;
  std::int64_t count = 0;
  for (auto _ : state) {
    state.PauseTiming();
    change(b);
    settle(*b.engine);
    floorOn(b.file, b.floorFile, totals);
    state.ResumeTiming();
    const auto start = Clock::now();
    benchmark::DoNotOptimize(weigh(*b.engine));
    own += secondsSince(start);
    ++count;
  }
  report(state, own, totals, count);
}

// Nothing changed since the last pass, moments ago.
void Steady(benchmark::State& state) {
  passes(state, [](Bench&) {});
}

// A day has passed since the last pass: every weight has aged, every row is written.
void DayLater(benchmark::State& state) {
  passes(state, [](Bench& b) { b.clock.shift += kDay; });
}

// An open question's probability changed since the last pass.
void QuestionsChanged(benchmark::State& state) {
  std::mt19937 random(5);
  std::uniform_real_distribution<double> unit(0.05, 0.95);
  passes(state, [&](Bench& b) {
    const std::int64_t question = b.engine->store().db().scalarInt("SELECT min(id) FROM question");
    drovi::QuestionStore(b.engine->store().db(), b.engine->clock()).setQuestionProbability(question, unit(random));
  });
}

// 1,000 new events since the last pass, each time on a fresh copy of the shared database.
void NewEvents(benchmark::State& state) {
  Bench& b = bench();
  settle(*b.engine);
  const std::string work = (b.folder.dir / "work.sqlite").string();
  std::mt19937 random(99);
  Floor totals;
  double own = 0;
  std::int64_t count = 0;
  for (auto _ : state) {
    state.PauseTiming();
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(work + suffix);
    std::filesystem::copy_file(b.file, work);
    auto engine = std::make_unique<Engine>(work, drovi::EngineOptions{&b.clock, {}});
    addEvents(engine->store(), random, kFirstID + kEvents + count * kNewEvents, kNewEvents, b.clock.now(), 1);
    settle(*engine);
    floorOn(work, b.floorFile, totals);
    state.ResumeTiming();
    const auto start = Clock::now();
    benchmark::DoNotOptimize(weigh(*engine));
    own += secondsSince(start);
    state.PauseTiming();
    engine.reset();
    state.ResumeTiming();
    ++count;
  }
  report(state, own, totals, count);
}

// ---- A graph like a user's --------------------------------------------------------------------

int userEvents() {
  const char* value = std::getenv("DROVI_BENCH_USER_EVENTS");
  return value != nullptr && std::atoi(value) > 0 ? std::atoi(value) : 100'000;
}

// The graphs built like a user's: the usual one, one of inferred statements (no event has a
// kind yet, so that all come due together) and one whose questions bear on a third of the
// events (support/bench_support.h, UserGraphShape).
enum class UserGraph { usual, inferred, bearing };

struct UserBench {
  explicit UserBench(const char* stem) : folder(stem) {}
  BenchFolder folder;
  std::string file = (folder.dir / "user.sqlite").string();
  std::string floorFile = (folder.dir / "floor.sqlite").string();
  ShiftedClock clock;
  std::unique_ptr<Engine> engine;
  std::vector<std::int64_t> questions;  // the graph's own, in the order made
  double firstPassSeconds = 0, secondPassSeconds = 0;
};

std::unique_ptr<UserBench> makeUserBench(const char* stem, const drovi::bench::UserGraphShape& shape) {
  auto made = std::make_unique<UserBench>(stem);
  // Made afresh: a folder kept from an earlier run (DROVI_BENCH_KEEP_DIR) may hold another
  // size's graph, whose signals the new graph's would collide with.
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(made->file + suffix);
  {
    drovi::Store store(made->file);
    store.db().execute("DELETE FROM node");
  }
  made->questions = drovi::bench::insertUserGraph(made->file, userEvents(), 11, drovi::systemClock().now(), shape);
  made->engine = std::make_unique<Engine>(made->file, drovi::EngineOptions{&made->clock, {}});
  auto start = Clock::now();
  weigh(*made->engine);  // the first pass after the events were written
  made->firstPassSeconds = secondsSince(start);
  made->clock.shift += 1;
  start = Clock::now();
  weigh(*made->engine);  // the command after it
  made->secondPassSeconds = secondsSince(start);
  made->engine->store().db().execute("PRAGMA wal_checkpoint(TRUNCATE)");
  return made;
}

UserBench& userBench(UserGraph graph = UserGraph::usual) {
  switch (graph) {
    case UserGraph::inferred: {
      static const std::unique_ptr<UserBench> b =
          makeUserBench("drovi-weights-inferred-bench", {.inferredNatures = true});
      return *b;
    }
    case UserGraph::bearing: {
      static const std::unique_ptr<UserBench> b =
          makeUserBench("drovi-weights-bearing-bench", {.bearingQuestions = true});
      return *b;
    }
    case UserGraph::usual:
      break;
  }
  static const std::unique_ptr<UserBench> b = makeUserBench("drovi-weights-user-bench", {});
  return *b;
}

// One timed pass after `change` (untimed), beside the two floors of writing (writeFloors) on
// copies of the changed database: of every current event's rows, or of `only`'s.
template <class Change>
void userPasses(benchmark::State& state, UserBench& b, Change change, const std::vector<std::int64_t>* only = nullptr) {
  double own = 0;
  WriteFloors floors;
  std::int64_t count = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const auto setup = Clock::now();
    change(b);
    b.engine->store().db().execute("PRAGMA wal_checkpoint(TRUNCATE)");
    const WriteFloors floor = writeFloors(b.file, b.floorFile, b.clock.now(), only);
    floors.writesSeconds += floor.writesSeconds;
    floors.rowsSeconds += floor.rowsSeconds;
    // The engine's clock stands still while the benchmark prepares and measures its floor
    // (minutes at a million events): only the time `change` gives passes for the weighing,
    // as between two commands of a user.
    b.clock.shift -= secondsSince(setup);
    state.ResumeTiming();
    const auto start = Clock::now();
    benchmark::DoNotOptimize(weigh(*b.engine));
    own += secondsSince(start);
    ++count;
  }
  const double n = static_cast<double>(count);
  state.counters["events"] = userEvents();
  state.counters["floor_rows"] = only ? static_cast<double>(only->size()) : userEvents();
  state.counters["reweigh_ms"] = 1e3 * own / n;
  state.counters["floor_ms"] = 1e3 * floors.writesSeconds / n;
  state.counters["ratio"] = own / floors.writesSeconds;
  state.counters["rows_floor_ms"] = 1e3 * floors.rowsSeconds / n;
  state.counters["rows_ratio"] = own / floors.rowsSeconds;
  state.counters["first_pass_ms"] = 1e3 * b.firstPassSeconds;
  state.counters["second_pass_ms"] = 1e3 * b.secondPassSeconds;
}

// Twenty idle minutes: every event has come due.
void allDue(UserBench& b) { b.clock.shift += 1200; }

void UserAllDue(benchmark::State& state) { userPasses(state, userBench(), allDue); }

// A credit falls due: a first report nobody joined turned five days old, half a count against
// its source. Its events are weighed again by their stored factors; the record moved too little
// to rewrite them.
void UserCreditDue(benchmark::State& state) {
  userPasses(state, userBench(), [](UserBench& b) {
    b.clock.shift += 1;
    b.engine->store().db().execute(
        "INSERT INTO source_score(name, alpha, beta) VALUES('rss source 0', 3, 1.5) "
        "ON CONFLICT(name) DO UPDATE SET beta = beta + 0.5");
  });
}

// A second outlet confirmed a first report: a count for its source, which moves each of the
// source's events past the tolerance on this graph's records, so they are all written again.
void UserConfirmation(benchmark::State& state) {
  userPasses(state, userBench(), [](UserBench& b) {
    b.clock.shift += 1;
    b.engine->store().db().execute(
        "INSERT INTO source_score(name, alpha, beta) VALUES('rss source 0', 4, 1) "
        "ON CONFLICT(name) DO UPDATE SET alpha = alpha + 1");
  });
}

// An open question's probability changed.
void UserForecast(benchmark::State& state) {
  std::mt19937 random(5);
  std::uniform_real_distribution<double> unit(0.05, 0.95);
  userPasses(state, userBench(), [&](UserBench& b) {
    b.clock.shift += 1;
    const std::int64_t question = b.engine->store().db().scalarInt("SELECT min(id) FROM question");
    drovi::QuestionStore(b.engine->store().db(), b.engine->clock()).setQuestionProbability(question, unit(random));
  });
}

// Twenty idle minutes on the graph of inferred statements: every event comes due at once.
void InferredAllDue(benchmark::State& state) { userPasses(state, userBench(UserGraph::inferred), allDue); }

// Twenty idle minutes on the graph whose questions bear on a third of the events.
void BearingAllDue(benchmark::State& state) { userPasses(state, userBench(UserGraph::bearing), allDue); }

// The first question's probability moved up by 0.01 (from 0.3), a second after the last pass:
// the consequence of the third of the events that bear on it moves past the tolerance. The
// floors rewrite those events' rows alone.
void BearingMoved(benchmark::State& state) {
  UserBench& b = userBench(UserGraph::bearing);
  const std::int64_t question = b.questions.at(0);
  const std::vector<std::int64_t> bearing = drovi::bench::eventsBearingOn(b.file, question);
  double probability = 0.3;
  userPasses(
      state, b,
      [&](UserBench& bench) {
        bench.clock.shift += 1;
        probability += 0.01;
        drovi::QuestionStore(bench.engine->store().db(), bench.engine->clock())
            .setQuestionProbability(question, probability);
      },
      &bearing);
}

BENCHMARK(UserForecast)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(UserCreditDue)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(UserConfirmation)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(UserAllDue)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(InferredAllDue)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BearingMoved)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BearingAllDue)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(Steady)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(NewEvents)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(QuestionsChanged)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(DayLater)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
