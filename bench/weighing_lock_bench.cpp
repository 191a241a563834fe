// How long a weighing pass holds the database's write lock, on a graph built like a user's
// (bench/support's insertUserGraph: N current events with their entities, 0.3 N signals of 12
// sources, 17 open questions; N is 100,000 unless DROVI_BENCH_WEIGHING_EVENTS says otherwise):
//   NewQuestion  the graph weighed, then one more open question with its vector, as `ask` and
//                the next start's embedding of it leave it: the questions' part of what moves
//                every weight changed;
//   AllDue       the graph weighed twenty minutes before the measured pass: every event has
//                come due (and most rows are written again).
// Each run weighs a fresh copy of the prepared database with WeighingScope::Changed at a fixed
// time, while a prober on a connection of its own takes the write lock ("BEGIN IMMEDIATE",
// "ROLLBACK") over and over: "longest_lock_ms" is the longest it waited for the lock, the
// longest write transaction of the pass (within a few milliseconds); "pass_ms" the pass's wall
// time; "probes" how often the prober had the lock during the pass; "weights_hash" a digest of
// every weight row and node weight the pass left (the same figure from two builds: the same
// weights, to the bit). DROVI_BENCH_WEIGHING_PIECE sets the nodes a pass writes in one
// transaction (0: the whole pass in one).
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "drovi/database/question_store.h"
#include "drovi/database/sqlite_db.h"
#include "drovi/database/store.h"
#include "drovi/graph/embedder.h"
#include "drovi/graph/event_weights.h"
#include "drovi/platform/clock.h"
#include "support/bench_support.h"

namespace {

using drovi::bench::BenchFolder;

int weighingEvents() {
  const char* value = std::getenv("DROVI_BENCH_WEIGHING_EVENTS");
  return value != nullptr && std::atoi(value) > 0 ? std::atoi(value) : 100'000;
}

// The nodes a pass writes in one transaction: DROVI_BENCH_WEIGHING_PIECE, 0 for the whole pass
// in one transaction.
std::size_t weighingPiece() {
  const char* value = std::getenv("DROVI_BENCH_WEIGHING_PIECE");
  return value != nullptr && *value != '\0' ? static_cast<std::size_t>(std::atoll(value)) : drovi::kWeighingPiece;
}

BenchFolder& benchFolder() {
  static BenchFolder made{"drovi-weighing-lock-bench"};
  return made;
}

class FixedClock final : public drovi::Clock {
 public:
  explicit FixedClock(double at) : at_(at) {}
  drovi::TimePoint now() const override { return at_; }

 private:
  double at_;
};

// The time every database is built at, so that two builds weigh the same graph at the same
// time.
constexpr double kBuiltAt = 1'780'000'000;
constexpr double kIdleSeconds = 1200;

void weighTwice(const std::string& file, double at) {
  FixedClock clock(at);
  drovi::Store store(file);
  drovi::reweigh(store, clock, {}, drovi::WeighingScope::Changed);
  drovi::reweigh(store, clock, {}, drovi::WeighingScope::Changed);
  store.db().execute("PRAGMA wal_checkpoint(TRUNCATE)");
}

// The prepared database of `name`, built at its first use.
std::string preparedDatabase(const std::string& name) {
  static std::map<std::string, std::string> made;
  const std::string key = name + "-" + std::to_string(weighingEvents());
  if (const auto found = made.find(key); found != made.end()) return found->second;
  const std::filesystem::path dir = benchFolder().dir / key;
  const std::string file = (dir / "prepared.sqlite").string();
  if (!drovi::bench::builtBefore(benchFolder(), key)) {
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    drovi::Store{file};  // the schema
    drovi::bench::insertUserGraph(file, weighingEvents(), 11, kBuiltAt - 3 * kIdleSeconds);
    if (name == "new-question") {
      weighTwice(file, kBuiltAt);
      FixedClock clock(kBuiltAt);
      drovi::Store store(file);
      drovi::QuestionStore questions(store.db(), clock);
      drovi::NewQuestion asked;
      asked.text = "Will the harbour strike end before the spring?";
      asked.origin = "user";
      const std::int64_t id = questions.upsertQuestion(asked).id;
      questions.setQuestionEmbedding(id, drovi::Embedder::hashed(asked.text, 512));
      store.db().execute("PRAGMA wal_checkpoint(TRUNCATE)");
    } else {
      weighTwice(file, kBuiltAt - kIdleSeconds);
    }
    drovi::bench::markBuilt(benchFolder(), key);
  }
  return made.emplace(key, file).first->second;
}

std::uint64_t weightsHash(const std::string& file) {
  drovi::SQLiteDB db(file, nullptr);
  std::uint64_t hash = 1469598103934665603ULL;
  const auto add = [&](const std::string& text) {
    for (unsigned char c : text) hash = (hash ^ c) * 1099511628211ULL;
  };
  for (const drovi::Row& row : db.query(
           "SELECT node_id, nature, base, cost, decay, reliability, independence, surprise, consequence, "
           "centrality, confirmation, origins, age_days, effective, credited, updated FROM weight ORDER BY node_id")) {
    std::string line = fmt::format("{} {} {} {}", row.int64("node_id"), row.text("nature"), row.int64("origins"),
                                   row.int64("credited"));
    for (const char* column : {"base", "cost", "decay", "reliability", "independence", "surprise", "consequence",
                               "centrality", "confirmation", "age_days", "effective", "updated"}) {
      line += fmt::format(" {}", row.real(column));
    }
    add(line + "\n");
  }
  for (const drovi::Row& row : db.query("SELECT id, weight FROM node WHERE weight IS NOT NULL ORDER BY id")) {
    add(fmt::format("{} {}\n", row.int64("id"), row.real("weight")));
  }
  return hash;
}

void measure(benchmark::State& state, const std::string& name, double at) {
  const std::string prepared = preparedDatabase(name);
  const std::string work = (std::filesystem::path(prepared).parent_path() / "work.sqlite").string();
  double longest = 0, pass = 0, probes = 0;
  std::uint64_t hash = 0;
  for (auto _ : state) {
    state.PauseTiming();
    drovi::bench::copyDatabase(prepared, work);
    drovi::bench::settleWrites();
    state.ResumeTiming();
    std::atomic<bool> done{false};
    double waitedMost = 0;
    int taken = 0;
    std::thread prober([&] {
      drovi::SQLiteDB db(work, nullptr);
      db.execute("PRAGMA busy_timeout = 600000");
      while (!done.load()) {
        const auto start = std::chrono::steady_clock::now();
        db.execute("BEGIN IMMEDIATE");
        const double waited =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        db.execute("ROLLBACK");
        waitedMost = std::max(waitedMost, waited);
        ++taken;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    const auto start = std::chrono::steady_clock::now();
    {
      FixedClock clock(at);
      drovi::Store store(work);
      drovi::reweigh(store, clock, {}, drovi::WeighingScope::Changed, {}, drovi::kWeighingChunk,
                     drovi::WeighingFailure::Logged, weighingPiece());
    }
    pass = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    done = true;
    prober.join();
    longest = waitedMost;
    probes = taken;
    state.PauseTiming();
    hash = weightsHash(work);
    state.ResumeTiming();
  }
  state.counters["longest_lock_ms"] = longest;
  state.counters["pass_ms"] = pass;
  state.counters["probes"] = probes;
  state.counters["weights_hash"] = static_cast<double>(hash % 1'000'000'007ULL);
  std::fprintf(stderr, "%s: pass %.0f ms, longest lock %.0f ms, probes %.0f, weights hash %016llx\n", name.c_str(),
               pass, longest, probes, static_cast<unsigned long long>(hash));
}

void NewQuestion(benchmark::State& state) { measure(state, "new-question", kBuiltAt + 60); }
void AllDue(benchmark::State& state) { measure(state, "all-due", kBuiltAt); }

BENCHMARK(NewQuestion)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3)->UseRealTime();
BENCHMARK(AllDue)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
