// SQLiteDB against the raw SQLite C API on the same work in the same run: 100,000 inserts in
// one transaction, then reading them all back into records. Prints the ratio of the two.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "drovi/database/sqlite_db.h"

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

constexpr const char* kTable = "DROP TABLE IF EXISTS t; CREATE TABLE t(id INTEGER PRIMARY KEY, title TEXT, value REAL);";

void BM_RawInsert(benchmark::State& state) {
  RawDatabase db(benchFile("raw.sqlite"));
  for (auto _ : state) {
    state.PauseTiming();
    db.exec(kTable);
    state.ResumeTiming();
    db.insertAll();
  }
}

void BM_SQLiteDBInsert(benchmark::State& state) {
  drovi::SQLiteDB db(benchFile("drovi.sqlite"), nullptr);
  for (auto _ : state) {
    state.PauseTiming();
    db.executeScript(kTable);
    state.ResumeTiming();
    droviInsertAll(db);
  }
}

void BM_RawRead(benchmark::State& state) {
  RawDatabase db(benchFile("raw-read.sqlite"));
  db.exec(kTable);
  db.insertAll();
  for (auto _ : state) {
    auto records = db.readAll();
    if (records.size() != kRows) state.SkipWithError("wrong row count");
    benchmark::DoNotOptimize(records);
  }
}

void BM_SQLiteDBRead(benchmark::State& state) {
  drovi::SQLiteDB db(benchFile("drovi-read.sqlite"), nullptr);
  db.executeScript(kTable);
  droviInsertAll(db);
  for (auto _ : state) {
    auto records = droviReadAll(db);
    if (records.size() != kRows) state.SkipWithError("wrong row count");
    benchmark::DoNotOptimize(records);
  }
}

void BM_SQLiteDBStreamRead(benchmark::State& state) {
  drovi::SQLiteDB db(benchFile("drovi-stream.sqlite"), nullptr);
  db.executeScript(kTable);
  droviInsertAll(db);
  for (auto _ : state) {
    auto records = droviStreamAll(db);
    if (records.size() != kRows) state.SkipWithError("wrong row count");
    benchmark::DoNotOptimize(records);
  }
}

BENCHMARK(BM_RawInsert)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SQLiteDBInsert)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawRead)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SQLiteDBRead)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SQLiteDBStreamRead)->Unit(benchmark::kMillisecond);

// Keeps each benchmark's real time per iteration for the ratios printed at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Iteration) times[run.benchmark_name()] = run.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char** argv) {
  // Freed memory stays with the process, as in a long-running one: otherwise every pass of
  // whichever benchmark runs first after a large free pays the kernel's page faults again,
  // and the figures measure the order of the benchmarks rather than their code.
  mallopt(M_MMAP_THRESHOLD, 1 << 30);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  std::error_code ignored;
  std::filesystem::remove_all(std::filesystem::path(benchFile("x")).parent_path(), ignored);

  auto& t = reporter.times;
  auto ratio = [&](const char* ours, const char* floor) {
    if (!t.count(ours) || !t.count(floor) || t[floor] <= 0) return;
    std::printf("%-22s / %-12s = %.2fx\n", ours, floor, t[ours] / t[floor]);
  };
  ratio("BM_SQLiteDBInsert", "BM_RawInsert");
  ratio("BM_SQLiteDBRead", "BM_RawRead");
  ratio("BM_SQLiteDBStreamRead", "BM_RawRead");
  if (t.count("BM_SQLiteDBInsert") && t.count("BM_SQLiteDBRead") && t.count("BM_RawInsert") && t.count("BM_RawRead")) {
    const double floor = t["BM_RawInsert"] + t["BM_RawRead"];
    std::printf("insert + read back (query):      SQLiteDB / raw C API = %.2fx (goal: within 1.30x)\n",
                (t["BM_SQLiteDBInsert"] + t["BM_SQLiteDBRead"]) / floor);
    if (t.count("BM_SQLiteDBStreamRead")) {
      std::printf("insert + read back (forEachRow): SQLiteDB / raw C API = %.2fx (goal: within 1.30x)\n",
                  (t["BM_SQLiteDBInsert"] + t["BM_SQLiteDBStreamRead"]) / floor);
    }
  }
  return 0;
}
