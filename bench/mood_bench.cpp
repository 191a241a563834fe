// The crowd mood's reads on a large crowd_post table: 2,000 questions with 100,000 and then
// 1,000,000 stored posts (50 and 500 a question, all within the last week). For one question
// it times the reading (its posts of the week read back and pooled), the dossier block, and
// the delete that ends every refresh (posts older than 30 days; it finds none). The floor,
// measured in turn with them in the same run: a raw read of that question's rows with the
// bare SQLite C API. Reports each one's time divided by the floor's.

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "drovi/database/question_store.h"
#include "drovi/database/store.h"
#include "drovi/engine/engine.h"
#include "drovi/findings/crowd_mood.h"
#include "drovi/findings/mood_block.h"
#include "drovi/findings/mood_refresh.h"
#include "drovi/platform/clock.h"
#include "support/bench_support.h"

namespace {

using drovi::bench::BenchFolder;
using drovi::bench::check;

constexpr int kQuestions = 2'000;
constexpr std::int64_t kMeasured = 1'000;  // the question whose mood is read
constexpr double kWeek = 604'800;

BenchFolder& folder() {
  static BenchFolder f{"drovi-mood-bench"};
  return f;
}

// A database with `posts` crowd posts spread over the questions and the last week, the
// measured question open, and a reading a day for its last ten days.
std::string benchDatabase(std::int64_t posts, double now) {
  static std::map<std::int64_t, std::string> made;
  if (auto it = made.find(posts); it != made.end()) return it->second;
  const std::string file = (folder().dir / ("mood-" + std::to_string(posts) + ".sqlite")).string();
  { drovi::Engine engine(file); }
  sqlite3* db = nullptr;
  check(sqlite3_open(file.c_str(), &db), db);
  check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db);
  sqlite3_stmt* insert = nullptr;
  check(sqlite3_prepare_v2(db,
                           "INSERT INTO crowd_post(question_id, source, post_id, at, text, stance, relevance, "
                           "engagement) VALUES(?, ?, ?, ?, ?, ?, ?, ?)",
                           -1, &insert, nullptr),
        db);
  for (std::int64_t i = 0; i < posts; ++i) {
    const std::int64_t question = 1 + i % kQuestions;
    const std::string id = drovi::CrowdMood::hash("post-" + std::to_string(i));
    const std::string text = "A public post number " + std::to_string(i) +
                             " about the question, with a few more words of opinion on where it is heading.";
    sqlite3_bind_int64(insert, 1, question);
    sqlite3_bind_text(insert, 2, i % 3 == 0 ? "hn" : "bluesky", -1, SQLITE_STATIC);
    sqlite3_bind_text(insert, 3, id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_double(insert, 4, now - kWeek + static_cast<double>(i % 600'000));
    sqlite3_bind_text(insert, 5, text.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_double(insert, 6, static_cast<double>(i % 21) / 10 - 1);
    sqlite3_bind_double(insert, 7, static_cast<double>(i % 11) / 10);
    sqlite3_bind_double(insert, 8, 1 + static_cast<double>(i % 7) / 3);
    check(sqlite3_step(insert), db);
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  check(sqlite3_exec(db,
                     ("INSERT INTO question(id, text, origin, status, created_at) VALUES(" + std::to_string(kMeasured) +
                      ", 'Will the measured question resolve yes?', 'user', 'open', 0)")
                         .c_str(),
                     nullptr, nullptr, nullptr),
        db);
  for (int day = 0; day < 10; ++day) {
    const std::string reading = "INSERT INTO crowd_mood VALUES(" + std::to_string(kMeasured) + ", " +
                                std::to_string(now - day * 86'400.0) +
                                ", 0.6, 0.1, 0.8, 40, 20, 'Bluesky 30 · Hacker News 10')";
    check(sqlite3_exec(db, reading.c_str(), nullptr, nullptr, nullptr), db);
  }
  check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db);
  sqlite3_close(db);
  made[posts] = file;
  return file;
}

// The floor: the measured question's rows, every column read.
std::size_t rawRead(sqlite3* db) {
  sqlite3_stmt* select = nullptr;
  check(sqlite3_prepare_v2(db,
                           "SELECT source, post_id, at, text, stance, relevance, engagement FROM crowd_post "
                           "WHERE question_id = ?",
                           -1, &select, nullptr),
        db);
  sqlite3_bind_int64(select, 1, kMeasured);
  std::size_t bytes = 0;
  double sum = 0;
  while (sqlite3_step(select) == SQLITE_ROW) {
    bytes += static_cast<std::size_t>(sqlite3_column_bytes(select, 0) + sqlite3_column_bytes(select, 1) +
                                      sqlite3_column_bytes(select, 3));
    sum += sqlite3_column_double(select, 2) + sqlite3_column_double(select, 4) + sqlite3_column_double(select, 5) +
           sqlite3_column_double(select, 6);
  }
  sqlite3_finalize(select);
  benchmark::DoNotOptimize(sum);
  return bytes;
}

template <class F>
double timed(F&& f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void MoodReadsOneQuestion(benchmark::State& state) {
  const std::int64_t posts = state.range(0);
  const double now = drovi::systemClock().now();
  const std::string file = benchDatabase(posts, now);
  drovi::Engine engine(file);
  const drovi::Question question = *drovi::QuestionStore(engine.store().db(), engine.clock()).question(kMeasured);

  sqlite3* raw = nullptr;
  check(sqlite3_open_v2(file.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr), raw);

  double floor = 0, reading = 0, section = 0, ending = 0;
  std::size_t rows = 0;
  for (auto _ : state) {
    floor += timed([&] { rows = rawRead(raw); });
    reading += timed([&] {
      const auto posted = drovi::moodPosts(engine.store(), kMeasured, drovi::systemClock().now() - kWeek, 2'000, false);
      benchmark::DoNotOptimize(drovi::CrowdMood::reading(posted, now));
    });
    section += timed([&] { benchmark::DoNotOptimize(drovi::moodSection(engine.store(), engine.clock(), question)); });
    ending += timed([&] {
      engine.store().db().execute("DELETE FROM crowd_post WHERE at < ?",
                                  {drovi::systemClock().now() - drovi::mood::kPostLifetime});
    });
  }
  sqlite3_close(raw);
  const double n = static_cast<double>(state.iterations());
  state.counters["floor_ms"] = floor / n * 1000;
  state.counters["reading_ratio"] = reading / floor;
  state.counters["section_ratio"] = section / floor;
  state.counters["delete_ratio"] = ending / floor;
  state.counters["floor_bytes"] = static_cast<double>(rows);
}

BENCHMARK(MoodReadsOneQuestion)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond)->Iterations(50);

}  // namespace

BENCHMARK_MAIN();
