// One embedding backend for every stored vector: a vector is stored only under the backend that
// made it, checked where it is written, and a long-lived engine follows a switch another
// process (here: another engine on the same file) made, without a restart.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "drovi/database/graph_store.h"
#include "drovi/database/node_store.h"
#include "drovi/database/question_store.h"
#include "drovi/database/reference_case_store.h"
#include "drovi/database/rule_store.h"
#include "drovi/database/settings_store.h"
#include "drovi/database/sqlite_db.h"
#include "drovi/database/store.h"
#include "drovi/engine/engine.h"
#include "drovi/graph/embedder.h"
#include "drovi/graph/vector_index.h"
#include "drovi/json/json_value.h"
#include "drovi/modules/reference_cases.h"
#include "drovi/modules/rule_base.h"
#include "drovi/panel/dossier.h"
#include "drovi/panel/question_intake.h"
#include "drovi/providers/provider_registry.h"
#include "drovi/records/expert_modules.h"
#include "drovi/records/reference_case.h"
#include "drovi/records/vector.h"
#include "support/env_guard.h"
#include "support/fake_clock.h"
#include "support/stub_http_server.h"
#include "support/temp_dir.h"
#include "support/test_sql.h"

namespace drovi {
namespace {

using test::StubHttpServer;
using test::StubReply;
using test::StubRequest;

// The stub's models: each answers every text with its one unit vector, so a stored vector
// tells which model made it. m8a and m3b differ in length; m8a and m8b, mA and mB have the same
// length. Any other model is one the server lacks (404).
const std::map<std::string, std::vector<double>>& modelVectors() {
  static const std::map<std::string, std::vector<double>> vectors = {
      {"m8a", {1, 0, 0, 0, 0, 0, 0, 0}},
      {"m8b", {0, 0, 1, 0, 0, 0, 0, 0}},
      {"m3b", {0, 1, 0}},
      {"mA", {1, 0, 0, 0}},
      {"mB", {0, 1, 0, 0}},
  };
  return vectors;
}

// The stored form of a model's vector, as the engine writes it, in hexadecimal as SQLite's
// hex() gives it.
std::string blobOf(const std::string& model) {
  const std::vector<double>& v = modelVectors().at(model);
  const std::vector<float> floats(v.begin(), v.end());
  std::string hex;
  for (const std::uint8_t byte : Vector::data(floats)) hex += fmt::format("{:02X}", byte);
  return hex;
}

class EmbeddingBackendTest : public ::testing::Test {
 protected:
  EmbeddingBackendTest() {
    env_.set("DROVI_NO_KEYCHAIN", "1");
    env_.set("DROVI_OLLAMA_URL", server_.baseURL());
    // The start-up's map preparation: refused at once, never the internet.
    env_.set("DROVI_MAPS_URL", "http://127.0.0.1:9");
    env_.set("DROVI_GEONAMES_URL", "http://127.0.0.1:9");
    server_.onRequest("POST", "/api/embed", [this](const StubRequest& request) {
      const JSONValue body = JSONValue::parse(request.body);
      const std::string model = body["model"].stringValue().value_or("");
      std::function<void(const std::string&)> during;
      {
        std::lock_guard<std::mutex> guard(lock_);
        asked_.push_back(model);
        during = std::exchange(duringNext_, {});
        // Down: the connection closes unanswered, as a server that stopped leaves it.
        if (down_) return StubReply::drop();
      }
      // The test's step at this request, before it is answered: another process's switch.
      if (during) during(model);
      const auto found = modelVectors().find(model);
      if (found == modelVectors().end()) return StubReply::json(404, R"({"error":"model not found"})");
      JSONValue::Array vector;
      for (double x : found->second) vector.emplace_back(x);
      JSONValue::Array vectors;
      for (size_t i = 0; i < body["input"].arrayValue().size(); ++i) vectors.emplace_back(vector);
      return StubReply::json(200, JSONValue::object({{"embeddings", JSONValue(std::move(vectors))}}).text());
    });
  }

  std::string path() { return dir_.file(file_).string(); }

  // An engine on the test's database after its start-up, with the rule base's steps, embedding
  // with `model`.
  std::unique_ptr<Engine> start(const std::string& model) {
    EngineOptions options;
    options.ruleBase = ruleBaseSteps();
    options.sleeper = &sleeper_;
    options.clock = &clock_;
    auto engine = std::make_unique<Engine>(path(), options);
    engine->onLog([this](const std::string& line) {
      std::lock_guard<std::mutex> guard(lock_);
      log_.push_back(line);
    });
    engine->registry().updateSettings([&](EngineSettings& s) { s.embeddingModel = model; });
    engine->prepare();
    return engine;
  }

  // Runs `step` once, at the next embedding request, before that request is answered.
  void atNextRequest(std::function<void(const std::string& model)> step) {
    std::lock_guard<std::mutex> guard(lock_);
    duringNext_ = std::move(step);
  }

  // What another process's finished switch leaves: the setting "embedding.backend" moved on.
  void storeBackend(const std::string& backend) {
    SQLiteDB other(path());
    SettingsStore(other).set("embedding.backend", backend);
  }

  // The embedding server stops answering (true) or answers again.
  void setDown(bool down) {
    std::lock_guard<std::mutex> guard(lock_);
    down_ = down;
  }

  std::vector<std::string> asked() {
    std::lock_guard<std::mutex> guard(lock_);
    return asked_;
  }

  static std::optional<std::string> storedBlob(Engine& engine, const std::string& sql, std::int64_t id) {
    const Rows rows = engine.store().db().query(sql, {id});
    if (rows.empty()) return std::nullopt;
    return rows.front().optText("v");
  }

  test::EnvGuard env_;
  test::TempDir dir_;
  std::string file_ = "drovi.sqlite";  // the database's name in dir_
  test::FakeClock clock_;
  test::FakeSleeper sleeper_;
  std::mutex lock_;
  bool down_ = false;                                   // under lock_
  std::vector<std::string> log_;                        // under lock_
  std::vector<std::string> asked_;                      // under lock_: the model of each request
  std::function<void(const std::string&)> duringNext_;  // under lock_
  // Last, so that it goes first: its handler uses the members above until it has stopped.
  StubHttpServer server_;
};

constexpr const char* kQuestionVector =
    "SELECT hex(embedding) AS v FROM question WHERE id = ? AND embedding IS NOT NULL";

// A question asked by a long-lived engine whose embedding request is out while another
// process switches from m8a to m3b and moves every vector in place: its m8a vector is not
// stored among the m3b ones; the engine takes up m3b, and the question gets its m3b vector.
TEST_F(EmbeddingBackendTest, AQuestionAskedWhileAnotherProcessSwitchesGetsTheNewBackendsVector) {
  auto serving = start("m8a");
  ASSERT_EQ(SettingsStore(serving->store().db()).get("embedding.backend"), "server:m8a");
  ASSERT_GT(serving->index().count(), 0);

  atNextRequest([&](const std::string& model) {
    ASSERT_EQ(model, "m8a");
    // Another process: its own engine, the same file, the whole switch while the request waits.
    Engine other(path(), EngineOptions{.sleeper = &sleeper_, .ruleBase = ruleBaseSteps()});
    ASSERT_EQ(other.switchEmbedding("m3b"), std::nullopt);
  });
  NewQuestion question;
  question.text = "Will the harbour reopen before the spring?";
  question.origin = "webhook";
  const std::int64_t id = addQuestion(*serving, question);

  EXPECT_EQ(SettingsStore(serving->store().db()).get("embedding.backend"), "server:m3b");
  EXPECT_EQ(storedBlob(*serving, kQuestionVector, id), blobOf("m3b"));
  EXPECT_EQ(serving->store().db().scalarInt("SELECT count(*) FROM question WHERE length(embedding) <> 12"), 0);
  EXPECT_EQ(serving->embedder().backendID(), "server:m3b");
  // Its searches read the moved vectors: a query of the new backend is of the index's length.
  EXPECT_EQ(serving->index().dimension(), 3u);
}

// A long-lived engine follows a switch another process finished, without a restart, whether
// or not the two models' vectors have the same length: the check compares backends.
TEST_F(EmbeddingBackendTest, ALongLivedEngineFollowsASwitchAnotherProcessMade) {
  struct Case {
    const char* name;
    const char* from;
    const char* to;
    size_t length;
  };
  const Case cases[] = {
      {"same length", "mA", "mB", 4},
      {"another length", "m8a", "m3b", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    file_ = std::string(c.from) + ".sqlite";
    auto serving = start(c.from);
    ASSERT_GT(serving->index().count(), 0);
    {
      Engine other(path(), EngineOptions{.sleeper = &sleeper_, .ruleBase = ruleBaseSteps()});
      ASSERT_EQ(other.switchEmbedding(c.to), std::nullopt);
    }
    NewQuestion question;
    question.text = "Will the harbour reopen before the spring?";
    question.origin = "webhook";
    const std::int64_t id = addQuestion(*serving, question);
    EXPECT_EQ(storedBlob(*serving, kQuestionVector, id), blobOf(c.to));
    EXPECT_EQ(serving->embedder().backendID(), std::string("server:") + c.to);
    EXPECT_EQ(asked().back(), c.to);
    {
      std::lock_guard<std::mutex> guard(lock_);
      const std::string followed =
          std::string("Embedding follows the stored vectors to ") + c.to + " on the local model server (GPU)";
      EXPECT_NE(std::find(log_.begin(), log_.end(), followed), log_.end());
    }
    // A query (the dossier's) is compared with the moved vectors.
    const Embedder::Embedded query = serving->embed("harbour");
    ASSERT_EQ(query.vectors.size(), 1u);
    EXPECT_EQ(query.vectors.front().size(), c.length);
    EXPECT_EQ(serving->index().dimension(), c.length);
  }
}

// Every writer of a vector checks the stored backend in its write's transaction: when another
// process switched between the request and the write, the old model's vector is not stored and
// the row stays without one (or gets the new backend's, made after the switch).
TEST_F(EmbeddingBackendTest, EveryWriterLeavesTheRowWithoutTheOldBackendsVector) {
  auto engine = start("mA");
  SQLiteDB& db = engine->store().db();
  struct Writer {
    const char* name;
    // Adds a row without a vector and has it embedded and stored; the row's id.
    std::function<std::int64_t()> write;
    const char* vectorSQL;
  };
  const std::vector<Writer> writers = {
      {"the start's node vectors",
       [&] {
         const std::int64_t id = NodeStore(db, systemClock())
                                     .upsert(NodeKind::Event, "current", "Harbour closes", "", "", std::nullopt,
                                             std::nullopt, std::nullopt, 0.5)
                                     .id;
         engine->reindex();
         return id;
       },
       "SELECT hex(embedding) AS v FROM node_vector WHERE node_id = ? AND embedding IS NOT NULL"},
      {"the questions' vectors",
       [&] {
         NewQuestion q;
         q.text = "Will the harbour close?";
         q.origin = "test";
         const std::int64_t id = QuestionStore(db, systemClock()).upsertQuestion(q).id;
         engine->embedQuestions();
         return id;
       },
       kQuestionVector},
      {"a question asked",
       [&] {
         NewQuestion q;
         q.text = "Will the harbour close for good?";
         q.origin = "webhook";
         return addQuestion(*engine, q);
       },
       kQuestionVector},
      {"the rules' vectors",
       [&] {
         ExpertRule rule;
         rule.module = "test";
         rule.title = "Harbours close in storms";
         rule.when = "a storm";
         rule.then = "the harbour closes";
         const std::int64_t id = RuleStore(db, systemClock()).insertRule(rule, std::nullopt);
         embedRules(*engine);
         return id;
       },
       "SELECT hex(embedding) AS v FROM rule WHERE id = ? AND embedding IS NOT NULL"},
      {"the reference cases' vectors",
       [&] {
         ResolvedQuestion q;
         q.source = "manifold";
         q.externalID = "harbour-1";
         q.text = "Will the harbour close in March?";
         q.group = "manifold:harbour-1";
         ReferenceCaseStore(db).insertReferenceCases({q});
         const std::int64_t id = db.scalarInt("SELECT max(id) FROM reference_case");
         embedReferenceCases(*engine);
         return id;
       },
       "SELECT hex(embedding) AS v FROM reference_case WHERE id = ? AND embedding IS NOT NULL"},
  };
  std::string backend = "mA";
  for (const Writer& writer : writers) {
    SCOPED_TRACE(writer.name);
    const std::string next = backend == "mA" ? "mB" : "mA";
    // The request goes out with the stored backend; the switch lands before its answer.
    atNextRequest([&](const std::string& model) {
      EXPECT_EQ(model, backend);
      storeBackend("server:" + next);
    });
    const std::int64_t id = writer.write();
    const std::optional<std::string> stored = storedBlob(*engine, writer.vectorSQL, id);
    EXPECT_NE(stored, blobOf(backend));
    if (stored) {
      EXPECT_EQ(*stored, blobOf(next));
    }
    EXPECT_EQ(SettingsStore(db).get("embedding.backend"), "server:" + next);
    backend = next;
  }
}

// Rows left without a vector by a refused write are filled by the next embedding, made by the
// backend the engine has taken up.
TEST_F(EmbeddingBackendTest, ARowLeftWithoutAVectorIsFilledByTheStoredBackendLater) {
  auto engine = start("mA");
  SQLiteDB& db = engine->store().db();
  NewQuestion q;
  q.text = "Will the harbour close?";
  q.origin = "test";
  const std::int64_t id = QuestionStore(db, systemClock()).upsertQuestion(q).id;
  atNextRequest([&](const std::string&) { storeBackend("server:mB"); });
  engine->embedQuestions();
  EXPECT_EQ(storedBlob(*engine, kQuestionVector, id), std::nullopt);
  engine->embedQuestions();
  EXPECT_EQ(storedBlob(*engine, kQuestionVector, id), blobOf("mB"));
  EXPECT_EQ(engine->embedder().backendID(), "server:mB");
}

// A long-lived engine after an outage of its embedding server: within the window after the
// failure a question is stored without a vector and no request is sent; once the window has
// passed, the server that came back is asked again and the next question gets its vector.
// The error a query meets says the server does not answer, not to drop the chosen model.
TEST_F(EmbeddingBackendTest, AnEngineUsesItsEmbeddingServerAgainAfterAnOutage) {
  auto engine = start("mA");
  SQLiteDB& db = engine->store().db();
  const auto ask = [&](const std::string& text) {
    NewQuestion q;
    q.text = text;
    q.origin = "webhook";
    return addQuestion(*engine, q);
  };
  setDown(true);
  const std::int64_t during = ask("Will the harbour close in the storm?");
  EXPECT_EQ(storedBlob(*engine, kQuestionVector, during), std::nullopt);
  const size_t asked = this->asked().size();
  clock_.advance(Embedder::kFailureSeconds - 1);
  try {
    engine->embed("harbour");
    ADD_FAILURE() << "no error";
  } catch (const ServiceError& error) {
    const std::string what = error.what();
    EXPECT_NE(what.find("the embedding model mA at " + server_.baseURL() + " does not answer"), std::string::npos)
        << what;
    EXPECT_NE(what.find("check that its server runs"), std::string::npos) << what;
    EXPECT_EQ(what.find("--default"), std::string::npos) << what;
  }
  EXPECT_EQ(this->asked().size(), asked);

  setDown(false);
  clock_.advance(1);
  const std::int64_t after = ask("Will the harbour reopen after the storm?");
  EXPECT_EQ(storedBlob(*engine, kQuestionVector, after), blobOf("mA"));
  // The question left without a vector is taken up with it.
  EXPECT_EQ(storedBlob(*engine, kQuestionVector, during), blobOf("mA"));
  EXPECT_EQ(db.scalarInt("SELECT count(*) FROM question WHERE embedding IS NULL"), 0);
}

// A query is compared only with vectors of the backend that made it: a dossier whose query is
// out while another process switches (to a model of the same length or of another) is built
// with the query made again by the new, stored backend, never with the old one's vector beside
// the moved vectors, and without advice to give up the chosen model.
TEST_F(EmbeddingBackendTest, ADossierIsBuiltInTheStoredSpaceWhenAnotherProcessSwitchesWhileItsQueryIsOut) {
  struct Case {
    const char* name;
    const char* to;
  };
  const Case cases[] = {{"same length", "m8b"}, {"another length", "m3b"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    file_ = std::string(c.to) + ".sqlite";
    auto serving = start("m8a");
    ASSERT_GT(serving->index().count(), 0);
    NewQuestion q;
    q.text = "Will the harbour reopen before the spring?";
    q.origin = "test";
    const std::int64_t id = QuestionStore(serving->store().db(), systemClock()).upsertQuestion(q).id;
    // A stored profile: no model is asked for one.
    QuestionStore(serving->store().db(), systemClock()).setQuestionProfile(id, "{}");
    const std::optional<Question> question = QuestionStore(serving->store().db(), systemClock()).question(id);
    ASSERT_TRUE(question);

    // The sections that search with the query record the vector they were given.
    std::vector<std::vector<float>> given;
    DossierSources sources;
    sources.keyFacts = [](Engine&, std::int64_t, double) { return std::string(); };
    sources.tempo = [](Engine&) { return std::string(); };
    sources.research = [](Engine&, std::int64_t) { return std::string(); };
    sources.reference = [&](Engine&, const Question&, std::span<const float> v, std::vector<TraceItem>&) {
      given.emplace_back(v.begin(), v.end());
      return std::string();
    };
    sources.modules = [&](Engine&, const Question&, std::span<const float> v, std::vector<std::int64_t>&) {
      given.emplace_back(v.begin(), v.end());
      return std::string();
    };
    sources.canon = [&](Engine&, const Question&, std::span<const float> v, std::vector<std::int64_t>&) {
      given.emplace_back(v.begin(), v.end());
      return std::string();
    };
    sources.belief = [&](Engine&, const Question&, std::span<const float> v) {
      given.emplace_back(v.begin(), v.end());
      return std::string();
    };
    sources.marketSnapshots = [](Engine&) { return std::vector<SeriesSnapshot>(); };
    sources.yahoo = [](Engine&, const Question&) { return std::string(); };
    sources.mood = [](Engine&, const Question&) { return std::string(); };
    sources.classifyOutlet = [](std::string_view, std::string_view, std::string_view) { return OutletClass{}; };

    // The query's request is held until another process's whole switch has committed.
    atNextRequest([&](const std::string& model) {
      ASSERT_EQ(model, "m8a");
      Engine other(path(), EngineOptions{.sleeper = &sleeper_, .ruleBase = ruleBaseSteps()});
      ASSERT_EQ(other.switchEmbedding(c.to), std::nullopt);
    });
    const size_t before = asked().size();
    try {
      assembleDossier(*serving, *question, sources);
    } catch (const std::exception& error) {
      ADD_FAILURE() << error.what();
    }
    const std::vector<double>& expected = modelVectors().at(c.to);
    ASSERT_EQ(given.size(), 4u);
    for (const std::vector<float>& v : given) EXPECT_EQ(v, std::vector<float>(expected.begin(), expected.end()));
    // The query was asked of the new model once the switch was stored.
    const std::vector<std::string> models = asked();
    EXPECT_EQ(models[before], "m8a");
    EXPECT_EQ(models.back(), c.to);
    EXPECT_EQ(serving->embedder().backendID(), std::string("server:") + c.to);
  }
}

// Another process switched to a model this process's embedding server lacks: a write leaves its
// row without a vector, a query fails with the cause naming both (not the server's raw 404, not
// the advice to drop the model), and the log says so once however many requests meet it.
TEST_F(EmbeddingBackendTest, AStoredModelThisProcessCannotServeIsSaidOnceNamingBoth) {
  auto engine = start("mA");
  storeBackend("server:m9");
  const std::string expected =
      "another process switched embedding to m9 (at the embedding server it uses); this "
      "process's embedding server " +
      server_.baseURL() + " cannot serve it: ";
  std::vector<std::int64_t> ids;
  for (const char* text : {"Will the harbour close in the storm?", "Will the harbour reopen after the storm?"}) {
    NewQuestion q;
    q.text = text;
    q.origin = "webhook";
    const AskedQuestion asked = askQuestion(*engine, q);
    EXPECT_TRUE(asked.vectorPending);
    EXPECT_EQ(storedBlob(*engine, kQuestionVector, asked.id), std::nullopt);
    ids.push_back(asked.id);
  }
  for (int i = 0; i < 2; ++i) {
    try {
      engine->embedQuery("harbour");
      ADD_FAILURE() << "no error";
    } catch (const EmbeddingSpaceError& error) {
      const std::string what = error.what();
      EXPECT_EQ(what.rfind(expected, 0), 0u) << what;
      EXPECT_NE(what.find("404"), std::string::npos) << what;
      EXPECT_EQ(what.find("--default"), std::string::npos) << what;
    }
  }
  std::lock_guard<std::mutex> guard(lock_);
  EXPECT_EQ(
      std::count_if(log_.begin(), log_.end(),
                    [](const std::string& line) { return line.find("another process switched") != std::string::npos; }),
      1);
}

// A living engine fills the nodes and questions left without a vector, on its interval (on the
// engine's clock) and at once after following another process's switch, through the checked
// writers, with the stored backend.
TEST_F(EmbeddingBackendTest, ALivingEngineFillsTheRowsLeftWithoutAVector) {
  struct Case {
    const char* name;
    bool switched;  // another process switched to mB (followed); else the interval passes
  };
  const Case cases[] = {{"on its interval", false}, {"after a switch it followed", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    file_ = std::string(c.switched ? "switched" : "interval") + ".sqlite";
    auto engine = start("mA");
    SQLiteDB& db = engine->store().db();
    if (c.switched) {
      Engine other(path(), EngineOptions{.sleeper = &sleeper_, .ruleBase = ruleBaseSteps()});
      ASSERT_EQ(other.switchEmbedding("mB"), std::nullopt);
    }
    // Rows written without a vector, as a writer leaves them under a rebuild.
    SQLiteDB writer(path());
    for (int i = 0; i < 40; ++i) {
      NodeStore(writer, systemClock())
          .upsert(NodeKind::Event, "current", "Harbour event " + std::to_string(i), "", "", std::nullopt, std::nullopt,
                  std::nullopt, 0.5);
    }
    NewQuestion q;
    q.text = "Will the harbour close?";
    q.origin = "test";
    QuestionStore(writer, systemClock()).upsertQuestion(q);
    const auto missing = [&] {
      return db.scalarInt("SELECT count(*) FROM node_vector WHERE embedding IS NULL") +
             db.scalarInt("SELECT count(*) FROM question WHERE embedding IS NULL");
    };
    ASSERT_EQ(missing(), 41);
    engine->startVectorFilling();
    if (c.switched) {
      engine->followStoredBackend();
    } else {
      clock_.advance(Engine::kVectorFillSeconds);
    }
    // The filling's thread looks at the clock every second: waited for, up to a bound no
    // loaded machine reaches.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (missing() > 0 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(missing(), 0);
    const std::string model = c.switched ? "mB" : "mA";
    EXPECT_EQ(db.scalarInt("SELECT count(*) FROM node_vector WHERE hex(embedding) <> ?", {blobOf(model)}), 0);
    EXPECT_EQ(db.scalarInt("SELECT count(*) FROM question WHERE hex(embedding) <> ?", {blobOf(model)}), 0);
  }
}

}  // namespace
}  // namespace drovi
