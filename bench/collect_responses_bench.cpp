// Collecting the fleet's answers from a large action table: 100,000 (and 10,000) finished
// actions, fleet and model ones, and 30 pending fleet actions, 10 of which have an answer
// file of 20 findings in the exchange folder's responses/.
//
// Times collectResponses (find the pending fleet actions, look for their 30 files, read and
// decode 10, claim each action, store its 200 findings, read each back for its kind) against
// the floor measured in turn with it in the same run, on a raw SQLite connection: reading the
// 30 pending rows, reading and decoding the 10 files and inserting the 200 findings in one
// transaction. Reports own_ms, floor_ms and ratio (own / floor); the goal is within 2. Each
// round first sets the 30 actions pending again and removes the findings (not timed). The
// index action_pending is made by the schema; DROVI_BENCH_NO_ACTION_INDEX set drops it, to
// see what it saves.

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "drovi/agents/finishing.h"
#include "drovi/database/store.h"
#include "drovi/engine/engine.h"
#include "drovi/json/json_value.h"
#include "drovi/platform/files.h"
#include "drovi/providers/provider_registry.h"
#include "support/bench_support.h"

namespace {

using drovi::bench::BenchFolder;
using drovi::bench::check;

namespace fs = std::filesystem;

constexpr int kPending = 30;
constexpr int kAnswered = 10;
constexpr int kFindings = 20;
constexpr double kStart = 1'700'000'000.0;

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::string pendingID(int i) {
  char id[32];
  std::snprintf(id, sizeof id, "drv-%012x", 0xa00000 + i);
  return id;
}

std::string answer(int file) {
  std::string json = R"({"summary":"What the fleet found on the question this week.","signals":[)";
  for (int i = 0; i < kFindings; ++i) {
    const int n = file * kFindings + i;
    json += i ? "," : "";
    json += R"({"title":"Finding )" + std::to_string(n) + R"( on supply and prices",)";
    json += R"("summary":"Analysts describe a shift in flows and prices over the week; the report names two )";
    json += R"(sources and a figure of )" + std::to_string(n % 97) + R"( per cent.",)";
    json += R"("url":"https://outlet)" + std::to_string(n % 50) + R"(.example/story/)" + std::to_string(n) + R"(",)";
    json += R"("published":"2026-12-0)" + std::to_string(1 + n % 9) + R"(T10:00:00Z"})";
  }
  return json + "]}";
}

// The finished actions and the pending ones, with one prepared statement in one transaction.
void seed(const std::string& file, int finished) {
  sqlite3* db = nullptr;
  check(sqlite3_open(file.c_str(), &db), db);
  check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db);
  sqlite3_stmt* insert = nullptr;
  check(sqlite3_prepare_v2(db,
                           "INSERT INTO action(id, kind, target, payload, status, result, question_id, created_at, "
                           "completed_at) VALUES(?,?,?,'{\"action\":\"research\"}',?,?,?,?,?)",
                           -1, &insert, nullptr),
        db);
  const char* kinds[] = {"harvest", "research", "verify", "forecast", "note"};
  for (int i = 0; i < finished + kPending; ++i) {
    const bool pending = i >= finished;
    const std::string id = pending ? pendingID(i - finished) : "drv-f" + std::to_string(i);
    sqlite3_bind_text(insert, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 2, pending ? "research" : kinds[i % 5], -1, SQLITE_STATIC);
    sqlite3_bind_text(insert, 3, pending || i % 3 ? "sentrel" : "grok", -1, SQLITE_STATIC);
    sqlite3_bind_text(insert, 4, pending ? "pending" : (i % 7 ? "done" : "error"), -1, SQLITE_STATIC);
    sqlite3_bind_text(insert, 5, pending ? "" : R"({"summary":"an earlier answer"})", -1, SQLITE_STATIC);
    sqlite3_bind_int64(insert, 6, 1 + i % 40);
    sqlite3_bind_double(insert, 7, kStart + i);
    if (pending) {
      sqlite3_bind_null(insert, 8);
    } else {
      sqlite3_bind_double(insert, 8, kStart + i + 60);
    }
    check(sqlite3_step(insert), db);
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db);
  sqlite3_close(db);
}

// The floor: the pending rows read, the answer files read and decoded, their findings inserted.
std::size_t floorPass(sqlite3* db, const fs::path& responses) {
  sqlite3_stmt* select = nullptr;
  check(sqlite3_prepare_v2(db, "SELECT * FROM action WHERE status = 'pending' AND target = ?", -1, &select, nullptr),
        db);
  sqlite3_bind_text(select, 1, "sentrel", -1, SQLITE_STATIC);
  std::vector<std::string> ids;
  while (sqlite3_step(select) == SQLITE_ROW) {
    ids.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(select, 0)));
  }
  sqlite3_finalize(select);

  std::vector<drovi::JSONValue> answers;
  for (const std::string& id : ids) {
    const fs::path file = responses / (id + ".json");
    if (!fs::exists(file)) continue;
    answers.push_back(drovi::JSONValue::parse(drovi::files::readFile(file)));
  }

  check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db);
  sqlite3_stmt* insert = nullptr;
  check(sqlite3_prepare_v2(db,
                           "INSERT OR IGNORE INTO signal(source_kind, source_name, url, title, body, published_at, "
                           "fetched_at) VALUES('harvest','Sentrel research',?,?,?,?,?)",
                           -1, &insert, nullptr),
        db);
  std::size_t inserted = 0;
  for (std::size_t a = 0; a < answers.size(); ++a) {
    const drovi::JSONValue::Array& signals = answers[a]["signals"].arrayValue();
    for (std::size_t i = 0; i < signals.size(); ++i) {
      const std::string url = "floor://" + std::to_string(a) + "/" + std::to_string(i);
      const std::string title = signals[i]["title"].stringValue().value_or("");
      const std::string body = signals[i]["summary"].stringValue().value_or("");
      sqlite3_bind_text(insert, 1, url.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(insert, 2, title.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(insert, 3, body.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_double(insert, 4, kStart);
      sqlite3_bind_double(insert, 5, kStart);
      check(sqlite3_step(insert), db);
      sqlite3_reset(insert);
      ++inserted;
    }
  }
  sqlite3_finalize(insert);
  check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db);
  return inserted;
}

void CollectResponses(benchmark::State& state) {
  const int finished = static_cast<int>(state.range(0));
  BenchFolder folder{"drovi-collect-bench"};
  const std::string file = (folder.dir / "collect.sqlite").string();
  const fs::path responses = folder.dir / "exchange" / "responses";
  fs::create_directories(responses);
  for (int i = 0; i < kAnswered; ++i) std::ofstream(responses / (pendingID(i * 3) + ".json")) << answer(i);

  drovi::Engine engine(file);
  seed(file, finished);
  if (std::getenv("DROVI_BENCH_NO_ACTION_INDEX")) {
    // The schema makes it; this measures the collection without it.
    engine.store().db().execute("DROP INDEX IF EXISTS action_pending");
  }
  engine.registry().updateSettings(
      [&](drovi::EngineSettings& s) { s.harvestFolder = (folder.dir / "exchange" / "harvest").string(); });
  for (const drovi::Row& row : engine.store().db().query(
           "EXPLAIN QUERY PLAN SELECT * FROM action WHERE status = 'pending' AND target = ?", {"sentrel"})) {
    std::fprintf(stderr, "plan: %s\n", row.text("detail").c_str());
  }

  sqlite3* raw = nullptr;
  check(sqlite3_open(file.c_str(), &raw), raw);
  sqlite3_busy_timeout(raw, 5000);

  double own = 0, floor = 0;
  for (auto _ : state) {
    engine.store().db().execute(
        "UPDATE action SET status = 'pending', result = '', completed_at = NULL WHERE id >= 'drv-' AND id < 'drv-f'");
    engine.store().db().execute("DELETE FROM signal WHERE url LIKE 'action://%' OR url LIKE 'floor://%'");

    auto start = std::chrono::steady_clock::now();
    if (floorPass(raw, responses) != static_cast<std::size_t>(kAnswered * kFindings)) std::abort();
    floor += secondsSince(start);

    start = std::chrono::steady_clock::now();
    if (drovi::collectResponses(engine) != kAnswered) std::abort();
    own += secondsSince(start);
  }
  sqlite3_close(raw);
  if (engine.store().db().scalarInt("SELECT count(*) FROM signal WHERE url LIKE 'action://%'") !=
      kAnswered * kFindings) {
    std::abort();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["own_ms"] = own / n * 1000;
  state.counters["floor_ms"] = floor / n * 1000;
  state.counters["ratio"] = own / floor;
}

BENCHMARK(CollectResponses)->Arg(100'000)->Arg(10'000)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
