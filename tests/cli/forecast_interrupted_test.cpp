// A forecast is stored as one unit. End-to-end runs of `drovi-cli forecast` whose output
// reader goes away (as `forecast 1 | head -1` does) or that are killed (SIGKILL) while they
// write: the run's forecast rows, its trace rows and the question's probability are all
// stored, or none of them.
//
// The moments are made exact, not timed: the local model's stub holds its forecast answer
// until the test lets it go, and the test keeps the child's output pipe full so that the
// child stops in the write of a chosen line until it is killed there.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "cli_fixture.h"
#include "drovi/json/json_value.h"
#include "support/stub_http_server.h"
#include "support/text_search.h"

namespace drovi {
namespace {

namespace fs = std::filesystem;
using test::CliProcess;
using test::CliResult;
using test::StubReply;
using test::StubRequest;

using test::contains;

// What the question's runs have left in the database.
struct Stored {
  std::int64_t rows = 0;     // forecast rows
  std::int64_t traces = 0;   // trace rows
  bool probability = false;  // the question's prob is set
  bool operator==(const Stored&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Stored& s) {
  return out << "{rows " << s.rows << ", traces " << s.traces << ", probability " << s.probability << "}";
}

// Holds the model's forecast answer until released; the question profile is answered at once.
class ModelGate {
 public:
  void reset() {
    std::lock_guard<std::mutex> guard(lock_);
    arrived_ = false;
    released_ = false;
  }
  // In the stub's thread: notes the request and waits for the release (a safety limit
  // keeps a failing test from hanging).
  void hold() {
    std::unique_lock<std::mutex> guard(lock_);
    arrived_ = true;
    changed_.notify_all();
    changed_.wait_for(guard, std::chrono::seconds(120), [this] { return released_; });
  }
  bool waitForArrival() {
    std::unique_lock<std::mutex> guard(lock_);
    return changed_.wait_for(guard, std::chrono::seconds(120), [this] { return arrived_; });
  }
  void release() {
    std::lock_guard<std::mutex> guard(lock_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  bool arrived_ = false;
  bool released_ = false;
};

class CliForecastInterrupted : public test::CliSandbox {
 protected:
  CliForecastInterrupted() {
    const std::string profile =
        R"({"patterns":[{"key":"power-transition","weight":0.9}],"factors":[{"key":"fear","weight":0.8}],)"
        R"("entities":["China"],"keywords":["strait","navy"]})";
    const std::string answer =
        JSONValue::object(
            {{"probability", 0.62},
             {"base_rate", 0.4},
             {"quality", 0.8},
             {"judgement", "Drills continue."},
             {"drivers", JSONValue::array({JSONValue::object({{"direction", "up"}, {"factor", "fear"}})})}})
            .text();
    ollama_.on("GET", "/api/tags", {StubReply::json(200, R"({"models":[{"name":"llama3.1:8b"}]})")});
    ollama_.onRequest("POST", "/api/chat", [this, profile, answer](const StubRequest& request) {
      const bool forecast = contains(request.body, "pathways");
      if (forecast) gate_.hold();
      return StubReply::json(
          200, JSONValue::object(
                   {{"model", "llama3.1:8b"},
                    {"message", JSONValue::object({{"role", "assistant"}, {"content", forecast ? answer : profile}})},
                    {"done", true}})
                   .text());
    });
  }

  // A seeded database with question 1 and its profile stored, kept aside so that every run
  // starts from the same file.
  void SetUp() override {
    useFirstRunDb();
    withoutStarterQuestions();
    ASSERT_EQ(addQuestion("Will the strait close before July?"), 1);
    fs::copy_file(dbPath(), pristine(), fs::copy_options::overwrite_existing);
    ASSERT_FALSE(fs::exists(dbPath() + "-wal") && fs::file_size(dbPath() + "-wal") > 0);
  }

  std::string pristine() const { return temp_.file("pristine.sqlite").string(); }

  void restore() const {
    for (const char* suffix : {"-wal", "-shm"}) fs::remove(dbPath() + suffix);
    fs::copy_file(pristine(), dbPath(), fs::copy_options::overwrite_existing);
  }

  // Starts `forecast 1` with the local model as the only member, and waits until the model
  // has been asked for the forecast (the answer held back).
  std::unique_ptr<CliProcess> startForecast() {
    gate_.reset();
    test::CliOptions o = options();
    o.env["DROVI_OLLAMA_URL"] = ollama_.baseURL();
    o.env["DROVI_NO_SUBSCRIPTION"] = "1";
    auto process = std::make_unique<CliProcess>(std::vector<std::string>{"forecast", "1", "--db", dbPath()}, o);
    EXPECT_TRUE(gate_.waitForArrival()) << "the model was never asked";
    return process;
  }

  // Waits until the child is stopped in a write to its output (a safety limit keeps a
  // failing test from hanging).
  static bool waitUntilBlocked(const CliProcess& process) {
    for (int i = 0; i < 120'000; ++i) {
      if (process.blockedWritingOutput()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }

  // Read with SQLite itself (a killed writer's database is recovered on opening).
  Stored stored() const {
    Stored s;
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open_v2(dbPath().c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    const auto scalar = [db](const char* sql) {
      sqlite3_stmt* statement = nullptr;
      std::int64_t value = -1;
      if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) == SQLITE_OK && sqlite3_step(statement) == SQLITE_ROW) {
        value = sqlite3_column_int64(statement, 0);
      }
      sqlite3_finalize(statement);
      return value;
    };
    s.rows = scalar("SELECT count(*) FROM forecast WHERE question_id = 1");
    s.traces = scalar("SELECT count(*) FROM trace WHERE question_id = 1");
    s.probability = scalar("SELECT prob IS NOT NULL FROM question WHERE id = 1") == 1;
    sqlite3_close(db);
    return s;
  }

  // A whole run without interruption: what it stores, and the lines it writes once the
  // model has answered.
  Stored completeRun(std::vector<std::string>& linesAfterTheAnswer) {
    restore();
    const std::unique_ptr<CliProcess> process = startForecast();
    process->readAvailable();
    gate_.release();
    const CliResult result = process->wait();
    EXPECT_EQ(result.exitStatus, 0) << result.err << result.out;
    for (size_t start = 0; start < result.out.size();) {
      const size_t end = std::min(result.out.find('\n', start), result.out.size() - 1);
      linesAfterTheAnswer.push_back(result.out.substr(start, end - start + 1));
      start = end + 1;
    }
    const Stored whole = stored();
    restore();
    return whole;
  }

  test::StubHttpServer ollama_;
  ModelGate gate_;
};

TEST_F(CliForecastInterrupted, AClosedOutputDoesNotStopTheRunAndTheCommandFailsAfterIt) {
  std::vector<std::string> lines;
  const Stored whole = completeRun(lines);
  ASSERT_EQ(whole.rows, 2);  // the member and the ensemble
  ASSERT_GT(whole.traces, 0);
  ASSERT_TRUE(whole.probability);

  // The reader takes the first line and goes away while the model is still thinking.
  const std::unique_ptr<CliProcess> process = startForecast();
  ASSERT_TRUE(process->readLine().has_value());
  process->closeOutput();
  gate_.release();
  const CliResult result = process->wait();
  EXPECT_EQ(result.signal, 0);
  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_EQ(result.err, "Failed: standard output could not be written (Broken pipe)\n");
  EXPECT_EQ(stored(), whole);
}

TEST_F(CliForecastInterrupted, AKillAtAnyMomentLeavesTheWholeRunOrNothingOfIt) {
  std::vector<std::string> lines;
  const Stored whole = completeRun(lines);
  ASSERT_EQ(whole.rows, 2);
  ASSERT_GT(whole.traces, 0);
  ASSERT_TRUE(whole.probability);
  ASSERT_GE(lines.size(), 2u);
  const Stored nothing{0, 0, false};

  // Killed while the model is thinking.
  {
    const std::unique_ptr<CliProcess> process = startForecast();
    process->kill();
    gate_.release();
    EXPECT_EQ(process->wait().signal, SIGKILL);
    EXPECT_EQ(stored(), nothing);
    restore();
  }

  // Killed in the write of each line the run writes after the model's answer, in turn.
  size_t room = 0;
  bool sawNothing = false;
  bool sawWhole = false;
  for (size_t k = 0; k < lines.size(); ++k) {
    SCOPED_TRACE("killed writing: " + lines[k]);
    ASSERT_LT(room + lines[k].size(), 4096u);
    const std::unique_ptr<CliProcess> process = startForecast();
    process->readAvailable();
    process->fillOutputLeaving(room);
    gate_.release();
    ASSERT_TRUE(waitUntilBlocked(*process));
    process->kill();
    EXPECT_EQ(process->wait().signal, SIGKILL);
    const Stored left = stored();
    EXPECT_TRUE(left == nothing || left == whole) << left;
    sawNothing = sawNothing || left == nothing;
    sawWhole = sawWhole || left == whole;
    restore();
    room += lines[k].size();
  }
  // Some lines are written before the run is stored, some after.
  EXPECT_TRUE(sawNothing);
  EXPECT_TRUE(sawWhole);
}

}  // namespace
}  // namespace drovi
