// The memory and time of three whole commands on a large graph: databases of N current events
// (100,000 and 1,000,000), each with a 512-dimension vector and the weight row an earlier
// weighing left, measured as `drovi-cli` processes:
//   IngestProcess    `drovi-cli --db DB ingest` with every source switched off and every
//                    outside service on the refusing discard port of the loopback address;
//   ReweighingStart  `drovi-cli --db DB stats` after the weighing's steady mark expired, so
//                    that the start weighs again what fell due;
//   OneNodeStart     `drovi-cli --db DB stats` after one current event with its vector went
//                    into the database by a raw insert (the sqlite3 library, as another program
//                    would), so that the start catches up the vectors and weighs the new event;
//   ForecastProcess  `drovi-cli --db DB forecast ID` on a copy of the same database with one
//                    more open question, the panel's one member a local model served by a loopback
//                    stand-in of Ollama that answers at once (the question's profile, then the
//                    forecast); the first run, which makes the files the engine keeps beside
//                    the database, is not measured.
// Each runs on that fixture (second argument 0) and on a graph built like
// a user's (second argument 1: bench/support's insertUserGraph, events of the last 30 days with
// entities, signals of 12 sources and 17 open questions), where ReweighingStart follows a
// source's record moving by a credit falling due (a first report unconfirmed after five
// days), and ConfirmingStart (that graph only) by a confirmation.
// Before each run the steady mark is removed, as the passing of its horizon (minutes) would.
// Each case first runs its command twice unmeasured: a database last weighed by another build
// (DROVI_BENCH_CLI and this one taking turns, or a build whose digest of what moves every
// weight has another form) is weighed whole by the first start, once per upgrade, and so is
// one that lay idle for a quarter of an hour (every weight has aged past the weighing's
// tolerance by then); the second start weighs what came due while the first ran, which on a
// million events is a large pass of its own. The cases measure the commands in their steady
// state, one after another.
// The floor is the sqlite3 program reading every current event's weight from the same file.
// Each reports "own_ms", "floor_ms" and "ratio" (wall times, medians) and the largest memory
// of the process, from /proc/PID/smaps_rollup sampled every 2 ms while it runs
// (support/bench_support.h, runMeasured): "anon_mb" (Anonymous: the process's own memory, the
// heap above all, without any page of a file; about what dossier_process_bench.cpp reports as
// "peak_rss_anon_mb", read from RssAnon of /proc/PID/status) and "private_mb" (Private_Clean
// plus Private_Dirty: also the pages of files only this process maps, such as the database file
// SQLite reads through its memory map). (wait4's ru_maxrss would not do: a spawned child's
// starts from this process's own.) DROVI_BENCH_CLI names another drovi-cli to measure (an
// earlier build, say) against the same databases.

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "drovi/database/question_store.h"
#include "drovi/database/store.h"
#include "drovi/engine/engine.h"
#include "drovi/json/json_value.h"
#include "drovi/net/tcp_listener.h"
#include "drovi/records/question.h"
#include "support/bench_support.h"

namespace {

using drovi::bench::BenchFolder;
using drovi::bench::builtBefore;
using drovi::bench::check;
using drovi::bench::insertWeighedEvents;
using drovi::bench::markBuilt;
using drovi::bench::MeasuredRun;
using drovi::bench::placeMapFiles;
using drovi::bench::prepareQuietDatabase;

constexpr int kDimension = 512;
// Set in this process too: the fixture's own starts prepare maps and ask local models.
[[maybe_unused]] const bool kOffline = drovi::bench::setOffline();

BenchFolder& folder() {
  static BenchFolder made{"drovi-process-memory-bench"};
  return made;
}

std::filesystem::path home() { return folder().dir / "home"; }

// A database of `events` embedded current events with their weight rows (as in
// engine_bench.cpp), every source switched off, prepared so that a start finds every one-time
// step done. One per size, built at its first use (or taken from DROVI_BENCH_KEEP_DIR, where
// an earlier run kept it: support/bench_support.h).
const std::string& benchDatabase(int events, bool user = false) {
  static std::map<std::pair<int, bool>, std::string> made;
  if (const auto found = made.find({events, user}); found != made.end()) return found->second;
  const std::string name = (user ? "user-" : "db-") + std::to_string(events);
  const std::filesystem::path dir = folder().dir / name;
  const std::string file = (dir / "drovi.sqlite").string();
  if (builtBefore(folder(), name)) return made.emplace(std::pair(events, user), file).first->second;
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  placeMapFiles(dir / "Maps");
  prepareQuietDatabase(file);
  if (user) {
    drovi::bench::insertUserGraph(file, events, 11, drovi::systemClock().now());
  } else {
    insertWeighedEvents(file, events, kDimension, /*timedByIndex=*/true);
  }
  {
    drovi::Engine engine(file);
    engine.prepare();
  }  // embeds the seed's nodes, weighs once
  markBuilt(folder(), name);
  return made.emplace(std::pair(events, user), file).first->second;
}

// A loopback stand-in of an Ollama server with one model: GET /api/tags lists it, POST
// /api/chat answers a forecast request (its schema names "pathways") with a forecast and any
// other with a question profile of one keyword; anything else is 404. Each connection carries
// one request, read whole (headers and a Content-Length body) before it is answered.
class LoopbackOllama {
 public:
  LoopbackOllama()
      : listener_(drovi::TcpListener::Options{},
                  [](const std::shared_ptr<drovi::TcpConnection>& connection, drovi::TcpListener::Reading& reading) {
                    const std::string& bytes = reading.buffer;
                    const std::size_t headerEnd = bytes.find("\r\n\r\n");
                    if (headerEnd == std::string::npos)
                      return reading.ended ? stop(connection) : drovi::ReadStep::readMore;
                    const std::size_t length = contentLength(std::string_view(bytes).substr(0, headerEnd));
                    if (bytes.size() < headerEnd + 4 + length && !reading.ended) return drovi::ReadStep::readMore;
                    connection->sendAndClose(answer(bytes.substr(0, bytes.find("\r\n")), bytes.substr(headerEnd + 4)));
                    return drovi::ReadStep::stopReading;
                  }) {}

  std::string url() const { return "http://127.0.0.1:" + std::to_string(listener_.port()); }

 private:
  static drovi::ReadStep stop(const std::shared_ptr<drovi::TcpConnection>& connection) {
    connection->close();
    return drovi::ReadStep::stopReading;
  }

  static std::size_t contentLength(std::string_view headers) {
    std::string lower(headers);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    const std::size_t at = lower.find("\r\ncontent-length:");
    return at == std::string::npos ? 0 : std::strtoull(lower.c_str() + at + 17, nullptr, 10);
  }

  static std::string reply(int status, const std::string& body) {
    return "HTTP/1.1 " + std::to_string(status) + (status == 200 ? " OK" : " Not Found") +
           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
  }

  static std::string answer(const std::string& requestLine, const std::string& body) {
    using drovi::JSONValue;
    if (requestLine.starts_with("GET /api/tags ")) return reply(200, R"({"models":[{"name":"llama3.1:8b"}]})");
    if (!requestLine.starts_with("POST /api/chat ")) return reply(404, R"({"error":"not found"})");
    const std::string content =
        body.find("pathways") != std::string::npos
            ? JSONValue::object({{"probability", 0.6},
                                 {"base_rate", 0.4},
                                 {"quality", 0.8},
                                 {"judgement", "A judgement of the stand-in."},
                                 {"drivers", JSONValue::array({JSONValue::object({{"direction", "up"}})})}})
                  .text()
            : R"({"patterns":[],"factors":[],"entities":[],"keywords":["markets"]})";
    return reply(200, JSONValue::object({{"model", "llama3.1:8b"},
                                         {"message", JSONValue::object({{"role", "assistant"}, {"content", content}})},
                                         {"done", true},
                                         {"prompt_eval_count", 900},
                                         {"eval_count", 120}})
                          .text());
  }

  drovi::TcpListener listener_;
};

LoopbackOllama& ollama() {
  static LoopbackOllama made;
  return made;
}

// As if the steady mark's horizon had passed: the next pass reads and weighs everything.
void expireSteadyMark(const std::string& file) {
  sqlite3* db = nullptr;
  check(sqlite3_open(file.c_str(), &db), db);
  check(sqlite3_exec(db, "DELETE FROM kv WHERE key = 'weights.steady'", nullptr, nullptr, nullptr), db);
  sqlite3_close(db);
}

// This process's environment with the home and data folders in the bench's folder and every
// outside service refused; with `modelServer`, Ollama's address is that instead.
std::vector<std::string> childEnvironment(const std::string& modelServer = "") {
  std::vector<std::pair<std::string, std::string>> set = drovi::bench::offlineVariables();
  set.emplace_back("LANG", "C");
  set.emplace_back("LC_ALL", "C");
  if (!modelServer.empty()) set.emplace_back("DROVI_OLLAMA_URL", modelServer);
  return drovi::bench::childEnvironment(home(), set);
}

std::string cliProgram() {
  const char* other = std::getenv("DROVI_BENCH_CLI");
  return other != nullptr && *other != '\0' ? other : DROVI_CLI_PROGRAM;
}

// Runs the program with its output thrown away, sampling its memory (/proc/PID/smaps_rollup)
// every 2 ms until it ends.
MeasuredRun run(const std::vector<std::string>& argv, const std::vector<std::string>& environment) {
  return drovi::bench::runMeasured(
      argv, environment,
      {.memory = drovi::bench::MemorySampling::smaps, .samplingPeriod = std::chrono::milliseconds(2)});
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t mid = values.size() / 2;
  return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

// Measures `command` on the database `file` against the floor (see the top of this file).
void measure(benchmark::State& state, const std::string& file, const std::vector<std::string>& command,
             const std::vector<std::string>& environment, const std::function<void()>& before = {}) {
  const std::string sqlite3Program = DROVI_SQLITE3_PROGRAM;
  if (sqlite3Program.empty()) {
    state.SkipWithError("the sqlite3 program was not found when the benchmark was configured");
    return;
  }
  std::vector<std::string> own = {cliProgram(), "--db", file};
  own.insert(own.end(), command.begin(), command.end());
  const std::vector<std::string> floor = {
      sqlite3Program, file, "SELECT count(*), total(weight) FROM node WHERE kind = 'event' AND subkind = 'current'"};
  std::vector<double> owns, cpus, floors, privates, anonymous;
  int failures = 0;
  bool floorFirst = true;
  // Unmeasured (see the top of this file).
  for (int settling = 0; settling < 2; ++settling) {
    expireSteadyMark(file);
    if (run(own, environment).status != 0) {
      state.SkipWithError("the command failed");
      return;
    }
  }
  for (auto _ : state) {
    expireSteadyMark(file);
    if (before) before();
    if (floorFirst) floors.push_back(run(floor, environment).wallMs);
    const MeasuredRun measured = run(own, environment);
    failures += measured.status != 0;
    owns.push_back(measured.wallMs);
    cpus.push_back(measured.cpuMs);
    privates.push_back(measured.peakPrivateMB);
    anonymous.push_back(measured.peakAnonymousMB);
    if (!floorFirst) floors.push_back(run(floor, environment).wallMs);
    floorFirst = !floorFirst;
    state.SetIterationTime(measured.wallMs / 1000);
  }
  if (failures > 0) state.SkipWithError("the command failed");
  state.counters["own_ms"] = median(owns);
  state.counters["own_cpu_ms"] = median(cpus);
  state.counters["floor_ms"] = median(floors);
  state.counters["ratio"] = median(owns) / median(floors);
  state.counters["anon_mb"] = *std::max_element(anonymous.begin(), anonymous.end());
  state.counters["private_mb"] = *std::max_element(privates.begin(), privates.end());
}

constexpr const char* kForecastQuestion = "Will the markets fall by a tenth before the year ends?";

// The database of `events` events (benchDatabase) copied with one more open question, whose
// forecast has run once; the question's id in `question`. One per size, built at its first use.
const std::string& forecastDatabase(int events, bool user, std::int64_t& question) {
  static std::map<std::pair<int, bool>, std::pair<std::string, std::int64_t>> made;
  if (const auto found = made.find({events, user}); found != made.end()) {
    question = found->second.second;
    return found->second.first;
  }
  const std::string& source = benchDatabase(events, user);
  const std::string name = (user ? "forecast-user-" : "forecast-") + std::to_string(events);
  const std::filesystem::path dir = folder().dir / name;
  const std::string file = (dir / "drovi.sqlite").string();
  if (!builtBefore(folder(), name)) {
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    placeMapFiles(dir / "Maps");
    // No connection is open: the file holds every committed page (and its log, if one was left).
    std::filesystem::copy_file(source, file);
    if (std::filesystem::exists(source + "-wal")) std::filesystem::copy_file(source + "-wal", file + "-wal");
    drovi::NewQuestion open;
    open.text = kForecastQuestion;
    open.origin = "user";
    {
      drovi::Store store(file);
      question = drovi::QuestionStore(store.db(), drovi::systemClock()).upsertQuestion(open).id;
    }
    if (run({cliProgram(), "--db", file, "forecast", std::to_string(question)}, childEnvironment(ollama().url()))
            .status != 0) {
      std::fprintf(stderr, "the first forecast of the copy of %s failed\n", source.c_str());
      std::abort();
    }
    markBuilt(folder(), name);
  } else {
    drovi::Store store(file);
    question = drovi::QuestionStore(store.db(), drovi::systemClock())
                   .questions(drovi::QuestionStatus::Open, kForecastQuestion, 1)
                   .at(0)
                   .id;
  }
  return made.emplace(std::pair(events, user), std::pair(file, question)).first->second.first;
}

const std::string& benchDatabase(const benchmark::State& state) {
  return benchDatabase(static_cast<int>(state.range(0)), state.range(1) != 0);
}

// A source's record moves by one credit: `unconfirmed` half a count against it, as when a
// first report nobody joined turns five days old (the credit that falls due every few seconds
// on a large graph), or else a count for it, as when a second outlet confirms a first report.
void creditOneSource(const std::string& file, bool unconfirmed) {
  sqlite3* db = nullptr;
  check(sqlite3_open(file.c_str(), &db), db);
  sqlite3_busy_timeout(db, 5000);
  check(sqlite3_exec(db,
                     unconfirmed ? "INSERT INTO source_score(name, alpha, beta) VALUES('rss source 0', 3, 1.5) "
                                   "ON CONFLICT(name) DO UPDATE SET beta = beta + 0.5"
                                 : "INSERT INTO source_score(name, alpha, beta) VALUES('rss source 0', 4, 1) "
                                   "ON CONFLICT(name) DO UPDATE SET alpha = alpha + 1",
                     nullptr, nullptr, nullptr),
        db);
  sqlite3_close(db);
}

void IngestProcess(benchmark::State& state) { measure(state, benchDatabase(state), {"ingest"}, childEnvironment()); }
void ReweighingStart(benchmark::State& state) {
  const std::string& file = benchDatabase(state);
  measure(state, file, {"stats"}, childEnvironment(), [&] {
    if (state.range(1) != 0) creditOneSource(file, true);
  });
}
// The same after a confirmation: on the user-like graph's records (a few confirmed reports in
// a thousand), one count moves each of the source's events by about 0.2 %, past the weighing's
// tolerance, so the start rewrites them all (a twelfth of the graph).
void ConfirmingStart(benchmark::State& state) {
  const std::string& file = benchDatabase(state);
  measure(state, file, {"stats"}, childEnvironment(), [&] { creditOneSource(file, false); });
}
// One current event with a unit vector, inserted as another program would, without this
// program's code.
void insertOneNode(const std::string& file) {
  static int inserted = 0;
  static std::mt19937 random(11);
  const std::vector<float> vector = drovi::bench::randomUnit(random, kDimension);
  sqlite3* db = nullptr;
  check(sqlite3_open(file.c_str(), &db), db);
  sqlite3_busy_timeout(db, 5000);
  const std::string key = "event:raw-" + std::to_string(::getpid()) + "-" + std::to_string(++inserted);
  sqlite3_stmt* insert = nullptr;
  check(sqlite3_prepare_v2(db,
                           "INSERT INTO node(kind, subkind, title, key, created_at, updated_at) "
                           "VALUES('event', 'current', 'A raw insert', ?, unixepoch(), unixepoch())",
                           -1, &insert, nullptr),
        db);
  sqlite3_bind_text(insert, 1, key.c_str(), -1, SQLITE_TRANSIENT);
  check(sqlite3_step(insert), db);
  sqlite3_finalize(insert);
  sqlite3_stmt* embed = nullptr;
  check(sqlite3_prepare_v2(db, "UPDATE node_vector SET embedding = ? WHERE node_id = ?", -1, &embed, nullptr), db);
  sqlite3_bind_blob(embed, 1, vector.data(), kDimension * 4, SQLITE_TRANSIENT);
  sqlite3_bind_int64(embed, 2, sqlite3_last_insert_rowid(db));
  check(sqlite3_step(embed), db);
  sqlite3_finalize(embed);
  sqlite3_close(db);
}

void OneNodeStart(benchmark::State& state) {
  const std::string& file = benchDatabase(state);
  measure(state, file, {"stats"}, childEnvironment(), [&] { insertOneNode(file); });
}
void ForecastProcess(benchmark::State& state) {
  std::int64_t question = 0;
  const std::string& file = forecastDatabase(static_cast<int>(state.range(0)), state.range(1) != 0, question);
  measure(state, file, {"forecast", std::to_string(question)}, childEnvironment(ollama().url()));
}

// Each process case at 100k and 1M events of the benchmark fixture and of the graph built like
// a user's (second argument 1); two runs each, timed by the child process.
void processCases(benchmark::internal::Benchmark* bench) {
  bench->Args({100'000, 0})
      ->Args({1'000'000, 0})
      ->Args({100'000, 1})
      ->Args({1'000'000, 1})
      ->Unit(benchmark::kMillisecond)
      ->UseManualTime()
      ->Iterations(2);
}

BENCHMARK(IngestProcess)->Apply(processCases);
BENCHMARK(ReweighingStart)->Apply(processCases);
BENCHMARK(ConfirmingStart)
    ->Args({100'000, 1})
    ->Args({1'000'000, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(2);
BENCHMARK(OneNodeStart)->Apply(processCases);
BENCHMARK(ForecastProcess)->Apply(processCases);

}  // namespace

BENCHMARK_MAIN();
