#include "support/bench_support.h"

#include <unistd.h>

#include <cmath>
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

namespace {

// The folder fixtures are kept in between runs, or nothing (the default: none are kept).
std::filesystem::path keptFolder() {
  const char* kept = std::getenv("DROVI_BENCH_KEEP_DIR");
  return kept != nullptr && *kept != '\0' ? std::filesystem::path(kept) : std::filesystem::path();
}

std::filesystem::path builtMark(const BenchFolder& folder, std::string_view name) {
  return folder.dir / (std::string(name) + ".built");
}

}  // namespace

BenchFolder::BenchFolder(std::string_view stem) {
  const std::filesystem::path keep = keptFolder();
  kept = !keep.empty();
  dir = kept ? keep / stem
             : std::filesystem::temp_directory_path() / (std::string(stem) + "-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
}

BenchFolder::BenchFolder(BenchFolder&& other) noexcept : dir(std::exchange(other.dir, {})), kept(other.kept) {}

BenchFolder::~BenchFolder() {
  if (dir.empty() || kept) return;
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}

bool builtBefore(const BenchFolder& folder, std::string_view name) {
  std::error_code ignored;
  return folder.kept && std::filesystem::exists(builtMark(folder, name), ignored);
}

void markBuilt(const BenchFolder& folder, std::string_view name) {
  if (!folder.kept) return;
  std::FILE* mark = std::fopen(builtMark(folder, name).c_str(), "wb");
  if (mark == nullptr) {
    std::fprintf(stderr, "cannot write %s\n", builtMark(folder, name).c_str());
    std::abort();
  }
  std::fclose(mark);
}

std::vector<float> randomUnit(std::mt19937& random, int dimension) {
  std::normal_distribution<float> component;
  std::vector<float> v(static_cast<std::size_t>(dimension));
  for (float& x : v) x = component(random);
  Vector::normalize(v);
  return v;
}

namespace {

// Normal numbers by the polar method from the twister's 24-bit uniform floats, a pair per
// accepted point. std::normal_distribution<float> would do the same work, but recomputes a
// constant with two long-double logarithms for every number it draws: hundreds of millions
// of components, a third of building a million-event graph.
class NormalComponents {
 public:
  explicit NormalComponents(std::mt19937& random) : random_(random) {}

  float operator()() {
    if (saved_) {
      saved_ = false;
      return next_;
    }
    float u = 0, v = 0, s = 0;
    do {
      u = uniform();
      v = uniform();
      s = u * u + v * v;
    } while (s >= 1 || s == 0);
    const float scale = std::sqrt(-2 * std::log(s) / s);
    next_ = v * scale;
    saved_ = true;
    return u * scale;
  }

 private:
  // Uniform in [-1, 1).
  float uniform() { return static_cast<float>(random_() >> 8) * (2.0F / 16777216.0F) - 1; }

  std::mt19937& random_;
  bool saved_ = false;
  float next_ = 0;
};

}  // namespace

void insertWeighedEvents(const std::string& file, int count, int dimension, bool timedByIndex) {
  sqlite3* db = nullptr;
  check(sqlite3_open(file.c_str(), &db), db);
  // Without a journal while the rows go in: a fixture is built whole or not at all (a program
  // that stops halfway leaves it unmarked, see builtBefore), and through the write-ahead log
  // every page would be written twice, by small spills while the transaction runs and again
  // at the checkpoint. The triggers run as in any transaction; the file is in the
  // write-ahead mode again at the end.
  check(sqlite3_exec(db, "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF", nullptr, nullptr, nullptr), db);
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
  NormalComponents component(random);
  std::vector<float> vector(static_cast<size_t>(dimension));
  for (int i = 0; i < count; ++i) {
    for (float& x : vector) x = component();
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
  check(sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr), db);
  check(sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr), db);
  sqlite3_close(db);
}

}  // namespace drovi::bench
