// An extraction run killed part-way loses nothing and doubles nothing. End-to-end runs of
// `drovi-cli extract` against a loopback model stub are killed (SIGKILL) at spread-out
// moments of their writing, then run again to completion; the graph they leave (nodes with
// their salience, edges with their weights, the signals' states) must be the graph of one
// run that was never interrupted, from an identical copy of the database.
//
// The moments follow the child's own progress, not a clock: the test watches the database
// and kills the child once the graph has grown by a chosen amount since the model's first
// answer. Where in its work the kill lands varies a little from run to run, so every kill
// must leave a graph that the rerun completes exactly. DROVI_EXTRACT_KILLS sets how many
// kills the test makes (4 by default; a larger number for a longer search by hand).
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cli_fixture.h"
#include "drovi/database/store.h"
#include "drovi/json/json_value.h"
#include "support/model_replies.h"
#include "support/stub_http_server.h"

namespace drovi {
namespace {

namespace fs = std::filesystem;
using test::CliProcess;
using test::CliResult;
using test::StubReply;
using test::StubRequest;

constexpr int kDispatches = 36;
constexpr const char* kLimit = "36";

// A story the stub tells for a signal: its title, summary, entities (name, type, role) and
// factor keys. The entities recur across stories, so their co-occurrence edges accumulate
// and their salience is bumped by every story that names them.
struct TableStory {
  const char* title;
  const char* summary;
  std::vector<std::vector<std::string>> entities;
  std::vector<std::pair<std::string, double>> factors;
};

const std::vector<TableStory>& storyTable() {
  static const std::vector<TableStory> kStories = {
      {"Quorvel miners strike at Ardent pits",
       "Miners at the Ardent pits stop work over pay.",
       {{"Quorvel Mining", "organisation", "origin"},
        {"Ardent Union", "organisation", "affected"},
        {"Miro Kastell", "person", "party"}},
       {{"greed", 0.7}}},
      {"Tessaly board freezes Ovren credit",
       "The lender halts new loans to the fund.",
       {{"Tessaly Board", "organisation", "origin"},
        {"Ovren Fund", "organisation", "affected"},
        {"Quorvel Mining", "organisation", "party"}},
       {{"fear", 0.6}}},
      {"Kastell quits his post",
       "The chairman leaves after a dispute with lenders.",
       {{"Miro Kastell", "person", "origin"},
        {"Ovren Fund", "organisation", "party"},
        {"Tessaly Board", "organisation", "party"}},
       {{"status", 0.5}}},
      {"Union calls a wider stoppage",
       "Dockers and haulers join the walkout.",
       {{"Ardent Union", "organisation", "origin"},
        {"Quorvel Mining", "organisation", "affected"},
        {"Ovren Fund", "organisation", "party"}},
       {{"greed", 0.4}, {"fear", 0.8}}},
      {"Fund sells its mining stake",
       "The fund sheds shares as prices slide.",
       {{"Ovren Fund", "organisation", "origin"},
        {"Quorvel Mining", "organisation", "affected"},
        {"Miro Kastell", "person", "party"}},
       {{"greed", 0.9}}},
  };
  return kStories;
}

std::string dispatchTitle(int i) {
  char title[32];
  std::snprintf(title, sizeof title, "Dispatch %02d", i);
  return title;
}

// The story of signal i (1-based): every sixth signal is noise that no story covers, so it
// is set aside; the others cycle through the stories, so every story after the first five
// merges into an event made earlier.
std::optional<std::size_t> storyForSignal(int i) {
  if (i % 6 == 0) return std::nullopt;
  return static_cast<std::size_t>(i) % storyTable().size();
}

JSONValue toldStory(const TableStory& story, int item) {
  JSONValue::Array entities;
  for (const std::vector<std::string>& e : story.entities) {
    entities.push_back(JSONValue::object({{"name", e[0]}, {"type", e[1]}, {"role", e[2]}}));
  }
  JSONValue::Array factors;
  for (const auto& [key, weight] : story.factors)
    factors.push_back(JSONValue::object({{"key", key}, {"weight", weight}}));
  return JSONValue::object({{"items", JSONValue::array({item})},
                            {"title", story.title},
                            {"summary", story.summary},
                            {"domain", "economy"},
                            {"salience", 0.5},
                            {"nature", "action"},
                            {"entities", JSONValue(entities)},
                            {"factors", JSONValue(factors)},
                            {"patterns", JSONValue::array({})}});
}

StubReply modelReply(const JSONValue& answer) {
  return StubReply::json(
      200, JSONValue::object({{"model", "llama3.1:8b"},
                              {"message", JSONValue::object({{"role", "assistant"}, {"content", answer.text()}})},
                              {"done", true}})
               .text());
}

// The stories of an extraction request: one per numbered item "[n] Dispatch NN (" whose
// signal has a story, numbered as the request numbers it.
JSONValue extractionReply(const std::string& text) {
  JSONValue::Array told;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    int item = 0;
    int signal = 0;
    if (std::sscanf(line.c_str(), "[%d] Dispatch %d (", &item, &signal) != 2) continue;
    if (const std::optional<std::size_t> story = storyForSignal(signal))
      told.push_back(toldStory(storyTable()[*story], item));
  }
  return JSONValue::object({{"stories", JSONValue(told)}});
}

// A read-only look at the database while the child writes to it, and the graph it holds.
class GraphReader {
 public:
  explicit GraphReader(const std::string& path) {
    EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_busy_timeout(db_, 10'000);
  }
  ~GraphReader() { sqlite3_close(db_); }
  GraphReader(const GraphReader&) = delete;
  GraphReader& operator=(const GraphReader&) = delete;

  // How far the graph has grown: rows of nodes and edges, marked signals and the salience
  // of events and entities (in thousandths); every write of a story moves it.
  std::int64_t progress() {
    return scalar(
        "SELECT (SELECT count(*) FROM node) + (SELECT count(*) FROM edge) + "
        "(SELECT count(*) FROM signal WHERE status != 0) + "
        "CAST(1000 * (SELECT total(salience) FROM node WHERE kind IN ('event', 'entity')) AS INTEGER)");
  }

  // The graph as sorted lines: every node by key with its salience and kind of evidence,
  // every edge by its ends' keys with weight, confidence and provenance, every signal with
  // its status and node. The cross-references by similarity are left out: they are made
  // for the events a batch touched at its end, against the events that exist then, so they
  // depend on where batches begin and end, which a rerun legitimately moves.
  std::vector<std::string> graph() {
    std::vector<std::string> lines;
    const std::string nodeKey = "coalesce(%1.key, %1.kind || '/' || %1.title)";
    const auto keyOf = [&](const std::string& alias) {
      std::string sql = nodeKey;
      for (std::size_t at = sql.find("%1"); at != std::string::npos; at = sql.find("%1")) sql.replace(at, 2, alias);
      return sql;
    };
    collect("SELECT 'node ' || " + keyOf("n") +
                " || ' | ' || n.kind || ' | ' || n.subkind || ' | ' || n.title || ' | ' || n.summary || ' | ' || "
                "printf('%.9f', n.salience) || ' | ' || coalesce(n.nature, '-') FROM node n",
            lines);
    collect("SELECT 'edge ' || " + keyOf("a") + " || ' -> ' || " + keyOf("b") +
                " || ' | ' || e.relation || ' | ' || printf('%.9f', e.weight) || ' | ' || "
                "printf('%.9f', e.confidence) || ' | ' || e.provenance FROM edge e "
                "JOIN node a ON a.id = e.src JOIN node b ON b.id = e.dst WHERE e.provenance != 'embedding'",
            lines);
    collect("SELECT 'signal ' || s.url || ' | ' || s.status || ' | ' || coalesce(" + keyOf("n") +
                ", '-') FROM signal s LEFT JOIN node n ON n.id = s.node_id",
            lines);
    std::sort(lines.begin(), lines.end());
    return lines;
  }

 private:
  std::int64_t scalar(const std::string& sql) {
    sqlite3_stmt* statement = nullptr;
    std::int64_t value = -1;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW) {
      value = sqlite3_column_int64(statement, 0);
    }
    sqlite3_finalize(statement);
    return value;
  }
  void collect(const std::string& sql, std::vector<std::string>& lines) {
    sqlite3_stmt* statement = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr), SQLITE_OK) << sqlite3_errmsg(db_);
    while (sqlite3_step(statement) == SQLITE_ROW) {
      const unsigned char* text = sqlite3_column_text(statement, 0);
      lines.emplace_back(text ? reinterpret_cast<const char*>(text) : "");
    }
    sqlite3_finalize(statement);
  }

  sqlite3* db_ = nullptr;
};

// The lines only one of two graphs has, at most `most` of each, for a failure's message.
std::string graphDifference(const std::vector<std::string>& expected, const std::vector<std::string>& actual,
                            std::size_t most = 8) {
  std::vector<std::string> missing;
  std::vector<std::string> extra;
  std::set_difference(expected.begin(), expected.end(), actual.begin(), actual.end(), std::back_inserter(missing));
  std::set_difference(actual.begin(), actual.end(), expected.begin(), expected.end(), std::back_inserter(extra));
  std::string text;
  for (std::size_t i = 0; i < std::min(most, missing.size()); ++i) text += "\n  - " + missing[i];
  for (std::size_t i = 0; i < std::min(most, extra.size()); ++i) text += "\n  + " + extra[i];
  return text;
}

// Whether the child has ended, leaving it to be reaped by CliProcess::wait.
bool childEnded(int pid) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid != 0;
}

class ExtractInterrupted : public test::CliSandbox {
 protected:
  ExtractInterrupted() {
    ollama_.on("GET", "/api/tags", {StubReply::json(200, R"({"models":[{"name":"llama3.1:8b"}]})")});
    ollama_.onRequest("POST", "/api/chat", [this](const StubRequest& request) {
      const std::string text = test::ollamaChatText(request);
      if (text.find("NEWS ITEMS") == std::string::npos) return modelReply(JSONValue::object({}));
      ++extractions_;
      return modelReply(extractionReply(text));
    });
  }

  // A started database with the pending signals, kept aside so that every run starts from
  // the same file.
  void SetUp() override {
    useFirstRunDb();
    {
      Store store(dbPath());
      for (int i = 1; i <= kDispatches; ++i) {
        store.db().execute(
            "INSERT INTO signal(source_kind, source_name, url, title, body, fetched_at) VALUES('rss',?,?,?,?,?)",
            {"Wire", "https://wire.example/" + std::to_string(i), dispatchTitle(i), "Report from the pits.",
             1'900'000'000.0 - i});
      }
    }
    fs::copy_file(dbPath(), pristine(), fs::copy_options::overwrite_existing);
  }

  std::string pristine() const { return temp_.file("pristine.sqlite").string(); }

  void restore() const {
    for (const char* suffix : {"-wal", "-shm"}) fs::remove(dbPath() + suffix);
    fs::copy_file(pristine(), dbPath(), fs::copy_options::overwrite_existing);
  }

  test::CliOptions stubOptions() const {
    test::CliOptions o = options();
    o.env["DROVI_OLLAMA_URL"] = ollama_.baseURL();
    return o;
  }

  CliResult extractToTheEnd() const { return test::runCli({"extract", kLimit, "--db", dbPath()}, stubOptions()); }

  // Starts extract and waits for the model's first answer to be asked for; returns the
  // graph's progress then (its start, once start-up has written what it writes).
  std::unique_ptr<CliProcess> startExtract(std::int64_t& start) {
    extractions_ = 0;
    auto process =
        std::make_unique<CliProcess>(std::vector<std::string>{"extract", kLimit, "--db", dbPath()}, stubOptions());
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (extractions_ == 0 && !childEnded(process->pid()) && std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    EXPECT_GT(extractions_.load(), 0) << "the model was never asked";
    GraphReader reader(dbPath());
    start = reader.progress();
    return process;
  }

  std::atomic<int> extractions_{0};  // before the stub, whose threads count here until it stops
  test::StubHttpServer ollama_;
};

TEST_F(ExtractInterrupted, AKilledRunAndItsRerunLeaveTheGraphOfOneWholeRun) {
  // One whole run: the graph to match, and how far the graph grows while it extracts.
  restore();
  std::int64_t start = 0;
  std::unique_ptr<CliProcess> process = startExtract(start);
  CliResult result = process->wait();
  ASSERT_EQ(result.exitStatus, 0) << result.err << result.out;
  ASSERT_EQ(reportLines(result.out),
            (std::vector<std::string>{"  36 signals read, 5 new events, 25 merged, 6 set aside, 0 batches failed"}))
      << result.out;
  std::vector<std::string> whole;
  std::int64_t growth = 0;
  {
    GraphReader reader(dbPath());
    whole = reader.graph();
    growth = reader.progress() - start;
  }
  ASSERT_GT(growth, 0);

  int kills = 4;
  if (const char* count = std::getenv("DROVI_EXTRACT_KILLS")) kills = std::max(1, std::atoi(count));
  int killed = 0;
  int differing = 0;
  for (int k = 0; k < kills; ++k) {
    // Spread over the growth of the whole run, each kill a little later in its work.
    const std::int64_t at = std::max<std::int64_t>(1, growth * (2 * k + 1) / (2 * kills));
    SCOPED_TRACE("kill " + std::to_string(k + 1) + " of " + std::to_string(kills) + ", after a growth of " +
                 std::to_string(at));
    restore();
    process = startExtract(start);
    {
      GraphReader reader(dbPath());
      const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(120);
      while (reader.progress() - start < at && !childEnded(process->pid()) &&
             std::chrono::steady_clock::now() < limit) {
      }
    }
    process->kill();
    result = process->wait();
    if (result.signal == SIGKILL) {
      ++killed;
    } else {
      ASSERT_EQ(result.exitStatus, 0) << result.err;  // it finished first
    }

    result = extractToTheEnd();
    ASSERT_EQ(result.exitStatus, 0) << result.err << result.out;
    std::vector<std::string> after;
    {
      GraphReader reader(dbPath());
      after = reader.graph();
    }
    if (after != whole) {
      ++differing;
      ADD_FAILURE() << "the graph differs from the whole run's:" << graphDifference(whole, after);
    }
  }
  std::printf("%d kills of %d runs; %d graphs differed from the whole run's\n", killed, kills, differing);
  EXPECT_GT(killed, 0);
}

}  // namespace
}  // namespace drovi
