// The node vectors across processes (graph/vector_index.h): a vector the program writes in a
// process of its own is seen by the next search of this process, whose index was attached
// before it, and what this process writes, changes and deletes is seen by the program's next
// search, which reads the copy another process made.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "cli_fixture.h"
#include "drovi/database/embedding_store.h"
#include "drovi/database/node_store.h"
#include "drovi/database/settings_store.h"
#include "drovi/database/store.h"
#include "drovi/graph/embedder.h"
#include "drovi/graph/vector_index.h"
#include "drovi/json/json_value.h"
#include "drovi/platform/clock.h"
#include "drovi/records/engine_settings.h"
#include "drovi/records/vector.h"
#include "support/stub_http_server.h"
#include "support/test_sql.h"

namespace drovi {
namespace {

using test::CliResult;

class VectorsAcrossProcesses : public test::CliSandbox {
 protected:
  VectorsAcrossProcesses() { useFirstRunDb(); }

  // The first node the program's `neighbours` lists under each kind's label for `words`.
  std::vector<std::string> nearest(const std::vector<std::string>& words) {
    const CliResult result = runOnDb(this->words("neighbours", words));
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    const std::vector<std::string> lines = reportLines(result.out);
    std::vector<std::string> firsts;
    for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
      if (lines[i].rfind("    ", 0) != 0 && lines[i + 1].rfind("    ", 0) == 0) firsts.push_back(lines[i + 1]);
    }
    EXPECT_EQ(firsts.size(), 4u) << result.out;
    return firsts;
  }
  static bool names(const std::string& line, const std::string& title) {
    return line.find("  " + title) != std::string::npos;
  }
};

TEST_F(VectorsAcrossProcesses, EachSeesTheVectorsTheOtherWrote) {
  const std::string title = "Saffron caravans";
  const std::vector<std::string> query = {"Saffron", "caravans"};
  Store store(dbPath());
  VectorIndex index;
  index.load(store);
  const Embedder embedder;  // feature hashing, as the program's own without an embedding server
  const std::vector<float> vector = embedder.embed(title);
  const VectorIndex::SearchOptions events{.kind = NodeKind::Event, .limit = 1};

  // A node without a vector: the program's next start embeds it, in a process of its own.
  const std::int64_t id =
      NodeStore(store.db(), systemClock())
          .upsert(NodeKind::Event, "current", title, "", "", std::nullopt, std::nullopt, std::nullopt, 0.5)
          .id;
  ASSERT_FALSE(index.vector(id).has_value());
  ASSERT_EQ(runOnDb({"stats"}).exitStatus, 0);
  const std::vector<VectorIndex::Hit> hits = index.search(vector, events);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].id, id);
  EXPECT_EQ(index.vector(id), vector);

  // This process's writes, seen by the program's next search.
  std::vector<std::string> firsts = nearest(query);
  ASSERT_EQ(firsts.size(), 4u);
  EXPECT_TRUE(names(firsts[0], title)) << firsts[0];
  store.db().execute("UPDATE node SET kind = 'pattern' WHERE id = ?", {id});
  firsts = nearest(query);
  ASSERT_EQ(firsts.size(), 4u);
  EXPECT_FALSE(names(firsts[0], title)) << firsts[0];
  EXPECT_TRUE(names(firsts[3], title)) << firsts[3];
  NodeStore(store.db(), systemClock()).setEmbedding(id, embedder.embed(std::string("Tin mines of Cornwall")));
  firsts = nearest(query);
  ASSERT_EQ(firsts.size(), 4u);
  EXPECT_FALSE(names(firsts[3], title)) << firsts[3];
  EXPECT_TRUE(names(nearest({"Tin", "mines", "of", "Cornwall"}).at(3), title));
  store.db().execute("DELETE FROM node WHERE id = ?", {id});
  for (const std::string& first : nearest({"Tin", "mines", "of", "Cornwall"}))
    EXPECT_FALSE(names(first, title)) << first;
  EXPECT_FALSE(index.vector(id).has_value());
}

TEST_F(VectorsAcrossProcesses, WhatStandsBesideTheDatabaseInPlaceOfTheCopyIsNeitherFollowedNorWaitedOn) {
  const std::vector<std::string> query = {"Strait", "of", "Hormuz", "closure"};
  const std::vector<std::string> expected = nearest(query);  // makes the copy
  const std::string copy = dbPath() + "-vectors";
  const std::string lock = copy + ".lock";
  const std::filesystem::path away = temp_.file("away");
  std::filesystem::create_directory(away);
  std::filesystem::copy_file(copy, away / "copy");  // a whole copy, elsewhere
  struct Case {
    const char* what;
    std::function<void()> place;
  };
  const Case cases[] = {
      {"a pipe in place of the copy", [&] { ASSERT_EQ(::mkfifo(copy.c_str(), 0600), 0); }},
      {"a link to a copy elsewhere", [&] { std::filesystem::create_symlink(away / "copy", copy); }},
      {"a link in place of the lock",
       [&] {
         std::filesystem::remove(copy);
         std::filesystem::create_symlink(away / "made-through-the-lock", lock);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const std::string& path : {copy, lock}) std::filesystem::remove(path);
    c.place();
    test::CliOptions o = options();
    o.timeoutSeconds = 60;  // a safety net: a search that waits on the pipe is ended here
    std::vector<std::string> arguments = words("neighbours", query);
    arguments.insert(arguments.end(), {"--db", dbPath()});
    const test::CliResult result = test::runCli(arguments, o);
    ASSERT_FALSE(result.timedOut) << "the search waits on what stands beside the database";
    ASSERT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_EQ(result.out.find("Failed:"), std::string::npos) << result.out;
    EXPECT_EQ(nearest(query), expected);
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(copy)));
  }
  EXPECT_FALSE(std::filesystem::exists(away / "made-through-the-lock"));
}

// A change of the embedding model across processes. The local server answers four dimensions a
// text and, once told to, holds the request after the first batch of 256 nodes until the test
// lets it go: meanwhile the process that rebuilds holds no write transaction and the rebuilders'
// lock.
class RebuildAcrossProcesses : public test::CliSandbox {
 protected:
  RebuildAcrossProcesses() {
    useFirstRunDb();
    server_.on("GET", "/api/tags", {test::StubReply::json(200, R"({"models":[{"name":"nomic-embed-text"}]})")});
    server_.onRequest("POST", "/api/embed", [this](const test::StubRequest& request) {
      std::unique_lock<std::mutex> guard(lock_);
      const int n = ++requests_;
      // The check is request 1, the first batch of 256 nodes requests 2 to 5.
      if (hold_ && n == 6) {
        held_ = true;
        changed_.notify_all();
        changed_.wait(guard, [this] { return !hold_; });
      }
      guard.unlock();
      std::string vectors;
      for (size_t i = 0; i < JSONValue::parse(request.body)["input"].arrayValue().size(); ++i) {
        vectors += std::string(i ? "," : "") + "[0.5,0.5,0.5,0.5]";
      }
      return test::StubReply::json(200, R"({"embeddings":[)" + vectors + "]}");
    });
    EngineSettings settings;
    settings.embeddingModel = "nomic-embed-text";
    Store store(dbPath());
    SettingsStore(store.db()).set("settings", settings.text());
  }
  ~RebuildAcrossProcesses() override { release(); }

  std::map<std::string, std::string> env() const { return {{"DROVI_OLLAMA_URL", server_.baseURL()}}; }
  test::CliOptions withServer() const {
    test::CliOptions changed = options();
    for (const auto& [name, value] : env()) changed.env[name] = value;
    return changed;
  }
  // Waits until the server holds the rebuild's request.
  void awaitHeld() {
    std::unique_lock<std::mutex> guard(lock_);
    changed_.wait(guard, [this] { return held_; });
  }
  void release() {
    {
      std::lock_guard<std::mutex> guard(lock_);
      hold_ = false;
    }
    changed_.notify_all();
  }
  int requests() {
    std::lock_guard<std::mutex> guard(lock_);
    return requests_;
  }
  std::string stored(const char* sql) const {
    Store store(dbPath());
    std::string all;
    for (const Row& row : store.db().query(sql)) all += row.text("v") + ";";
    return all;
  }
  static constexpr const char* kBackend = "SELECT value AS v FROM kv WHERE key = 'embedding.backend'";
  static constexpr const char* kLengths =
      "SELECT DISTINCT CAST(length(embedding) AS TEXT) AS v FROM node_vector WHERE embedding IS NOT NULL";
  // The vectors staged in the rebuild's scratch file beside the database, and whether the
  // file is there.
  std::int64_t staged() const {
    Store store(dbPath());
    return EmbeddingStore(store.db()).stagedCount();
  }
  bool stagingLeft() const {
    return std::filesystem::exists(EmbeddingStore::stagingFile(std::filesystem::weakly_canonical(dbPath()).string()));
  }

  std::mutex lock_;
  std::condition_variable changed_;
  int requests_ = 0;             // under lock_
  bool hold_ = true;             // under lock_
  bool held_ = false;            // under lock_
  test::StubHttpServer server_;  // last: its handler uses the members above
};

// A command started while another process rebuilds runs as usual with the stored vectors: it
// leaves the rebuild to the other, asks the server nothing and does not wait for it.
TEST_F(RebuildAcrossProcesses, ACommandDuringAnotherProcesssRebuildRunsAsUsualWithTheStoredVectors) {
  const std::string before = stored(kLengths);
  test::CliProcess rebuilding({"questions", "--db", dbPath()}, withServer());
  awaitHeld();
  for (const char* command : {"questions", "stats"}) {
    SCOPED_TRACE(command);
    const CliResult result = runOnDb({command}, env());
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_NE(result.out.find("Embedding stays on feature hashing, 512 dimensions (CPU) while another process makes "
                              "the vectors of the embedding model nomic-embed-text"),
              std::string::npos)
        << result.out;
  }
  EXPECT_EQ(requests(), 6);  // the held one is the last
  EXPECT_EQ(stored(kBackend), "hash-512;");
  EXPECT_EQ(stored(kLengths), before);
  release();
  const CliResult rebuilt = rebuilding.wait();
  EXPECT_EQ(rebuilt.exitStatus, 0) << rebuilt.err;
  EXPECT_EQ(stored(kBackend), "server:nomic-embed-text;");
  EXPECT_EQ(stored(kLengths), "16;");
  EXPECT_FALSE(stagingLeft());
}

// A rebuild killed midway keeps the stored vectors and their backend; the next start goes on
// from the batch it stored.
TEST_F(RebuildAcrossProcesses, ARebuildKilledMidwayIsTakenUpByTheNextStart) {
  const std::string before = stored(kLengths);
  {
    test::CliProcess rebuilding({"stats", "--db", dbPath()}, withServer());
    awaitHeld();
    rebuilding.kill();
    rebuilding.wait();
  }
  EXPECT_EQ(stored(kBackend), "hash-512;");
  EXPECT_EQ(stored(kLengths), before);
  EXPECT_EQ(staged(), 256);
  release();
  const CliResult next = runOnDb({"stats"}, env());
  EXPECT_EQ(next.exitStatus, 0) << next.err;
  EXPECT_NE(next.out.find("Rebuilding the vectors with nomic-embed-text on the local model server (GPU): going on "
                          "from the 256 made before"),
            std::string::npos)
      << next.out;
  EXPECT_EQ(stored(kBackend), "server:nomic-embed-text;");
  EXPECT_EQ(stored(kLengths), "16;");
  EXPECT_FALSE(stagingLeft());
}

}  // namespace
}  // namespace drovi
