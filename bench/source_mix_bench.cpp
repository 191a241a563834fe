// The source mix of everything recent over 200,000 signals: news items from listed and
// unlisted outlets (some on sub-domains, some in capitals), fleet findings whose bodies end
// with the outlet and source markers, community posts, findings without an address, and
// market signals (which the mix leaves out), bodies of a few hundred characters.
//
// Own: sourceMix(store, clock, 14 days): the rows read through the store and every one classified.
// Floor: the raw read of the same rows' three columns (source kind, address, body) with the
// bare SQLite C API, every text read. The two are timed in turn in the same run, so that
// other work on the machine slows both alike. Reports own_ms, floor_ms and ratio (own /
// floor); the goal is a ratio under 2.

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "drovi/engine/engine.h"
#include "drovi/findings/source_mix.h"
#include "support/bench_support.h"

namespace {

using drovi::bench::BenchFolder;
using drovi::bench::check;

constexpr int kSignals = 200'000;
constexpr double kDay = 86'400;

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

const std::vector<std::string>& outletAddresses() {
  static const std::vector<std::string> list = {
      "https://www.reuters.com/world/",  "https://apnews.com/article/",        "https://www.bbc.co.uk/news/",
      "https://www.ft.com/content/",     "https://uk.reuters.com/news/",       "https://WWW.Bloomberg.COM/news/",
      "https://www.imf.org/en/News/",    "https://www.eia.gov/todayinenergy/", "https://www.army.mil/article/",
      "https://www.zerohedge.com/news/", "https://someone.substack.com/p/",    "https://news.example.org/story/",
      "https://blog.unlisted.net/post/", "https://www.aljazeera.com/news/",    "https://www.nature.com/articles/"};
  return list;
}

// A body of running text, about 300 to 600 characters, with a colon or two as real text has.
std::string runningText(std::mt19937& random) {
  static const std::vector<std::string> sentences = {
      "Officials met on Tuesday to discuss the budget and the border. ",
      "Analysts said the decision would weigh on prices in the coming weeks. ",
      "The ministry declined to comment: a spokesman said talks continue. ",
      "Shipping rates rose for a third week as tankers waited off the coast. ",
      "Markets were calm after the announcement, with volumes below average. ",
      "Two people familiar with the matter said a deal was close. "};
  std::uniform_int_distribution<int> count(5, 9);
  std::uniform_int_distribution<std::size_t> pick(0, sentences.size() - 1);
  std::string text;
  for (int i = count(random); i > 0; --i) text += sentences[pick(random)];
  return text;
}

void seed(const std::string& file) {
  sqlite3* db = nullptr;
  check(sqlite3_open(file.c_str(), &db), db);
  check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db);
  sqlite3_stmt* st = nullptr;
  check(sqlite3_prepare_v2(db,
                           "INSERT INTO signal(source_kind, source_name, url, title, body, fetched_at, status) "
                           "VALUES(?, ?, ?, ?, ?, ?, 1)",
                           -1, &st, nullptr),
        db);
  std::mt19937 random(11);
  std::uniform_real_distribution<double> unit(0, 1);
  const double now = static_cast<double>(std::time(nullptr));
  const std::vector<std::string>& outlets = outletAddresses();
  for (int i = 0; i < kSignals; ++i) {
    std::string kind = "rss";
    std::string url;
    std::string body = runningText(random);
    const std::string& outlet = outlets[static_cast<std::size_t>(i) % outlets.size()];
    switch (i % 10) {
      case 0:
      case 1:  // a fleet finding with its markers last
        kind = "harvest";
        url = "harvest://energy/run-" + std::to_string(i / 20) + ".json#" + std::to_string(i % 20);
        body += std::string(" Outlet: ") + (i % 3 == 0 ? "alternative." : "mainstream.") + " Source: " + outlet +
                std::to_string(i);
        break;
      case 2:
        kind = "community";
        url = "https://www.reddit.com/r/worldnews/comments/" + std::to_string(i);
        break;
      case 3:
        kind = "scan";
        url = "scan://energy/" + std::to_string(i);
        if (i % 20 == 3) body += "\nSource: " + outlet + std::to_string(i);
        break;
      case 4:
        kind = "market";
        url = "market:CL=F:" + std::to_string(i);
        break;
      default:
        url = outlet + std::to_string(i);
    }
    const std::string title = "Headline number " + std::to_string(i);
    sqlite3_bind_text(st, 1, kind.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 2, "Outlet", -1, SQLITE_STATIC);
    sqlite3_bind_text(st, 3, url.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 4, title.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 5, body.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_double(st, 6, now - unit(random) * 12 * kDay);
    check(sqlite3_step(st), db);
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db);
  sqlite3_close(db);
}

struct Fixture {
  BenchFolder folder{"drovi-mix-bench"};
  std::string file = (folder.dir / "drovi.sqlite").string();
  std::unique_ptr<drovi::Engine> engine;
  sqlite3* raw = nullptr;

  Fixture() {
    { drovi::Engine created(file); }
    const auto start = std::chrono::steady_clock::now();
    seed(file);
    std::fprintf(stderr, "seeded in %.1f s\n", secondsSince(start));
    engine = std::make_unique<drovi::Engine>(file);
    check(sqlite3_open_v2(file.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr), raw);
  }
  ~Fixture() { sqlite3_close(raw); }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// The floor: the rows the mix reads, each of their three texts read.
double rawPass(double since) {
  sqlite3* db = fixture().raw;
  const auto start = std::chrono::steady_clock::now();
  sqlite3_stmt* st = nullptr;
  check(sqlite3_prepare_v2(db,
                           "SELECT source_kind, url, body FROM signal WHERE fetched_at > ? AND source_kind <> 'market' "
                           "ORDER BY id",
                           -1, &st, nullptr),
        db);
  sqlite3_bind_double(st, 1, since);
  std::size_t bytes = 0;
  std::size_t rows = 0;
  while (sqlite3_step(st) == SQLITE_ROW) {
    for (int c = 0; c < 3; ++c) {
      const unsigned char* text = sqlite3_column_text(st, c);
      bytes += static_cast<std::size_t>(sqlite3_column_bytes(st, c)) + (text != nullptr ? text[0] : 0);
    }
    ++rows;
  }
  sqlite3_finalize(st);
  benchmark::DoNotOptimize(bytes);
  benchmark::DoNotOptimize(rows);
  return secondsSince(start);
}

void SourceMixOfEverythingRecent(benchmark::State& state) {
  fixture();
  double ownTotal = 0;
  double floorTotal = 0;
  int runs = 0;
  std::int64_t total = 0;
  for (auto _ : state) {
    const double since = static_cast<double>(std::time(nullptr)) - 14 * kDay;
    floorTotal += rawPass(since);
    const auto start = std::chrono::steady_clock::now();
    const drovi::SourceMix mix = drovi::sourceMix(fixture().engine->store(), fixture().engine->clock(), 14.0);
    const double seconds = secondsSince(start);
    total = mix.total();
    if (total == 0) state.SkipWithError("the mix found nothing");
    ownTotal += seconds;
    ++runs;
    state.SetIterationTime(seconds);
  }
  state.counters["signals"] = static_cast<double>(total);
  state.counters["own_ms"] = ownTotal * 1000 / runs;
  state.counters["floor_ms"] = floorTotal * 1000 / runs;
  state.counters["ratio"] = ownTotal / floorTotal;
}

BENCHMARK(SourceMixOfEverythingRecent)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
