// SQLiteDB against the raw SQLite C API on the same work in the same run: 100,000 inserts in
// one transaction, then reading them all back into records, through `query` and through
// `forEachRow`. Each benchmark times the floor and SQLiteDB in turn in every iteration (the
// order alternating), so that a machine busy with other work slows both alike; it reports
// the median time of each and "ratio", SQLiteDB's median over the floor's. With
// --benchmark_repetitions the summary at the end takes the median of the repetitions' ratios.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "drovi/database/sqlite_db.h"
#include "support/bench_support.h"

namespace {

constexpr int kRows = 100000;

struct Record {
  std::int64_t id;
  std::string title;
  double value;
};

std::string titleOf(int i) { return "signal title number " + std::to_string(i); }

std::string benchFile(const char* name) {
  const auto folder = std::filesystem::temp_directory_path() / ("drovi-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  return (folder / name).string();
}

void check(int rc, sqlite3* db) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) throw std::runtime_error(sqlite3_errmsg(db));
}

// ---- The floor: the C API directly, one prepared statement per loop ----

class RawDatabase {
 public:
  explicit RawDatabase(const std::string& path) {
    check(sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                          nullptr),
          db_);
    exec("PRAGMA mmap_size=268435456; PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;");
  }
  ~RawDatabase() { sqlite3_close_v2(db_); }
  void exec(const char* sql) { check(sqlite3_exec(db_, sql, nullptr, nullptr, nullptr), db_); }

  void insertAll() {
    exec("BEGIN IMMEDIATE");
    sqlite3_stmt* s = nullptr;
    check(sqlite3_prepare_v2(db_, "INSERT INTO t(id, title, value) VALUES(?, ?, ?)", -1, &s, nullptr), db_);
    for (int i = 0; i < kRows; ++i) {
      const std::string title = titleOf(i);
      sqlite3_bind_int64(s, 1, i);
      sqlite3_bind_text(s, 2, title.data(), static_cast<int>(title.size()), SQLITE_TRANSIENT);
      sqlite3_bind_double(s, 3, i * 0.5);
      check(sqlite3_step(s), db_);
      sqlite3_reset(s);
    }
    sqlite3_finalize(s);
    exec("COMMIT");
  }

  std::vector<Record> readAll() {
    std::vector<Record> records;
    sqlite3_stmt* s = nullptr;
    check(sqlite3_prepare_v2(db_, "SELECT id, title, value FROM t", -1, &s, nullptr), db_);
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(s, 1));
      records.push_back({sqlite3_column_int64(s, 0),
                         std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(s, 1))),
                         sqlite3_column_double(s, 2)});
    }
    check(rc, db_);
    sqlite3_finalize(s);
    return records;
  }

 private:
  sqlite3* db_ = nullptr;
};

// ---- The same work through SQLiteDB ----

void droviInsertAll(drovi::SQLiteDB& db) {
  db.transaction([&] {
    for (int i = 0; i < kRows; ++i) {
      db.execute("INSERT INTO t(id, title, value) VALUES(?, ?, ?)", {i, titleOf(i), i * 0.5});
    }
  });
}

std::vector<Record> droviReadAll(drovi::SQLiteDB& db) {
  std::vector<Record> records;
  for (const drovi::Row& row : db.query("SELECT id, title, value FROM t")) {
    records.push_back({row.int64("id"), row.text("title"), row.real("value")});
  }
  return records;
}

std::vector<Record> droviStreamAll(drovi::SQLiteDB& db) {
  std::vector<Record> records;
  db.forEachRow("SELECT id, title, value FROM t", {}, [&](const drovi::Row& row) {
    records.push_back({row.int64("id"), row.text("title"), row.real("value")});
  });
  return records;
}

constexpr const char* kTable =
    "DROP TABLE IF EXISTS t; CREATE TABLE t(id INTEGER PRIMARY KEY, title TEXT, value REAL);";

using Clock = std::chrono::steady_clock;

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t mid = values.size() / 2;
  return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

// Times `floor` and `own` once each per iteration, in alternating order; `setUp` (untimed)
// runs before each of them. Reports the medians in milliseconds and their ratio; the
// benchmark's own time is that of `own`.
template <class SetUp, class Floor, class Own>
void paired(benchmark::State& state, SetUp&& setUp, Floor&& floor, Own&& own) {
  std::vector<double> floors, owns;
  bool floorFirst = true;
  for (auto _ : state) {
    for (int turn = 0; turn < 2; ++turn) {
      const bool isFloor = (turn == 0) == floorFirst;
      setUp(isFloor);
      const auto start = Clock::now();
      if (isFloor) {
        floor();
      } else {
        own();
      }
      (isFloor ? floors : owns).push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    floorFirst = !floorFirst;
    state.SetIterationTime(owns.back() / 1000);
  }
  state.counters["floor_ms"] = median(floors);
  state.counters["own_ms"] = median(owns);
  state.counters["ratio"] = median(owns) / median(floors);
}

void Insert100kRows(benchmark::State& state) {
  RawDatabase raw(benchFile("raw-insert.sqlite"));
  drovi::SQLiteDB db(benchFile("drovi-insert.sqlite"), nullptr);
  paired(
      state, [&](bool isFloor) { isFloor ? raw.exec(kTable) : db.executeScript(kTable); }, [&] { raw.insertAll(); },
      [&] { droviInsertAll(db); });
}

template <class Read>
void readBenchmark(benchmark::State& state, Read&& read) {
  RawDatabase raw(benchFile("raw-read.sqlite"));
  raw.exec(kTable);
  raw.insertAll();
  drovi::SQLiteDB db(benchFile("raw-read.sqlite"), nullptr);  // the same file
  std::size_t floorRows = 0, ownRows = 0;
  paired(
      state, [](bool) {}, [&] { floorRows = raw.readAll().size(); }, [&] { ownRows = read(db).size(); });
  if (floorRows != kRows || ownRows != kRows) state.SkipWithError("wrong row count");
}

void ReadBackThroughQuery(benchmark::State& state) { readBenchmark(state, droviReadAll); }
void ReadBackThroughForEachRow(benchmark::State& state) { readBenchmark(state, droviStreamAll); }

BENCHMARK(Insert100kRows)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(8);
BENCHMARK(ReadBackThroughQuery)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(30);
BENCHMARK(ReadBackThroughForEachRow)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(30);

// Keeps each benchmark's ratio for the summary printed at the end: the median over the
// repetitions when there are several, else the one run's.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      const auto found = run.counters.find("ratio");
      if (found == run.counters.end()) continue;
      const std::string name = run.run_name.function_name;
      if (run.run_type == Run::RT_Iteration) ratios[name].push_back(found->second.value);
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, std::vector<double>> ratios;
};

}  // namespace

int main(int argc, char** argv) {
  // Freed memory stays with the process, as in a long-running one: otherwise every pass of
  // whichever side runs first after a large free pays the kernel's page faults again, and
  // the figures measure the order of the work rather than its code.
  mallopt(M_MMAP_THRESHOLD, 1 << 30);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  // drovi-cli runs threads beside its work (background tasks, task groups), which makes the
  // standard library count shared references with atomic operations: so does this program.
  std::thread([] {}).join();
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  std::error_code ignored;
  std::filesystem::remove_all(std::filesystem::path(benchFile("x")).parent_path(), ignored);

  for (const char* name : {"Insert100kRows", "ReadBackThroughQuery", "ReadBackThroughForEachRow"}) {
    const auto found = reporter.ratios.find(name);
    if (found == reporter.ratios.end()) continue;
    std::printf("%-26s SQLiteDB / raw C API = %.2fx (median of %zu; goal: within 1.30x)\n", name, median(found->second),
                found->second.size());
  }
  return 0;
}
