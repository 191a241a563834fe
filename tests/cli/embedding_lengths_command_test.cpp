// End to end: after a good switch to an embedding model, the same model answering vectors of
// another length. Every command that would store or compare such a vector refuses it, naming
// the model, its server, both lengths and the way back, and stores nothing.
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cli_fixture.h"
#include "drovi/database/settings_store.h"
#include "drovi/database/store.h"
#include "drovi/json/json_value.h"
#include "drovi/records/engine_settings.h"
#include "support/stub_http_server.h"

namespace drovi {
namespace {

using test::CliResult;
using test::StubHttpServer;
using test::StubReply;
using test::StubRequest;

class EmbeddingLengthsCommand : public test::CliSandbox {
 protected:
  EmbeddingLengthsCommand() {
    useFirstRunDb();
    server_.on("GET", "/api/tags", {StubReply::json(200, R"({"models":[{"name":"nomic-embed-text"}]})")});
    // Each text gets a vector of `length_` components.
    server_.onRequest("POST", "/api/embed", [length = length_](const StubRequest& request) {
      JSONValue::Array vectors;
      for (size_t i = 0; i < JSONValue::parse(request.body)["input"].arrayValue().size(); ++i) {
        JSONValue::Array components;
        for (size_t k = 0; k < length->load(); ++k) components.emplace_back(1.0 / static_cast<double>(k + 1));
        vectors.emplace_back(std::move(components));
      }
      return StubReply::json(200, JSONValue::object({{"embeddings", JSONValue(vectors)}}).text());
    });
  }

  CliResult runWithServer(const std::vector<std::string>& args) const {
    return runOnDb(args, {{"DROVI_OLLAMA_URL", server_.baseURL()}});
  }
  // How many stored vectors (of nodes, questions, rules and reference cases) have `bytes`.
  std::int64_t vectorsOf(std::int64_t bytes) const {
    Store store(dbPath());
    std::int64_t count = 0;
    for (const char* table : {"node_vector", "question", "rule", "reference_case"}) {
      count +=
          store.db().scalarInt(std::string("SELECT count(*) FROM ") + table + " WHERE length(embedding) = ?", {bytes});
    }
    return count;
  }

  StubHttpServer server_;
  std::shared_ptr<std::atomic<size_t>> length_ = std::make_shared<std::atomic<size_t>>(8);
};

TEST_F(EmbeddingLengthsCommand, VectorsOfAnotherLengthAreRefusedAndNothingIsStored) {
  {
    Store store(dbPath());
    EngineSettings settings;
    if (auto text = SettingsStore(store.db()).get("settings")) settings = EngineSettings::fromText(*text);
    settings.embeddingModel = "nomic-embed-text";
    SettingsStore(store.db()).set("settings", settings.text());
  }
  // The start switches: every vector is made again with 8 dimensions.
  const CliResult switched = runWithServer({"stats"});
  ASSERT_EQ(switched.exitStatus, 0) << switched.err;
  const std::int64_t made = vectorsOf(8 * 4);
  ASSERT_GT(made, 0);
  ASSERT_EQ(vectorsOf(512 * 4), 0);
  const std::int64_t questions = [&] {
    Store store(dbPath());
    return store.db().scalarInt("SELECT count(*) FROM question");
  }();

  // The same model name now answers 3 dimensions.
  length_->store(3);
  const std::string refusal = "Failed: The embedding model nomic-embed-text at " + server_.baseURL() +
                              " answered vectors of 3 dimensions, and the stored vectors have 8: vectors of two "
                              "lengths cannot be compared. drovi-settings embeddingModel --default goes back to the "
                              "built-in embedding, and the next start makes every vector again with it.\n";
  const std::vector<std::vector<std::string>> commands = {
      {"ask", "Will oil prices surge before the end of 2027?"},
      {"neighbours", "oil", "prices", "surge"},
      {"dossier", "1"},
  };
  for (const std::vector<std::string>& command : commands) {
    SCOPED_TRACE(command.front());
    const CliResult result = runWithServer(command);
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.err, refusal);
    EXPECT_EQ(reportLines(result.out), std::vector<std::string>{}) << result.out;
    EXPECT_EQ(vectorsOf(3 * 4), 0);
    EXPECT_EQ(vectorsOf(8 * 4), made);
    Store store(dbPath());
    EXPECT_EQ(store.db().scalarInt("SELECT count(*) FROM question"), questions);
  }
}

}  // namespace
}  // namespace drovi
