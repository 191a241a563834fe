// The weighing as whole processes: `drovi-cli --db DB stats` on a graph built like a user's
// (bench/support's insertUserGraph: N current events of the last 30 days with their entities,
// 0.3 N signals of 12 sources and 17 open questions; N is 100,000 unless
// DROVI_BENCH_WEIGHING_EVENTS says otherwise, 1,000,000 say), whose start weighs what came due:
//   InferredAllDue  the graph of inferred statements (no event has a kind yet, as before
//                   evidence classification), last weighed twenty minutes ago: every event
//                   has come due at once;
//   BearingAllDue   a graph whose questions bear on a third of the events, last weighed twenty
//                   minutes ago;
//   BearingMoved    that graph weighed moments ago, then the first question's probability
//                   moved by 0.01 (from 0.3): the events that bear on it (a third) move past
//                   the weighing's tolerance.
//   CreditDue       the graph as a user's (kinds of evidence given), weighed moments ago, so
//                   that what falls due is the credit of one event's first reporter (five days
//                   after its creation, when nobody else reported it; and the few events
//                   whose weights aged beyond the tolerance meanwhile): a credit falls due every
//                   30 days / 0.3 N (about 9 s at a million events), so nearly every command
//                   on a large graph absorbs one. Its floor is the same command run again at
//                   once with nothing due ("idle_cpu_ms"; "ratio" is over it); "credited" counts
//                   the credits the measured start gave (one).
// Beside each run, in the same run, the floors of its writes (support/bench_support.h,
// rewriteWeights) on a copy of the same database: the plain SQLite rewrite, in one transaction
// on a connection set up like the program's, of every weight row that the pass must write
// (every current event's, or in BearingMoved those of the events that bear on the question),
// "rows_floor_cpu_ms" for the rows alone without triggers and "floor_cpu_ms" for the rows with
// the node weights and the schema's triggers; "rows_ratio" and "ratio" are the command's
// processor time over each.
//
// "Twenty minutes ago" without waiting: the database is weighed last by this program's own
// engine with a clock twenty minutes behind, so that what the pass stored (its rows, when each
// event is due, the steady mark) is as a pass then would have left it, and the measured start,
// on the real clock, finds every event due. A fresh copy of that database is measured each time,
// and each floor and measured start begins once the copies and floors before it are written
// out (support's settleWrites): at a million events they are gigabytes, whose writing back
// would otherwise land on the run measured after them.
//
// Each run reports processor time ("cpu_ms", user and system of the process), wall time
// ("wall_ms") and the largest anonymous memory ("anon_mb", Anonymous of /proc/PID/smaps_rollup
// sampled every 2 ms: the heap above all, without the pages of the database file); and
// "idle_cpu_ms", the processor time of the same command run again at once, when nothing is due
// (what a start costs without the weighing); "written", the weight rows the measured start
// wrote (by their time of writing). Each run's figures are also written to the
// standard error. DROVI_BENCH_CLI names another drovi-cli to measure against the same
// databases (the databases are weighed by this build's engine).

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "drovi/database/question_store.h"
#include "drovi/database/store.h"
#include "drovi/engine/engine.h"
#include "drovi/platform/clock.h"
#include "support/bench_support.h"

namespace {

using drovi::bench::BenchFolder;
using drovi::bench::MeasuredRun;

// How long before the measured start the database was last weighed, in the cases where all
// is due (the weighing's horizon is about eleven minutes).
constexpr double kIdleSeconds = 1200;

// Set in this process too: the fixture's own engine prepares maps and asks local models.
[[maybe_unused]] const bool kNoOutsideServices = drovi::bench::setOffline();

int weighingEvents() {
  const char* value = std::getenv("DROVI_BENCH_WEIGHING_EVENTS");
  return value != nullptr && std::atoi(value) > 0 ? std::atoi(value) : 100'000;
}

BenchFolder& benchFolder() {
  static BenchFolder made{"drovi-weighing-process-bench"};
  return made;
}

std::vector<std::string> commandEnvironment() {
  std::vector<std::pair<std::string, std::string>> set = drovi::bench::offlineVariables();
  set.emplace_back("LANG", "C");
  set.emplace_back("LC_ALL", "C");
  return drovi::bench::childEnvironment(benchFolder().dir / "home", set);
}

std::string cliProgram() {
  const char* other = std::getenv("DROVI_BENCH_CLI");
  return other != nullptr && *other != '\0' ? other : DROVI_CLI_PROGRAM;
}

MeasuredRun runStats(const std::string& file) {
  return drovi::bench::runMeasured(
      {cliProgram(), "--db", file, "stats"}, commandEnvironment(),
      {.memory = drovi::bench::MemorySampling::smaps, .samplingPeriod = std::chrono::milliseconds(2)});
}

// The system clock moved by a settable number of seconds.
class OffsetClock final : public drovi::Clock {
 public:
  explicit OffsetClock(double offset) : offset_(offset) {}
  drovi::TimePoint now() const override { return drovi::systemClock().now() + offset_; }

 private:
  double offset_;
};

// Two passes of this build's engine on `file` with the clock `offset` seconds from now (the
// second settles what the first left due), the write-ahead log folded back in; with
// `prepare`, the engine's start comes first (the vectors caught up, one pass).
void weighWithClock(const std::string& file, double offset, bool prepare = false) {
  OffsetClock clock(offset);
  drovi::Engine engine(file, drovi::EngineOptions{&clock, {}});
  if (prepare) engine.prepare();
  engine.reweigh();
  engine.reweigh();
  engine.store().db().execute("PRAGMA wal_checkpoint(TRUNCATE)");
}

// A database of a graph shaped by `shape`, in a folder of its own with the files an
// installation keeps beside it, every source switched off, prepared by this build's engine as
// a start would (the first start's one-time steps), and last weighed kIdleSeconds ago (see the
// top of this file). One per shape and size, built at its first use; the id of the graph's
// first question is kept beside it.
struct Pristine {
  std::string file;
  std::int64_t firstQuestion = 0;
};

const Pristine& pristineDatabase(const char* name, const drovi::bench::UserGraphShape& shape) {
  static std::map<std::string, Pristine> made;
  const int events = weighingEvents();
  const std::string key = std::string(name) + "-" + std::to_string(events);
  if (const auto found = made.find(key); found != made.end()) return found->second;
  const std::filesystem::path dir = benchFolder().dir / key;
  Pristine pristine{(dir / "pristine.sqlite").string()};
  const std::filesystem::path questionFile = dir / "first-question";
  if (!drovi::bench::builtBefore(benchFolder(), key)) {
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    drovi::bench::placeMapFiles(dir / "Maps");
    drovi::bench::prepareQuietDatabase(pristine.file);
    // Every event created before the pass that weighs the graph last.
    pristine.firstQuestion =
        drovi::bench::insertUserGraph(pristine.file, events, 11, drovi::systemClock().now() - 2 * kIdleSeconds, shape)
            .at(0);
    // Weighed first (every row written) and last by passes that many seconds ago: a pass at
    // the real time, before one in the past, would leave its rows and their due times, since
    // twenty minutes move a weight by less than the weighing's tolerance.
    weighWithClock(pristine.file, -kIdleSeconds, true);
    if (std::FILE* out = std::fopen(questionFile.c_str(), "w")) {
      std::fprintf(out, "%lld\n", static_cast<long long>(pristine.firstQuestion));
      std::fclose(out);
    }
    drovi::bench::markBuilt(benchFolder(), key);
  } else if (std::FILE* in = std::fopen(questionFile.c_str(), "r")) {
    long long id = 0;
    if (std::fscanf(in, "%lld", &id) == 1) pristine.firstQuestion = id;
    std::fclose(in);
  }
  return made.emplace(key, pristine).first->second;
}

const Pristine& inferredDatabase() { return pristineDatabase("inferred", {.inferredNatures = true}); }
const Pristine& userDatabase() { return pristineDatabase("user", {}); }
const Pristine& bearingDatabase() { return pristineDatabase("bearing", {.bearingQuestions = true}); }

// The weight rows written at or after `since` (their time of writing).
std::int64_t rowsWrittenSince(const std::string& file, double since) {
  drovi::Store store(file);
  return store.db().scalarInt("SELECT count(*) FROM weight WHERE updated >= ?", {since});
}

struct Figures {
  std::vector<double> cpu, wall, anon, idle, rowsFloor, fullFloor, written;
  int failures = 0;
};

double mean(const std::vector<double>& values) {
  double sum = 0;
  for (double v : values) sum += v;
  return values.empty() ? 0 : sum / static_cast<double>(values.size());
}

// Measures `stats` on fresh copies of `pristine`, after `prepare` (untimed) changed the copy,
// beside the floors of rewriting the rows of `only` (every current event's when unset).
template <class Prepare>
void measureStats(benchmark::State& state, const char* label, const std::string& pristine, Prepare prepare,
                  const std::vector<std::int64_t>* only = nullptr) {
  const std::filesystem::path dir = std::filesystem::path(pristine).parent_path();
  const std::string work = (dir / "drovi.sqlite").string();
  const std::string floorCopy = (dir / "floor.sqlite").string();
  Figures figures;
  for (auto _ : state) {
    drovi::bench::copyDatabase(pristine, work);
    prepare(work);
    const double now = drovi::systemClock().now();
    drovi::bench::copyDatabase(work, floorCopy);
    drovi::bench::settleWrites();
    const drovi::bench::FloorTimes rows =
        drovi::bench::rewriteWeights(floorCopy, {.only = only, .nodeWeight = false, .triggers = false}, now);
    drovi::bench::copyDatabase(work, floorCopy);
    drovi::bench::settleWrites();
    const drovi::bench::FloorTimes full =
        drovi::bench::rewriteWeights(floorCopy, {.only = only, .nodeWeight = true, .triggers = true}, now);
    drovi::bench::settleWrites();
    const double started = drovi::systemClock().now();
    const MeasuredRun measured = runStats(work);
    const std::int64_t written = rowsWrittenSince(work, started);
    const MeasuredRun idle = runStats(work);
    figures.failures += (measured.status != 0) + (idle.status != 0);
    figures.cpu.push_back(measured.cpuMs);
    figures.wall.push_back(measured.wallMs);
    figures.anon.push_back(measured.peakAnonymousMB);
    figures.idle.push_back(idle.cpuMs);
    figures.written.push_back(static_cast<double>(written));
    figures.rowsFloor.push_back(1e3 * rows.cpuSeconds);
    figures.fullFloor.push_back(1e3 * full.cpuSeconds);
    std::fprintf(
        stderr,
        "%s events=%d floor rows=%lld, rows written %lld: cpu %.0f ms, wall %.0f ms, anon %.0f MB, idle cpu %.0f ms; "
        "rows floor %.0f ms (ratio %.2f), floor with node weights and triggers %.0f ms (ratio %.2f)\n",
        label, weighingEvents(), static_cast<long long>(rows.rows), static_cast<long long>(written), measured.cpuMs,
        measured.wallMs, measured.peakAnonymousMB, idle.cpuMs, 1e3 * rows.cpuSeconds,
        measured.cpuMs / (1e3 * rows.cpuSeconds), 1e3 * full.cpuSeconds, measured.cpuMs / (1e3 * full.cpuSeconds));
    state.SetIterationTime(measured.wallMs / 1000);
  }
  if (figures.failures > 0) state.SkipWithError("the command failed");
  state.counters["events"] = weighingEvents();
  state.counters["floor_rows"] = only ? static_cast<double>(only->size()) : weighingEvents();
  state.counters["written"] = mean(figures.written);
  state.counters["cpu_ms"] = mean(figures.cpu);
  state.counters["wall_ms"] = mean(figures.wall);
  state.counters["anon_mb"] = mean(figures.anon);
  state.counters["idle_cpu_ms"] = mean(figures.idle);
  state.counters["rows_floor_cpu_ms"] = mean(figures.rowsFloor);
  state.counters["rows_ratio"] = mean(figures.cpu) / mean(figures.rowsFloor);
  state.counters["floor_cpu_ms"] = mean(figures.fullFloor);
  state.counters["ratio"] = mean(figures.cpu) / mean(figures.fullFloor);
}

// How long before the credit case's measured start its database is weighed whole (a pass just
// before the credit weighs what fell due since).
constexpr double kCreditLeadSeconds = 120;
// What the credit case leaves between its measured start and the credit after the one it
// absorbs (the start reads the clock within milliseconds).
constexpr double kCreditMarginSeconds = 1.5;
// How many events may fall due for age together with the credit.
constexpr std::int64_t kFewOthersDue = 20;

// One pass of this build's engine on `file` with the clock standing at `at`, the write-ahead
// log folded back in.
void weighAt(const std::string& file, double at) {
  drovi::bench::StillClock clock(at);
  drovi::Engine engine(file, drovi::EngineOptions{&clock, {}});
  engine.reweigh();
  engine.store().db().execute("PRAGMA wal_checkpoint(TRUNCATE)");
}

// The times after `after` at which first reporters' credits of `file` fall due (five days after
// their events' creation, not yet credited, before their events age beyond the tolerance),
// earliest first (a few).
std::vector<double> creditsDueAfter(const std::string& file, double after) {
  drovi::Store store(file);
  std::vector<double> dues;
  for (const drovi::Row& row :
       store.db().query("SELECT d.due AS due FROM weighing_due d JOIN node n ON n.id = d.node_id\n"
                        "JOIN weight w ON w.node_id = d.node_id\n"
                        "WHERE d.due > ? AND w.credited = 0 AND abs(n.created_at + 432000 - d.due) < 0.01\n"
                        "ORDER BY d.due LIMIT 64",
                        {after})) {
    dues.push_back(row.real("due"));
  }
  return dues;
}

// The events of `file` falling due after `from` up to `to`.
std::int64_t dueBetween(const std::string& file, double from, double to) {
  drovi::Store store(file);
  return store.db().scalarInt("SELECT count(*) FROM weighing_due WHERE due > ? AND due <= ?", {from, to});
}

std::int64_t creditedRows(const std::string& file) {
  drovi::Store store(file);
  return store.db().scalarInt("SELECT count(*) FROM weight WHERE credited = 1");
}

void sleepUntil(double time) {
  const double wait = time - drovi::systemClock().now();
  if (wait > 0) std::this_thread::sleep_for(std::chrono::duration<double>(wait));
}

// Weighs a fresh copy of `pristine` at `work` whole a little before now, then up to just before
// the due time of one first reporter's credit, so that a start at once finds that credit, and
// only it, due (waiting for it when it is still ahead). Returns when to start by at the latest.
double prepareOneCreditDue(const std::string& pristine, const std::string& work) {
  drovi::bench::copyDatabase(pristine, work);
  double weighed = drovi::systemClock().now() - kCreditLeadSeconds;
  weighAt(work, weighed);
  for (;;) {
    const std::vector<double> dues = creditsDueAfter(work, weighed);
    const double now = drovi::systemClock().now();
    // The first credit whose successor leaves the margin after now, and whose moment no mass
    // of events weighed together and so falling due together shares.
    std::size_t j = 0;
    while (j + 1 < dues.size() &&
           (dues[j + 1] < now + kCreditMarginSeconds || dueBetween(work, dues[j], dues[j + 1]) > kFewOthersDue)) {
      ++j;
    }
    if (j + 1 >= dues.size()) {
      std::fprintf(stderr, "CreditDue: no credit falls due soon enough\n");
      std::abort();
    }
    weighed = dues[j] - 1e-3;
    weighAt(work, weighed);
    sleepUntil(dues[j] + 1e-3);
    if (drovi::systemClock().now() < dues[j + 1] - kCreditMarginSeconds / 2) return dues[j + 1];
  }
}

void CreditDue(benchmark::State& state) {
  const std::string pristine = userDatabase().file;
  const std::filesystem::path dir = std::filesystem::path(pristine).parent_path();
  const std::string work = (dir / "credit.sqlite").string();
  Figures figures;
  std::vector<double> credited, idleCredited;
  for (auto _ : state) {
    const double next = prepareOneCreditDue(pristine, work);
    const std::int64_t before = creditedRows(work);
    const double started = drovi::systemClock().now();
    const MeasuredRun measured = runStats(work);
    const bool beforeNext = started < next;
    const std::int64_t written = rowsWrittenSince(work, started);
    const std::int64_t after = creditedRows(work);
    // The floor: the same start with nothing due. Whatever falls due within the next minute is
    // weighed first (a credit comes every few seconds on a large graph), by a pass ahead of the
    // clock, so that the start finds nothing due (only that pass's mark ahead of it).
    weighAt(work, drovi::systemClock().now() + 60);
    const std::int64_t settled = creditedRows(work);
    const MeasuredRun idle = runStats(work);
    figures.failures += (measured.status != 0) + (idle.status != 0) + !beforeNext;
    figures.cpu.push_back(measured.cpuMs);
    figures.wall.push_back(measured.wallMs);
    figures.anon.push_back(measured.peakAnonymousMB);
    figures.idle.push_back(idle.cpuMs);
    figures.written.push_back(static_cast<double>(written));
    credited.push_back(static_cast<double>(after - before));
    idleCredited.push_back(static_cast<double>(creditedRows(work) - settled));
    std::fprintf(stderr,
                 "CreditDue events=%d, credited %lld (idle run %lld), rows written %lld: cpu %.0f ms, wall %.0f ms, "
                 "anon %.0f MB; idle cpu %.0f ms (ratio %.2f)\n",
                 weighingEvents(), static_cast<long long>(after - before), static_cast<long long>(idleCredited.back()),
                 static_cast<long long>(written), measured.cpuMs, measured.wallMs, measured.peakAnonymousMB, idle.cpuMs,
                 measured.cpuMs / idle.cpuMs);
    state.SetIterationTime(measured.wallMs / 1000);
  }
  if (figures.failures > 0) state.SkipWithError("the command failed, or started after the next credit fell due");
  state.counters["events"] = weighingEvents();
  state.counters["credited"] = mean(credited);
  state.counters["written"] = mean(figures.written);
  state.counters["cpu_ms"] = mean(figures.cpu);
  state.counters["wall_ms"] = mean(figures.wall);
  state.counters["anon_mb"] = mean(figures.anon);
  state.counters["idle_cpu_ms"] = mean(figures.idle);
  state.counters["ratio"] = mean(figures.cpu) / mean(figures.idle);
}

void InferredAllDue(benchmark::State& state) {
  measureStats(state, "InferredAllDue", inferredDatabase().file, [](const std::string&) {});
}

void BearingAllDue(benchmark::State& state) {
  measureStats(state, "BearingAllDue", bearingDatabase().file, [](const std::string&) {});
}

void BearingMoved(benchmark::State& state) {
  const Pristine& pristine = bearingDatabase();
  const std::int64_t question = pristine.firstQuestion;
  const std::vector<std::int64_t> bearing = drovi::bench::eventsBearingOn(pristine.file, question);
  measureStats(
      state, "BearingMoved", pristine.file,
      [&](const std::string& work) {
        // Weighed moments ago, then the probability moved as a forecast moves it.
        weighWithClock(work, 0);
        drovi::Store store(work);
        drovi::QuestionStore(store.db(), drovi::systemClock()).setQuestionProbability(question, 0.31);
        store.db().execute("PRAGMA wal_checkpoint(TRUNCATE)");
      },
      &bearing);
}

BENCHMARK(InferredAllDue)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(2);
BENCHMARK(BearingMoved)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(2);
BENCHMARK(BearingAllDue)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(2);
BENCHMARK(CreditDue)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
