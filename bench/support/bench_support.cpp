#include "support/bench_support.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>
#include <utility>

#include "drovi/records/vector.h"

namespace drovi::bench {

void check(int rc, sqlite3* db) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    std::fprintf(stderr, "sqlite: %s\n", sqlite3_errmsg(db));
    std::abort();
  }
}

BenchFolder::BenchFolder(std::string_view stem)
    : dir(std::filesystem::temp_directory_path() / (std::string(stem) + "-" + std::to_string(::getpid()))) {
  std::filesystem::create_directories(dir);
}

BenchFolder::BenchFolder(BenchFolder&& other) noexcept : dir(std::exchange(other.dir, {})) {}

BenchFolder::~BenchFolder() {
  if (dir.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}

std::vector<float> randomUnit(std::mt19937& random, int dimension) {
  std::normal_distribution<float> component;
  std::vector<float> v(static_cast<std::size_t>(dimension));
  for (float& x : v) x = component(random);
  Vector::normalize(v);
  return v;
}

}  // namespace drovi::bench
