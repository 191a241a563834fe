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
// on the real clock, finds every event due. A fresh copy of that database is measured each time.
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
#include <utility>
#include <vector>

#include "drovi/database/question_store.h"
#include "drovi/database/settings_store.h"
#include "drovi/database/store.h"
#include "drovi/engine/engine.h"
#include "drovi/platform/clock.h"
#include "drovi/records/engine_settings.h"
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
    {
      drovi::Engine engine(pristine.file);
      engine.prepare();
      drovi::Store& store = engine.store();
      store.db().execute("UPDATE source SET enabled = 0");
      drovi::EngineSettings settings =
          drovi::EngineSettings::fromText(drovi::SettingsStore(store.db()).get("settings").value_or("{}"));
      settings.yahooExtras = false;
      drovi::SettingsStore(store.db()).set("settings", settings.text());
      store.db().execute("PRAGMA wal_checkpoint(TRUNCATE)");
    }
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
    const drovi::bench::FloorTimes rows =
        drovi::bench::rewriteWeights(floorCopy, {.only = only, .nodeWeight = false, .triggers = false}, now);
    drovi::bench::copyDatabase(work, floorCopy);
    const drovi::bench::FloorTimes full =
        drovi::bench::rewriteWeights(floorCopy, {.only = only, .nodeWeight = true, .triggers = true}, now);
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

}  // namespace

BENCHMARK_MAIN();
