#pragma once
// Scaffolding the benchmark programs share: SQLite result checks, a scratch folder per
// program, random unit vectors, and what the benchmarks of whole processes need (the files an
// installation holds beside its database, a started program's environment, and one measured
// run of a program). Benchmarks set up their fixtures with these and measure only the work
// they name.

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "drovi/platform/clock.h"

// The benchmarks write their own SQL to build their fixtures and floors, as the tests do: text
// converts to a Statement in every file that includes this header.
#include "test_sql.h"

namespace drovi::bench {

// A clock that stands still at `now`: a fixture's engine weighs as of a chosen moment.
class StillClock final : public drovi::Clock {
 public:
  explicit StillClock(double now) : now_(now) {}
  drovi::TimePoint now() const override { return now_; }

 private:
  double now_;
};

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
// of normal components scaled to unit length (seed 7, so every program gets the same graph) and a weight row, in one
// transaction without a journal (the file must have no other connection; it is back in the
// write-ahead mode afterwards), the database's triggers running as in any write. Times are 0,
// or the event's index when `timedByIndex`. A failing statement aborts the program, as
// `check` does, leaving the file unusable.
void insertWeighedEvents(const std::string& file, int count, int dimension, bool timedByIndex = false);

// How insertUserGraph varies its graph from a user's usual one.
struct UserGraphShape {
  // Every event without a kind of evidence, as before evidence classification has run: the
  // weighing infers it from the reports (a statement for most), so that every event ages at
  // the same pace and comes due at the same moment.
  bool inferredNatures = false;
  // Vectors made so that the open questions bear on the events (a similarity of about 0.6,
  // above the 0.45 at which a question starts to count): each event bears on the first question
  // with odds of one in three, and on one of the other sixteen with the same odds; the other
  // vectors are random, far from every question. The first question's probability is 0.3,
  // where a move of 0.01 changes the consequence of the events that bear on it by about 0.2 %.
  // Without it the vectors are the hashing backend's, which no question's comes near.
  bool bearingQuestions = false;
};

// Adds to the database at `file` (migrated, with no other connection) a graph built like a
// user's, the same for one `seed` and `count`: `count` current events, each with a title and
// a summary of 15 to 25 words in all, drawn from a Zipf-distributed list of about 250 news
// words (the four words "world news reported today" in every event), a sphere, a creation
// time spread over the 30 days before `now`, the vector the program's own hashing backend
// gives its text ("hash-512", set as the embedding backend) and a weight row; `count` / 100
// entities, each event involving 1 to 3 of them (a few entities are hubs); 0.3 `count`
// signals read into the events from 12 sources; and 17 open questions with vectors, some
// with a probability. The bulk goes in as insertWeighedEvents does (one transaction without
// a journal); the questions through the program's own store. A failing statement aborts the
// program, as `check` does.
// `shape` varies the kinds of evidence and the vectors (UserGraphShape); the rest of the graph
// is the same for every shape. Gives the ids of the 17 questions in the order made (a database
// may hold other questions, such as a start's starter questions).
std::vector<std::int64_t> insertUserGraph(const std::string& file, int count, std::uint32_t seed, double now,
                                          const UserGraphShape& shape = {});

// The similarity above which an open question bears on an event (its consequence).
inline constexpr float kBearingSimilarity = 0.45F;

// The current events of the database at `file` whose vector has a similarity above
// kBearingSimilarity with the vector of the question `question`, in the order of ids.
std::vector<std::int64_t> eventsBearingOn(const std::string& file, std::int64_t question);

// Copies the database `from` (with its write-ahead log, if one was left) to `to`, replacing
// whatever was there; neither may have an open connection.
void copyDatabase(const std::string& from, const std::string& to);

// Writes every file's changed pages out (sync(2)) and waits: called before a measured run, so
// that the writing back of the copies and floors made just before it (gigabytes at a million
// events) is not done, or paid for in reclaimed memory, while it runs.
void settleWrites();

// ---- The floors of the weighing ----------------------------------------------------------------

// Opens `file` as the program's own connection does (src/drovi/database/sqlite_db.cpp): a
// memory map of 256 MiB, the write-ahead log, foreign keys, synchronous NORMAL, statement
// journals in memory. A failing call aborts the program, as `check` does.
sqlite3* openLikeProgram(const std::string& file);

// What a floor of the weighing rewrites.
struct WeightRewrite {
  // The events whose rows are rewritten, in the order of ids: every current event's when null.
  const std::vector<std::int64_t>* only = nullptr;
  // Also the node's weight ("UPDATE node SET weight = ? WHERE id = ?").
  bool nodeWeight = false;
  // Whether the schema's triggers on the written tables run; without them they are dropped
  // from the file before the measured transaction.
  bool triggers = true;
};

// The measured part of a floor: processor time (user and system, of the calling thread) and
// wall time of the transaction, and the rows it wrote.
struct FloorTimes {
  double cpuSeconds = 0;
  double wallSeconds = 0;
  std::int64_t rows = 0;
};

// The floor of a weighing pass's writes, on the database at `file` (a copy: it is changed, and
// may have no other connection): the stored weight rows of `what.only` (or of every current
// event) are read, then rewritten in one transaction through the bare SQLite C API on a
// connection set up like the program's, with the page cache a writing pass of the program gives
// itself (1 KiB a row, at most 48 MiB), in the order of ids, each by the pass's own upsert of
// all sixteen columns with the moves a pass makes twenty minutes after the last: freshness and
// the effective weight lowered by 0.2 %, the age 20 minutes more, the time of the write now.
// Only the transaction is measured, from "BEGIN IMMEDIATE" to the end of "COMMIT" (with the
// checkpoint the commit may run).
FloorTimes rewriteWeights(const std::string& file, const WeightRewrite& what, double now);

// A common word of every event of insertUserGraph, for searches that find most of them.
inline constexpr const char* kUserGraphCommonWord = "world";

// ---- Programs run as whole processes --------------------------------------------------------

// Writes into the folder `maps` (made when missing) what an installation holds beside its
// database after its first start: every map layer and a usable gazetteer, so that no measured
// start goes to fetch them. Their contents are placeholders that no measured command reads.
// Throws std::runtime_error when a layer cannot be written; a failing SQLite call aborts the
// program, as `check` does.
void placeMapFiles(const std::filesystem::path& maps);

// Prepares the database `file` with this build's engine as a first start would (its one-time
// steps), then switches every source and the price extras off, so that no command measured on
// it reaches out, and checkpoints its log. A failing SQLite call throws, as the engine does.
void prepareQuietDatabase(const std::string& file);

// A loopback port nothing listens on (one the system handed out, closed again), or 1 when none
// could be had: a started program's local-model discovery pointed there is refused at once
// instead of reaching whatever runs on this machine.
int closedLoopbackPort();

// This process's environment for a started program: HOME is `home` (made when missing), with
// XDG_DATA_HOME ("<home>/data") and XDG_CONFIG_HOME ("<home>/config") inside it, and each
// (name, value) of `set` stands in place of the inherited variable of that name; of two
// entries of `set` with one name, the later wins.
std::vector<std::string> childEnvironment(const std::filesystem::path& home,
                                          const std::vector<std::pair<std::string, std::string>>& set = {});

// Which memory of a running program runMeasured samples.
enum class MemorySampling {
  none,    // nothing: the program is only waited for
  status,  // RssAnon and VmHWM of /proc/PID/status
  smaps,   // Anonymous, and Private_Clean plus Private_Dirty, of /proc/PID/smaps_rollup
};

struct RunOptions {
  MemorySampling memory = MemorySampling::none;
  // The pause between two samples, on a thread of their own.
  std::chrono::milliseconds samplingPeriod{1};
  // Whether the program reads /dev/null rather than this process's standard input.
  bool inputFromNull = false;
};

// One run of a program. The memory figures are the largest sampled, in MiB; they stay 0 unless
// their kind was sampled, and all but the status stay 0 when the program did not start. The usage wait4 reports would
// not do for memory: its peak resident set also counts this program's memory, which a child shares until its exec.
struct MeasuredRun {
  int status = -1;    // the exit status; -1 when the program did not start or did not exit
  double wallMs = 0;  // from just before the start until the end is seen
  double cpuMs = 0;   // processor time, user and system
  // MemorySampling::status. RssAnon: the anonymous resident memory, what the process holds for
  // itself and not the file pages it shares with others; while the process does not yet run
  // `argv[0]` (a child before its exec shows this program), its figures are not counted.
  double peakRssAnonMB = 0;
  double peakHwmMB = 0;  // VmHWM: the peak resident set, shared file pages too
  // MemorySampling::smaps. Anonymous: the process's own memory, the heap above all, without
  // any page of a file. Private: also the pages of files only this process maps, such as a
  // database file SQLite reads through its memory map.
  double peakAnonymousMB = 0;
  double peakPrivateMB = 0;
};

// Runs `argv` (argv[0] a path to the program) with `environment` and its output and errors
// thrown away, and waits for it to end, sampling its memory as `options` says. Does not throw
// for a program that fails to start: its status is -1. Runs may go on at once on several
// threads, but a wait of this process for any child (waitpid(-1)) could take a run's end.
MeasuredRun runMeasured(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
                        const RunOptions& options = {});

// What keeps a benchmark's program away from the outside world: every outside service a start
// could reach set to the discard port, the keychain off, Yahoo's spacing 0. For the
// environment of a child (added to childEnvironment's list) and, through setOffline, of the
// benchmark's own process, whose fixtures start engines too. setOffline returns true.
std::vector<std::pair<std::string, std::string>> offlineVariables();
bool setOffline();

}  // namespace drovi::bench
