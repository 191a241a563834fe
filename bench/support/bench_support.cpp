#include "support/bench_support.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>
#include <utility>

#include "drovi/records/significance.h"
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

void insertWeighedEvents(const std::string& file, int count, int dimension, bool timedByIndex) {
  sqlite3* db = nullptr;
  check(sqlite3_open(file.c_str(), &db), db);
  check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db);
  sqlite3_stmt* insert = nullptr;
  check(sqlite3_prepare_v2(db,
                           "INSERT INTO node(kind, subkind, title, summary, key, embedding, created_at, updated_at) "
                           "VALUES('event', 'current', ?, ?, ?, ?, ?, ?)",
                           -1, &insert, nullptr),
        db);
  sqlite3_stmt* weigh = nullptr;
  check(sqlite3_prepare_v2(db,
                           "INSERT INTO weight(node_id, nature, base, cost, decay, reliability, independence, "
                           "surprise, consequence, centrality, confirmation, origins, age_days, effective, "
                           "credited, updated) "
                           "VALUES(?, 'statement', 1, 1, 1, 0.5, 1, ?, 1, 1, 1, 1, 0, 0.5, 0, 0)",
                           -1, &weigh, nullptr),
        db);
  std::mt19937 random(7);
  std::normal_distribution<float> component;
  std::vector<float> vector(static_cast<size_t>(dimension));
  for (int i = 0; i < count; ++i) {
    for (float& x : vector) x = component(random);
    const std::string title = "Event number " + std::to_string(i) + " in the markets";
    const std::string summary = "Summary of event " + std::to_string(i) + " with several words of text.";
    const std::string key = "event:bench-" + std::to_string(i);
    sqlite3_bind_text(insert, 1, title.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 2, summary.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 3, key.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_blob(insert, 4, vector.data(), dimension * 4, SQLITE_TRANSIENT);
    sqlite3_bind_int64(insert, 5, timedByIndex ? i : 0);
    sqlite3_bind_int64(insert, 6, timedByIndex ? i : 0);
    check(sqlite3_step(insert), db);
    sqlite3_reset(insert);
    // Novelty as from a nearest earlier event of middling likeness.
    sqlite3_bind_int64(weigh, 1, sqlite3_last_insert_rowid(db));
    sqlite3_bind_double(weigh, 2, drovi::Significance::novelty(0.5));
    check(sqlite3_step(weigh), db);
    sqlite3_reset(weigh);
  }
  sqlite3_finalize(insert);
  sqlite3_finalize(weigh);
  check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db);
  check(sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr), db);
  sqlite3_close(db);
}

}  // namespace drovi::bench
