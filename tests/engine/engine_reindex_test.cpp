// Re-indexing at start-up: the embedding backend, node and question vectors, and the two
// indexes, on real temporary databases seeded by the engine.

#include <gtest/gtest.h>
#include <sys/file.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <latch>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "drovi/database/embedding_store.h"
#include "drovi/database/node_store.h"
#include "drovi/database/question_store.h"
#include "drovi/database/settings_store.h"
#include "drovi/database/sql_profile.h"
#include "drovi/database/sqlite_db.h"
#include "drovi/database/statements.h"
#include "drovi/database/stats_store.h"
#include "drovi/database/store.h"
#include "drovi/engine/engine.h"
#include "drovi/graph/embedder.h"
#include "drovi/graph/lexicon.h"
#include "drovi/graph/vector_index.h"
#include "drovi/json/json_value.h"
#include "drovi/modules/rule_base.h"
#include "drovi/platform/clock.h"
#include "drovi/platform/files.h"
#include "drovi/providers/provider_config.h"
#include "drovi/providers/provider_registry.h"
#include "drovi/records/vector.h"
#include "support/env_guard.h"
#include "support/fake_clock.h"
#include "support/lexicon_scores.h"
#include "support/provider_lists.h"
#include "support/stub_http_server.h"
#include "support/temp_dir.h"
#include "support/test_sql.h"

namespace drovi {
namespace {

using test::StubHttpServer;
using test::StubReply;
using test::StubRequest;

// The seed graph's size: every node of a new database lacks a vector at the first start.
constexpr std::int64_t kSeedNodes = 266;

class ReindexTest : public ::testing::Test {
 protected:
  ReindexTest() {
    env_.set("DROVI_NO_KEYCHAIN", "1");
    env_.set("DROVI_OLLAMA_URL", server_.baseURL());
    // The start-up's map preparation: refused at once, never the internet.
    env_.set("DROVI_MAPS_URL", "http://127.0.0.1:9");
    env_.set("DROVI_GEONAMES_URL", "http://127.0.0.1:9");
    // The embedding server: a 4-dimensional vector per input text (3-dimensional from the
    // `shortFrom`-th request on), a refusal once `failFrom` requests have been answered, or no
    // answer at all until the test ends while `hang` is set.
    server_.onRequest("POST", "/api/embed", [this](const StubRequest& request) {
      const int n = ++embedRequests_;
      if (duringRequest_) duringRequest_(n);
      if (hang_) {
        std::unique_lock<std::mutex> guard(lock_);
        released_.wait(guard, [this] { return !hang_; });
      }
      if (failFrom_ > 0 && n >= failFrom_) return StubReply::json(400, R"({"error":"model not loaded"})");
      const JSONValue body = JSONValue::parse(request.body);
      const std::string vector = shortFrom_ > 0 && n >= shortFrom_ ? "[0.5,0.5,0.5]" : "[0.5,0.5,0.5,0.5]";
      std::string vectors;
      for (size_t i = 0; i < body["input"].arrayValue().size(); ++i) vectors += std::string(i ? "," : "") + vector;
      return StubReply::json(200, R"({"embeddings":[)" + vectors + "]}");
    });
  }

  ~ReindexTest() override { releaseServer(); }

  void releaseServer() {
    {
      std::lock_guard<std::mutex> guard(lock_);
      hang_ = false;
    }
    released_.notify_all();
  }

  // An engine on the test's database after its start-up, the rule base's steps included as
  // the programs run them; `profile` (when given) sees every statement of the engine's database,
  // and `before` (when given) sees the engine before its start-up.
  std::unique_ptr<Engine> start(SQLProfile* profile = nullptr, const std::function<void(Engine&)>& before = {}) {
    EngineOptions options;
    options.profile = profile;
    options.ruleBase = ruleBaseSteps();
    options.sleeper = &sleeper_;
    auto engine = std::make_unique<Engine>(dir_.file("drovi.sqlite").string(), options);
    engine->onLog([this](const std::string& line) {
      std::lock_guard<std::mutex> guard(lock_);
      log_.push_back(line);
    });
    if (before) before(*engine);
    engine->prepare();
    return engine;
  }

  std::vector<std::string> embeddingLines() {
    std::lock_guard<std::mutex> guard(lock_);
    std::vector<std::string> lines;
    for (const std::string& line : log_) {
      if (line.rfind("Embedding", 0) == 0) lines.push_back(line);
    }
    return lines;
  }

  void clearLog() {
    std::lock_guard<std::mutex> guard(lock_);
    log_.clear();
  }

  static std::int64_t count(Engine& engine, const char* sql) { return engine.store().db().scalarInt(sql); }
  // Whether a rebuild's staging file is left beside the database.
  static bool stagingLeft(Engine& engine) {
    return std::filesystem::exists(EmbeddingStore::stagingFile(EmbeddingStore(engine.store().db()).databaseFile()));
  }

  // Names an embedding model; the built-in Ollama provider (enabled, at the stub) serves it.
  static void useEmbeddingModel(Engine& engine, const std::string& model) {
    engine.registry().updateSettings([&](EngineSettings& s) { s.embeddingModel = model; });
  }

  test::EnvGuard env_;
  test::TempDir dir_;
  std::atomic<int> embedRequests_{0};
  std::atomic<int> failFrom_{0};
  std::atomic<int> shortFrom_{0};
  // Called on the server's thread with each embedding request's number while it is held, before
  // it is answered; set before the start that it watches.
  std::function<void(int)> duringRequest_;
  bool hang_ = false;  // under lock_
  std::condition_variable released_;
  test::FakeSleeper sleeper_;
  std::mutex lock_;
  std::vector<std::string> log_;
  // Last, so that it goes first: its handler uses the members above until it has stopped.
  StubHttpServer server_;
};

TEST_F(ReindexTest, ANewDatabaseIsEmbeddedByFeatureHashingOnceAndIndexed) {
  {
    auto engine = start();
    EXPECT_EQ(embeddingLines(),
              std::vector<std::string>{"Embedding 266 items with feature hashing, 512 dimensions (CPU)"});
    EXPECT_EQ(SettingsStore(engine->store().db()).get("embedding.backend"), "hash-512");
    EXPECT_EQ(count(*engine, "SELECT count(*) FROM node_vector WHERE embedding IS NULL"), 0);
    EXPECT_EQ(count(*engine, "SELECT count(*) FROM node_vector WHERE length(embedding) = 512 * 4"), kSeedNodes);
    EXPECT_EQ(engine->index().count(), static_cast<size_t>(kSeedNodes));
    EXPECT_EQ(engine->index().dimension(), 512u);
    EXPECT_EQ(engine->lexicon().count(), static_cast<size_t>(kSeedNodes));
    // The start folded the seeded nodes into the keyword index.
    EXPECT_EQ(count(*engine, "SELECT count(*) FROM node_keywords_stale"), 0);
    EXPECT_EQ(count(*engine, "SELECT count(*) FROM node_keywords"), kSeedNodes);
    // A node's vector is the hash of its title, ". " and its summary.
    const Row row = engine->store()
                        .db()
                        .query("SELECT title, summary, embedding FROM node JOIN node_vector ON node_id = id LIMIT 1")
                        .front();
    const std::vector<float> stored = Vector::floats(row.blob("embedding").value());
    EXPECT_EQ(stored, Embedder::hashed(row.text("title") + ". " + row.text("summary"), 512));
  }
  clearLog();
  auto again = start();
  EXPECT_TRUE(embeddingLines().empty());
  EXPECT_EQ(again->index().count(), static_cast<size_t>(kSeedNodes));
  EXPECT_EQ(again->lexicon().count(), static_cast<size_t>(kSeedNodes));
  EXPECT_EQ(embedRequests_.load(), 0);
}

TEST_F(ReindexTest, AChangedBackendClearsEveryVectorAndEmbedsAgainOnTheLocalServer) {
  {
    auto engine = start();
    engine->store().db().execute(
        "INSERT INTO question(text, criteria, created_at) VALUES('Will it rain?', 'Rain at noon', 0)");
    engine->embedQuestions();
    EXPECT_EQ(
        count(*engine, "SELECT count(*) FROM question WHERE text = 'Will it rain?' AND length(embedding) = 512 * 4"),
        1);
    useEmbeddingModel(*engine, "nomic-embed-text");
  }
  clearLog();
  auto engine = start();
  EXPECT_EQ(embeddingLines(),
            std::vector<std::string>{"Embedding 266 items with nomic-embed-text on the local model server (GPU)"});
  EXPECT_EQ(SettingsStore(engine->store().db()).get("embedding.backend"), "server:nomic-embed-text");
  EXPECT_EQ(count(*engine, "SELECT count(*) FROM node_vector WHERE length(embedding) = 4 * 4"), kSeedNodes);
  EXPECT_EQ(count(*engine, "SELECT count(*) FROM question WHERE text = 'Will it rain?' AND length(embedding) = 4 * 4"),
            1);
  EXPECT_EQ(engine->index().dimension(), 4u);
  // Every rule has the server's vector too.
  const std::int64_t rules = count(*engine, "SELECT count(*) FROM rule");
  EXPECT_GT(rules, 0);
  EXPECT_EQ(count(*engine, "SELECT count(*) FROM rule WHERE length(embedding) = 4 * 4"), rules);
  // One short text first, to see that the server answers; then batches of 256 nodes go to
  // the server 64 texts at a time (4 + 1 requests), then the question (1 request), then the
  // rules (64 at a time).
  EXPECT_EQ(embedRequests_.load(), 1 + 6 + (rules + 63) / 64);
}

// Every stored vector and the backend's id, as one text.
std::string storedVectors(Engine& engine) {
  std::string all = SettingsStore(engine.store().db()).get("embedding.backend").value_or("(none)") + "\n";
  for (const char* sql : {"SELECT node_id AS id, hex(embedding) AS v FROM node_vector ORDER BY node_id",
                          "SELECT id, hex(embedding) AS v FROM question ORDER BY id",
                          "SELECT id, hex(embedding) AS v FROM rule ORDER BY id"}) {
    engine.store().db().forEachRow(
        sql, {}, [&all](const Row& row) { all += std::to_string(row.int64("id")) + "=" + row.text("v") + ";"; });
    all += "\n";
  }
  return all;
}

// A start whose configured model cannot rebuild the vectors (it does not answer, fails midway,
// answers vectors of two lengths, or never answers) changes nothing: the stored vectors and
// their backend stay and serve the process, and the log names the setting and the way back.
TEST_F(ReindexTest, AStartWhoseRebuildFailsKeepsTheStoredVectorsAndSaysHowToGoBack) {
  struct Case {
    const char* name;
    int failFrom;
    int shortFrom;
    bool hang;
    const char* why;  // in the log line, after "of the setting embeddingModel "
  };
  const Case cases[] = {
      {"refused at once", 1, 0, false, "does not answer (127.0.0.1 returned HTTP 400: model not loaded)"},
      // The check is request 1, the first batch of 256 requests 2 to 5.
      {"fails after a batch", 6, 0, false, "failed while the vectors were rebuilt ("},
      // The embedder refuses the batch whose vectors differ from the first ones.
      {"vectors of two lengths", 0, 4, false,
       "failed while the vectors were rebuilt (The embedding model nomic-embed-text at "},
      {"never answers", 0, 0, true, "does not answer (Network error talking to 127.0.0.1: the embedding model "},
  };
  std::string before;
  {
    auto engine = start();
    before = storedVectors(*engine);
    useEmbeddingModel(*engine, "nomic-embed-text");
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clearLog();
    embedRequests_ = 0;
    failFrom_ = c.failFrom;
    shortFrom_ = c.shortFrom;
    {
      std::lock_guard<std::mutex> guard(lock_);
      hang_ = c.hang;
    }
    auto engine = start(nullptr, [&c](Engine& e) {
      // The bound on an answer, shortened where nothing ever answers: no test waits a minute.
      // The server that answers keeps the full bound, so that a loaded machine's slow answer
      // is never taken for none.
      if (!c.hang) return;
      Embedder::ServerCalls calls = e.embedder().serverCalls();
      calls.answerSeconds = 0.25;
      e.embedder().setServerCalls(calls);
    });
    releaseServer();
    EXPECT_GE(embedRequests_.load(), 1);
    EXPECT_EQ(storedVectors(*engine), before);
    EXPECT_EQ(engine->embedder().backendID(), "hash-512");
    EXPECT_EQ(engine->index().dimension(), 512u);
    EXPECT_EQ(engine->registry().settings().embeddingModel, "nomic-embed-text");  // the owner's choice stays
    EXPECT_EQ(SettingsStore(engine->store().db()).get("rules.recounted"), "1");   // the rest of the start ran
    const std::vector<std::string> lines = embeddingLines();
    ASSERT_FALSE(lines.empty());
    const std::string& line = lines.back();
    EXPECT_TRUE(
        line.starts_with("Embedding stays on feature hashing, 512 dimensions (CPU): the embedding model "
                         "nomic-embed-text of the setting embeddingModel " +
                         std::string(c.why)))
        << line;
    EXPECT_TRUE(
        line.ends_with(", so the stored vectors are kept. drovi-settings embeddingModel --default goes "
                       "back to the built-in embedding they were made with."))
        << line;
  }
  // Once the server answers whole, the next start rebuilds with it.
  clearLog();
  failFrom_ = 0;
  shortFrom_ = 0;
  auto engine = start();
  EXPECT_EQ(SettingsStore(engine->store().db()).get("embedding.backend"), "server:nomic-embed-text");
  EXPECT_EQ(count(*engine, "SELECT count(*) FROM node_vector WHERE length(embedding) = 4 * 4"), kSeedNodes);
}

// The server's waits between attempts are told in the log (and slept on the engine's
// sleeper), as the model services' are.
TEST_F(ReindexTest, TheEmbeddingServersWaitsAreToldInTheLog) {
  {
    auto engine = start();
    useEmbeddingModel(*engine, "nomic-embed-text");
  }
  server_.on("POST", "/api/embed",
             {StubReply::json(500, R"({"error":"loading"})"), StubReply::json(500, R"({"error":"loading"})"),
              StubReply::json(500, R"({"error":"loading"})")});
  clearLog();
  auto engine = start();
  std::vector<std::string> told;
  {
    std::lock_guard<std::mutex> guard(lock_);
    for (const std::string& line : log_) {
      if (line.starts_with("Embedding: ")) told.push_back(line);
    }
  }
  EXPECT_EQ(told, (std::vector<std::string>{"Embedding: 127.0.0.1 answered 500; asking again in 3 s",
                                            "Embedding: 127.0.0.1 answered 500; asking again in 12 s"}));
  EXPECT_EQ(sleeper_.sleeps(), (std::vector<double>{3, 12}));
  EXPECT_EQ(SettingsStore(engine->store().db()).get("embedding.backend"), "hash-512");
}

// With the backend unchanged, a server that fails midway stops the embedding of the new nodes
// for this start but keeps the batches stored before it.
TEST_F(ReindexTest, AFailingServerStopsTheEmbeddingOfNewNodesButKeepsEarlierBatches) {
  {
    auto engine = start();
    useEmbeddingModel(*engine, "nomic-embed-text");
  }
  {
    auto engine = start();
    ASSERT_EQ(SettingsStore(engine->store().db()).get("embedding.backend"), "server:nomic-embed-text");
    NodeStore nodes(engine->store().db(), systemClock());
    for (int i = 0; i < 300; ++i) {
      nodes.upsert(NodeKind::Event, "current", "Harbour report " + std::to_string(i), "", "", std::nullopt,
                   std::nullopt, std::nullopt, 0.5);
    }
  }
  clearLog();
  failFrom_ = embedRequests_ + 5;  // the first batch of 256 takes 4 requests
  auto engine = start();
  const std::vector<std::string> lines = embeddingLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "Embedding 300 items with nomic-embed-text on the local model server (GPU)");
  EXPECT_EQ(lines[1].rfind("Embedding stopped: ", 0), 0u) << lines[1];
  EXPECT_NE(lines[1].find("model not loaded"), std::string::npos) << lines[1];
  EXPECT_EQ(count(*engine, "SELECT count(*) FROM node_vector WHERE embedding IS NOT NULL"), kSeedNodes + 256);
  EXPECT_EQ(count(*engine, "SELECT count(*) FROM node_vector WHERE embedding IS NULL"), 300 - 256);
  EXPECT_EQ(engine->index().count(), static_cast<size_t>(kSeedNodes + 256));
}

TEST_F(ReindexTest, AnEmbeddingModelWithoutALocalProviderLeavesTheEmbedderOnItsOwnBackend) {
  {
    auto engine = start();
    useEmbeddingModel(*engine, "nomic-embed-text");
    std::vector<ProviderConfig> list = engine->registry().providers();
    for (ProviderConfig& p : list) {
      if (p.kind == ProviderKind::ollama) p.enabled = false;
    }
    test::saveProviders(engine->registry(), list);
  }
  clearLog();
  auto engine = start();
  EXPECT_TRUE(embeddingLines().empty());
  EXPECT_EQ(SettingsStore(engine->store().db()).get("embedding.backend"), "hash-512");
  EXPECT_EQ(embedRequests_.load(), 0);
}

TEST_F(ReindexTest, AStartAsksTheLocalServerForItsModelsWhenTheListIsFirstRead) {
  server_.on("GET", "/api/tags", {StubReply::json(200, R"({"models":[{"name":"llama3.1:8b"}]})")});
  const auto tagRequests = [this] { return server_.requestsTo("GET", "/api/tags").size(); };
  {
    // What the database summary reads: the counts, the backend, the spend and the budget.
    auto engine = start();
    StatsStore(engine->store().db()).stats();
    engine->embedder().backendLabel();
    engine->spendThisMonth();
    engine->registry().settings();
    EXPECT_EQ(tagRequests(), 0u);
    EXPECT_EQ(SettingsStore(engine->store().db()).get("providers"), std::nullopt);
    // A command that looks at the providers finds the model the start would have given.
    EXPECT_EQ(engine->registry().provider("ollama")->model, "llama3.1:8b");
    EXPECT_EQ(tagRequests(), 1u);
  }
  {
    // With an embedding model named, the start's choice of embedding server reads the list,
    // so the servers are asked before the nodes are embedded.
    auto engine = start();
    EXPECT_EQ(tagRequests(), 1u);  // the model is stored now: nobody is asked
    useEmbeddingModel(*engine, "nomic-embed-text");
    auto list = engine->registry().providers();
    for (ProviderConfig& p : list) {
      if (p.id == "ollama") p.model = p.cheapModel = "";
    }
    test::saveProviders(engine->registry(), list);
  }
  server_.clearRequests();
  clearLog();
  auto engine = start();
  EXPECT_EQ(tagRequests(), 1u);
  EXPECT_EQ(embeddingLines(),
            std::vector<std::string>{"Embedding 266 items with nomic-embed-text on the local model server (GPU)"});
}

TEST_F(ReindexTest, AQuestionIsEmbeddedWithTheFirst300CharactersOfItsCriteria) {
  auto engine = start();
  std::string criteria;
  for (int i = 0; i < 40; ++i) criteria += "Résolu ";  // 280 characters ...
  criteria += "tail words beyond the cut";             // ... and 25 more
  engine->store().db().execute("INSERT INTO question(text, criteria, created_at) VALUES(?, ?, 0)",
                               {std::string("Will the strike end?"), criteria});
  engine->embedQuestions();
  const Row row =
      engine->store().db().query("SELECT embedding FROM question WHERE text = 'Will the strike end?'").front();
  // 300 characters (not bytes): the 40 repeats and "tail words beyond th".
  std::string cut;
  for (int i = 0; i < 40; ++i) cut += "Résolu ";
  cut += "tail words beyond th";
  const std::vector<float> stored = Vector::floats(row.blob("embedding").value());
  EXPECT_EQ(stored, Embedder::hashed("Will the strike end? " + cut, 512));
  EXPECT_NE(stored, Embedder::hashed("Will the strike end? " + criteria, 512));
}

// While the server holds any embedding request of a start (a rebuild for a new backend, or the
// new nodes and questions of an unchanged one), another connection writes at once: no write
// transaction is open across a request.
TEST_F(ReindexTest, NoWriteTransactionIsOpenWhileTheEmbeddingServerIsAsked) {
  {
    auto engine = start();
    useEmbeddingModel(*engine, "nomic-embed-text");
  }
  std::mutex probeLock;
  std::vector<std::string> refused;
  int probes = 0;
  duringRequest_ = [&](int n) {
    SQLiteDB other(dir_.file("drovi.sqlite").string());
    try {
      other.withoutWaiting([&] { SettingsStore(other).set("probe", std::to_string(n)); });
    } catch (const SQLiteError& error) {
      std::lock_guard<std::mutex> guard(probeLock);
      refused.push_back("request " + std::to_string(n) + ": " + error.what());
    }
    std::lock_guard<std::mutex> guard(probeLock);
    ++probes;
  };
  {
    // The rebuild for the new backend, questions and rules among it.
    auto engine = start();
    ASSERT_EQ(SettingsStore(engine->store().db()).get("embedding.backend"), "server:nomic-embed-text");
    engine->store().db().execute(
        "INSERT INTO question(text, criteria, created_at) VALUES('Will it rain?', 'Rain at noon', 0)");
    NodeStore nodes(engine->store().db(), systemClock());
    for (int i = 0; i < 300; ++i) {
      nodes.upsert(NodeKind::Event, "current", "Harbour report " + std::to_string(i), "", "", std::nullopt,
                   std::nullopt, std::nullopt, 0.5);
    }
  }
  const int rebuilt = probes;
  EXPECT_GT(rebuilt, 6);
  // The next start embeds the new nodes and the question on the unchanged backend.
  auto engine = start();
  EXPECT_GT(probes, rebuilt + 5);
  EXPECT_EQ(refused, std::vector<std::string>{});
  EXPECT_EQ(count(*engine, "SELECT count(*) FROM node_vector WHERE embedding IS NULL"), 0);
  EXPECT_EQ(count(*engine, "SELECT count(*) FROM question WHERE embedding IS NULL"), 0);
}

// A rebuild cut short (the server fails after the first batch of 256 nodes, or a stop is
// requested during it) keeps the stored vectors and their backend and the batches it made;
// the next start with the same model goes on from them, and one with another model starts
// again.
TEST_F(ReindexTest, AnInterruptedRebuildIsTakenUpByTheNextStartUnlessTheModelChanged) {
  struct Case {
    const char* name;
    bool stop;               // a stop request during the sixth request, else that request refused
    const char* nextModel;   // the model of the next start
    std::int64_t keptNodes;  // the staged nodes the next start goes on from
  };
  const Case cases[] = {
      {"failing server, same model", false, "nomic-embed-text", 256},
      {"stop requested, same model", true, "nomic-embed-text", 256},
      {"failing server, another model", false, "mxbai-embed-large", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string before;
    {
      auto engine = start();
      before = storedVectors(*engine);
      useEmbeddingModel(*engine, "nomic-embed-text");
    }
    embedRequests_ = 0;
    failFrom_ = c.stop ? 0 : 6;  // the check is request 1, the first batch requests 2 to 5
    Engine* running = nullptr;
    duringRequest_ = [&](int n) {
      if (c.stop && n == 6) running->requestStop();
    };
    {
      auto engine = start(nullptr, [&](Engine& e) { running = &e; });
      EXPECT_EQ(storedVectors(*engine), before);
      EXPECT_EQ(engine->embedder().backendID(), "hash-512");
      EXPECT_EQ(EmbeddingStore(engine->store().db()).stagedCount(), 256);
    }
    duringRequest_ = nullptr;
    failFrom_ = 0;
    embedRequests_ = 0;
    clearLog();
    std::int64_t rules = 0;
    std::int64_t questions = 0;
    {
      auto engine = start(nullptr, [&](Engine& e) { useEmbeddingModel(e, c.nextModel); });
      rules = count(*engine, "SELECT count(*) FROM rule");
      questions = count(*engine, "SELECT count(*) FROM question");
      EXPECT_EQ(SettingsStore(engine->store().db()).get("embedding.backend"), std::string("server:") + c.nextModel);
      EXPECT_EQ(count(*engine, "SELECT count(*) FROM node_vector WHERE length(embedding) = 4 * 4"), kSeedNodes);
      EXPECT_EQ(count(*engine, "SELECT count(*) FROM rule WHERE length(embedding) = 4 * 4"), rules);
      EXPECT_FALSE(stagingLeft(*engine));
    }
    // The check, then the nodes not yet made (4 requests a full batch of 256, 1 the 10 left),
    // then the questions and the rules, 64 at a time.
    const std::int64_t nodeRequests = c.keptNodes > 0 ? 1 : 4 + 1;
    EXPECT_EQ(embedRequests_.load(), 1 + nodeRequests + (questions + 63) / 64 + (rules + 63) / 64);
    const std::vector<std::string> lines = [&] {
      std::lock_guard<std::mutex> guard(lock_);
      return log_;
    }();
    const bool resumed =
        std::find(lines.begin(), lines.end(),
                  "Rebuilding the vectors with " + std::string(c.nextModel) +
                      " on the local model server (GPU): going on from the 256 made before") != lines.end();
    EXPECT_EQ(resumed, c.keptNodes > 0);
    // The next case starts from a new database.
    std::filesystem::remove(dir_.file("drovi.sqlite"));
    std::filesystem::remove(dir_.file("drovi.sqlite-wal"));
    std::filesystem::remove(dir_.file("drovi.sqlite-shm"));
  }
}

// A start that finds another engine rebuilding (here one in this process, whose request the
// server holds while the second starts) leaves the rebuild to it: it does not wait for it,
// asks the server nothing and goes on with the stored vectors and their backend, embedding its
// new nodes with it; the first then puts its rebuild in place, those nodes included.
TEST_F(ReindexTest, AStartThatFindsAnotherRebuildingGoesOnWithTheStoredVectors) {
  {
    auto engine = start();
    useEmbeddingModel(*engine, "nomic-embed-text");
    NodeStore nodes(engine->store().db(), systemClock());
    for (int i = 0; i < 300; ++i) {
      nodes.upsert(NodeKind::Event, "current", "Harbour report " + std::to_string(i), "", "", std::nullopt,
                   std::nullopt, std::nullopt, 0.5);
    }
  }
  std::vector<std::string> secondLog;
  int asked = -1;
  std::string secondBackend;
  duringRequest_ = [&](int n) {
    if (n != 3) return;
    Engine second(dir_.file("drovi.sqlite").string(), EngineOptions{.ruleBase = ruleBaseSteps()});
    second.onLog([&](const std::string& line) { secondLog.push_back(line); });
    second.prepare();
    NodeStore(second.store().db(), systemClock())
        .upsert(NodeKind::Event, "current", "Written meanwhile", "", "", std::nullopt, std::nullopt, std::nullopt, 0.5);
    second.reindex();
    asked = embedRequests_.load() - n;
    secondBackend = second.embedder().backendID();
  };
  auto engine = start();
  EXPECT_EQ(asked, 0);
  EXPECT_EQ(secondBackend, "hash-512");
  EXPECT_NE(std::find(secondLog.begin(), secondLog.end(),
                      "Embedding stays on feature hashing, 512 dimensions (CPU) while another process makes the "
                      "vectors of the embedding model nomic-embed-text of the setting embeddingModel"),
            secondLog.end());
  EXPECT_EQ(SettingsStore(engine->store().db()).get("embedding.backend"), "server:nomic-embed-text");
  EXPECT_EQ(count(*engine, "SELECT count(*) FROM node_vector WHERE length(embedding) = 4 * 4"), kSeedNodes + 301);
  EXPECT_FALSE(stagingLeft(*engine));
}

// A start through another name of the database (a symbolic link) finds the rebuilders' lock
// that a process holds through the file's own name: one rebuilder per file.
TEST_F(ReindexTest, AStartThroughALinkToTheDatabaseFindsTheLockHeld) {
  {
    auto engine = start();
    useEmbeddingModel(*engine, "nomic-embed-text");
  }
  const std::filesystem::path link = dir_.file("link.sqlite");
  std::filesystem::create_symlink(dir_.file("drovi.sqlite"), link);
  const files::RegularFile held =
      files::openRegularFile(dir_.file("drovi.sqlite.rebuild.lock"), files::OpenFor::creating, 0600);
  ASSERT_EQ(held.outcome, files::RegularFile::Outcome::opened);
  ASSERT_EQ(::flock(held.file.get(), LOCK_EX | LOCK_NB), 0);
  embedRequests_ = 0;
  Engine engine(link.string(), EngineOptions{.ruleBase = ruleBaseSteps()});
  std::vector<std::string> lines;
  engine.onLog([&](const std::string& line) { lines.push_back(line); });
  engine.prepare();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "Embedding stays on feature hashing, 512 dimensions (CPU) while another process makes the "
                      "vectors of the embedding model nomic-embed-text of the setting embeddingModel"),
            lines.end());
  EXPECT_EQ(embedRequests_.load(), 0);
  EXPECT_EQ(SettingsStore(engine.store().db()).get("embedding.backend"), "hash-512");
  EXPECT_FALSE(std::filesystem::exists(dir_.file("link.sqlite.rebuild.lock")));
  EXPECT_FALSE(stagingLeft(engine));
}

// Another process writes all through a rebuild: during every request to the server, a node
// and a question, each with a vector of the stored backend, as a process still on it embeds
// what it writes. The rebuild catches up in rounds and puts its vectors in place once a round
// leaves only what was written while it ran; those rows keep no vector of the old backend and
// are embedded with the new one by the same start.
TEST_F(ReindexTest, ARebuildFinishesWhileAnotherProcessWritesAllThroughIt) {
  {
    auto engine = start();
    useEmbeddingModel(*engine, "nomic-embed-text");
  }
  std::atomic<int> written{0};
  const std::vector<float> oldVector(512, 0.25f);
  std::atomic<Engine*> running{nullptr};
  duringRequest_ = [&](int n) {
    // The rebuild takes a few dozen requests; one that chases the writer for ever is stopped.
    if (n > 200) running.load()->requestStop();
    SQLiteDB other(dir_.file("drovi.sqlite").string());
    // Once the new backend is in place, a process on the old one writes no vector of it.
    if (SettingsStore(other).get("embedding.backend") != "hash-512") return;
    other.transaction([&] {
      const std::int64_t node = NodeStore(other, systemClock())
                                    .upsert(NodeKind::Event, "current", "Written meanwhile " + std::to_string(n), "",
                                            "", std::nullopt, std::nullopt, std::nullopt, 0.5)
                                    .id;
      NodeStore(other, systemClock()).setEmbedding(node, oldVector);
      const std::int64_t question =
          other.insert("INSERT INTO question(text, criteria, created_at) VALUES(?, 'Soon', 0)",
                       {"Asked meanwhile " + std::to_string(n) + "?"});
      QuestionStore(other, systemClock()).setQuestionEmbedding(question, oldVector);
    });
    ++written;
  };
  auto engine = start(nullptr, [&](Engine& e) { running = &e; });
  EXPECT_GT(written.load(), 3);
  EXPECT_EQ(SettingsStore(engine->store().db()).get("embedding.backend"), "server:nomic-embed-text");
  EXPECT_EQ(engine->embedder().backendID(), "server:nomic-embed-text");
  EXPECT_EQ(count(*engine, "SELECT count(*) FROM node WHERE title LIKE 'Written meanwhile %'"), written.load());
  // Every vector is the new backend's; none of the old one is kept.
  for (const char* sql : {"SELECT count(*) FROM node_vector WHERE embedding IS NULL OR length(embedding) <> 16",
                          "SELECT count(*) FROM question WHERE embedding IS NULL OR length(embedding) <> 16",
                          "SELECT count(*) FROM rule WHERE embedding IS NOT NULL AND length(embedding) <> 16"}) {
    EXPECT_EQ(count(*engine, sql), 0) << sql;
  }
  EXPECT_FALSE(stagingLeft(*engine));
}

// A clock that runs `watch` each time it is read while armed: given to a statement profiler,
// it runs between any two statements of the connection the profiler watches.
class WatchingClock final : public Clock {
 public:
  explicit WatchingClock(std::function<void()> watch) : watch_(std::move(watch)) {}
  TimePoint now() const override {
    if (armed.load()) watch_();
    return 0;
  }
  std::atomic<bool> armed{false};

 private:
  std::function<void()> watch_;
};

// A switch that forgets the vectors (a first start, or stored vectors whose backend this
// process cannot serve) forgets them and sets the new backend in one transaction: a writer on
// another connection that stores a vector of the old backend whenever it finds one missing,
// checked against the stored backend as every writer of a vector is, and that runs between
// every two statements of the starting engine, never gets a vector of the old backend kept
// under the new one.
TEST_F(ReindexTest, AVectorOfTheOldBackendIsNeverKeptUnderTheNewOneAcrossASwitch) {
  struct Case {
    const char* name;
    std::optional<std::string> stored;  // "embedding.backend" before the start; none: unset
  };
  const Case cases[] = {
      {"first start", std::nullopt},
      {"a stored backend this process cannot serve", "hash-256"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(dir_.file("drovi.sqlite"));
    std::filesystem::remove(dir_.file("drovi.sqlite-wal"));
    std::filesystem::remove(dir_.file("drovi.sqlite-shm"));
    { start(); }
    SQLiteDB other(dir_.file("drovi.sqlite").string());
    // The old backend's vectors: 8 dimensions.
    const std::vector<float> oldVector(8, 0.5f);
    other.execute("UPDATE question SET embedding = ?", {SQLBlob(Vector::data(oldVector))});
    if (c.stored) {
      SettingsStore(other).set("embedding.backend", *c.stored);
    } else {
      other.execute("DELETE FROM kv WHERE key = 'embedding.backend'");
    }
    const std::string oldBackend = c.stored.value_or("hash-256");
    int refilled = 0;
    // As a serve still on the old backend refills what it finds without a vector; a database
    // held by the switch is not waited for.
    WatchingClock clock([&] {
      try {
        other.withoutWaiting([&] {
          other.transaction([&] {
            std::vector<std::int64_t> ids;
            other.forEachRow("SELECT id FROM question WHERE embedding IS NULL", {},
                             [&](const Row& row) { ids.push_back(row.int64("id")); });
            for (const std::int64_t id : ids) {
              if (QuestionStore(other, systemClock()).setQuestionEmbedding(id, oldVector, oldBackend)) ++refilled;
            }
          });
        });
      } catch (const SQLiteError&) {
        // held by the engine: tried again at its next statement
      }
    });
    SQLProfile profile(dir_.file("profile.txt").string(), clock);
    clock.armed = true;
    auto engine = start(&profile);
    clock.armed = false;
    EXPECT_EQ(SettingsStore(engine->store().db()).get("embedding.backend"), "hash-512");
    const std::int64_t questions = count(*engine, "SELECT count(*) FROM question");
    EXPECT_GT(questions, 0);
    EXPECT_EQ(count(*engine, "SELECT count(*) FROM question WHERE length(embedding) = 512 * 4"), questions)
        << refilled << " refilled with the old backend's vectors";
  }
}

// Anything at the path of the rebuild's scratch file that no rebuild made stops the rebuild
// before the server is asked, with one line that names the path and asks for it to be
// removed; it is neither followed nor changed, the stored vectors stay, and once it is gone the
// next start rebuilds.
TEST_F(ReindexTest, SomethingNoRebuildMadeAtTheScratchPathIsNamedAndLeftAsItIs) {
  {
    auto engine = start();
    useEmbeddingModel(*engine, "nomic-embed-text");
  }
  const std::string scratch = std::filesystem::weakly_canonical(dir_.file("drovi.sqlite")).string() + ".rebuild.sqlite";
  const std::filesystem::path target = dir_.file("notes.txt");
  // What is there, as a text: the kind, a link's target, and every file's bytes.
  const auto snapshot = [&] {
    std::string all;
    for (const std::filesystem::path& path : {std::filesystem::path(scratch), target}) {
      std::error_code error;
      const std::filesystem::file_status status = std::filesystem::symlink_status(path, error);
      all += path.string() + ":" + std::to_string(static_cast<int>(status.type()));
      if (std::filesystem::is_symlink(status)) all += "->" + std::filesystem::read_symlink(path).string();
      if (std::filesystem::is_directory(status)) {
        for (const auto& entry : std::filesystem::directory_iterator(path)) all += " " + entry.path().string();
      }
      if (std::filesystem::is_regular_file(status)) all += "=" + files::readFile(path);
      all += "\n";
    }
    return all;
  };
  struct Case {
    const char* name;
    std::function<void()> make;
    const char* what;
  };
  const Case cases[] = {
      {"a link to a file", [&] { std::filesystem::create_symlink(target, scratch); }, "is a symbolic link"},
      {"a dangling link", [&] { std::filesystem::create_symlink(dir_.file("gone.sqlite"), scratch); },
       "is a symbolic link"},
      {"a folder",
       [&] {
         std::filesystem::create_directory(scratch);
         files::writeAtomically(std::filesystem::path(scratch) / "kept.txt", "kept");
       },
       "is a folder"},
      {"a text file", [&] { files::writeAtomically(scratch, "the owner's notes\n"); },
       "is a file that no rebuild made"},
      {"another program's database",
       [&] {
         SQLiteDB foreign(scratch);
         foreign.execute("PRAGMA journal_mode = DELETE");
         foreign.execute("CREATE TABLE ledger(entry TEXT)");
         foreign.execute("INSERT INTO ledger VALUES('kept')");
       },
       "is a file that no rebuild made"},
  };
  files::writeAtomically(target, "the owner's file\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.make();
    const std::string before = snapshot();
    clearLog();
    embedRequests_ = 0;
    auto engine = start();
    EXPECT_EQ(embedRequests_.load(), 0);
    EXPECT_EQ(SettingsStore(engine->store().db()).get("embedding.backend"), "hash-512");
    EXPECT_EQ(engine->embedder().backendID(), "hash-512");
    const std::vector<std::string> lines = embeddingLines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "Embedding stays on feature hashing, 512 dimensions (CPU): " + scratch + " " + c.what +
                                ", where a rebuild keeps the vectors it makes; it is left as it is: remove "
                                "it, and the next start makes the vectors of the embedding model "
                                "nomic-embed-text of the setting embeddingModel.");
    // The command that switches at once says the same, and changes nothing either.
    EXPECT_EQ(engine->switchEmbedding("mxbai-embed-large"),
              "embeddingModel was not changed: " + scratch + " " + c.what +
                  ", where a rebuild keeps the vectors it makes; it is left as it is: remove it and try again.");
    EXPECT_EQ(engine->registry().settings().embeddingModel, "nomic-embed-text");
    EXPECT_EQ(snapshot(), before);
    std::filesystem::remove_all(scratch);
  }
  // With the path clear, the next start rebuilds.
  auto engine = start();
  EXPECT_EQ(SettingsStore(engine->store().db()).get("embedding.backend"), "server:nomic-embed-text");
  EXPECT_EQ(files::readFile(target), "the owner's file\n");
}

// A sleeper that returns at once, counting its sleeps, and that `onSleep` sees first.
class WatchingSleeper final : public Sleeper {
 public:
  explicit WatchingSleeper(std::function<void(int)> onSleep) : onSleep_(std::move(onSleep)) {}
  void sleep(double) override { onSleep_(++sleeps_); }
  int sleeps() const { return sleeps_.load(); }

 private:
  std::function<void(int)> onSleep_;
  std::atomic<int> sleeps_{0};
};

// Another process holds the database in write transactions of its own, one after another,
// while the rebuild puts its vectors in place: each try of the move that finds the database
// held waits on the engine's sleeper, and the move goes ahead once the writer lets it in, with
// the start on the new backend; a writer that holds it through every try leaves the vectors
// made and kept, with words that say the switch completes at the next start, which does so.
TEST_F(ReindexTest, TheMoveGoesAheadBetweenAnotherProcesssWriteTransactions) {
  struct Case {
    const char* name;
    int holds;  // the writer's transactions, each held until the move has tried once; 0: held throughout
  };
  const Case cases[] = {
      {"writes in short transactions", 8},
      {"holds the database throughout", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(dir_.file("drovi.sqlite"));
    std::filesystem::remove(dir_.file("drovi.sqlite-wal"));
    std::filesystem::remove(dir_.file("drovi.sqlite-shm"));
    {
      auto engine = start();
      useEmbeddingModel(*engine, "nomic-embed-text");
    }
    std::mutex mutex;
    std::condition_variable changed;
    bool staging = false;  // the server has been asked: the rebuild has begun
    bool given = false;    // the start gave the move up (its line is logged) or ended
    int released = 0;      // the writer's transactions committed
    int tried = 0;         // the move's tries that found the database held
    std::atomic<int> written{0};
    const auto signal = [&](const std::function<void()>& change) {
      {
        std::lock_guard<std::mutex> guard(mutex);
        change();
      }
      changed.notify_all();
    };
    bool holding = false;  // the writer's first transaction is open
    // The first batch is answered once the writer holds the database: the move comes after.
    duringRequest_ = [&](int n) {
      signal([&] { staging = true; });
      if (n != 2) return;
      std::unique_lock<std::mutex> guard(mutex);
      changed.wait(guard, [&] { return holding; });
    };
    // Each try of the move that found the database held waits until the writer has committed
    // the transaction it found (or the writer is done).
    WatchingSleeper sleeper([&](int n) {
      signal([&] { tried = n; });
      if (c.holds == 0) return;
      std::unique_lock<std::mutex> guard(mutex);
      changed.wait(guard, [&] { return released >= n || released >= c.holds; });
    });
    std::thread writer([&] {
      {
        std::unique_lock<std::mutex> guard(mutex);
        changed.wait(guard, [&] { return staging; });
      }
      SQLiteDB other(dir_.file("drovi.sqlite").string());
      const std::vector<float> oldVector(512, 0.25f);
      bool switched = false;
      for (int i = 0; !switched && (c.holds == 0 ? i < 1 : i < c.holds); ++i) {
        other.transaction([&] {
          // A process on the old backend writes no vector of it once the new one is in place.
          switched = SettingsStore(other).getChecked("embedding.backend") != "hash-512";
          if (switched) return;
          NodeStore nodes(other, systemClock());
          const std::int64_t node = nodes
                                        .upsert(NodeKind::Event, "current", "Written meanwhile " + std::to_string(i),
                                                "", "", std::nullopt, std::nullopt, std::nullopt, 0.5)
                                        .id;
          nodes.setEmbedding(node, oldVector, "hash-512");
          ++written;
          signal([&] { holding = true; });
          std::unique_lock<std::mutex> guard(mutex);
          changed.wait(guard, [&] { return given || (c.holds > 0 && tried > i); });
        });
        signal([&] { released = i + 1; });
      }
      signal([&] {
        released = c.holds;
        holding = true;
      });
    });
    EngineOptions options;
    options.ruleBase = ruleBaseSteps();
    options.sleeper = &sleeper;
    std::vector<std::string> lines;
    std::optional<Engine> engine(std::in_place, dir_.file("drovi.sqlite").string(), options);
    engine->onLog([&](const std::string& line) {
      lines.push_back(line);
      if (line.starts_with("Embedding stays on")) signal([&] { given = true; });
    });
    engine->prepare();
    signal([&] { given = true; });
    writer.join();
    duringRequest_ = nullptr;
    const std::int64_t nodes = count(*engine, "SELECT count(*) FROM node");
    if (c.holds > 0) {
      // The move found the writer's transactions in its way, and went ahead between two.
      EXPECT_GE(sleeper.sleeps(), 1);
      EXPECT_GE(written.load(), 1);
      EXPECT_EQ(SettingsStore(engine->store().db()).get("embedding.backend"), "server:nomic-embed-text");
      EXPECT_EQ(engine->embedder().backendID(), "server:nomic-embed-text");
      EXPECT_EQ(count(*engine, "SELECT count(*) FROM node WHERE title LIKE 'Written meanwhile %'"), written.load());
      EXPECT_EQ(count(*engine, "SELECT count(*) FROM node_vector WHERE length(embedding) = 16"), nodes);
      EXPECT_FALSE(stagingLeft(*engine));
      continue;
    }
    EXPECT_EQ(sleeper.sleeps(), 599);
    EXPECT_EQ(SettingsStore(engine->store().db()).get("embedding.backend"), "hash-512");
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "Embedding stays on feature hashing, 512 dimensions (CPU) for now: the vectors of the "
                        "embedding model nomic-embed-text of the setting embeddingModel are made, but other processes "
                        "held the database through every try to put them in place (SQLite error 5: database is "
                        "locked); the switch completes at the next start."),
              lines.end());
    EXPECT_EQ(EmbeddingStore(engine->store().db()).stagedCount(),
              count(*engine,
                    "SELECT (SELECT count(*) FROM node) - 1 + (SELECT count(*) FROM question) + "
                    "(SELECT count(*) FROM rule)"));
    engine.reset();
    // The next start only moves them: the server is asked for the check and the node written
    // meanwhile.
    embedRequests_ = 0;
    auto next = start();
    EXPECT_EQ(SettingsStore(next->store().db()).get("embedding.backend"), "server:nomic-embed-text");
    EXPECT_EQ(count(*next, "SELECT count(*) FROM node_vector WHERE length(embedding) = 16"), nodes);
    EXPECT_EQ(embedRequests_.load(), 2);
    EXPECT_FALSE(stagingLeft(*next));
  }
}

// A database on the built-in 512-dimension hashing with more nodes than one piece of the move
// takes, and the setting naming the server's model: the next start rebuilds every vector.
class MoveInPiecesTest : public ReindexTest {
 protected:
  MoveInPiecesTest() {
    auto engine = start();
    SQLiteDB& db = engine->store().db();
    NodeStore nodes(db, systemClock());
    db.transaction([&] {
      for (int n = 0; n < 2100; ++n) {
        const std::int64_t id = nodes
                                    .upsert(NodeKind::Event, "current", "Event " + std::to_string(n), "", "",
                                            std::nullopt, std::nullopt, std::nullopt, 0.5)
                                    .id;
        nodes.setEmbedding(id, oldVector);
      }
    });
    // A copy of the old vectors beside the database, as a search leaves it.
    EXPECT_EQ(engine->index().dimension(), 512u);
    useEmbeddingModel(*engine, "nomic-embed-text");
  }
  ~MoveInPiecesTest() override { setAfterMovePiece(nullptr); }

  // What another connection reads of the vectors: the backend and the lengths of the vectors.
  static std::string seen(SQLiteDB& db) {
    std::string lengths;
    for (const Row& row : db.query("SELECT DISTINCT length(embedding) AS bytes FROM node_vector "
                                   "WHERE embedding IS NOT NULL ORDER BY bytes")) {
      lengths += ' ';
      lengths += std::to_string(row.int64("bytes"));
    }
    return SettingsStore(db).get("embedding.backend").value_or("none") + ":" + lengths;
  }
  // Every vector is of the server's model, none of the old backend, and nothing is left
  // beside the database.
  void expectMovedWhole(Engine& engine) {
    EXPECT_EQ(SettingsStore(engine.store().db()).get("embedding.backend"), "server:nomic-embed-text");
    EXPECT_EQ(count(engine, "SELECT count(*) FROM node_vector WHERE length(embedding) = 16"),
              count(engine, "SELECT count(*) FROM node"));
    EXPECT_EQ(count(engine, "SELECT count(*) FROM sqlite_master WHERE name = 'node_vector_aside'"), 0);
    EXPECT_FALSE(stagingLeft(engine));
    EXPECT_EQ(engine.index().dimension(), 4u);
    EXPECT_EQ(engine.index().count(), static_cast<size_t>(count(engine, "SELECT count(*) FROM node")));
  }

  const std::vector<float> oldVector = std::vector<float>(512, 0.25f);
};

// Another process between any two transactions of the move reads the old vectors with the old
// backend, and writes as usual: a node made, one deleted, a vector of the old backend written.
// Once the vectors are in place it reads only the new ones, and a vector of the old backend
// it writes then is refused. The start ends on the new backend with every vector of it: the
// node made meanwhile is embedded with it after the move.
TEST_F(MoveInPiecesTest, AnotherProcessSeesTheOldVectorsBetweenThePiecesAndOnlyTheNewAfter) {
  SQLiteDB other(dir_.file("drovi.sqlite").string());
  std::vector<std::string> views;
  std::int64_t made = 0;
  bool refused = false;
  setAfterMovePiece([&] {
    views.push_back(seen(other));
    NodeStore nodes(other, systemClock());
    if (views.size() == 1) {
      other.transaction([&] {
        made = nodes
                   .upsert(NodeKind::Event, "current", "Made meanwhile", "", "", std::nullopt, std::nullopt,
                           std::nullopt, 0.5)
                   .id;
        EXPECT_TRUE(nodes.setEmbedding(made, oldVector, "hash-512"));
        nodes.deleteNode(other.scalarInt("SELECT max(id) FROM node WHERE title LIKE 'Event %'"));
        EXPECT_TRUE(nodes.setEmbedding(other.scalarInt("SELECT min(id) FROM node"), oldVector, "hash-512"));
      });
    } else if (views.back().starts_with("server:") && !refused) {
      refused = !nodes.setEmbedding(made, oldVector, "hash-512");
    }
  });
  auto engine = start();
  setAfterMovePiece(nullptr);
  // Three pieces of nodes, the move, the clearing of the old vectors.
  ASSERT_GE(views.size(), 5u);
  const auto moved = std::find(views.begin(), views.end(), "server:nomic-embed-text: 16");
  ASSERT_NE(moved, views.end());
  EXPECT_GE(moved - views.begin(), 3);
  for (auto view = views.begin(); view != views.end(); ++view) {
    EXPECT_EQ(*view, view < moved ? "hash-512: 2048" : "server:nomic-embed-text: 16") << view - views.begin();
  }
  EXPECT_TRUE(refused);
  EXPECT_EQ(count(*engine, "SELECT count(*) FROM node WHERE title = 'Made meanwhile'"), 1);
  EXPECT_EQ(count(*engine, "SELECT count(*) FROM node WHERE title LIKE 'Event %'"), 2099);
  expectMovedWhole(*engine);
}

// A process that ends midway through the move (killed, or failing) leaves the stored vectors
// whole: before the vectors are in place the old ones with the old backend, after it the new
// ones, with a table of vectors beside them. The next start goes on and ends on the new
// backend with nothing left beside the vectors.
TEST_F(MoveInPiecesTest, AStartEndedMidwayThroughTheMoveIsCompletedByTheNext) {
  struct Case {
    const char* name;
    const char* stored;  // the backend stored when it ended
    int after;           // it ends after the first transaction with that backend stored and after this many more
  };
  const Case cases[] = {
      {"after the first piece of vectors", "hash-512", 0},
      {"after the last piece of vectors", "hash-512", 2},
      {"after the vectors went in place", "server:nomic-embed-text", 0},
      {"after the first piece of the old vectors was cleared", "server:nomic-embed-text", 1},
  };
  const std::filesystem::path kept = dir_.file("kept.sqlite");
  std::filesystem::copy_file(dir_.file("drovi.sqlite"), kept);
  struct Ended {};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::copy_file(kept, dir_.file("drovi.sqlite"), std::filesystem::copy_options::overwrite_existing);
    std::filesystem::remove(dir_.file("drovi.sqlite-wal"));
    std::filesystem::remove(dir_.file("drovi.sqlite-shm"));
    SQLiteDB other(dir_.file("drovi.sqlite").string());
    int matching = 0;
    setAfterMovePiece([&] {
      if (SettingsStore(other).get("embedding.backend") == c.stored && matching++ == c.after) throw Ended{};
    });
    EXPECT_THROW(start(), Ended);
    setAfterMovePiece(nullptr);
    EXPECT_EQ(seen(other), std::string(c.stored) + (std::string_view(c.stored) == "hash-512" ? ": 2048" : ": 16"));
    EXPECT_EQ(other.scalarInt("SELECT count(*) FROM sqlite_master WHERE name = 'node_vector_aside'"), 1);
    auto next = start();
    expectMovedWhole(*next);
  }
}

// ---------------------------------------------------------------------------------------------
// The vector index is read from the node table at its first use, not at the start; the
// keyword index is the database's own and is never read whole.

class IndexLoadingTest : public ReindexTest {
 protected:
  // How often the engine's database ran the statement that reads every node vector (which
  // makes the copy the vector index reads), the one that read every node's text for a
  // keyword index in memory, and the keyword index's lookup in the database.
  std::int64_t vectorReads() { return runsOf("kStoredNodes", "vector_store.cpp"); }
  std::int64_t keywordReads() { return profile_.entry(kKeywordsKey).runs; }
  std::int64_t keywordLookups() { return runsOf("kKeywordHolders", "keyword_store.cpp"); }
  // The runs of the statement `name` that the file `file` declares.
  std::int64_t runsOf(std::string_view name, std::string_view file) {
    for (const DeclaredStatement& s : declaredStatements()) {
      if (s.name == name && s.file.ends_with(file)) return profile_.entry("drovi.sqlite: " + std::string(s.text)).runs;
    }
    ADD_FAILURE() << "no statement " << name;
    return -1;
  }

  static constexpr const char* kKeywordsKey = "drovi.sqlite: SELECT id, title, summary FROM node";

  test::FakeClock profileClock_;  // never advanced: the profile writes no file
  SQLProfile profile_{dir_.file("profile.txt").string(), profileClock_};
};

TEST_F(IndexLoadingTest, AStartAndACommandThatNeverSearchesReadNoVector) {
  auto engine = start(&profile_);
  // What the database summary asks for.
  EXPECT_EQ(StatsStore(engine->store().db()).stats().embedded, kSeedNodes);
  engine->embedder().backendLabel();
  engine->spendThisMonth();
  EXPECT_EQ(vectorReads(), 0);
  EXPECT_EQ(keywordReads(), 0);
  EXPECT_EQ(keywordLookups(), 0);
  // The start still embedded the nodes and logged it.
  EXPECT_EQ(embeddingLines(),
            std::vector<std::string>{"Embedding 266 items with feature hashing, 512 dimensions (CPU)"});

  // The first search reads the vectors once; later ones read nothing, and keyword searches
  // never read every node's text.
  EXPECT_EQ(engine->index().count(), static_cast<size_t>(kSeedNodes));
  EXPECT_EQ(vectorReads(), 1);
  EXPECT_EQ(engine->lexicon().count(), static_cast<size_t>(kSeedNodes));
  engine->index().search(Embedder::hashed("oil supply", 512), {});
  const std::int64_t lookups = keywordLookups();
  EXPECT_FALSE(engine->lexicon().scores("oil supply").empty());
  EXPECT_EQ(keywordLookups(), lookups + 1);  // one statement a search
  EXPECT_EQ(vectorReads(), 1);
  EXPECT_EQ(keywordReads(), 0);

  // A re-index marks the vectors for reading again at their next use; the vector index takes
  // the copy it made, which nothing changed since.
  engine->reindex();
  EXPECT_EQ(vectorReads(), 1);
  EXPECT_EQ(engine->index().dimension(), 512u);
  EXPECT_EQ(engine->lexicon().count(), static_cast<size_t>(kSeedNodes));
  EXPECT_EQ(vectorReads(), 1);
  EXPECT_EQ(keywordReads(), 0);
}

TEST_F(IndexLoadingTest, AnEngineThatNeverStartedKeepsItsVectorIndexEmpty) {
  EngineOptions options;
  options.profile = &profile_;
  Engine engine(dir_.file("drovi.sqlite").string(), options);
  EXPECT_EQ(engine.index().count(), 0u);
  // The keyword index is the database's own: it holds every node there is.
  EXPECT_EQ(engine.lexicon().count(), static_cast<size_t>(count(engine, "SELECT count(*) FROM node")));
  EXPECT_EQ(vectorReads() + keywordReads(), 0);
}

TEST_F(IndexLoadingTest, ThreadsThatSearchFirstTogetherShareOneLoad) {
  auto engine = start(&profile_);
  constexpr int kThreads = 8;
  std::latch ready(kThreads);
  std::vector<size_t> vectors(kThreads), keywords(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      ready.arrive_and_wait();
      if (t % 2 == 0) {
        vectors[t] = engine->index().count();
        keywords[t] = engine->lexicon().count();
      } else {
        // Some first uses come from inside a transaction, holding the database's lock.
        engine->store().db().transaction([&] {
          keywords[t] = engine->lexicon().count();
          vectors[t] = engine->index().count();
        });
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(vectors, std::vector<size_t>(kThreads, kSeedNodes));
  EXPECT_EQ(keywords, std::vector<size_t>(kThreads, kSeedNodes));
  EXPECT_EQ(vectorReads(), 1);
  EXPECT_EQ(keywordReads(), 0);
}

// A node written after the start, with its vector added to the vector index as every writer
// does, is found exactly once, whether the indexes were read before or after it.
TEST_F(IndexLoadingTest, ANodeWrittenAfterTheStartIsFoundOnceWhenTheIndexesAreReadBeforeOrAfterIt) {
  struct Case {
    bool readFirst;
    const char* title;
    const char* query;
  };
  const Case cases[] = {
      {true, "Zanzibar clove harvest", "zanzibar clove"},
      {false, "Madagascar vanilla auction", "madagascar vanilla"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    auto engine = start();
    if (c.readFirst) {
      engine->index().count();
      engine->lexicon().count();
    }
    const std::string summary = "Quayside report";
    const std::vector<float> vector = Embedder::hashed(std::string(c.title) + ". " + summary, 512);
    Store& store = engine->store();
    const std::int64_t id =
        NodeStore(store.db(), systemClock())
            .upsert(NodeKind::Event, "current", c.title, summary, "", std::nullopt, std::nullopt, std::nullopt, 0.5)
            .id;
    NodeStore(store.db(), systemClock()).setEmbedding(id, vector);
    engine->index().add(id, NodeKind::Event, "current", vector);

    const auto nodes = static_cast<size_t>(count(*engine, "SELECT count(*) FROM node"));
    EXPECT_EQ(engine->index().count(), nodes);
    EXPECT_EQ(engine->lexicon().count(), nodes);
    VectorIndex::SearchOptions options;
    options.limit = nodes;
    const std::vector<VectorIndex::Hit> hits = engine->index().search(vector, options);
    ASSERT_FALSE(hits.empty());
    EXPECT_EQ(hits.front().id, id);
    EXPECT_EQ(std::count_if(hits.begin(), hits.end(), [&](const VectorIndex::Hit& h) { return h.id == id; }), 1);
    const Lexicon::Scores scores = engine->lexicon().scores(c.query);
    ASSERT_EQ(scores.size(), 1u);
    EXPECT_NEAR(test::scoreOf(scores, id).value_or(0), 1.0, 1e-12);
  }
}

}  // namespace
}  // namespace drovi
