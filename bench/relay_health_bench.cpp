// The fleet's record and the harvest requests it settles, on large tables.
//
// SettleHarvestRequests: 12 pending fleet harvest requests (one per sphere) over N harvest
// signals (the argument: 1,000,000 and 100,000) spread over 30 days; every request has
// findings, so each pass completes all twelve (they are made pending again between passes,
// outside the timing).
// RelayPatience: the relay patience over N fleet actions of the last 14 days (100,000 and
// 10,000), most answered, each answer naming its model.
//
// Each against a floor measured in turn with it in the same run: the same rows read with the
// bare SQLite C API by the same statements (each column of each row read once): for the
// settling, the fleet's pending actions and the twelve counts of findings; for the patience,
// the fleet's actions of the window. Goal: "ratio" at most 2.

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "drovi/agents/relay_health.h"
#include "drovi/database/store.h"
#include "drovi/engine/engine.h"
#include "drovi/platform/clock.h"
#include "drovi/records/spheres.h"
#include "support/bench_support.h"

namespace {

using drovi::bench::BenchFolder;
using drovi::bench::check;

constexpr double kDay = 86'400;

// The folder is a function-local static, so it is made at the first call, and both databases of
// this benchmark then share it until the program exits.
BenchFolder& benchFolder() {
  static BenchFolder folder{"drovi-relay-bench"};
  return folder;
}

// A new database with the schema (and with it the indexes of the fleet's reads).
std::string newDatabase(const std::string& name) {
  const std::string path = (benchFolder().dir / name).string();
  // Constructing the engine is what lays down the schema. It is destroyed on return, so the
  // caller's bare connection fills the file with no engine open on it.
  drovi::Engine engine(path);
  return path;
}

// Every column of every row, each read once; returns the bytes read.
std::size_t drain(sqlite3_stmt* statement) {
  std::size_t bytes = 0;
  while (sqlite3_step(statement) == SQLITE_ROW) {
    for (int c = 0; c < sqlite3_column_count(statement); ++c) {
      // The stored type picks the accessor, so SQLite hands over the value as it is kept and the
      // floor pays for no conversion.
      switch (sqlite3_column_type(statement, c)) {
        case SQLITE_TEXT:
          // The text is asked for before its length: sqlite3_column_bytes then reports the size of
          // that same UTF-8 text.
          bytes += sqlite3_column_text(statement, c) != nullptr
                       ? static_cast<std::size_t>(sqlite3_column_bytes(statement, c))
                       : 0;
          break;
        case SQLITE_FLOAT:
          bytes += sqlite3_column_double(statement, c) > 0 ? 8 : 0;
          break;
        default:
          // Integers and NULLs both land here, and a NULL reads as 0. Testing the value makes the
          // sum depend on it, so the read counts as used.
          bytes += sqlite3_column_int64(statement, c) != 0 ? 8 : 0;
      }
    }
  }
  // A reset statement can be bound and stepped again. The reset keeps the bindings, so a caller
  // replaces just the parameters that change.
  sqlite3_reset(statement);
  return bytes;
}

template <class F>
double timed(F&& f) {
  // The steady clock cannot be set back, so a change of the system time during a run leaves the
  // result alone. The answer is in seconds.
  const auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Builds the database for this many signals at the first call and returns the same path
// afterwards. The rows keep the dates of that first call, and a later `now` does not move them.
// The returned reference stays good because a std::map does not move its entries when others are
// added.
const std::string& settleDatabase(int signals, double now) {
  static std::map<int, std::string> made;
  std::string& path = made[signals];
  // operator[] has just made an empty entry if the size is new, so an empty path means that the
  // database is still to be built.
  if (!path.empty()) return path;
  path = newDatabase("settle-" + std::to_string(signals) + ".sqlite");
  sqlite3* db = nullptr;
  check(sqlite3_open(path.c_str(), &db), db);
  // One transaction holds all the inserts. Without it each row would commit by itself, which at a
  // million rows would dominate the setup.
  check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db);
  sqlite3_stmt* insert = nullptr;
  check(sqlite3_prepare_v2(db,
                           "INSERT INTO signal(source_kind, source_name, url, title, body, fetched_at) "
                           "VALUES('harvest',?,?,'A finding on flows and prices','Analysts describe a shift.',?)",
                           -1, &insert, nullptr),
        db);
  const std::vector<drovi::Sphere>& spheres = drovi::Spheres::all();
  for (int i = 0; i < signals; ++i) {
    // The spheres take turns, so each gets an equal share to within one signal: with twelve
    // spheres and 1,000,000 signals, 83,333 or 83,334 each. The name has to match the one that the
    // benchmark's count binds.
    const std::string name = "Sentrel: " + spheres[static_cast<std::size_t>(i) % spheres.size()].title;
    const std::string url = "https://outlet.example/finding/" + std::to_string(i);
    // SQLITE_TRANSIENT makes SQLite copy the text. The binding outlives this pass of the loop,
    // while the string does not.
    sqlite3_bind_text(insert, 1, name.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 2, url.c_str(), -1, SQLITE_TRANSIENT);
    // Signal 0 is dated now and later ones run evenly back to just under 30 days. Of 1,000,000
    // signals, those up to index 33,333 fall within the last day, which is about 2,778 for each of
    // twelve spheres.
    sqlite3_bind_double(insert, 3, now - 30 * kDay * (static_cast<double>(i) / signals));
    check(sqlite3_step(insert), db);
    // SQLite refuses to bind to a statement that has been stepped and not reset, so the reset
    // comes before the next row.
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  check(sqlite3_prepare_v2(db,
                           "INSERT INTO action(id, kind, target, payload, status, created_at) "
                           "VALUES(?,'harvest','sentrel',?,'pending',?)",
                           -1, &insert, nullptr),
        db);
  for (std::size_t s = 0; s < spheres.size(); ++s) {
    const std::string id = "drv-harvest" + std::to_string(s);
    // The sphere's id is placed in the JSON unescaped, so it must hold no quotes or backslashes.
    const std::string payload = R"({"action":"harvest","sphere":")" + spheres[s].id + R"("})";
    sqlite3_bind_text(insert, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 2, payload.c_str(), -1, SQLITE_TRANSIENT);
    // The requests are a day old, so the signals of the last day are the ones that came after
    // them. The floor's count uses the same cutoff.
    sqlite3_bind_double(insert, 3, now - kDay);
    check(sqlite3_step(insert), db);
    sqlite3_reset(insert);
  }
  // The statement is finalized before the connection is closed, because sqlite3_close refuses to
  // close one that still has statements.
  sqlite3_finalize(insert);
  check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db);
  sqlite3_close(db);
  return path;
}

// Each iteration times the floor, then the settling, then puts the requests back. The floor has to
// come first: once the requests are settled, its read of pending actions would find none of them.
// Taking turns also spreads any drift in the machine's speed over both sums.
void SettleHarvestRequests(benchmark::State& state) {
  const double now = drovi::systemClock().now();
  const std::string& path = settleDatabase(static_cast<int>(state.range(0)), now);
  drovi::Engine engine(path);
  sqlite3* db = nullptr;
  // The floor reads through its own read-only connection, so it shares neither statements nor page
  // cache with the engine.
  check(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), db);
  sqlite3_stmt* pending = nullptr;
  sqlite3_stmt* count = nullptr;
  check(sqlite3_prepare_v2(db, "SELECT * FROM action WHERE status = 'pending' AND target = ?", -1, &pending, nullptr),
        db);
  check(sqlite3_prepare_v2(db,
                           "SELECT count(*) AS n, max(fetched_at) AS last FROM signal\n"
                           "WHERE source_kind = 'harvest' AND source_name = ? AND fetched_at >= ?",
                           -1, &count, nullptr),
        db);
  double floor = 0, pass = 0;
  std::size_t bytes = 0;
  std::int64_t settled = 0;
  for (auto _ : state) {
    floor += timed([&] {
      sqlite3_bind_text(pending, 1, "sentrel", -1, SQLITE_STATIC);
      bytes += drain(pending);
      for (const drovi::Sphere& sphere : drovi::Spheres::all()) {
        const std::string name = "Sentrel: " + sphere.title;
        sqlite3_bind_text(count, 1, name.c_str(), -1, SQLITE_TRANSIENT);
        // This is the created_at given to the requests when the database was built with this same
        // `now`.
        sqlite3_bind_double(count, 2, now - kDay);
        bytes += drain(count);
      }
    });
    pass += timed([&] {
      settled +=
          drovi::settleHarvestRequests(engine.store(), now, [&engine](const std::string& line) { engine.log(line); });
    });
    // No WHERE is needed, as the action table was filled with nothing but the harvest requests.
    // This runs inside the benchmark loop, so the time that the library prints includes it and the
    // floor; the counters below leave it out.
    engine.store().db().execute("UPDATE action SET status = 'pending', result = '', completed_at = NULL");
  }
  sqlite3_finalize(pending);
  sqlite3_finalize(count);
  sqlite3_close(db);
  // The sums are in seconds over all iterations, so this gives milliseconds for one pass.
  state.counters["floor_ms"] = floor / static_cast<double>(state.iterations()) * 1000;
  state.counters["settle_ms"] = pass / static_cast<double>(state.iterations()) * 1000;
  // Both sums cover the same number of iterations, so the count cancels out of the ratio.
  state.counters["ratio"] = pass / floor;
  // Requests settled per pass, a check that the timed work took place: a figure below the number
  // of spheres means that some were left pending.
  state.counters["settled"] = static_cast<double>(settled) / static_cast<double>(state.iterations());
  // Keeps the compiler from dropping the floor's sum as unused, and the reads with it.
  benchmark::DoNotOptimize(bytes);
}

// Works as settleDatabase does: built once per size, dated from the first call's `now`, and
// returned by a reference that stays good.
const std::string& fleetDatabase(int actions, double now) {
  static std::map<int, std::string> made;
  std::string& path = made[actions];
  if (!path.empty()) return path;
  path = newDatabase("fleet-" + std::to_string(actions) + ".sqlite");
  sqlite3* db = nullptr;
  check(sqlite3_open(path.c_str(), &db), db);
  check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db);
  sqlite3_stmt* insert = nullptr;
  check(sqlite3_prepare_v2(db,
                           "INSERT INTO action(id, kind, target, payload, status, result, created_at, completed_at) "
                           "VALUES(?,?,?,'{}',?,?,?,?)",
                           -1, &insert, nullptr),
        db);
  const char* kinds[] = {"forecast", "research", "harvest", "verify"};
  for (int i = 0; i < actions; ++i) {
    const std::string id = "drv-" + std::to_string(i);
    // The test for pending comes first, so action 117, a multiple of both 9 and 13, is pending. Of
    // every 117 actions in a row, 13 are pending, 8 are errors and 96 are done.
    const char* status = i % 9 == 0 ? "pending" : i % 13 == 0 ? "error" : "done";
    // The actions run evenly back over 14 days. The extra 60 seconds keep the oldest inside the
    // window while the clock moves on: with 100,000 actions, about 12 seconds apart, the last
    // starts some 72 seconds within it.
    const double created = now - 14 * kDay * (static_cast<double>(i) / actions) + 60;
    // Done actions carry a full answer whose model ends in the last digit of i, so ten model names
    // occur. Errors carry a plain sentence that is not JSON, and pending ones an empty text.
    const std::string result =
        std::string(status) == "done"
            ? R"({"action":"forecast","base_rate":0.3,"drivers":[{"direction":"up","factor":"talks","note":"resumed"}],)"
              R"("judgement":"From the base rate up a little.","model":"grok-4.)" +
                  std::to_string(i % 10) + R"(","probability":0.42,"quality":0.7})"
        : std::string(status) == "error" ? "no answer within six hours"
                                         : "";
    sqlite3_bind_text(insert, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 2, kinds[i % 4], -1, SQLITE_STATIC);
    // One in twenty is a model's action, which the fleet's record leaves out.
    sqlite3_bind_text(insert, 3, i % 20 == 0 ? "grok" : "sentrel", -1, SQLITE_STATIC);
    sqlite3_bind_text(insert, 4, status, -1, SQLITE_STATIC);
    sqlite3_bind_text(insert, 5, result.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_double(insert, 6, created);
    if (std::string(status) == "pending") {
      // The NULL must be bound explicitly: a reset keeps old bindings, so the previous row's
      // completion time would otherwise be stored here.
      sqlite3_bind_null(insert, 7);
    } else {
      // Answers take from 1 to 40 minutes, by i modulo 40: action 85 gets 60 * (1 + 5) = 360
      // seconds.
      sqlite3_bind_double(insert, 7, created + 60 * (1 + i % 40));
    }
    check(sqlite3_step(insert), db);
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db);
  sqlite3_close(db);
  return path;
}

// Times the bare read of the window and the engine's answer in turn, as the settling benchmark
// does. Nothing is written between iterations, so no row has to be put back.
void RelayPatience(benchmark::State& state) {
  const double now = drovi::systemClock().now();
  const std::string& path = fleetDatabase(static_cast<int>(state.range(0)), now);
  drovi::Engine engine(path);
  sqlite3* db = nullptr;
  check(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), db);
  sqlite3_stmt* select = nullptr;
  check(sqlite3_prepare_v2(db,
                           "SELECT status, created_at, completed_at, result FROM action WHERE target = ? AND "
                           "created_at > ?",
                           -1, &select, nullptr),
        db);
  double floor = 0, pass = 0, patience = 0;
  std::size_t bytes = 0;
  // Both once before timing, so that neither pays for bringing the table into memory.
  sqlite3_bind_text(select, 1, "sentrel", -1, SQLITE_STATIC);
  sqlite3_bind_double(select, 2, drovi::systemClock().now() - 14 * kDay);
  bytes += drain(select);
  drovi::relayPatience(engine, nullptr);
  for (auto _ : state) {
    floor += timed([&] {
      sqlite3_bind_text(select, 1, "sentrel", -1, SQLITE_STATIC);
      // The cutoff is taken afresh in each iteration, so the window moves with the clock during
      // the run.
      sqlite3_bind_double(select, 2, drovi::systemClock().now() - 14 * kDay);
      bytes += drain(select);
    });
    pass += timed([&] { patience = drovi::relayPatience(engine, nullptr); });
  }
  sqlite3_finalize(select);
  sqlite3_close(db);
  state.counters["floor_ms"] = floor / static_cast<double>(state.iterations()) * 1000;
  state.counters["patience_ms"] = pass / static_cast<double>(state.iterations()) * 1000;
  state.counters["ratio"] = pass / floor;
  // The result of the last iteration, divided by 60; earlier results are overwritten.
  state.counters["patience_min"] = patience / 60;
  benchmark::DoNotOptimize(bytes);
}

// The fixed count of 10 stops the library from choosing its own number of iterations by elapsed
// time, which here would include the floor and the update.
BENCHMARK(SettleHarvestRequests)
    ->Arg(1'000'000)
    ->Arg(100'000)
    ->ArgName("signals")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);
BENCHMARK(RelayPatience)->Arg(100'000)->Arg(10'000)->ArgName("actions")->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
