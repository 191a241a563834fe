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
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cli_fixture.h"
#include "drovi/database/node_store.h"
#include "drovi/database/store.h"
#include "drovi/graph/embedder.h"
#include "drovi/json/json_value.h"
#include "drovi/platform/clock.h"
#include "drovi/records/vector.h"
#include "support/model_replies.h"
#include "support/stub_http_server.h"
#include "support/test_sql.h"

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

StubReply llamaReply(const JSONValue& answer) {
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

  // The number of rows `sql` (a count) gives.
  std::int64_t count(const std::string& sql) { return scalar(sql); }

  // The cross-references by similarity ("embedding" edges) as sorted lines: the ends' keys,
  // the relation and the weight.
  std::vector<std::string> crossReferences() {
    std::vector<std::string> lines;
    collect(
        "SELECT a.key || ' -> ' || b.key || ' | ' || e.relation || ' | ' || printf('%.9f', e.weight) "
        "FROM edge e JOIN node a ON a.id = e.src JOIN node b ON b.id = e.dst WHERE e.provenance = 'embedding'",
        lines);
    std::sort(lines.begin(), lines.end());
    return lines;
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
      if (text.find("NEWS ITEMS") == std::string::npos) return llamaReply(JSONValue::object({}));
      ++extractions_;
      return llamaReply(extractionReply(text));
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

// ---- The cross-references of a run killed after its stories committed ------------------------

constexpr int kPairedSignals = 36;
constexpr const char* kPairedLimit = "36";

// Made-up words, each distinct, that share no token of three characters or more with English
// or with each other.
std::string madeUpWord(int n) {
  static const char* const kSyllables[] = {"ba", "ke", "di", "fo", "gu", "ha", "ji", "lo", "mu", "ne",
                                           "pi", "ro", "su", "ta", "vo", "wu", "xe", "yi", "zo", "qa"};
  return std::string(kSyllables[n % 20]) + kSyllables[(n / 20) % 20] + kSyllables[(n / 400) % 20] + "x";
}

// The title of a current event already in the graph and that of the story of one signal,
// which share two of their three words: a dot product near 0.64 under the feature hashing,
// below the duplicate threshold, so the story makes an event of its own. The words are chosen
// so that no two pairs share a slot of the hashing: every other event scores exactly 0
// against either. Whenever a story's event is cross-referenced, its one "related" edge is
// then the one to its pair's event, so the "related" edges of every run that cross-references
// each event it makes are those of a run never interrupted, wherever its batches begin and
// end (in general they depend on that: an event is linked to the best of those that exist
// when its batch ends).
struct PairedTitles {
  std::string existing;
  std::string story;
};

const std::vector<PairedTitles>& pairedTitles() {
  static const std::vector<PairedTitles> kPairs = [] {
    std::vector<PairedTitles> pairs;
    std::vector<std::vector<float>> taken;
    for (int next = 0; pairs.size() < static_cast<std::size_t>(kPairedSignals); next += 4) {
      const std::string shared = madeUpWord(next) + " " + madeUpWord(next + 1) + " ";
      PairedTitles pair{shared + madeUpWord(next + 2), shared + madeUpWord(next + 3)};
      const std::vector<float> a = Embedder::hashed(pair.existing, 512);
      const std::vector<float> b = Embedder::hashed(pair.story, 512);
      const bool apart = std::all_of(taken.begin(), taken.end(), [&](const std::vector<float>& v) {
        return Vector::dot(v, a) == 0 && Vector::dot(v, b) == 0;
      });
      if (!apart) continue;
      taken.push_back(a);
      taken.push_back(b);
      pairs.push_back(std::move(pair));
    }
    return pairs;
  }();
  return kPairs;
}

JSONValue pairedStory(int signal, int item) {
  return JSONValue::object({{"items", JSONValue::array({item})},
                            {"title", pairedTitles()[static_cast<std::size_t>(signal - 1)].story},
                            {"summary", ""},
                            {"domain", "economy"},
                            {"salience", 0.5},
                            {"nature", "action"},
                            {"entities", JSONValue::array({})},
                            {"factors", JSONValue::array({})},
                            {"patterns", JSONValue::array({})}});
}

// One story per numbered item "[n] Wire NN (".
JSONValue pairedReply(const std::string& text) {
  JSONValue::Array told;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    int item = 0;
    int signal = 0;
    if (std::sscanf(line.c_str(), "[%d] Wire %d (", &item, &signal) == 2 && signal >= 1 && signal <= kPairedSignals)
      told.push_back(pairedStory(signal, item));
  }
  return JSONValue::object({{"stories", JSONValue(told)}});
}

class ExtractCrossReferences : public test::CliSandbox {
 protected:
  ExtractCrossReferences() {
    pairedTitles();  // chosen before the stub's thread asks for them
    ollama_.on("GET", "/api/tags", {StubReply::json(200, R"({"models":[{"name":"llama3.1:8b"}]})")});
    ollama_.onRequest("POST", "/api/chat", [](const StubRequest& request) {
      const std::string text = test::ollamaChatText(request);
      if (text.find("NEWS ITEMS") == std::string::npos) return llamaReply(JSONValue::object({}));
      return llamaReply(pairedReply(text));
    });
  }

  // A started database with the pairs' current events and the pending signals, their vectors
  // made, kept aside so that every run starts from the same file.
  void SetUp() override {
    useFirstRunDb();
    {
      Store store(dbPath());
      for (const PairedTitles& pair : pairedTitles()) {
        NodeStore(store.db(), systemClock())
            .upsert(NodeKind::Event, "current", pair.existing, "", "economy", std::nullopt, std::nullopt, std::nullopt,
                    0.5);
      }
      for (int i = 1; i <= kPairedSignals; ++i) {
        char title[32];
        std::snprintf(title, sizeof title, "Wire %02d", i);
        store.db().execute(
            "INSERT INTO signal(source_kind, source_name, url, title, body, fetched_at) VALUES('rss',?,?,?,?,?)",
            {"Wire", "https://wire.example/" + std::to_string(i), std::string(title), "A report.",
             1'900'000'000.0 - i});
      }
    }
    ASSERT_EQ(runOnDb({"stats"}).exitStatus, 0);  // the start embeds the new events
    fs::copy_file(dbPath(), pristine());
  }

  std::string pristine() const { return temp_.file("pristine.sqlite").string(); }

  void restore() const {
    for (const char* suffix : {"-wal", "-shm", "-vectors"}) fs::remove(dbPath() + suffix);
    fs::copy_file(pristine(), dbPath(), fs::copy_options::overwrite_existing);
  }

  test::CliOptions stubOptions() const {
    test::CliOptions o = options();
    o.env["DROVI_OLLAMA_URL"] = ollama_.baseURL();
    return o;
  }
  std::vector<std::string> extractArguments() const { return {"extract", kPairedLimit, "--db", dbPath()}; }

  test::StubHttpServer ollama_;
};

TEST_F(ExtractCrossReferences, RunsKilledAfterTheirStoriesCommitLeaveNoEventWithoutItsCrossReferences) {
  // One whole run: the cross-references to match.
  restore();
  CliResult result = test::runCli(extractArguments(), stubOptions());
  ASSERT_EQ(result.exitStatus, 0) << result.err << result.out;
  ASSERT_EQ(reportLines(result.out),
            (std::vector<std::string>{"  36 signals read, 36 new events, 0 merged, 0 set aside, 0 batches failed"}))
      << result.out;
  std::vector<std::string> whole;
  {
    GraphReader reader(dbPath());
    whole = reader.crossReferences();
    // Each story's event to its pair's, and nothing else.
    ASSERT_EQ(reader.count("SELECT count(*) FROM edge WHERE relation = 'related'"), kPairedSignals);
  }

  // Each round kills a run once the graph holds a chosen number of its stories (a moment
  // that falls anywhere in a batch, mostly between a story's commit and the cross-references
  // at the batch's end), sometimes kills the run after it the same way, then runs to the end.
  int rounds = 4;
  if (const char* count = std::getenv("DROVI_EXTRACT_KILLS")) rounds = std::max(1, std::atoi(count));
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> storiesBeforeTheKill(1, kPairedSignals - 1);
  int kills = 0;
  int killsLeavingEvents = 0;
  std::int64_t eventsLeft = 0;
  int differing = 0;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round + 1) + " of " + std::to_string(rounds));
    restore();
    for (int kill = 0; kill < 1 + round % 2; ++kill) {
      std::int64_t read = 0;
      {
        GraphReader reader(dbPath());
        read = reader.count("SELECT count(*) FROM signal WHERE status != 0");
      }
      if (read >= kPairedSignals - 1) break;
      const int at = std::max<int>(static_cast<int>(read) + 1, storiesBeforeTheKill(random));
      test::CliProcess process(extractArguments(), stubOptions());
      {
        GraphReader reader(dbPath());
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (reader.count("SELECT count(*) FROM signal WHERE status != 0") < at && !childEnded(process.pid()) &&
               std::chrono::steady_clock::now() < limit) {
          std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
      }
      process.kill();
      result = process.wait();
      if (result.signal != SIGKILL) {
        ASSERT_EQ(result.exitStatus, 0) << result.err;  // it finished first
        continue;
      }
      ++kills;
      GraphReader reader(dbPath());
      const std::int64_t left =
          reader.count("SELECT count(*) FROM kv WHERE key > 'extraction.unlinked.' AND key < 'extraction.unlinked/'");
      eventsLeft += left;
      killsLeavingEvents += left > 0;
    }
    result = test::runCli(extractArguments(), stubOptions());
    ASSERT_EQ(result.exitStatus, 0) << result.err << result.out;
    std::vector<std::string> after;
    {
      GraphReader reader(dbPath());
      after = reader.crossReferences();
      EXPECT_EQ(reader.count("SELECT count(*) FROM signal WHERE status = 0"), 0);
      EXPECT_EQ(reader.count("SELECT count(*) FROM kv WHERE key LIKE 'extraction.unlinked.%'"), 0);
    }
    if (after != whole) {
      ++differing;
      ADD_FAILURE() << "the cross-references differ from the whole run's:" << graphDifference(whole, after);
    }
  }
  std::printf(
      "%d kills in %d rounds, %d of them left %lld events waiting for their cross-references; "
      "%d final graphs differed from the whole run's\n",
      kills, rounds, killsLeavingEvents, static_cast<long long>(eventsLeft), differing);
  EXPECT_GT(kills, 0);
}

}  // namespace
}  // namespace drovi
