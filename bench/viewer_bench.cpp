// The dashboard's documents on a large database: 100,000 nodes (patterns, factors, places,
// states and other entities, historical events, and 60,000 current events over the last 30
// days), 400,000 edges, 1,000,000 signals and 1,000 open questions of 300 forecasts each.
// The database is made once per run, with raw inserts.
//
// Each document is timed against the floor of one raw pass over the rows it reads, stepped
// with the bare SQLite C API in the same run (own and floor taken in turn, so that other
// work on the machine slows both alike). Reports own_ms, floor_ms and ratio (own / floor).
// The query plans of the documents' main statements are printed once, before the figures.

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "drovi/database/store.h"
#include "drovi/engine/engine.h"
#include "drovi/json/json_value.h"
#include "drovi/records/spheres.h"
#include "drovi/viewer/viewer_documents.h"
#include "support/bench_support.h"

namespace {

using drovi::bench::BenchFolder;
using drovi::bench::check;

// The seven node counts from here to kCurrent add up to 100,000. The expected row counts of the
// floors follow from them, so a change here shifts what every document reads.
constexpr int kPatterns = 1'000;
constexpr int kFactors = 2'000;
constexpr int kPlaces = 2'000;
constexpr int kStates = 300;
constexpr int kOtherEntities = 17'700;
constexpr int kHistorical = 17'000;
constexpr int kCurrent = 60'000;
// An exact total, not a limit: seed() goes on drawing links until this many distinct edges are
// stored.
constexpr int kEdges = 400'000;
constexpr int kSignals = 1'000'000;
constexpr int kQuestions = 1'000;
constexpr int kForecastsEach = 300;
// Read once at program start, so the seeded times and the time bounds of the floors refer to the
// same moment however long the seeding takes.
const double kNow = static_cast<double>(std::time(nullptr));

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The caller owns the statement and must finalize it before closing the connection. SQL that does
// not compile ends the program through check.
sqlite3_stmt* prepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* st = nullptr;
  check(sqlite3_prepare_v2(db, sql, -1, &st, nullptr), db);
  return st;
}

// For statements that give no rows. The reset makes the statement ready for the next row but keeps
// its bindings, so a column that is sometimes null has to be bound to null explicitly each time.
void stepReset(sqlite3* db, sqlite3_stmt* st) {
  check(sqlite3_step(st), db);
  sqlite3_reset(st);
}

// The ids of the node groups, in insertion order.
struct Ids {
  // Only the first id is stored. The others are derived from it, which holds because a group's
  // rows are inserted one after another on a single connection and get consecutive ids.
  std::int64_t first = 0;
  std::int64_t count = 0;
  // Any non-negative i is wrapped into the group: with a count of 1,000, at(2500) is first + 500.
  // The group must not be empty, since the count is the divisor.
  std::int64_t at(std::int64_t i) const { return first + i % count; }
};

// Writes the graph, the signals and the questions with their forecasts, each table with one
// prepared statement, all in one transaction.
void seed(const std::string& file) {
  sqlite3* db = nullptr;
  check(sqlite3_open(file.c_str(), &db), db);
  // No other connection is open: the rows go in under a rollback journal with a large page
  // cache, which the engine's next opening turns back to its write-ahead log.
  check(sqlite3_exec(db,
                     "PRAGMA journal_mode = DELETE; PRAGMA synchronous = OFF; PRAGMA cache_size = -524288; "
                     "DELETE FROM edge; DELETE FROM node; DELETE FROM signal; BEGIN",
                     nullptr, nullptr, nullptr),
        db);
  // A fixed seed repeats the same draws in every run of one build, so two runs differ only by
  // kNow. Adding or moving a draw changes all the rows made after it.
  std::mt19937 random(11);
  std::uniform_real_distribution<double> unit(0, 1);
  const std::vector<drovi::Sphere>& spheres = drovi::Spheres::all();

  sqlite3_stmt* node =
      prepare(db,
              "INSERT INTO node(kind, subkind, title, summary, domain, key, t_start, salience, weight, "
              "created_at, updated_at) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
  // Counts over all groups, not within one. Three groups share the kind "entity", and this number
  // keeps their keys apart: the first place follows 3,000 patterns and factors and gets
  // "entity:3001".
  std::int64_t serial = 0;
  const auto addNodes = [&](const char* kind, const char* subkind, int count, double maxAge) {
    Ids ids;
    for (int i = 0; i < count; ++i) {
      ++serial;
      const std::string title = std::string(kind) + " " + subkind + " " + std::to_string(i);
      const std::string key = std::string(kind) + ":" + std::to_string(serial);
      // Ages are spread evenly from 0 to maxAge seconds before kNow, so the share of a group that
      // falls in a time window is the window's length divided by maxAge.
      const double created = kNow - unit(random) * maxAge;
      sqlite3_bind_text(node, 1, kind, -1, SQLITE_STATIC);
      sqlite3_bind_text(node, 2, subkind, -1, SQLITE_STATIC);
      // SQLite takes a copy, because the string dies at the end of this round while the binding
      // stays on the statement. The literals and the kind and subkind pointers outlive the
      // statement's use and are bound without a copy.
      sqlite3_bind_text(node, 3, title.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(node, 4, "What happened, who took part and why it matters, in a sentence or two of text.", -1,
                        SQLITE_STATIC);
      // Deals the nodes out over the first twelve spheres in turn. The list must hold at least
      // twelve entries, as the index is not checked.
      sqlite3_bind_text(node, 5, spheres[static_cast<std::size_t>(serial % 12)].id.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(node, 6, key.c_str(), -1, SQLITE_TRANSIENT);
      // Only historical events get a t_start, a year from 1900 up to 2020. The explicit null in
      // the other branch clears what an earlier row left bound.
      if (std::string(subkind) == "historical") {
        sqlite3_bind_double(node, 7, 1900 + unit(random) * 120);
      } else {
        sqlite3_bind_null(node, 7);
      }
      sqlite3_bind_double(node, 8, unit(random));
      // Every third node has no weight, so the coalesce(weight, salience) in the documents'
      // statements meets both cases.
      if (serial % 3 == 0) {
        sqlite3_bind_null(node, 9);
      } else {
        sqlite3_bind_double(node, 9, unit(random));
      }
      sqlite3_bind_double(node, 10, created);
      sqlite3_bind_double(node, 11, created);
      stepReset(db, node);
      if (i == 0) ids.first = sqlite3_last_insert_rowid(db);
    }
    ids.count = count;
    return ids;
  };
  // The order of these calls fixes the id ranges and the random draws of each group. The current
  // events come last and are the only ones packed into 30 days; the other groups spread over a
  // year.
  const Ids patterns = addNodes("pattern", "recurring", kPatterns, 365 * 86'400.0);
  const Ids factors = addNodes("factor", "human", kFactors, 365 * 86'400.0);
  const Ids places = addNodes("entity", "place", kPlaces, 365 * 86'400.0);
  const Ids states = addNodes("entity", "state", kStates, 365 * 86'400.0);
  const Ids others = addNodes("entity", "organisation", kOtherEntities, 365 * 86'400.0);
  const Ids historical = addNodes("event", "historical", kHistorical, 365 * 86'400.0);
  const Ids current = addNodes("event", "current", kCurrent, 30 * 86'400.0);
  sqlite3_finalize(node);

  // Every current event involves two places, a state and another entity, comes from a
  // place and affects a place; every other one is an instance of a pattern and every third
  // expresses a factor; states hold stakes in places; the rest are links among events and
  // entities. (src, dst, relation) is unique, so repeats are skipped until the count is met.
  sqlite3_stmt* edge = prepare(db,
                               "INSERT OR IGNORE INTO edge(src, dst, relation, weight, rationale, created_at) "
                               "VALUES(?, ?, ?, ?, '', ?)");
  // Counts the rows stored, not the attempts, so that ignored repeats are made up for by the last
  // loop.
  int edges = 0;
  const auto addEdge = [&](std::int64_t src, std::int64_t dst, const char* relation) {
    // Once the total is reached further calls do nothing, so a loop that adds two edges a round
    // cannot overshoot.
    if (edges >= kEdges) return;
    sqlite3_bind_int64(edge, 1, src);
    sqlite3_bind_int64(edge, 2, dst);
    sqlite3_bind_text(edge, 3, relation, -1, SQLITE_STATIC);
    sqlite3_bind_double(edge, 4, unit(random));
    sqlite3_bind_double(edge, 5, kNow);
    stepReset(db, edge);
    // The change count is 1 for a stored edge and 0 for one that INSERT OR IGNORE dropped as a
    // repeat.
    edges += sqlite3_changes(db);
  };
  // One wide range serves every group, since Ids::at reduces the number by the group's own count.
  // The range is so much larger than any group that the unevenness of the remainder does not
  // matter.
  std::uniform_int_distribution<std::int64_t> anyIndex(0, 1'000'000'000);
  // Gives at most 60,000 x 5 edges, plus 30,000 to patterns and 20,000 to factors, 350,000 in all.
  // That is below kEdges, so the cap never cuts this loop short.
  for (std::int64_t i = 0; i < kCurrent; ++i) {
    const std::int64_t event = current.at(i);
    addEdge(event, places.at(anyIndex(random)), "involves");
    // The second place can be the same as the first, once in 2,000 draws on average; the repeat is
    // ignored and that event keeps a single involved place.
    addEdge(event, places.at(anyIndex(random)), "involves");
    addEdge(event, states.at(anyIndex(random)), "involves");
    addEdge(event, others.at(anyIndex(random)), "involves");
    addEdge(event, places.at(anyIndex(random)), "from");
    if (i % 2 == 0) addEdge(event, patterns.at(anyIndex(random)), "instance_of");
    if (i % 3 == 0) addEdge(event, factors.at(anyIndex(random)), "expresses");
  }
  // The index runs past the group and wraps, so each of the 300 states is the source of ten draws,
  // up to 3,000 edges in all.
  for (std::int64_t i = 0; i < kStates * 10; ++i) {
    addEdge(states.at(i), places.at(anyIndex(random)), "interested_in");
  }
  // Fills the gap left by the loops above, about 47,000 edges and the repeats they lost. It ends
  // because the possible pairs, 17,000 historical events with 17,700 entities alone, far outnumber
  // the edges still needed.
  while (edges < kEdges) {
    const std::int64_t a = historical.at(anyIndex(random));
    addEdge(a, others.at(anyIndex(random)), "involves");
    addEdge(current.at(anyIndex(random)), historical.at(anyIndex(random)), "analogue_of");
  }
  sqlite3_finalize(edge);

  sqlite3_stmt* signal = prepare(db,
                                 "INSERT INTO signal(source_kind, source_name, url, title, body, published_at, "
                                 "fetched_at, status, node_id) VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?)");
  for (int i = 0; i < kSignals; ++i) {
    // One signal in 20 is a fleet finding, 50,000 in all. The rest are named after i % 200, where
    // multiples of 20 never occur, which leaves 190 different outlets.
    const bool fleet = i % 20 == 0;
    // The division comes first, so consecutive findings go through the twelve spheres in turn: i =
    // 260 gives 13, then 1, the second sphere.
    const std::string source = fleet ? "Sentrel: " + spheres[static_cast<std::size_t>(i / 20 % 12)].title
                                     : "Outlet " + std::to_string(i % 200);
    const std::string url = "https://news.example/" + std::to_string(i);
    const std::string title = "Headline number " + std::to_string(i);
    const double fetched = kNow - unit(random) * 30 * 86'400;
    // Three signals in five are read into an event: 600,000 over 60,000 current events, about ten
    // each. Fleet findings have i % 5 equal to 0 and so are all among them.
    const bool read = i % 5 < 3;
    sqlite3_bind_text(signal, 1, fleet ? "harvest" : "rss", -1, SQLITE_STATIC);
    sqlite3_bind_text(signal, 2, source.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(signal, 3, url.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(signal, 4, title.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(signal, 5, "Officials met on Tuesday to discuss the budget and the border.", -1, SQLITE_STATIC);
    // Publication is put an hour before the fetch, so both times give the same order of signals.
    sqlite3_bind_double(signal, 6, fetched - 3600);
    sqlite3_bind_double(signal, 7, fetched);
    sqlite3_bind_int(signal, 8, read ? 1 : 0);
    if (read) {
      sqlite3_bind_int64(signal, 9, current.at(anyIndex(random)));
    } else {
      // Without this the signal would keep the event bound for the last read one.
      sqlite3_bind_null(signal, 9);
    }
    stepReset(db, signal);
  }
  sqlite3_finalize(signal);

  // Every question is open and was made 120 days ago, before its oldest forecast, with a deadline
  // 90 days ahead. No question is left out by the documents' filter on open ones.
  sqlite3_stmt* question = prepare(db,
                                   "INSERT INTO question(text, criteria, status, prob, fast_prob, market_prob, "
                                   "attention, fast_note, deadline, created_at) "
                                   "VALUES(?, 'Resolves yes when it happens.', 'open', ?, ?, ?, ?, '', ?, ?)");
  sqlite3_stmt* forecast = prepare(db,
                                   "INSERT INTO forecast(question_id, run_id, source, model, probability, rationale, "
                                   "detail, created_at) VALUES(?, ?, ?, 'model', ?, ?, '{\"seat\":\"analyst\"}', ?)");
  const char* sources[] = {"ensemble", "grok", "claude", "openai", "gemini", "sentrel", "market", "research", "fast"};
  // 400 bytes of text in each forecast give the rows a realistic size on disk. The string outlives
  // the statement, so it is bound without a copy.
  const std::string rationale(400, 'r');
  for (int q = 0; q < kQuestions; ++q) {
    const std::string text = "Will question number " + std::to_string(q) + " resolve by the end of the year?";
    sqlite3_bind_text(question, 1, text.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_double(question, 2, unit(random));
    sqlite3_bind_double(question, 3, unit(random));
    sqlite3_bind_double(question, 4, unit(random));
    sqlite3_bind_double(question, 5, unit(random) * 10);
    sqlite3_bind_double(question, 6, kNow + 90 * 86'400.0);
    sqlite3_bind_double(question, 7, kNow - 120 * 86'400.0);
    stepReset(db, question);
    const std::int64_t id = sqlite3_last_insert_rowid(db);
    for (int f = 0; f < kForecastsEach; ++f) {
      // Nine forecasts in a row, one from each source, form a run. 300 forecasts make 33 full runs
      // and a last one, "run-33", of three. The names repeat from question to question.
      const std::string run = "run-" + std::to_string(f / 9);
      sqlite3_bind_int64(forecast, 1, id);
      sqlite3_bind_text(forecast, 2, run.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(forecast, 3, sources[f % 9], -1, SQLITE_STATIC);
      sqlite3_bind_double(forecast, 4, unit(random));
      sqlite3_bind_text(forecast, 5, rationale.c_str(), -1, SQLITE_STATIC);
      // All forecasts of a run share one time, and runs lie six hours apart: f = 0 is 300 x 6
      // hours back, 75 days, and f = 299 is 267 x 6 hours, about 67 days. Because of the ties, an
      // order by time needs the id as a second key.
      sqlite3_bind_double(forecast, 6, kNow - (kForecastsEach - f / 9) * 3600.0 * 6);
      stepReset(db, forecast);
    }
  }
  sqlite3_finalize(question);
  sqlite3_finalize(forecast);
  // Every statement is finalized by now. An unfinalized one would make sqlite3_close refuse and
  // leave the connection open when the engine opens the file.
  check(sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr), db);
  sqlite3_close(db);
}

// Prints SQLite's plan of one statement (parameters unbound).
void printPlan(sqlite3* db, const char* name, const std::string& sql) {
  // Plans go to standard error, apart from the benchmark's figures on standard output.
  std::fprintf(stderr, "plan of %s:\n", name);
  sqlite3_stmt* st = nullptr;
  check(sqlite3_prepare_v2(db, ("EXPLAIN QUERY PLAN " + sql).c_str(), -1, &st, nullptr), db);
  // EXPLAIN QUERY PLAN only describes the statement and does not run it, so the parameters can
  // stay unbound. Its fourth column, index 3, holds the readable text.
  while (sqlite3_step(st) == SQLITE_ROW) {
    std::fprintf(stderr, "  %s\n", reinterpret_cast<const char*>(sqlite3_column_text(st, 3)));
  }
  sqlite3_finalize(st);
}

// The SQL is written out here rather than taken from the documents, so a statement changed there
// has to be changed here too for its plan to stay true. Lists of any length are shown with three
// placeholders.
void printPlans(sqlite3* db) {
  printPlan(db, "links, neighbours",
            "SELECT n.id AS id, n.kind AS kind, n.subkind AS subkind, n.title AS title, n.domain AS domain,\n"
            "       coalesce(n.weight, n.salience) AS w, n.created_at AS created, e.relation AS relation, e.weight AS "
            "lw,\n       CASE WHEN e.src = ? THEN 'out' ELSE 'in' END AS dir\n"
            "FROM edge e JOIN node n ON n.id = CASE WHEN e.src = ? THEN e.dst ELSE e.src END\n"
            "WHERE (e.src = ? OR e.dst = ?) AND n.id <> ?\n"
            "ORDER BY e.weight * min(1.5, coalesce(n.weight, n.salience, 0.5) + 0.3) DESC LIMIT ?");
  printPlan(db, "links, involvement totals",
            "SELECT sum(CASE WHEN ev.created_at > ? THEN 1 ELSE 0 END) AS recent,\n"
            "sum(CASE WHEN ev.created_at > ? AND ev.created_at <= ? THEN 1 ELSE 0 END) AS prior\n"
            "FROM edge e JOIN node ev ON ev.id = e.src\n"
            "WHERE e.relation = 'involves' AND ev.kind = 'event' AND ev.subkind = 'current'");
  // The unary plus on ev.kind keeps SQLite from using an index for that condition, which steers
  // the plan towards starting from the edges of the listed places.
  printPlan(db, "links, involvements by place",
            "SELECT e.dst AS place, sum(CASE WHEN ev.created_at > ? THEN 1 ELSE 0 END) AS recent,\n"
            "sum(CASE WHEN ev.created_at > ? AND ev.created_at <= ? THEN 1 ELSE 0 END) AS prior\n"
            "FROM edge e JOIN node ev ON ev.id = e.src\n"
            "WHERE e.relation = 'involves' AND +ev.kind = 'event' AND ev.subkind = 'current' AND e.dst IN (?,?,?) "
            "GROUP BY e.dst");
  printPlan(db, "forces, pulls",
            "SELECT e.relation = 'instance_of' AS pattern, e.dst AS force, e.id AS edge, ev.domain AS sphere,\n"
            "       abs(e.weight) * coalesce(ev.weight, ev.salience) AS pull, ev.created_at AS created\n"
            "FROM edge e JOIN node ev ON ev.id = e.src\n"
            "WHERE e.relation IN ('instance_of', 'expresses') AND ev.kind = 'event' AND ev.subkind = 'current'");
  printPlan(db, "graph, one kind group",
            "SELECT id, kind, subkind, title, domain, coalesce(weight, salience) AS w, created_at, t_start\n"
            "FROM node WHERE kind = ? AND subkind = ? ORDER BY w DESC, created_at DESC LIMIT ?");
  // The plus before dst rules out an index on that column, so the links are sought by src and the
  // other end is only tested.
  printPlan(db, "graph, links",
            "SELECT src, dst, relation, weight FROM edge\nWHERE src IN (?,?,?) AND +dst IN (?,?,?) ORDER BY weight "
            "DESC LIMIT ?");
  printPlan(db, "recent, events",
            "SELECT id, title, summary, domain, coalesce(weight, salience) AS w, created_at FROM node\n"
            "WHERE kind = 'event' AND subkind = 'current' AND created_at > ?\nORDER BY created_at DESC LIMIT ?");
  printPlan(db, "recent, places",
            "SELECT e.src AS event, n.title AS place, n.subkind AS kind FROM edge e JOIN node n ON n.id = e.dst\n"
            "WHERE e.relation = 'involves' AND n.subkind IN ('place', 'state') AND e.src IN (?,?,?)\n"
            "ORDER BY (n.subkind = 'place' AND NOT EXISTS(SELECT 1 FROM edge f WHERE f.src = e.src AND f.dst = e.dst "
            "AND f.relation = 'from')) DESC, EXISTS(SELECT 1 FROM edge a WHERE a.src = e.src AND a.dst = e.dst AND "
            "a.relation = 'affects') DESC, n.subkind = 'place' DESC, e.weight DESC");
  printPlan(db, "recent, outlets",
            "SELECT node_id AS event, source_name AS outlet, count(*) AS n FROM signal\n"
            "WHERE node_id IN (?,?,?) GROUP BY node_id, source_name ORDER BY n DESC");
  printPlan(db, "geo",
            "SELECT n.id AS id, n.title AS name, n.subkind AS kind, count(*) AS n FROM edge e\n"
            "JOIN node n ON n.id = e.dst JOIN node ev ON ev.id = e.src\n"
            "WHERE e.relation = 'involves' AND n.subkind IN ('state', 'place')\n"
            "  AND ev.kind = 'event' AND ev.subkind = 'current' AND ev.created_at > ?\n"
            "GROUP BY n.id ORDER BY n DESC LIMIT 120");
  // The subquery finds the time of the oldest forecast still wanted for a question. When a
  // question has too few forecasts it gives null, and -9e999, read as minus infinity, lets all of
  // them through.
  printPlan(db, "forecasts, the newest of every open question",
            "SELECT q.id AS question_id, f.id AS id, f.source AS source, f.probability AS probability, f.created_at "
            "AS created_at\nFROM question q JOIN forecast f ON f.question_id = q.id AND f.created_at >= "
            "coalesce((SELECT created_at FROM forecast WHERE question_id = q.id ORDER BY created_at DESC, id DESC "
            "LIMIT 1 OFFSET ?), -9e999)\nWHERE q.status = 'open'");
  printPlan(db, "activity",
            "SELECT domain, CAST((created_at - ?) / 3600 AS INTEGER) AS slot, coalesce(weight, salience) + 0.0 AS w "
            "FROM node\nWHERE kind = 'event' AND subkind = 'current' AND created_at > ?");
  printPlan(db, "pulse, events",
            "SELECT id, title, domain, coalesce(weight, salience) AS w, created_at FROM node\n"
            "WHERE kind = 'event' AND subkind = 'current' AND created_at > ? ORDER BY created_at LIMIT 60");
  printPlan(db, "pulse, signals", "SELECT count(*) FROM signal");
}

// Holds the seeded database with two connections to it: the engine, which makes the documents, and
// a bare one for the floors. The order of the members matters: file is built from folder, and
// destruction runs backwards, so the engine closes its database before the folder is removed.
struct Fixture {
  // A current event, a place, a pattern and an open question of the fixture, for the
  // documents of one record.
  std::int64_t event = 0;
  std::int64_t place = 0;
  std::int64_t pattern = 0;
  std::int64_t question = 0;
  BenchFolder folder{"drovi-viewer-bench"};
  std::string file = (folder.dir / "drovi.sqlite").string();
  std::unique_ptr<drovi::Engine> engine;
  // Read-only, as the floors only select. It is opened after the engine and closed by the
  // destructor, ahead of every other member.
  sqlite3* raw = nullptr;

  // The first engine only creates the schema and is closed at once by its own scope, since seed()
  // needs the file to itself to change the journal mode. The lasting engine is opened after the
  // seeding.
  Fixture() {
    { drovi::Engine created(file); }
    const auto start = std::chrono::steady_clock::now();
    seed(file);
    std::fprintf(stderr, "seeded in %.1f s\n", secondsSince(start));
    engine = std::make_unique<drovi::Engine>(file);
    check(sqlite3_open_v2(file.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr), raw);
    printPlans(raw);
    const auto first = [&](const char* sql) { return engine->store().db().scalarInt(sql); };
    // The newest id belongs to the last current event inserted, as that group comes last. The
    // place and the pattern are the first of their groups.
    event = first("SELECT max(id) FROM node WHERE kind = 'event' AND subkind = 'current'");
    place = first("SELECT min(id) FROM node WHERE subkind = 'place'");
    pattern = first("SELECT min(id) FROM node WHERE kind = 'pattern'");
    question = first("SELECT min(id) FROM question");
  }
  ~Fixture() { sqlite3_close(raw); }
};

// Built at the first call and shared by all benchmarks of the run, then destroyed at program exit.
// That call takes as long as the whole seeding, so it must not fall inside a timed stretch.
Fixture& fixture() {
  static Fixture f;
  return f;
}

// Steps every row of `st` (bound already) and reads every column in its own type (no
// conversions); gives the rows stepped.
std::size_t drain(sqlite3_stmt* st) {
  std::size_t rows = 0;
  // The sum and the byte count exist only to use the values read, so that the compiler cannot drop
  // the reads.
  double sum = 0;
  std::size_t bytes = 0;
  while (sqlite3_step(st) == SQLITE_ROW) {
    ++rows;
    const int columns = sqlite3_column_count(st);
    for (int c = 0; c < columns; ++c) {
      // The type is asked before the value is read, because reading a column as another type would
      // make SQLite convert it and add to the floor.
      switch (sqlite3_column_type(st, c)) {
        case SQLITE_INTEGER:
          sum += static_cast<double>(sqlite3_column_int64(st, c));
          break;
        case SQLITE_FLOAT:
          sum += sqlite3_column_double(st, c);
          break;
        case SQLITE_TEXT:
          // The text is fetched before its length, the order in which the byte count is sure to
          // belong to the text returned.
          benchmark::DoNotOptimize(sqlite3_column_text(st, c));
          bytes += static_cast<std::size_t>(sqlite3_column_bytes(st, c));
          break;
        case SQLITE_BLOB:
          benchmark::DoNotOptimize(sqlite3_column_blob(st, c));
          bytes += static_cast<std::size_t>(sqlite3_column_bytes(st, c));
          break;
        default:
          break;
      }
    }
  }
  benchmark::DoNotOptimize(sum);
  benchmark::DoNotOptimize(bytes);
  return rows;
}

// One raw pass over each statement in turn, each bound with the doubles given.
struct Pass {
  std::string sql;
  std::vector<double> args;
};
// Gives the wall time in seconds of all passes together, the preparing of each statement included,
// since a document has to pay for that too.
double rawPasses(const std::vector<Pass>& passes) {
  sqlite3* db = fixture().raw;
  const auto start = std::chrono::steady_clock::now();
  for (const Pass& pass : passes) {
    sqlite3_stmt* st = nullptr;
    check(sqlite3_prepare_v2(db, pass.sql.c_str(), -1, &st, nullptr), db);
    // SQLite numbers parameters from 1. Ids are passed as doubles as well, which is exact for
    // integers up to 2^53 and matches the integer keys.
    for (std::size_t i = 0; i < pass.args.size(); ++i) sqlite3_bind_double(st, static_cast<int>(i + 1), pass.args[i]);
    drain(st);
    sqlite3_finalize(st);
  }
  return secondsSince(start);
}

// Both callables run once per iteration, and only own's time goes to the benchmark library as the
// iteration's time. The floor shows up in the counters alone.
void measure(benchmark::State& state, const std::function<drovi::JSONValue()>& own,
             const std::function<double()>& floor) {
  // Makes sure the database is built before the loop, or the first floor or document would include
  // the seeding.
  fixture();
  double ownTotal = 0;
  double floorTotal = 0;
  int runs = 0;
  std::size_t bytes = 0;
  for (auto _ : state) {
    floorTotal += floor();
    const auto start = std::chrono::steady_clock::now();
    // The timed part includes turning the JSON value into text, so it covers the document as it
    // would be sent.
    const std::string text = own().text();
    const double seconds = secondsSince(start);
    bytes = text.size();
    // A document without data would look very fast. Under 40 bytes the benchmark is marked as
    // failed, with the text in the message.
    if (text.size() < 40) state.SkipWithError(("the document is nearly empty: " + text).c_str());
    ownTotal += seconds;
    ++runs;
    // Needed by the UseManualTime in the registrations below, which makes the library rely on this
    // value instead of its own timer.
    state.SetIterationTime(seconds);
  }
  state.counters["own_ms"] = ownTotal * 1000 / runs;
  state.counters["floor_ms"] = floorTotal * 1000 / runs;
  // The ratio is taken from the totals, so a slow iteration counts by its length. An average of
  // the single ratios would give other figures.
  state.counters["ratio"] = ownTotal / floorTotal;
  state.counters["bytes"] = static_cast<double>(bytes);
}

// The engine stays owned by the fixture. The first call would build it, but measure() has done so
// before any document is asked for.
drovi::Engine& engine() { return *fixture().engine; }

// Every node row (the five kind groups are every node of the fixture).
void Graph(benchmark::State& state) {
  // The floor reads all 100,000 rows without sorting, so the choice of the top nodes and their
  // links counts as the document's own cost.
  measure(
      state, [] { return drovi::viewerGraph(engine().store(), engine().clock(), 1500); },
      [] {
        return rawPasses(
            {{"SELECT id, kind, subkind, title, domain, weight, salience, created_at, t_start FROM node", {}}});
      });
}

// The current events (twice: load and tempo) and the fleet's findings among the signals.
void Spheres(benchmark::State& state) {
  // The floor passes once over the 60,000 current events and once over the million signals, with
  // no grouping by sphere.
  measure(
      state, [] { return drovi::viewerSpheres(engine().store(), engine().clock()); },
      [] {
        return rawPasses({{"SELECT domain, weight, salience, created_at FROM node WHERE kind = 'event' AND "
                           "subkind = 'current'",
                           {}},
                          {"SELECT source_kind, source_name, fetched_at FROM signal", {}}});
      });
}

// The newest 150 events of three days, then their edges with the nodes at their ends and
// their signals.
void Recent(benchmark::State& state) {
  measure(
      state, [] { return drovi::viewerRecent(engine().store(), engine().clock(), 150, 3); },
      [] {
        const double start = kNow - 3 * 86'400.0;
        // The subquery picks the same 150 events for the edge and the signal pass, and its one
        // parameter is the start bound with each. Three days hold about 6,000 of the 60,000
        // events, so the limit decides and the newest two hours or so are enough.
        const std::string newest =
            "(SELECT id FROM node WHERE kind = 'event' AND subkind = 'current' AND created_at > ? "
            "ORDER BY created_at DESC LIMIT 150)";
        return rawPasses({{"SELECT id, title, summary, domain, weight, salience, created_at FROM node WHERE kind = "
                           "'event' AND subkind = 'current' AND created_at > ? ORDER BY created_at DESC LIMIT 150",
                           {start}},
                          {"SELECT e.src, e.relation, e.weight, n.title, n.subkind FROM edge e JOIN node n ON n.id "
                           "= e.dst WHERE e.src IN " +
                               newest,
                           {start}},
                          {"SELECT node_id, source_name FROM signal WHERE node_id IN " + newest, {start}}});
      });
}

// The involvements of the week's current events with the nodes at their ends.
void Geo(benchmark::State& state) {
  // Seven of 30 days hold about 14,000 events. The floor reads all their edges, whatever the
  // relation, and does not count them by place.
  measure(
      state, [] { return drovi::viewerGeo(engine().store(), engine().clock(), 7); },
      [] {
        return rawPasses(
            {{"SELECT e.dst, e.relation, n.title, n.subkind FROM node ev JOIN edge e ON e.src = ev.id "
              "JOIN node n ON n.id = e.dst WHERE ev.kind = 'event' AND ev.subkind = 'current' AND "
              "ev.created_at > ?",
              {kNow - 7 * 86'400.0}}});
      });
}

// The open questions and every forecast of them.
void Forecasts(benchmark::State& state) {
  // The floor steps 1,000 questions and all 300,000 forecasts, but leaves out the long rationale
  // column.
  measure(
      state, [] { return drovi::viewerForecasts(engine()); },
      [] {
        return rawPasses({{"SELECT id, text, deadline, prob, fast_prob, sim_prob, market_prob, attention, "
                           "fast_note FROM question WHERE status = 'open'",
                           {}},
                          {"SELECT f.question_id, f.source, f.probability, f.created_at FROM question q JOIN "
                           "forecast f ON f.question_id = q.id WHERE q.status = 'open'",
                           {}}});
      });
}

// The current events of the last week.
void Activity(benchmark::State& state) {
  measure(
      state, [] { return drovi::viewerActivity(engine().store(), engine().clock(), 168); },
      [] {
        // The 168 hours here and in the call above must stay equal, or the floor would cover
        // another window than the document.
        return rawPasses(
            {{"SELECT domain, created_at, weight, salience FROM node WHERE kind = 'event' AND subkind "
              "= 'current' AND created_at > ?",
              {kNow - 168 * 3600.0}}});
      });
}

// The events of the last ten minutes and the four totals.
void Pulse(benchmark::State& state) {
  // Ten of the 43,200 minutes in 30 days hold about 14 events, well under the limit of 60, so the
  // four counts make up nearly all of the floor.
  measure(
      state, [] { return drovi::viewerPulse(engine(), kNow - 600); },
      [] {
        return rawPasses({{"SELECT id, title, domain, weight, salience, created_at FROM node WHERE kind = 'event' "
                           "AND subkind = 'current' AND created_at > ? ORDER BY created_at LIMIT 60",
                           {kNow - 600}},
                          {"SELECT count(*) FROM node WHERE kind = 'event'", {}},
                          {"SELECT count(*) FROM edge", {}},
                          {"SELECT count(*) FROM question WHERE status = 'open'", {}},
                          {"SELECT count(*) FROM signal", {}}});
      });
}

// The event's row, its involvements with the nodes at their ends and its six newest signals.
void Event(benchmark::State& state) {
  // An event has about ten signals on average, so the limit of six usually applies after a sort by
  // time.
  measure(
      state, [] { return drovi::viewerEvent(engine().store(), engine().clock(), fixture().event); },
      [] {
        const double id = static_cast<double>(fixture().event);
        return rawPasses({{"SELECT * FROM node WHERE id = ?", {id}},
                          {"SELECT e.relation, e.weight, n.title, n.subkind FROM edge e JOIN node n ON n.id = "
                           "e.dst WHERE e.src = ?",
                           {id}},
                          {"SELECT * FROM signal WHERE node_id = ? ORDER BY coalesce(published_at, fetched_at) "
                           "DESC LIMIT 6",
                           {id}}});
      });
}

// The question's row and its 300 newest forecasts.
void Question(benchmark::State& state) {
  // The limit equals kForecastsEach, so the floor reads every forecast of the question, long
  // rationale included.
  measure(
      state, [] { return drovi::viewerQuestion(engine(), fixture().question); },
      [] {
        const double id = static_cast<double>(fixture().question);
        return rawPasses({{"SELECT * FROM question WHERE id = ?", {id}},
                          {"SELECT * FROM forecast WHERE question_id = ? ORDER BY created_at DESC, id DESC "
                           "LIMIT 300",
                           {id}}});
      });
}

// A place's edges with the nodes at their ends, and every involvement of a current event
// (the statistics' totals).
void Links(benchmark::State& state) {
  // Places are only ever the dst of an edge here, so the floor joins on src alone. One place has
  // about 90 edges; the second pass, over some 240,000 involvements, is the bulk of the work.
  measure(
      state, [] { return drovi::viewerLinks(engine().store(), engine().clock(), fixture().place, 48); },
      [] {
        const double id = static_cast<double>(fixture().place);
        return rawPasses({{"SELECT n.id, n.kind, n.subkind, n.title, n.weight, n.salience, e.relation, e.weight "
                           "FROM edge e JOIN node n ON n.id = e.src WHERE e.dst = ?",
                           {id}},
                          {"SELECT e.dst, ev.created_at FROM edge e JOIN node ev ON ev.id = e.src WHERE "
                           "e.relation = 'involves' AND ev.kind = 'event' AND ev.subkind = 'current'",
                           {}}});
      });
}

// Every edge, and the current events at the start of the patterns' and factors' edges.
void Forces(benchmark::State& state) {
  // About 50,000 edges qualify, 30,000 to patterns and 20,000 to factors. The floor sets no time
  // bound, whatever the 14 given to the document selects.
  measure(
      state, [] { return drovi::viewerForces(engine().store(), engine().clock(), 14); },
      [] {
        return rawPasses(
            {{"SELECT e.dst, e.relation, e.weight, ev.created_at, ev.domain, ev.weight, ev.salience "
              "FROM edge e JOIN node ev ON ev.id = e.src WHERE e.relation IN ('instance_of', "
              "'expresses') AND ev.kind = 'event' AND ev.subkind = 'current'",
              {}}});
      });
}

// The pattern's edges from current events.
void Force(benchmark::State& state) {
  // The 30,000 pattern edges spread over 1,000 patterns, about 30 for this one, so both sides are
  // short lookups.
  measure(
      state, [] { return drovi::viewerForce(engine().store(), engine().clock(), fixture().pattern); },
      [] {
        const double id = static_cast<double>(fixture().pattern);
        return rawPasses({{"SELECT * FROM node WHERE id = ?", {id}},
                          {"SELECT ev.id, ev.title, ev.domain, ev.created_at, e.weight, ev.weight, ev.salience "
                           "FROM edge e JOIN node ev ON ev.id = e.src WHERE e.dst = ?",
                           {id}}});
      });
}

// Fixed iteration counts keep the library from choosing its own. Event, Question and Force read
// the few rows of one record and run 50 times to even out noise; the others, Links with its pass
// over all involvements among them, run five times.
BENCHMARK(Graph)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(Spheres)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(Recent)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(Geo)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(Forecasts)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(Activity)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(Event)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(50);
BENCHMARK(Question)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(50);
BENCHMARK(Links)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(Forces)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(Force)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(50);
BENCHMARK(Pulse)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
