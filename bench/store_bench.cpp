// Store queries against raw SQLite measured in the same run.
//
// InsertSignals: SignalStore::insertSignals of 100,000 signals into a fresh database, against the
// floor of the same rows inserted with one prepared statement reused in one transaction
// through the bare C API (same file settings, same schema). "ratio" is own time / floor.
//
// ResolvedForecasts: ForecastStore::resolvedForecasts over 10,000 resolved questions with 50
// forecasts each (10 sources, 5 forecasts per source, one of them after the resolution),
// against the floor of stepping the plain join of those forecasts with their questions
// (every row, no choice of the last forecast). Reported: own time, floor and ratio, and once
// the time of the same choice made with a correlated max(id) subquery per forecast
// ("correlated_ms"), the form the store's grouping query replaces.

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "drovi/database/forecast_store.h"
#include "drovi/database/signal_store.h"
#include "drovi/database/store.h"
#include "drovi/platform/clock.h"

namespace {

namespace fs = std::filesystem;
using drovi::NewSignal;
using drovi::Store;

// Owns a uniquely named folder for as long as the object lives. Declare it before any database
// opened inside it: destruction runs in reverse order, so the database is closed before its folder
// is removed.
class TempFolder {
 public:
  TempFolder() {
    std::string pattern = (fs::temp_directory_path() / "drovi-bench-XXXXXX").string();
    // mkdtemp overwrites the six X characters in place, so it needs the writable buffer of a
    // string; afterwards `pattern` holds the real name.
    if (!mkdtemp(pattern.data())) throw std::runtime_error("cannot make a temporary folder");
    path_ = pattern;
  }
  ~TempFolder() {
    // The overload taking an error code reports a failed removal there instead of throwing out of
    // a destructor.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  fs::path file(const std::string& name) const { return path_ / name; }

 private:
  fs::path path_;
};

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void check(int rc, sqlite3* db) {
  // SQLITE_ROW and SQLITE_DONE are the good results of sqlite3_step, so one check serves opening,
  // preparing, executing and stepping alike.
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) throw std::runtime_error(sqlite3_errmsg(db));
}

// A migrated database file with the store's connection settings, opened through the C API.
sqlite3* openRaw(const std::string& path) {
  { Store migrate(path); }
  sqlite3* db = nullptr;
  // Without SQLITE_OPEN_CREATE the file has to exist already; the Store built and closed in the
  // block above has made it, schema included.
  check(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr), db);
  // The write-ahead mode is kept in the file, but the other settings belong to a connection and
  // have to be given again on each one. The map size is 256 MiB.
  check(sqlite3_exec(db,
                     "PRAGMA mmap_size=268435456; PRAGMA journal_mode=WAL; PRAGMA foreign_keys=ON; "
                     "PRAGMA synchronous=NORMAL;",
                     nullptr, nullptr, nullptr),
        db);
  // The caller owns the connection and closes it.
  return db;
}

// ---------------------------------------------------------------------------------------------
// insertSignals

constexpr int kSignals = 100000;

// Makes the same signals on every call. The index goes into both URL and title, so no two signals
// are alike, which the check that all kSignals were stored depends on; the outlet names repeat
// after 40.
std::vector<NewSignal> makeSignals() {
  const std::string sentence = "Officials met on Tuesday to discuss the budget, the border and the harvest. ";
  // The sentence has 76 bytes, so the loop stops after eight of them, at 608 bytes.
  std::string shortBody;
  while (shortBody.size() < 600) shortBody += sentence;
  std::string longBody;  // one in twenty bodies is over 4,000 characters and gets cut
  // Each round adds 84 bytes, so 72 rounds give 6,048 bytes but 5,976 characters, since the sharp
  // s takes two bytes. The literal is split after \x9F because a hex escape takes in every hex
  // digit that follows, and the "e" is one.
  while (longBody.size() < 6000)
    longBody += sentence +
                "Stra\xC3\x9F"
                "e ";
  std::vector<NewSignal> items;
  items.reserve(kSignals);
  for (int i = 0; i < kSignals; ++i) {
    items.push_back({"rss", "Outlet " + std::to_string(i % 40), "https://news.example/" + std::to_string(i),
                     "Headline number " + std::to_string(i), i % 20 == 0 ? longBody : shortBody, 1.7e9 + i});
  }
  return items;
}

// Returns the seconds from BEGIN to the end of COMMIT, preparing the statement included.
// Migrating, opening and closing the file stay outside the clock, as they do for the store in
// InsertSignals.
double rawInsert(const std::string& path, const std::vector<NewSignal>& items) {
  sqlite3* db = openRaw(path);
  const auto start = std::chrono::steady_clock::now();
  check(sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), db);
  sqlite3_stmt* st = nullptr;
  check(sqlite3_prepare_v2(db,
                           "INSERT OR IGNORE INTO signal(source_kind, source_name, url, title, body, published_at, "
                           "fetched_at) VALUES(?,?,?,?,?,?,?)",
                           -1, &st, nullptr),
        db);
  // A fixed fetch time later than every publication time, the last of which is 1.7e9 + 99,999.
  const double now = 1.8e9;
  for (const NewSignal& s : items) {
    sqlite3_bind_text(st, 1, s.sourceKind.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 2, s.sourceName.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 3, s.url.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 4, s.title.c_str(), -1, SQLITE_TRANSIENT);
    // The length is passed so that SQLite need not search for the end of the longest text; -1
    // makes it measure the others itself.
    sqlite3_bind_text(st, 5, s.body.c_str(), static_cast<int>(s.body.size()), SQLITE_TRANSIENT);
    // Dereferenced unchecked: every signal passed in must have a publication time, as those of
    // makeSignals do.
    sqlite3_bind_double(st, 6, *s.publishedAt);
    sqlite3_bind_double(st, 7, now);
    check(sqlite3_step(st), db);
    // A statement must be reset before it can be bound again. Its old bindings survive the reset,
    // which does no harm because all seven are replaced each time.
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db);
  const double seconds = secondsSince(start);
  sqlite3_close_v2(db);
  return seconds;
}

// Runs the floor and then the store in every iteration, each on a new file, and hands only the
// store's time to the benchmark. The signals are made once, before any clock starts.
void InsertSignals(benchmark::State& state) {
  const std::vector<NewSignal> items = makeSignals();
  double own = 0;
  double floor = 0;
  int run = 0;
  for (auto _ : state) {
    TempFolder folder;
    floor += rawInsert(folder.file("raw.sqlite").string(), items);
    // Opening the store migrates its file, so it happens before the clock starts. `run` names the
    // file and is also the number of iterations that the averages divide by.
    Store store(folder.file("store-" + std::to_string(run++) + ".sqlite").string());
    const auto start = std::chrono::steady_clock::now();
    const std::int64_t stored = drovi::SignalStore(store.db(), drovi::systemClock()).insertSignals(items);
    const double seconds = secondsSince(start);
    // A shortfall is reported as an error, since storing fewer rows would pass for speed.
    if (stored != kSignals) state.SkipWithError("not every signal was stored");
    own += seconds;
    state.SetIterationTime(seconds);
  }
  // The sums are in seconds, the averages in milliseconds. The ratio needs no division by `run`,
  // which would cancel out.
  state.counters["own_ms"] = own * 1000 / run;
  state.counters["floor_ms"] = floor * 1000 / run;
  state.counters["ratio"] = own / floor;
}

// ---------------------------------------------------------------------------------------------
// resolvedForecasts

constexpr int kQuestions = 10000;
// With 10,000 questions and five forecasts per source this makes 500,000 forecasts, of which
// 100,000 are chosen, one per question and source.
constexpr int kSources = 10;
constexpr int kPerSource = 5;

// One database of resolved questions with their forecasts, made once for the run.
struct ForecastDatabase {
  // Must stay above `path`, whose initialiser uses it: members are initialised in the order they
  // are declared.
  TempFolder folder;
  std::string path = folder.file("forecasts.sqlite").string();

  ForecastDatabase() {
    sqlite3* db = openRaw(path);
    check(sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), db);
    sqlite3_stmt* q = nullptr;
    sqlite3_stmt* f = nullptr;
    check(sqlite3_prepare_v2(db,
                             "INSERT INTO question(id, text, status, created_at, resolved_at) VALUES(?, 'Q', ?, 0, ?)",
                             -1, &q, nullptr),
          db);
    check(sqlite3_prepare_v2(db,
                             "INSERT INTO forecast(question_id, run_id, source, probability, created_at) "
                             "VALUES(?, 'run', ?, ?, ?)",
                             -1, &f, nullptr),
          db);
    for (int i = 1; i <= kQuestions; ++i) {
      const double resolvedAt = 1000.0 * i;
      sqlite3_bind_int(q, 1, i);
      // SQLITE_STATIC saves a copy and is allowed because string literals outlive the statement;
      // the source name below dies with its loop turn and has to be copied.
      sqlite3_bind_text(q, 2, i % 2 ? "yes" : "no", -1, SQLITE_STATIC);
      sqlite3_bind_double(q, 3, resolvedAt);
      check(sqlite3_step(q), db);
      sqlite3_reset(q);
      // Runs in time order: kPerSource runs, each with every source; the last run comes after
      // the resolution.
      for (int run = 0; run < kPerSource; ++run) {
        for (int s = 0; s < kSources; ++s) {
          const std::string source = "source-" + std::to_string(s);
          sqlite3_bind_int(f, 1, i);
          sqlite3_bind_text(f, 2, source.c_str(), -1, SQLITE_TRANSIENT);
          // Stays between 0.01 and 0.99: question 1, run 0, source 0 gives 1 % 99 + 1 = 2, so
          // 0.02.
          sqlite3_bind_double(f, 3, 0.01 * ((i + run + s) % 99 + 1));
          // Runs 0 to 4 fall at -500, -300, -100, +100 and +300 from the resolution, so the last
          // forecast made by then is that of run 2.
          sqlite3_bind_double(f, 4, resolvedAt - 500 + 200 * run);
          check(sqlite3_step(f), db);
          sqlite3_reset(f);
        }
      }
    }
    sqlite3_finalize(q);
    sqlite3_finalize(f);
    check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db);
    sqlite3_close_v2(db);
  }
};

// Built on the first call and shared by later ones; its folder is removed when the program exits.
ForecastDatabase& forecastDatabase() {
  static ForecastDatabase database;
  return database;
}

// Times preparing and stepping the whole join, and sets `rows` to the number of rows stepped. Each
// column is fetched, and kept from being optimised away, so that the floor pays for reading the
// values too.
double plainJoin(sqlite3* db, std::int64_t& rows) {
  const auto start = std::chrono::steady_clock::now();
  sqlite3_stmt* st = nullptr;
  check(sqlite3_prepare_v2(db,
                           "SELECT f.source, f.probability, q.status FROM forecast f JOIN question q ON q.id = "
                           "f.question_id WHERE q.status IN ('yes', 'no')",
                           -1, &st, nullptr),
        db);
  rows = 0;
  while (sqlite3_step(st) == SQLITE_ROW) {
    benchmark::DoNotOptimize(sqlite3_column_text(st, 0));
    benchmark::DoNotOptimize(sqlite3_column_double(st, 1));
    benchmark::DoNotOptimize(sqlite3_column_text(st, 2));
    ++rows;
  }
  sqlite3_finalize(st);
  return secondsSince(start);
}

// Taking max(id) as the latest forecast works because the rows were inserted in time order. For a
// question without a resolution time, coalesce compares created_at with itself, which lets every
// forecast through.
double correlatedSubquery(sqlite3* db) {
  const auto start = std::chrono::steady_clock::now();
  sqlite3_stmt* st = nullptr;
  check(sqlite3_prepare_v2(db,
                           "SELECT f.source AS source, f.probability AS probability, q.status AS status\n"
                           "FROM forecast f JOIN question q ON q.id = f.question_id\n"
                           "WHERE q.status IN ('yes', 'no')\n"
                           "  AND f.id = (SELECT max(f2.id) FROM forecast f2\n"
                           "              WHERE f2.question_id = f.question_id AND f2.source = f.source\n"
                           "                AND f2.created_at <= coalesce(q.resolved_at, f2.created_at))",
                           -1, &st, nullptr),
        db);
  while (sqlite3_step(st) == SQLITE_ROW) benchmark::DoNotOptimize(sqlite3_column_double(st, 1));
  sqlite3_finalize(st);
  return secondsSince(start);
}

void ResolvedForecasts(benchmark::State& state) {
  ForecastDatabase& data = forecastDatabase();
  Store store(data.path);
  sqlite3* raw = nullptr;
  // A connection of its own for the floor and the correlated query, beside the store's; neither of
  // them writes.
  check(sqlite3_open_v2(data.path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr), raw);
  std::int64_t joined = 0;
  double floor = 0;
  double own = 0;
  int runs = 0;
  for (auto _ : state) {
    floor += plainJoin(raw, joined);
    const auto start = std::chrono::steady_clock::now();
    const auto result = drovi::ForecastStore(store.db(), drovi::systemClock()).resolvedForecasts();
    const double seconds = secondsSince(start);
    // One forecast per question and source is expected: 10,000 times 10.
    if (result.size() != static_cast<std::size_t>(kQuestions) * kSources) state.SkipWithError("wrong row count");
    own += seconds;
    ++runs;
    state.SetIterationTime(seconds);
  }
  // Run once after the loop, so it is neither averaged nor part of the measured time.
  state.counters["correlated_ms"] = correlatedSubquery(raw) * 1000;
  sqlite3_close_v2(raw);
  state.counters["own_ms"] = own * 1000 / runs;
  state.counters["floor_ms"] = floor * 1000 / runs;
  state.counters["ratio"] = own / floor;
  state.counters["forecasts"] = static_cast<double>(joined);
}

// Manual time makes the benchmark use what SetIterationTime is given, which leaves the floor and
// the setting up out of it.
BENCHMARK(InsertSignals)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(ResolvedForecasts)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
