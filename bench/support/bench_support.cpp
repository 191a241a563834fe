/*
 * Builds the databases and folders that benchmarks run on, times a bare SQLite rewrite of the
 * weight table, and runs whole programs while measuring their time and memory. A BenchFolder gives
 * a fixture its place; the insert functions fill a file that already has the program's schema, and
 * markBuilt is called last, so that builtBefore finds only whole fixtures. rewriteWeights changes
 * the file it is given, which copyDatabase can duplicate beforehand. For whole programs,
 * prepareQuietDatabase, placeMapFiles, offlineVariables and childEnvironment prepare what
 * runMeasured then starts. An SQLite error that reaches check ends the process.
 */
#include "support/bench_support.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "drovi/database/question_store.h"
#include "drovi/database/settings_store.h"
#include "drovi/database/store.h"
#include "drovi/engine/engine.h"
#include "drovi/graph/embedder.h"
#include "drovi/places/gazetteer.h"
#include "drovi/places/map_data.h"
#include "drovi/records/engine_settings.h"
#include "drovi/records/significance.h"
#include "drovi/records/vector.h"

// The C library defines this variable but leaves its declaration to the program; childEnvironment
// walks it.
extern char** environ;

namespace drovi::bench {

// Aborts instead of throwing, so that no benchmark goes on with a fixture filled halfway.
// SQLITE_ROW and SQLITE_DONE pass, so results of sqlite3_step can be given to it directly.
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
  // A variable that is set but empty counts as unset. The empty path returned then is what
  // BenchFolder reads as "not kept".
  return kept != nullptr && *kept != '\0' ? std::filesystem::path(kept) : std::filesystem::path();
}

// The mark lies beside the fixture in the same folder: the name "graph" gives "graph.built".
std::filesystem::path builtMark(const BenchFolder& folder, std::string_view name) {
  return folder.dir / (std::string(name) + ".built");
}

}  // namespace

// A kept folder has the same path in every run, so that a later run finds its fixtures again.
// Otherwise the process id is added to the name, which keeps benchmarks running at the same time
// out of each other's folder.
BenchFolder::BenchFolder(std::string_view stem) {
  const std::filesystem::path keep = keptFolder();
  kept = !keep.empty();
  dir = kept ? keep / stem
             : std::filesystem::temp_directory_path() / (std::string(stem) + "-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
}

// The source is left with an empty path, which its destructor takes as nothing to remove. A plain
// move would leave the path in an unspecified state, and the folder might be removed while the new
// owner still uses it.
BenchFolder::BenchFolder(BenchFolder&& other) noexcept : dir(std::exchange(other.dir, {})), kept(other.kept) {}

BenchFolder::~BenchFolder() {
  if (dir.empty() || kept) return;
  // With an error code the removal reports failure there rather than throwing, which a destructor
  // must not do.
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}

// False for a folder that is not kept, whatever lies in it, and false too when the file system
// cannot answer; in both cases the caller builds the fixture again.
bool builtBefore(const BenchFolder& folder, std::string_view name) {
  std::error_code ignored;
  return folder.kept && std::filesystem::exists(builtMark(folder, name), ignored);
}

// Call it only once the fixture is complete and its database closed: the existence of the empty
// file is the whole message, and later runs trust it without looking at the fixture.
void markBuilt(const BenchFolder& folder, std::string_view name) {
  if (!folder.kept) return;
  std::FILE* mark = std::fopen(builtMark(folder, name).c_str(), "wb");
  if (mark == nullptr) {
    std::fprintf(stderr, "cannot write %s\n", builtMark(folder, name).c_str());
    std::abort();
  }
  std::fclose(mark);
}

// Independent normal components point in every direction with equal likelihood once scaled to unit
// length; uniform components would favour the corners of the cube. The result depends only on the
// state of `random`, which the call advances.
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
  // Keeps a reference, so the generator must outlive this object, and anything else drawing from
  // it changes the numbers that follow here.
  explicit NormalComponents(std::mt19937& random) : random_(random) {}

  // Each accepted point gives two numbers: the first is returned at once and the second is saved
  // for the next call, so every other call draws nothing from the generator.
  float operator()() {
    if (saved_) {
      saved_ = false;
      return next_;
    }
    float u = 0, v = 0, s = 0;
    // Points outside the unit circle, about 21 in 100, are drawn again. The centre is refused as
    // well, because the logarithm and the division below have no value at zero.
    do {
      u = uniform();
      v = uniform();
      s = u * u + v * v;
    } while (s >= 1 || s == 0);
    // For u = 0.6 and v = 0, s is 0.36 and the scale about 2.38, which gives the pair 1.43 and 0.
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

// Adds `count` events to a file that already has the program's schema, whose trigger creates the
// node_vector row updated here. Each event takes three steps in a fixed order: the node, then its
// vector, then its weight, the last two by the id the first one made.
void insertWeighedEvents(const std::string& file, int count, int dimension, bool timedByIndex) {
  sqlite3* db = nullptr;
  check(sqlite3_open(file.c_str(), &db), db);
  // Without a journal while the rows go in: a fixture is built whole or not at all (a program
  // that stops halfway leaves it unmarked, see builtBefore), and through the write-ahead log
  // every page would be written twice, by small spills while the transaction runs and again
  // at the checkpoint. The triggers run as in any transaction; the file is in the
  // write-ahead mode again at the end.
  check(sqlite3_exec(db, "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF", nullptr, nullptr, nullptr), db);
  // One transaction for all rows, so that they are not committed one by one.
  check(sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr), db);
  sqlite3_stmt* insert = nullptr;
  check(sqlite3_prepare_v2(db,
                           "INSERT INTO node(kind, subkind, title, summary, key, created_at, updated_at) "
                           "VALUES('event', 'current', ?, ?, ?, ?, ?)",
                           -1, &insert, nullptr),
        db);
  // The node's row of the vector table, made by a trigger with the node, takes its vector.
  sqlite3_stmt* embed = nullptr;
  check(sqlite3_prepare_v2(db, "UPDATE node_vector SET embedding = ? WHERE node_id = ?", -1, &embed, nullptr), db);
  sqlite3_stmt* weigh = nullptr;
  // Only the node and its surprise are bound; the other factors are the same for every event.
  check(sqlite3_prepare_v2(db,
                           "INSERT INTO weight(node_id, nature, base, cost, decay, reliability, independence, "
                           "surprise, consequence, centrality, confirmation, origins, age_days, effective, "
                           "credited, updated) "
                           "VALUES(?, 'statement', 1, 1, 1, 0.5, 1, ?, 1, 1, 1, 1, 0, 0.5, 0, 0)",
                           -1, &weigh, nullptr),
        db);
  // The fixed seed makes the vectors the same in every run for a given count and dimension.
  std::mt19937 random(7);
  NormalComponents component(random);
  std::vector<float> vector(static_cast<size_t>(dimension));
  for (int i = 0; i < count; ++i) {
    // Unit length, as every embedding backend gives: products are cosine similarities, and a
    // question's bearing reaches the events near it, not half the graph.
    float norm = 0;
    for (float& x : vector) {
      x = component();
      norm += x * x;
    }
    norm = std::sqrt(norm);
    for (float& x : vector) x /= norm;
    const std::string title = "Event number " + std::to_string(i) + " in the markets";
    const std::string summary = "Summary of event " + std::to_string(i) + " with several words of text.";
    const std::string key = "event:bench-" + std::to_string(i);
    sqlite3_bind_text(insert, 1, title.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 2, summary.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 3, key.c_str(), -1, SQLITE_TRANSIENT);
    // With timedByIndex event 3 is created at second 3, so the events have an order in time;
    // without it they all share time 0.
    sqlite3_bind_int64(insert, 4, timedByIndex ? i : 0);
    sqlite3_bind_int64(insert, 5, timedByIndex ? i : 0);
    check(sqlite3_step(insert), db);
    sqlite3_reset(insert);
    sqlite3_bind_blob(embed, 1, vector.data(), dimension * 4, SQLITE_TRANSIENT);
    // Rows inserted by a trigger no longer count once the trigger has ended, and an UPDATE leaves
    // the value alone, so both this line and the weight below get the id of the node.
    sqlite3_bind_int64(embed, 2, sqlite3_last_insert_rowid(db));
    check(sqlite3_step(embed), db);
    sqlite3_reset(embed);
    // Novelty as from a nearest earlier event of middling likeness.
    sqlite3_bind_int64(weigh, 1, sqlite3_last_insert_rowid(db));
    sqlite3_bind_double(weigh, 2, drovi::Significance::novelty(0.5));
    check(sqlite3_step(weigh), db);
    sqlite3_reset(weigh);
  }
  // sqlite3_close refuses a connection that still has unfinished statements, so they go first.
  sqlite3_finalize(insert);
  sqlite3_finalize(embed);
  sqlite3_finalize(weigh);
  check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db);
  // The journal mode cannot be changed to write-ahead inside a transaction, hence after the
  // COMMIT.
  check(sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr), db);
  // Moves what the log holds into the main file and cuts the log to nothing, so that the main file
  // alone carries the fixture.
  check(sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr), db);
  sqlite3_close(db);
}

// ---- A graph like a user's -------------------------------------------------------------------

namespace {

// News words, most frequent first: a text draws them by Zipf's law over this order.
const char* const kNewsWords[] = {
    "said",       "year",       "government",   "people",        "president",  "minister",  "state",
    "police",     "country",    "military",     "security",      "forces",     "official",  "officials",
    "report",     "reports",    "war",          "attack",        "attacks",    "killed",    "election",
    "vote",       "party",      "leader",       "leaders",       "talks",      "deal",      "agreement",
    "economy",    "market",     "markets",      "prices",        "oil",        "gas",       "energy",
    "bank",       "rates",      "inflation",    "growth",        "trade",      "tariffs",   "exports",
    "imports",    "china",      "russia",       "ukraine",       "united",     "states",    "europe",
    "european",   "union",      "israel",       "gaza",          "iran",       "india",     "japan",
    "germany",    "france",     "britain",      "turkey",        "syria",      "iraq",      "africa",
    "america",    "court",      "law",          "judge",         "trial",      "rights",    "protest",
    "protests",   "crisis",     "aid",          "health",        "hospital",   "virus",     "climate",
    "weather",    "storm",      "flood",        "fire",          "earthquake", "company",   "companies",
    "shares",     "investors",  "stocks",       "bonds",         "dollar",     "euro",      "budget",
    "tax",        "debt",       "spending",     "plan",          "plans",      "policy",    "reform",
    "bill",       "congress",   "parliament",   "senate",        "council",    "meeting",   "summit",
    "ceremony",   "visit",      "border",       "troops",        "missile",    "drone",     "strike",
    "strikes",    "ceasefire",  "peace",        "sanctions",     "nuclear",    "weapons",   "army",
    "navy",       "air",        "defence",      "rebel",         "rebels",     "group",     "groups",
    "militants",  "hostages",   "prisoners",    "refugees",      "migrants",   "city",      "capital",
    "region",     "province",   "village",      "north",         "south",      "east",      "west",
    "central",    "local",      "national",     "international", "global",     "foreign",   "domestic",
    "public",     "private",    "new",          "old",           "first",      "last",      "major",
    "minor",      "early",      "late",         "high",          "low",        "rising",    "falling",
    "record",     "million",    "billion",      "percent",       "rate",       "cut",       "hike",
    "crash",      "accident",   "train",        "ship",          "flight",     "airport",   "port",
    "road",       "bridge",     "water",        "food",          "grain",      "wheat",     "farmers",
    "workers",    "jobs",       "unemployment", "wages",         "pension",    "schools",   "students",
    "university", "science",    "research",     "technology",    "ai",         "data",      "internet",
    "cyber",      "hackers",    "network",      "phone",         "software",   "chips",     "semiconductor",
    "factory",    "production", "output",       "supply",        "demand",     "shortage",  "emergency",
    "rescue",     "victims",    "dead",         "injured",       "missing",    "arrested",  "charged",
    "sentenced",  "released",   "freed",        "exiled",        "resigned",   "appointed", "elected",
    "ousted",     "sworn",      "campaign",     "candidate",     "polls",      "results",   "turnout",
    "opposition", "coalition",  "cabinet",      "ministry",      "spokesman",  "statement", "warning",
    "threat",     "risk",       "concern",      "fears",         "hopes",      "announced", "confirmed",
    "denied",     "rejected",   "approved",     "signed",        "launched",   "opened",    "closed",
    "banned",     "blocked",    "seized",
};

// The draw in insertUserGraph runs from 0 to 11 and has to match the length of this list.
const char* const kUserSpheres[] = {"geopolitics", "conflict",   "politics", "monetary", "markets", "business",
                                    "energy",      "technology", "society",  "power",    "belief",  "environment"};
// insertUserGraph draws 0 to 9 and uses 0 to 6 as an index here; the other three draws in ten
// leave the nature null.
const char* const kUserNatures[] = {"action", "decision", "data", "statement", "forecast", "rumour", "structural"};

// Draws indexes 0..size-1 with probability proportional to 1 / (index + 1).
class Zipf {
 public:
  // Stores running sums of the weights: for size 3 they are 1, 1.5 and about 1.83. The size must
  // be at least 1, since a draw reads the last sum.
  Zipf(std::mt19937& random, std::size_t size) : random_(random) {
    double sum = 0;
    for (std::size_t i = 0; i < size; ++i) cumulative_.push_back(sum += 1.0 / static_cast<double>(i + 1));
  }
  // Picks the first running sum that is not below u. With the three sums above, u = 1.2 gives
  // index 1, and index 0 comes up in about 55 of 100 draws. The binary search keeps a draw cheap
  // for long lists.
  std::size_t operator()() {
    const double u = std::uniform_real_distribution<double>(0, cumulative_.back())(random_);
    return static_cast<std::size_t>(std::lower_bound(cumulative_.begin(), cumulative_.end(), u) - cumulative_.begin());
  }

 private:
  // Shared with the other draws of the graph, so the order in which they are made is part of what
  // a seed stands for.
  std::mt19937& random_;
  std::vector<double> cumulative_;
};

// Owns one prepared statement for many runs. The binding methods return the object so that calls
// can be chained and end in run(). Values stay bound after a run, so a column that changes from
// row to row must be bound each time. It has to be destroyed before its connection is closed.
class Statement {
 public:
  Statement(sqlite3* db, const char* sql) : db_(db) {
    check(sqlite3_prepare_v2(db, sql, -1, &statement_, nullptr), db);
  }
  ~Statement() { sqlite3_finalize(statement_); }
  // A copy would finalize the same statement a second time.
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  Statement& text(int at, const std::string& value) {
    sqlite3_bind_text(statement_, at, value.c_str(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Statement& real(int at, double value) {
    sqlite3_bind_double(statement_, at, value);
    return *this;
  }
  Statement& integer(int at, std::int64_t value) {
    sqlite3_bind_int64(statement_, at, value);
    return *this;
  }
  // Needed where a column is only sometimes filled: without it the value of the previous row would
  // be written again.
  Statement& null(int at) {
    sqlite3_bind_null(statement_, at);
    return *this;
  }
  Statement& blob(int at, const std::vector<float>& value) {
    sqlite3_bind_blob(statement_, at, value.data(), static_cast<int>(value.size() * sizeof(float)), SQLITE_TRANSIENT);
    return *this;
  }
  // Steps once and resets, which suits statements that return no rows.
  void run() {
    check(sqlite3_step(statement_), db_);
    sqlite3_reset(statement_);
  }

 private:
  sqlite3* db_;
  sqlite3_stmt* statement_ = nullptr;
};

}  // namespace

namespace {

// The vectors of a graph whose questions bear on its events (UserGraphShape::bearingQuestions),
// drawn from a generator of their own, so that the rest of the graph stays the same.
class BearingVectors {
 public:
  // Mixing a constant into the seed gives a sequence different from that of insertUserGraph, which
  // starts from the bare seed. The question vectors are drawn first and the events after them, so
  // changing the number of questions changes every event.
  BearingVectors(std::uint32_t seed, std::size_t questions, std::size_t dimension)
      : random_(seed ^ 0x9e3779b9U), component_(random_), dimension_(dimension) {
    for (std::size_t q = 0; q < questions; ++q) questions_.push_back(unit());
  }

  const std::vector<float>& question(std::size_t q) const { return questions_[q]; }

  // An event's vector: 0.6 of the first question's with odds of one in three, 0.6 of another
  // question's with the same odds, and random the rest of its length.
  std::vector<float> event() {
    std::vector<const std::vector<float>*> near;
    // Reads the first question unconditionally, so the object must be made with at least one.
    if (odds() < 1.0 / 3) near.push_back(&questions_[0]);
    if (questions_.size() > 1 && odds() < 1.0 / 3) {
      // With 17 questions, odds of 0.5 give 1 + 8 = 9. The range starts at 1, so the first
      // question is never added a second time here.
      near.push_back(&questions_[1 + static_cast<std::size_t>(odds() * static_cast<double>(questions_.size() - 1))]);
    }
    std::vector<float> v = unit();
    // Each question's share has a squared length of 0.6 * 0.6 = 0.36, and the random part takes
    // what is left of 1: a factor of 1, 0.8 or about 0.53 for none, one or two questions.
    const float rest = std::sqrt(std::max(0.0F, 1 - 0.36F * static_cast<float>(near.size())));
    for (float& x : v) x *= rest;
    for (const std::vector<float>* q : near) {
      for (std::size_t i = 0; i < dimension_; ++i) v[i] += 0.6F * (*q)[i];
    }
    // The parts are only nearly at right angles, so the sum is a little off unit length until it
    // is normalized.
    Vector::normalize(v);
    return v;
  }

 private:
  double odds() { return std::uniform_real_distribution<double>(0.0, 1.0)(random_); }
  std::vector<float> unit() {
    std::vector<float> v(dimension_);
    for (float& x : v) x = component_();
    Vector::normalize(v);
    return v;
  }

  // Must be declared before component_, which holds a reference to it. For the same reason a
  // copied or moved object would draw from the generator of the old one; insertUserGraph therefore
  // constructs it in place.
  std::mt19937 random_;
  NormalComponents component_;
  std::size_t dimension_;
  std::vector<std::vector<float>> questions_;
};

}  // namespace

// Fills a file that already has the program's schema, in two phases: entities, events and signals
// through one bare connection, then the questions through QuestionStore once that connection is
// closed. Times are counted back from `now`. Returns the question ids in the order made; with
// bearingQuestions the first is the one that about a third of the events lean towards.
std::vector<std::int64_t> insertUserGraph(const std::string& file, int count, std::uint32_t seed, double now,
                                          const UserGraphShape& shape) {
  constexpr double kDay = 86'400;
  constexpr std::size_t kDimension = 512;
  // This one generator feeds the words, numbers and choices in both phases, so adding, dropping or
  // moving a draw changes everything drawn after it.
  std::mt19937 random(seed);
  const std::size_t wordCount = std::size(kNewsWords);
  Zipf word(random, wordCount);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  // Joins n drawn words with single spaces; zero gives an empty text.
  const auto words = [&](int n) {
    std::string text;
    for (int i = 0; i < n; ++i) text += std::string(text.empty() ? "" : " ") + kNewsWords[word()];
    return text;
  };
  // One entity per hundred events, so 250 events give 2; at least one is needed, because every
  // event is linked to some entity.
  const int entities = std::max(1, count / 100);
  constexpr std::size_t kQuestions = 17;
  // Left empty unless asked for. The `bearing` tests below then choose between these vectors and
  // ones hashed from the text.
  std::optional<BearingVectors> bearing;
  if (shape.bearingQuestions) bearing.emplace(seed, kQuestions, kDimension);

  sqlite3* db = nullptr;
  check(sqlite3_open(file.c_str(), &db), db);
  check(sqlite3_exec(db, "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF; BEGIN", nullptr, nullptr, nullptr), db);
  {
    // The statements live in a block of their own, so that they are finalized before the COMMIT
    // and before sqlite3_close, which refuses to close while any is left.
    Statement node(db,
                   "INSERT INTO node(kind, subkind, title, summary, domain, key, salience, nature, created_at, "
                   "updated_at) VALUES('event', 'current', ?, ?, ?, ?, ?, ?, ?, ?)");
    Statement entity(db,
                     "INSERT INTO node(kind, subkind, title, key, salience, created_at, updated_at) "
                     "VALUES('entity', '', ?, ?, 0.5, ?, ?)");
    Statement embed(db, "UPDATE node_vector SET embedding = ? WHERE node_id = ?");
    Statement weigh(db,
                    "INSERT INTO weight(node_id, nature, base, cost, decay, reliability, independence, surprise, "
                    "consequence, centrality, confirmation, origins, age_days, effective, credited, updated) "
                    "VALUES(?, 'statement', 0.5, 0.5, 1, 0.5, 1, ?, 1, 1, 1, 1, 0, 0.25, 0, ?)");
    // An event can draw the same entity twice; OR IGNORE passes over a link that breaks a
    // uniqueness rule of the table instead of ending the build.
    Statement edge(db,
                   "INSERT OR IGNORE INTO edge(src, dst, relation, weight, created_at) VALUES(?, ?, 'involves', 1, ?)");
    Statement signal(db,
                     "INSERT INTO signal(source_kind, source_name, url, title, body, published_at, fetched_at, "
                     "status, node_id) VALUES(?, ?, ?, ?, ?, ?, ?, 1, ?)");
    std::vector<std::int64_t> entityIDs;
    for (int i = 0; i < entities; ++i) {
      // The entities date from 30 days before `now`, the earliest time an event can have, so none
      // is younger than an event linked to it. The words are taken in turn, not drawn, and start
      // over at the end of the list.
      entity.text(1, "Actor " + std::to_string(i) + " " + kNewsWords[static_cast<std::size_t>(i) % wordCount])
          .text(2, "entity:user-" + std::to_string(i))
          .real(3, now - 30 * kDay)
          .real(4, now - 30 * kDay)
          .run();
      entityIDs.push_back(sqlite3_last_insert_rowid(db));
    }
    // Indexed by the source number modulo 8. Sources 8 to 11 wrap round to "rss", so 8 of the 12
    // sources are of that kind, and a given source always has the same kind.
    const char* const kinds[] = {"rss", "rss", "rss", "rss", "gdelt", "gdelt", "scan", "community"};
    std::uniform_int_distribution<int> titleWords(5, 8), summaryWords(6, 13), sphere(0, 11), nature(0, 9),
        involved(1, 3), source(0, 11);
    // Counts signals over the whole graph. The target (i + 1) * 3 / 10 is rounded down: it is 0 up
    // to i = 2, 1 from i = 3, 2 from i = 6 and 3 at i = 9, so an event gets one signal or none.
    int signals = 0;
    for (int i = 0; i < count; ++i) {
      // Spread evenly over the last 30 days without regard to i, so the order of ids is not the
      // order of time.
      const double created = now - unit(random) * 30 * kDay;
      const std::string title = words(titleWords(random));
      // The four common words, then the rest: 15 to 25 words with the title.
      const std::string summary = "world news reported today " + words(summaryWords(random));
      // Drawn even when inferredNatures makes it irrelevant, so that both shapes use up the same
      // draws and the rest of the graph stays equal.
      const int n = nature(random);
      node.text(1, title)
          .text(2, summary)
          .text(3, kUserSpheres[sphere(random)])
          .text(4, "event:user-" + std::to_string(i))
          .real(5, 0.2 + 0.8 * unit(random));
      if (n < 7 && !shape.inferredNatures) {
        node.text(6, kUserNatures[n]);
      } else {
        node.null(6);  // a kind inferred from the reports
      }
      node.real(7, created).real(8, created).run();
      // Read straight after the node is inserted: the edges and signals below are inserts too and
      // would replace the value.
      const std::int64_t id = sqlite3_last_insert_rowid(db);
      // Without bearing vectors the embedding comes from the same title and summary that the node
      // stores, so events sharing words lie near each other.
      embed.blob(1, bearing ? bearing->event() : drovi::Embedder::hashed(title + " " + summary, kDimension))
          .integer(2, id)
          .run();
      weigh.integer(1, id).real(2, drovi::Significance::novelty(0.5)).real(3, created).run();
      // Hubs: the first entities are drawn far more often than the last.
      for (int e = involved(random); e > 0; --e) {
        // Cubing favours low indexes: with 100 entities u = 0.5 gives 12, so half of the draws
        // fall on the first eighth of them. The bound below keeps the index inside the list even
        // if rounding brings it to the end.
        const double u = unit(random);
        const auto at = static_cast<std::size_t>(static_cast<double>(entities) * u * u * u);
        edge.integer(1, id).integer(2, entityIDs[std::min(at, entityIDs.size() - 1)]).real(3, created).run();
      }
      // 0.3 signals per event, from 12 sources.
      while (signals < (i + 1) * 3 / 10) {
        const int s = source(random);
        const char* kind = kinds[s % 8];
        // The increment both gives each signal an address of its own and brings the loop to its
        // end.
        const std::string url = "https://user.test/" + std::to_string(signals++);
        const std::string body =
            title + ". " + summary + " Source: https://www.outlet" + std::to_string(s) + ".example.com/";
        // A report is published within the hour after its event and fetched at the end of that
        // hour, so never before it was published.
        signal.text(1, kind)
            .text(2, std::string(kind) + " source " + std::to_string(s))
            .text(3, url)
            .text(4, title)
            .text(5, body)
            .real(6, created + unit(random) * 3600)
            .real(7, created + 3600)
            .integer(8, id)
            .run();
      }
    }
    // Names the backend that goes with the 512 dimensions of the vectors; change it together with
    // kDimension.
    Statement setting(db, "INSERT OR REPLACE INTO kv(key, value) VALUES('embedding.backend', 'hash-512')");
    setting.run();
  }
  check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db);
  check(sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr), db);
  check(sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr), db);
  sqlite3_close(db);

  // The open questions, through the program's own store.
  drovi::Store store(file);
  StillClock clock(now);
  drovi::QuestionStore questions(store.db(), clock);
  std::vector<std::int64_t> ids;
  for (std::size_t q = 0; q < kQuestions; ++q) {
    drovi::NewQuestion made;
    made.text = "Will " + words(6) + " by the end of the year?";
    made.origin = "starter";
    // Every third question, 6 of the 17, has a market price, between 0.2 and 0.8.
    if (q % 3 == 0) made.marketProb = 0.2 + 0.6 * unit(random);
    const std::int64_t id = questions.upsertQuestion(made).id;
    ids.push_back(id);
    if (q % 2 == 0) {
      // Drawn before the choice below, so that fixing the first question's probability at 0.3 does
      // not shift the draws for later questions. Even-numbered questions, 9 of the 17, get a
      // probability.
      const double probability = 0.1 + 0.8 * unit(random);
      questions.setQuestionProbability(id, bearing && q == 0 ? 0.3 : probability);
    }
    // Question q must take vector q: the events lean towards the vectors by that index, and index
    // 0 is the one favoured.
    questions.setQuestionEmbedding(id, bearing ? bearing->question(q) : drovi::Embedder::hashed(made.text, kDimension));
  }
  return ids;
}

namespace {

// Copies the blob, because SQLite's pointer is good only until the statement moves on. A null or
// empty column gives an empty vector.
std::vector<float> vectorOf(sqlite3_stmt* statement, int column) {
  const auto* data = static_cast<const float*>(sqlite3_column_blob(statement, column));
  const int bytes = sqlite3_column_bytes(statement, column);
  return data == nullptr ? std::vector<float>() : std::vector<float>(data, data + bytes / 4);
}

// The rows a weight floor reads and writes: every column of the table but node_id and credited.
struct StoredWeight {
  std::int64_t id = 0;
  std::string nature;
  // Position f is column 2 + f of the SELECT and parameter 3 + f of the upsert in rewriteWeights,
  // so the order here and in both statements must change together.
  double factors[9] = {};  // base, cost, decay, reliability, independence, surprise, consequence,
                           // centrality, confirmation
  std::int64_t origins = 1;
  double ageDays = 0;
  double effective = 0;
};

// Processor time of the calling thread, user and system (seconds).
double threadProcessorSeconds() {
  rusage usage{};
  // RUSAGE_THREAD, a Linux extension, leaves out the work of other threads in the process.
  getrusage(RUSAGE_THREAD, &usage);
  const auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + 1e-6 * static_cast<double>(t.tv_usec);
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

}  // namespace

// Compares every current event with the question and returns the ids of those above the limit, in
// ascending order. rewriteWeights searches its `only` list by bisection and relies on such an
// order.
std::vector<std::int64_t> eventsBearingOn(const std::string& file, std::int64_t question) {
  sqlite3* db = nullptr;
  check(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), db);
  std::vector<float> asked;
  sqlite3_stmt* statement = nullptr;
  check(sqlite3_prepare_v2(db, "SELECT embedding FROM question WHERE id = ?", -1, &statement, nullptr), db);
  sqlite3_bind_int64(statement, 1, question);
  // For an unknown question, or one without an embedding, `asked` stays empty; every event is then
  // skipped and the result is empty.
  if (sqlite3_step(statement) == SQLITE_ROW) asked = vectorOf(statement, 0);
  sqlite3_finalize(statement);
  std::vector<std::int64_t> ids;
  check(sqlite3_prepare_v2(db,
                           "SELECT n.id, v.embedding FROM node AS n JOIN node_vector AS v ON v.node_id = n.id "
                           "WHERE n.kind = 'event' AND n.subkind = 'current' ORDER BY n.id",
                           -1, &statement, nullptr),
        db);
  int rc = 0;
  while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
    const std::vector<float> v = vectorOf(statement, 1);
    if (asked.empty() || v.size() != asked.size()) continue;
    // The product is the cosine only because the vectors have unit length. A similarity exactly at
    // the limit does not count.
    if (Vector::dot(v.data(), asked.data(), v.size()) > kBearingSimilarity) {
      ids.push_back(sqlite3_column_int64(statement, 0));
    }
  }
  // The loop ends on an error as well as at the last row; without this check a list cut short
  // would pass for a complete one.
  check(rc, db);
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return ids;
}

// Makes the system write out its pending data, so that the disk work of building a fixture does
// not fall into a measurement that follows.
void settleWrites() { ::sync(); }

void copyDatabase(const std::string& from, const std::string& to) {
  // An old log left beside the new file would be taken for its own and could damage it, so the
  // companions go as well. No connection may have the target open.
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(to + suffix);
  std::filesystem::copy_file(from, to);
  // The log can hold committed changes that have not reached the main file yet. The "-shm" file is
  // not copied, because SQLite rebuilds it from the log. The source must not be written to
  // meanwhile.
  if (std::filesystem::exists(from + "-wal")) std::filesystem::copy_file(from + "-wal", to + "-wal");
}

// Returns a connection the caller has to close. A missing file is an error, not created, and a
// lock held by someone else is waited for up to five seconds.
sqlite3* openLikeProgram(const std::string& file) {
  sqlite3* db = nullptr;
  check(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr), db);
  sqlite3_busy_timeout(db, 5000);
  check(sqlite3_exec(db,
                     "PRAGMA mmap_size=268435456; PRAGMA journal_mode=WAL; PRAGMA foreign_keys=ON; "
                     "PRAGMA synchronous=NORMAL; PRAGMA temp_store=MEMORY",
                     nullptr, nullptr, nullptr),
        db);
  return db;
}

// Measures the least that storing a new weight for each event can cost: everything is read and
// prepared first, and only the transaction from BEGIN IMMEDIATE to COMMIT is timed. The file is
// really changed, so repeated measurements need a fresh copy for equal starting points.
FloorTimes rewriteWeights(const std::string& file, const WeightRewrite& what, double now) {
  sqlite3* db = openLikeProgram(file);
  // The triggers are dropped from the file for good, not just for this connection.
  if (!what.triggers) {
    std::vector<std::string> names;
    sqlite3_stmt* statement = nullptr;
    // The bound flag adds the triggers on `node` only when that table is going to be updated too.
    // The names are collected first because a trigger cannot be dropped while a statement is still
    // reading the schema.
    check(sqlite3_prepare_v2(db,
                             "SELECT name FROM sqlite_master WHERE type = 'trigger' AND (tbl_name = 'weight' OR "
                             "(tbl_name = 'node' AND ?))",
                             -1, &statement, nullptr),
          db);
    sqlite3_bind_int(statement, 1, what.nodeWeight ? 1 : 0);
    while (sqlite3_step(statement) == SQLITE_ROW) {
      names.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)));
    }
    sqlite3_finalize(statement);
    for (const std::string& name : names)
      check(sqlite3_exec(db, ("DROP TRIGGER \"" + name + "\"").c_str(), nullptr, nullptr, nullptr), db);
  }

  // The stored rows, unmeasured: a pass has read its inputs before its transaction.
  std::vector<StoredWeight> rows;
  {
    sqlite3_stmt* statement = nullptr;
    check(sqlite3_prepare_v2(db,
                             "SELECT w.node_id, w.nature, w.base, w.cost, w.decay, w.reliability, w.independence, "
                             "w.surprise, w.consequence, w.centrality, w.confirmation, w.origins, w.age_days, "
                             "w.effective FROM weight AS w JOIN node AS n ON n.id = w.node_id "
                             "WHERE n.kind = 'event' AND n.subkind = 'current' ORDER BY w.node_id",
                             -1, &statement, nullptr),
          db);
    int rc = 0;
    while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
      const std::int64_t id = sqlite3_column_int64(statement, 0);
      // `only` has to be sorted in ascending order for the binary search; a null pointer means
      // every current event.
      if (what.only && !std::binary_search(what.only->begin(), what.only->end(), id)) continue;
      StoredWeight row;
      row.id = id;
      const unsigned char* nature = sqlite3_column_text(statement, 1);
      row.nature = nature != nullptr ? reinterpret_cast<const char*>(nature) : "statement";
      for (int f = 0; f < 9; ++f) row.factors[f] = sqlite3_column_double(statement, 2 + f);
      row.origins = sqlite3_column_int64(statement, 11);
      row.ageDays = sqlite3_column_double(statement, 12);
      row.effective = sqlite3_column_double(statement, 13);
      rows.push_back(std::move(row));
    }
    check(rc, db);
    sqlite3_finalize(statement);
  }
  // The page cache a pass of the program gives itself when it writes more than a few
  // thousand rows.
  if (rows.size() > 2'000) {
    // A negative cache size is in KiB, so this allows 1 KiB per row up to 48 MiB: 10,000 rows give
    // 10,000 KiB, and 100,000 rows stop at 49,152.
    const std::string cache =
        "PRAGMA cache_size=-" + std::to_string(std::min<std::size_t>(rows.size(), std::size_t{48} * 1024));
    check(sqlite3_exec(db, cache.c_str(), nullptr, nullptr, nullptr), db);
  }
  // The rows were read from this table, so each insert meets its conflict and becomes an update.
  // `credited` is missing from the SET list, so its stored value survives the 0 bound for it.
  sqlite3_stmt* upsert = nullptr;
  check(sqlite3_prepare_v2(
            db,
            "INSERT INTO weight(node_id, nature, base, cost, decay, reliability, independence, surprise, consequence, "
            "centrality, confirmation, origins, age_days, effective, credited, updated)\n"
            "VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)\n"
            "ON CONFLICT(node_id) DO UPDATE SET nature = excluded.nature, base = excluded.base, cost = excluded.cost, "
            "decay = excluded.decay, reliability = excluded.reliability, independence = excluded.independence, "
            "surprise = excluded.surprise, consequence = excluded.consequence, centrality = excluded.centrality, "
            "confirmation = excluded.confirmation, origins = excluded.origins, age_days = excluded.age_days, "
            "effective = excluded.effective, updated = excluded.updated",
            -1, &upsert, nullptr),
        db);
  // Stays null when the node's weight is not wanted: the loop tests it, and finalizing a null
  // statement does nothing.
  sqlite3_stmt* node = nullptr;
  if (what.nodeWeight) {
    check(sqlite3_prepare_v2(db, "UPDATE node SET weight = ? WHERE id = ?", -1, &node, nullptr), db);
  }
  // A small real change, such as 0.5 to 0.499, so that the rows are written with new values. It is
  // applied to the decay and to the effective weight alike.
  constexpr double kMove = 0.998;
  constexpr double kTwentyMinutesInDays = 1200.0 / 86'400;

  FloorTimes times;
  const auto wallStart = std::chrono::steady_clock::now();
  // Started after the wall clock and read before it, so the processor time covers a stretch inside
  // the wall time.
  const double cpuStart = threadProcessorSeconds();
  check(sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), db);
  for (const StoredWeight& row : rows) {
    const double effective = row.effective * kMove;
    sqlite3_bind_int64(upsert, 1, row.id);
    // SQLITE_STATIC avoids a copy; `rows` is not touched again until the statement has been
    // stepped.
    sqlite3_bind_text(upsert, 2, row.nature.c_str(), static_cast<int>(row.nature.size()), SQLITE_STATIC);
    // Index 2 is the decay, the one factor that moves.
    for (int f = 0; f < 9; ++f) sqlite3_bind_double(upsert, 3 + f, f == 2 ? row.factors[f] * kMove : row.factors[f]);
    sqlite3_bind_int64(upsert, 12, row.origins);
    sqlite3_bind_double(upsert, 13, row.ageDays + kTwentyMinutesInDays);
    sqlite3_bind_double(upsert, 14, effective);
    sqlite3_bind_int64(upsert, 15, 0);
    sqlite3_bind_double(upsert, 16, now);
    check(sqlite3_step(upsert), db);
    sqlite3_reset(upsert);
    if (node != nullptr) {
      sqlite3_bind_double(node, 1, effective);
      sqlite3_bind_int64(node, 2, row.id);
      check(sqlite3_step(node), db);
      sqlite3_reset(node);
    }
  }
  // The COMMIT belongs to the measured time, since it is where the changes are made final in the
  // log.
  check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db);
  times.cpuSeconds = threadProcessorSeconds() - cpuStart;
  times.wallSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
  times.rows = static_cast<std::int64_t>(rows.size());
  sqlite3_finalize(upsert);
  sqlite3_finalize(node);
  sqlite3_close(db);
  return times;
}

// ---- Programs run as whole processes --------------------------------------------------------

void prepareQuietDatabase(const std::string& file) {
  drovi::Engine engine(file);
  engine.prepare();
  drovi::Store& store = engine.store();
  // With every source switched off, a program started on this database has no feed to fetch.
  store.db().execute("UPDATE source SET enabled = 0");
  // Reads the stored settings, or the defaults of an empty object, and changes one of them, so
  // that the others are written back as they were.
  drovi::EngineSettings settings =
      drovi::EngineSettings::fromText(drovi::SettingsStore(store.db()).get("settings").value_or("{}"));
  settings.yahooExtras = false;
  drovi::SettingsStore(store.db()).set("settings", settings.text());
  // Empties the log into the main file, so that the file can be copied on its own.
  store.db().execute("PRAGMA wal_checkpoint(TRUNCATE)");
}

// Writes small files under the names of the map layers, and a gazetteer with tables but no places.
// The tables are created without IF NOT EXISTS, so a folder that already has a gazetteer makes
// check abort.
void placeMapFiles(const std::filesystem::path& maps) {
  std::filesystem::create_directories(maps);
  for (const drovi::MapData::Layer& layer : drovi::MapData::layers()) {
    std::ofstream out(maps / layer.name, std::ios::binary);
    // A picture gets only the eight bytes of the PNG signature, and any other layer a collection
    // without features.
    out << (layer.name.ends_with(".png") ? std::string("\x89PNG\r\n\x1a\n", 8)
                                         : std::string(R"({"type":"FeatureCollection","features":[]})"));
    if (!out) throw std::runtime_error("cannot write the map layer " + layer.name);
  }
  sqlite3* db = nullptr;
  check(sqlite3_open((maps / "gazetteer.sqlite").c_str(), &db), db);
  // The version has to be Gazetteer::kVersion, taken from the class so that the two cannot drift
  // apart.
  const std::string schema =
      "CREATE TABLE meta(key TEXT PRIMARY KEY, value TEXT);"
      "CREATE TABLE place(id INTEGER PRIMARY KEY, name TEXT NOT NULL, lat REAL NOT NULL, lon REAL NOT NULL, "
      "country TEXT NOT NULL, region TEXT NOT NULL, population INTEGER NOT NULL);"
      "CREATE TABLE name(key TEXT NOT NULL, place INTEGER NOT NULL);"
      "CREATE TABLE area(key TEXT PRIMARY KEY, kind TEXT NOT NULL);"
      "INSERT INTO meta VALUES('version', '" +
      std::string(drovi::Gazetteer::kVersion) + "'), ('source', 'GeoNames');";
  check(sqlite3_exec(db, schema.c_str(), nullptr, nullptr, nullptr), db);
  sqlite3_close(db);
}

// Binding to port 0 lets the kernel choose a free port; nothing listens on it once the socket is
// closed, so connections to it are refused. The port is not reserved, and another process may be
// given it later. If a call fails, the result is 1.
int closedLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int port = 1;
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  if (fd >= 0) ::close(fd);
  return port;
}

// Builds "NAME=value" entries from the inherited environment, with the home and XDG folders moved
// under `home`. Entries in `set` win over these defaults, and a later entry over an earlier one of
// the same name.
std::vector<std::string> childEnvironment(const std::filesystem::path& home,
                                          const std::vector<std::pair<std::string, std::string>>& set) {
  std::filesystem::create_directories(home);
  std::vector<std::pair<std::string, std::string>> replaced = {
      {"HOME", home.string()},
      {"XDG_DATA_HOME", (home / "data").string()},
      {"XDG_CONFIG_HOME", (home / "config").string()},
  };
  for (const std::pair<std::string, std::string>& variable : set) {
    const auto same =
        std::find_if(replaced.begin(), replaced.end(), [&](const auto& r) { return r.first == variable.first; });
    if (same != replaced.end()) {
      same->second = variable.second;
    } else {
      replaced.push_back(variable);
    }
  }
  std::vector<std::string> result;
  for (char** entry = environ; *entry; ++entry) {
    const std::string text = *entry;
    const std::string name = text.substr(0, text.find('='));
    // An inherited variable that is being replaced is left out, not followed by a second entry:
    // with a name given twice, the program would probably read the first.
    if (std::none_of(replaced.begin(), replaced.end(), [&](const auto& r) { return r.first == name; })) {
      result.push_back(text);
    }
  }
  for (const auto& [name, value] : replaced) result.push_back(name + "=" + value);
  return result;
}

namespace {

// Memory figures of a process, in kB.
struct MemoryKB {
  std::int64_t rssAnon = 0;
  std::int64_t hwm = 0;
  std::int64_t anonymous = 0;
  std::int64_t privateKB = 0;

  // Each figure keeps its own maximum, so the peaks may come from different moments and need not
  // add up.
  void keepLarger(const MemoryKB& other) {
    rssAnon = std::max(rssAnon, other.rssAnon);
    hwm = std::max(hwm, other.hwm);
    anonymous = std::max(anonymous, other.anonymous);
    privateKB = std::max(privateKB, other.privateKB);
  }
};

// The number after the colon of a line of a /proc file ("VmHWM:  1234 kB").
std::int64_t kilobytesOf(const std::string& line) {
  // strtoll skips the blanks before the number and stops at the unit.
  return std::strtoll(line.c_str() + line.find(':') + 1, nullptr, 10);
}

// RssAnon and VmHWM of /proc/PID/status while the process runs `program` (the first 15
// characters of its name, as the kernel keeps them); zeros otherwise and once it has ended.
MemoryKB statusOf(pid_t pid, const std::string& program) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  bool ours = false;
  MemoryKB result;
  while (std::getline(in, line)) {
    if (line.starts_with("Name:")) ours = line.find(program.substr(0, 15)) != std::string::npos;
    if (line.starts_with("RssAnon:")) result.rssAnon = kilobytesOf(line);
    if (line.starts_with("VmHWM:")) result.hwm = kilobytesOf(line);
  }
  // Zeros cannot raise a maximum, so a sample of a process under another name has no effect in
  // keepLarger.
  return ours ? result : MemoryKB{};
}

// Anonymous, and Private_Clean plus Private_Dirty, of /proc/PID/smaps_rollup; zeros once the
// process has ended.
MemoryKB smapsOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string line;
  MemoryKB result;
  while (std::getline(in, line)) {
    // Two lines add up to one figure: 100 kB clean and 300 kB dirty give 400.
    if (line.starts_with("Private_Clean:") || line.starts_with("Private_Dirty:")) result.privateKB += kilobytesOf(line);
    if (line.starts_with("Anonymous:")) result.anonymous += kilobytesOf(line);
  }
  return result;
}

double millisecondsOf(const timeval& t) { return static_cast<double>(t.tv_sec) * 1e3 + t.tv_usec / 1e3; }

double megabytesOf(std::int64_t kb) { return static_cast<double>(kb) / 1024; }

}  // namespace

// Starts argv[0], which must be a path since PATH is not searched, waits for it and returns its
// times, exit status and sampled peaks. If it cannot be started, the result keeps its default
// values. The calling thread is blocked until the child ends.
MeasuredRun runMeasured(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
                        const RunOptions& options) {
  std::vector<char*> args, env;
  // posix_spawn takes arrays of plain pointers ended by a null. They point into the caller's
  // strings, which outlive the call; the const is cast away only to fit the signature.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const std::string& e : environment) env.push_back(const_cast<char*>(e.c_str()));
  env.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Without this option the child shares the standard input of the benchmark. Its output is always
  // discarded, so that no terminal or pipe slows it.
  if (options.inputFromNull) posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  MeasuredRun run;
  pid_t pid = 0;
  const auto start = std::chrono::steady_clock::now();
  const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  // Returns before the sampler exists, so there is no thread to join on this path.
  if (rc != 0) return run;
  std::atomic<bool> ended{false};
  MemoryKB peak;
  std::thread sampler;
  if (options.memory != MemorySampling::none) {
    // The thread uses variables of this function by reference, so it must be joined before any
    // return below.
    sampler = std::thread([&, program = std::filesystem::path(argv[0]).filename().string()] {
      while (!ended.load(std::memory_order_relaxed)) {
        // A rise and fall between two samples is missed, except in VmHWM, where the kernel keeps
        // the highest value itself.
        peak.keepLarger(options.memory == MemorySampling::status ? statusOf(pid, program) : smapsOf(pid));
        std::this_thread::sleep_for(options.samplingPeriod);
      }
    });
  }
  // The end is waited for without reaping the child, so that its id stays its own until the
  // sampler has stopped: the sampler never reads another process that took the id over.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  // Taken before the sampler is joined, which may sleep through one more sampling period. Joining
  // also makes `peak` readable here without a lock.
  run.wallMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  ended = true;
  if (sampler.joinable()) sampler.join();
  int status = 0;
  rusage usage{};
  // Reaps the child and gives the resources of this child alone, where getrusage would add up all
  // the children waited for.
  if (::wait4(pid, &status, 0, &usage) != pid) return run;
  run.cpuMs = millisecondsOf(usage.ru_utime) + millisecondsOf(usage.ru_stime);
  // A child ended by a signal has its times filled in but neither status nor memory figures.
  if (!WIFEXITED(status)) return run;
  run.status = WEXITSTATUS(status);
  // Only the pair of figures belonging to the chosen sampling can be above zero: RssAnon and VmHWM
  // from status, Anonymous and Private from smaps_rollup.
  run.peakRssAnonMB = megabytesOf(peak.rssAnon);
  run.peakHwmMB = megabytesOf(peak.hwm);
  run.peakAnonymousMB = megabytesOf(peak.anonymous);
  run.peakPrivateMB = megabytesOf(peak.privateKB);
  return run;
}

std::vector<std::pair<std::string, std::string>> offlineVariables() {
  static constexpr const char* kRefused = "http://127.0.0.1:9";
  // A service the program learns to call needs its variable added here, or benchmarks meant to be
  // offline would reach for the network.
  static constexpr const char* kServices[] = {"DROVI_OLLAMA_URL",
                                              "DROVI_CFTC_URL",
                                              "DROVI_SEC_DATA_URL",
                                              "DROVI_SEC_ARCHIVE_URL",
                                              "DROVI_POLYMARKET_URL",
                                              "DROVI_MANIFOLD_URL",
                                              "DROVI_POLYMARKET_PRICES_URL",
                                              "DROVI_YAHOO_QUERY_URL",
                                              "DROVI_YAHOO_COOKIE_URL",
                                              "DROVI_YAHOO_FEED_URL",
                                              "DROVI_YAHOO_URL",
                                              "DROVI_GDELT_URL",
                                              "DROVI_FRED_URL",
                                              "DROVI_BLUESKY_URL",
                                              "DROVI_HACKERNEWS_URL",
                                              "DROVI_KALSHI_URL",
                                              "DROVI_BRAVE_URL",
                                              "DROVI_EXA_URL",
                                              "DROVI_PERPLEXITY_URL",
                                              "DROVI_MAPS_URL",
                                              "DROVI_GEONAMES_URL",
                                              "DROVI_METACULUS_URL",
                                              "DROVI_SENTREL_URL",
                                              "DROVI_POLYMARKET_SITE_URL"};
  std::vector<std::pair<std::string, std::string>> out = {{"DROVI_NO_KEYCHAIN", "1"},
                                                          {"DROVI_YAHOO_SPACING_SECONDS", "0"}};
  for (const char* name : kServices) out.emplace_back(name, kRefused);
  return out;
}

// Changes the environment of this process, overwriting values already set, so children started
// through childEnvironment inherit it. Call it before other threads run, since setenv is not safe
// beside threads reading the environment. The constant result lets the call initialise a variable.
bool setOffline() {
  for (const auto& [name, value] : offlineVariables()) ::setenv(name.c_str(), value.c_str(), 1);
  return true;
}

}  // namespace drovi::bench
