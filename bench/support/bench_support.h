#pragma once
// Scaffolding the benchmark programs share: SQLite result checks, a scratch folder per
// program, random unit vectors. Benchmarks set up their fixtures with these and measure only
// the work they name.

#include <sqlite3.h>

#include <filesystem>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace drovi::bench {

// Aborts the program with SQLite's message unless rc is SQLITE_OK, SQLITE_DONE or
// SQLITE_ROW: a fixture that cannot be built must not be measured.
void check(int rc, sqlite3* db);

// A folder "<stem>-<pid>" under the system's temporary folder, made at construction and
// removed with everything in it at destruction. Moving hands the folder on; the moved-from
// one removes nothing.
struct BenchFolder {
  explicit BenchFolder(std::string_view stem);
  ~BenchFolder();
  BenchFolder(BenchFolder&& other) noexcept;
  BenchFolder(const BenchFolder&) = delete;
  BenchFolder& operator=(const BenchFolder&) = delete;

  std::filesystem::path dir;
};

// A random vector of the given dimension with unit length.
std::vector<float> randomUnit(std::mt19937& random, int dimension);

// Adds `count` current events to the database at `file`, each with a `dimension`-float vector
// of normal components (seed 7, so every program gets the same graph) and a weight row, in one
// transaction, then truncates the write-ahead log. Times are 0, or the event's index when
// `timedByIndex`. A failing statement aborts the program, as `check` does.
void insertWeighedEvents(const std::string& file, int count, int dimension, bool timedByIndex = false);

}  // namespace drovi::bench
