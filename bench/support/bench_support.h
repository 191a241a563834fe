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
//
// When the environment variable DROVI_BENCH_KEEP_DIR names a folder, the folder is
// "<that folder>/<stem>" instead, made when missing and never removed (`kept`), so that a
// later run of this or another build of the program finds the fixtures an earlier one built
// there (see `builtBefore`). Nothing is kept unless that variable is set.
struct BenchFolder {
  explicit BenchFolder(std::string_view stem);
  ~BenchFolder();
  BenchFolder(BenchFolder&& other) noexcept;
  BenchFolder(const BenchFolder&) = delete;
  BenchFolder& operator=(const BenchFolder&) = delete;

  std::filesystem::path dir;
  bool kept = false;
};

// Whether the fixture `name` of a kept folder was built whole by an earlier run (it marked it
// with `markBuilt`); always false for a folder that is not kept. A fixture found unmarked is
// half-built: the caller removes what is left of it and builds it again.
bool builtBefore(const BenchFolder& folder, std::string_view name);
// Marks the fixture `name` of the folder as built whole (in a kept folder only).
void markBuilt(const BenchFolder& folder, std::string_view name);

// A random vector of the given dimension with unit length.
std::vector<float> randomUnit(std::mt19937& random, int dimension);

// Adds `count` current events to the database at `file`, each with a `dimension`-float vector
// of normal components (seed 7, so every program gets the same graph) and a weight row, in one
// transaction without a journal (the file must have no other connection; it is back in the
// write-ahead mode afterwards), the database's triggers running as in any write. Times are 0,
// or the event's index when `timedByIndex`. A failing statement aborts the program, as
// `check` does, leaving the file unusable.
void insertWeighedEvents(const std::string& file, int count, int dimension, bool timedByIndex = false);

}  // namespace drovi::bench
