// The five readers of a question's research context (the research and key-facts blocks, the
// outside view, the members carried at half weight and the recent deep dive) on a database
// of N actions over N/50 questions and 10·N forecasts (the argument N: 100,000 and 10,000).
//
// Against a floor measured in turn with them in the same run: the same rows read with the
// bare SQLite C API (each column of each row read once), by the same statements: the
// question's finished research (2, 3 and 3 rows), its newest 300 forecasts and the count of
// its recent deep dives. Each round reads 200 questions both ways. Goal: "ratio" at most 2.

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

#include "drovi/engine/engine.h"
#include "drovi/panel/member_weights.h"
#include "drovi/panel/research_context.h"
#include "drovi/platform/clock.h"
#include "drovi/providers/provider_registry.h"
#include "support/bench_support.h"

namespace {

using drovi::bench::BenchFolder;
using drovi::bench::check;

// Sets the number of questions: 100,000 actions give 2,000 questions and 10,000 give 200.
constexpr int kActionsPerQuestion = 50;
// With 50 actions to a question this makes 500 forecasts for each, more than the 300 that the
// floor reads, so its limit takes effect.
constexpr int kForecastsPerAction = 10;
// One round covers all 200 questions of the small database, or a tenth of the 2,000 in the large
// one.
constexpr int kQuestionsARound = 200;
constexpr double kDay = 86'400;

// Builds one finished answer as JSON by hand. The number n makes the summaries differ and decides
// whether the answer carries a probability.
std::string researchAnswer(int n) {
  std::string json = R"({"summary":"Negotiators met again this week; no agreement yet on the second stage )" +
                     std::to_string(n) + R"(.","facts":[)";
  for (int i = 0; i < 12; ++i) {
    if (i) json += ",";
    // Facts come in two shapes, plain strings at even places and objects with a "fact" key at odd
    // ones, so a reader has to handle both within one list.
    json += i % 2 ? R"({"fact":"Official rate )" + std::to_string(i) + R"(.25% since the March decision"})"
                  : R"("Latest release )" + std::to_string(i) + R"( showed 3.1% inflation in May")";
  }
  json +=
      R"(],"base_rates":["Ceasefires of this kind hold about 40% of the time","Talks of this kind rarely finish early"],)";
  json += R"("drivers":["pressure from allies","elections next spring","supply shortages"],)";
  json += R"("sources":["https://example.com/a","https://example.com/b"])";
  // Every third answer has a probability. Starting at 10 keeps two digits after the point, so the
  // values run from 0.10 to 0.89: n = 99 gives 10 + 19, written as 0.29.
  if (n % 3 == 0) json += R"(,"probability":0.)" + std::to_string(10 + n % 80);
  return json + "}";
}

// The database for `actions` actions, made once per size.
const std::string& benchDatabase(int actions) {
  // Folder and map are static, so a database outlives the call that built it and a second run at
  // the same size reuses it.
  static BenchFolder folder{"drovi-research-bench"};
  static std::map<int, std::string> made;
  std::string& path = made[actions];
  if (!path.empty()) return path;
  path = (folder.dir / ("research-" + std::to_string(actions) + ".sqlite")).string();
  { drovi::Engine engine(path); }
  // The count must not be zero, since the loops below take remainders by it; that needs at least
  // 50 actions.
  const int questions = actions / kActionsPerQuestion;
  const double now = drovi::systemClock().now();
  sqlite3* db = nullptr;
  check(sqlite3_open(path.c_str(), &db), db);
  // All three tables are filled in one transaction, which spares a commit for each of more than a
  // million rows.
  check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db);
  sqlite3_stmt* question = nullptr;
  check(sqlite3_prepare_v2(db, "INSERT INTO question(id, text, origin, status, created_at) VALUES(?,?,'user','open',?)",
                           -1, &question, nullptr),
        db);
  // The ids are given explicitly from 1, because the actions and forecasts below work out their
  // question as 1 + i % questions.
  for (int q = 1; q <= questions; ++q) {
    const std::string text = "Will question " + std::to_string(q) + " resolve yes?";
    sqlite3_bind_int(question, 1, q);
    sqlite3_bind_text(question, 2, text.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_double(question, 3, now - 60 * kDay);
    check(sqlite3_step(question), db);
    sqlite3_reset(question);
  }
  sqlite3_finalize(question);
  sqlite3_stmt* action = nullptr;
  check(sqlite3_prepare_v2(db,
                           "INSERT INTO action(id, kind, target, payload, status, result, question_id, created_at, "
                           "completed_at) VALUES(?,?,?,'{}',?,?,?,?,?)",
                           -1, &action, nullptr),
        db);
  const char* kinds[] = {"research", "deep_dive", "research", "verify", "harvest"};
  const char* targets[] = {"sentrel", "grok", "claude-sub"};
  for (int i = 0; i < actions; ++i) {
    const int q = 1 + i % questions;
    const char* kind = kinds[i % 5];
    // Pending wins over error, so action 77, a multiple of both 7 and 11, is pending. Of every 77
    // actions in a row, 11 are pending, 6 are errors and 60 are done.
    const char* status = i % 7 == 0 ? "pending" : i % 11 == 0 ? "error" : "done";
    const std::string id = "drv-" + std::to_string(i);
    const std::string result = std::string(status) == "done"    ? researchAnswer(i)
                               : std::string(status) == "error" ? "Failed"
                                                                : "";
    // Ages go in steps of 18 hours from one hour to 29.25 days and an hour. That last hour matters
    // for the newest actions: they complete 1,800 seconds after creation, which is still half an
    // hour before now.
    const double created = now - (i % 40) * kDay * 0.75 - 3600;
    sqlite3_bind_text(action, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(action, 2, kind, -1, SQLITE_STATIC);
    sqlite3_bind_text(action, 3, targets[i % 3], -1, SQLITE_STATIC);
    sqlite3_bind_text(action, 4, status, -1, SQLITE_STATIC);
    sqlite3_bind_text(action, 5, result.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int(action, 6, q);
    sqlite3_bind_double(action, 7, created);
    if (std::string(status) == "pending") {
      // Bindings survive a reset, so without this NULL a pending action would inherit the
      // completion time of the row before it.
      sqlite3_bind_null(action, 8);
    } else {
      sqlite3_bind_double(action, 8, created + 1800);
    }
    check(sqlite3_step(action), db);
    sqlite3_reset(action);
  }
  sqlite3_finalize(action);
  sqlite3_stmt* forecast = nullptr;
  check(
      sqlite3_prepare_v2(db,
                         "INSERT INTO forecast(question_id, run_id, source, model, probability, confidence, rationale, "
                         "detail, created_at) VALUES(?,?,?,'model-1',?,0.6,'A short judgement.','{}',?)",
                         -1, &forecast, nullptr),
      db);
  const char* sources[] = {"grok", "claude", "openai", "gemini", "ensemble", "market", "sentrel", "research", "ollama"};
  for (int i = 0; i < actions * kForecastsPerAction; ++i) {
    // The remainder picks the question and the quotient i / questions counts its forecasts so far;
    // source and date follow from the quotient. With 200 questions, forecast 450 belongs to
    // question 51, comes from "openai" and is two hours old.
    const int q = 1 + i % questions;
    const std::string run = "run-" + std::to_string(i / 9);
    sqlite3_bind_int(forecast, 1, q);
    sqlite3_bind_text(forecast, 2, run.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(forecast, 3, sources[(i / questions) % 9], -1, SQLITE_STATIC);
    // The values run from 0.05 to 0.94, so no forecast is a flat 0 or 1.
    sqlite3_bind_double(forecast, 4, 0.05 + (i % 90) / 100.0);
    // A question's forecasts lie exactly an hour apart, so its newest 300 reach back 299 hours and
    // the order by date has no ties within a question.
    sqlite3_bind_double(forecast, 5, now - (i / questions) * 3600.0);
    check(sqlite3_step(forecast), db);
    sqlite3_reset(forecast);
  }
  sqlite3_finalize(forecast);
  // The commit comes before the path is returned, so the engine and the floor's reader, which open
  // the file later, see all the rows.
  check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db);
  sqlite3_close(db);
  return path;
}

// The floor's statements, prepared once on a connection of its own.
struct RawReader {
  // The handles belong to this object and are released in its destructor, so it must not be
  // copied.
  sqlite3* db = nullptr;
  sqlite3_stmt* research = nullptr;
  sqlite3_stmt* forecasts = nullptr;
  sqlite3_stmt* deepDives = nullptr;

  // Preparing happens here, before any timing, so the floor pays for binding, stepping and reading
  // but not for parsing SQL.
  explicit RawReader(const std::string& path) {
    check(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), db);
    check(sqlite3_prepare_v2(db,
                             "SELECT * FROM action WHERE question_id = ? AND status = 'done' AND kind IN ('research', "
                             "'deep_dive')\nORDER BY completed_at DESC LIMIT ?",
                             -1, &research, nullptr),
          db);
    check(
        sqlite3_prepare_v2(db, "SELECT * FROM forecast WHERE question_id = ? ORDER BY created_at DESC, id DESC LIMIT ?",
                           -1, &forecasts, nullptr),
        db);
    check(sqlite3_prepare_v2(db,
                             "SELECT count(*) AS n FROM action WHERE question_id = ? AND kind = 'deep_dive'\n  AND "
                             "status IN ('pending', 'done') AND created_at > ?",
                             -1, &deepDives, nullptr),
          db);
  }
  // Statements go before the connection, since sqlite3_close refuses while any remain. Finalizing
  // a null statement does nothing.
  ~RawReader() {
    sqlite3_finalize(research);
    sqlite3_finalize(forecasts);
    sqlite3_finalize(deepDives);
    sqlite3_close(db);
  }

  // Every column of every row, each read once; returns the bytes read.
  static std::size_t drain(sqlite3_stmt* statement) {
    std::size_t bytes = 0;
    while (sqlite3_step(statement) == SQLITE_ROW) {
      for (int c = 0; c < sqlite3_column_count(statement); ++c) {
        // Reading each value by its stored type avoids conversions that would slow the floor.
        // NULLs fall to the default case and read as 0.
        switch (sqlite3_column_type(statement, c)) {
          case SQLITE_TEXT:
            bytes += sqlite3_column_text(statement, c) != nullptr
                         ? static_cast<std::size_t>(sqlite3_column_bytes(statement, c))
                         : 0;
            break;
          case SQLITE_FLOAT:
            bytes += sqlite3_column_double(statement, c) > 0 ? 8 : 0;
            break;
          default:
            bytes += sqlite3_column_int64(statement, c) != 0 ? 8 : 0;
        }
      }
    }
    sqlite3_reset(statement);
    return bytes;
  }

  // Does the floor's work for one question in five executions: three of finished research, one of
  // forecasts and one count of deep dives. Nothing is kept between calls but the prepared
  // statements.
  std::size_t read(std::int64_t questionID, double now) {
    std::size_t bytes = 0;
    // The same statement runs three times with different limits, and rows that come back again are
    // read again, because the floor stands for separate readers that each fetch their own.
    for (int limit : {2, 3, 3}) {
      sqlite3_bind_int64(research, 1, questionID);
      sqlite3_bind_int(research, 2, limit);
      bytes += drain(research);
    }
    sqlite3_bind_int64(forecasts, 1, questionID);
    sqlite3_bind_int(forecasts, 2, 300);
    bytes += drain(forecasts);
    sqlite3_bind_int64(deepDives, 1, questionID);
    // The same three days are passed to recentDeepDive in the timed pass. The two must change
    // together, or the floor would count over another window.
    sqlite3_bind_double(deepDives, 2, now - 3 * kDay);
    bytes += drain(deepDives);
    return bytes;
  }
};

template <class F>
double timed(F&& f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Each round takes the next 200 questions, first through the bare reader and then through the
// engine's five readers, and adds the seconds to two separate sums. Both sides see the same
// questions in the same order.
void ResearchReaders(benchmark::State& state) {
  const int actions = static_cast<int>(state.range(0));
  const int questions = actions / kActionsPerQuestion;
  const std::string& path = benchDatabase(actions);
  drovi::Engine engine(path);
  // The setting is changed once before the loop, so its cost falls in neither sum.
  engine.registry().updateSettings([](drovi::EngineSettings& s) { s.relayForecasts = true; });
  RawReader raw(path);
  double floor = 0, pass = 0;
  std::size_t bytes = 0, shown = 0;
  int round = 0;
  for (auto _ : state) {
    // Successive rounds move on by 200 and wrap around. With 2,000 questions the ten rounds start
    // at 0, 200 and so on to 1,800, so each question is read once; with 200 each round starts at 0
    // again.
    const int first = (round++ * kQuestionsARound) % questions;
    // Taken outside both timings, so all 200 floor reads of a round share one cutoff.
    const double now = drovi::systemClock().now();
    floor += timed([&] {
      for (int i = 0; i < kQuestionsARound; ++i) bytes += raw.read(1 + (first + i) % questions, now);
    });
    pass += timed([&] {
      for (int i = 0; i < kQuestionsARound; ++i) {
        const std::int64_t q = 1 + (first + i) % questions;
        // Sizes and yes-or-no results are added into one number. It uses what the readers return
        // and shows that they found something, but it has no unit of its own.
        shown += drovi::researchSection(engine.store(), q).size();
        shown += drovi::keyFactsSection(engine.store(), engine.clock(), q, 21 * kDay).size();
        shown += drovi::outsideView(engine.store(), engine.clock(), q, 7 * kDay) ? 1 : 0;
        shown += drovi::absentMembers(engine, q, {"grok"}, 7 * kDay).size();
        shown += drovi::recentDeepDive(engine.store(), engine.clock(), q, 3 * kDay) ? 1 : 0;
      }
    });
  }
  // Counts questions rather than single reader calls: ten rounds make 2,000. The two times below
  // are therefore microseconds for all the reads of one question.
  const double calls = static_cast<double>(state.iterations()) * kQuestionsARound;
  state.counters["floor_us"] = floor / calls * 1e6;
  state.counters["readers_us"] = pass / calls * 1e6;
  state.counters["ratio"] = pass / floor;
  state.counters["shown"] = static_cast<double>(shown) / calls;
  benchmark::DoNotOptimize(bytes);
}

// Ten iterations of 200 questions are just enough to pass once through the larger database. A
// change to either number alters how often questions repeat.
BENCHMARK(ResearchReaders)
    ->Arg(100'000)
    ->Arg(10'000)
    ->ArgName("actions")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
