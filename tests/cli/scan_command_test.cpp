// End-to-end runs of `scan` on a temporary database: a sphere searched through a GDELT stub
// and written up by a stub local model, kept as headlines without one, the failure when
// nothing answers, and free words scanned by a stub searching model.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli_fixture.h"
#include "drovi/database/store.h"
#include "drovi/json/json_value.h"
#include "support/model_replies.h"
#include "support/stub_http_server.h"
#include "support/test_sql.h"

namespace drovi {
namespace {

using test::CliResult;
using test::StubHttpServer;
using test::StubReply;

const char* kArticles = R"({"articles":[
  {"title":"Ceasefire collapses in the north","url":"https://a.com/north","seendate":"20231114T200000Z"},
  {"title":"Ceasefire collapses in north , officials say","url":"https://b.com/north"},
  {"title":"Arms transfers questioned","url":"https://c.com/arms"}
]})";

class ScanCommand : public test::CliSandbox {
 protected:
  ScanCommand() { server_.on("GET", "/api/v2/doc/doc", {StubReply::json(200, kArticles)}); }

  CliResult scan(std::vector<std::string> operands, std::map<std::string, std::string> env = {}) const {
    env.emplace("DROVI_GDELT_URL", server_.baseURL());
    return runOnDb(words("scan", operands), env);
  }
  // A local model server that lists one model and answers every chat with `answer`.
  void localModel(const JSONValue& answer) {
    server_.on("GET", "/api/tags", {StubReply::json(200, R"({"models": [{"name": "llama3.1:8b"}]})")});
    server_.on("POST", "/api/chat", {test::ollamaChatReply(answer.text(), 10, 10)});
  }
  Rows signals() const {
    Store store(dbPath());
    return store.db().query("SELECT source_kind, source_name, url, title, body FROM signal ORDER BY id");
  }

  StubHttpServer server_;
};

TEST_F(ScanCommand, ASphereIsSearchedAndWrittenUpByTheDigestModel) {
  localModel(JSONValue::object({{"stories", JSONValue::array({
                                                JSONValue::object({{"story", 1},
                                                                   {"title", "Northern ceasefire collapses"},
                                                                   {"summary", "Fighting resumed."},
                                                                   {"reaction", ""},
                                                                   {"domain", "conflict"}}),
                                                JSONValue::object({{"story", 2},
                                                                   {"title", "Arms transfers under scrutiny"},
                                                                   {"summary", "Questions asked."},
                                                                   {"reaction", ""},
                                                                   {"domain", "conflict"}}),
                                            })}}));
  const CliResult result = scan({"conflict"}, {{"DROVI_OLLAMA_URL", server_.baseURL()}});
  ASSERT_EQ(result.exitStatus, 0) << result.err << result.out;
  EXPECT_EQ(reportLines(result.out), std::vector<std::string>{"  2 new signals"});
  const Rows rows = signals();
  ASSERT_EQ(rows.size(), 2u);
  for (const Row& row : rows) {
    EXPECT_EQ(row.text("source_kind"), "scan");
    EXPECT_TRUE(row.text("url").starts_with("scan://")) << row.text("url");
    EXPECT_EQ(row.text("source_name"), "GDELT (free, no key) scan, Ollama (on this computer)");
  }
  EXPECT_EQ(rows[0].text("title"), "Northern ceasefire collapses");
  EXPECT_EQ(rows[0].text("body"), "Fighting resumed. Sources: https://a.com/north https://b.com/north");
  // The sphere's GDELT query, and the digest request naming both stories.
  const auto gdelt = server_.requestsTo("GET", "/api/v2/doc/doc");
  ASSERT_EQ(gdelt.size(), 1u);
  EXPECT_NE(gdelt[0].query.find("%22arms%20transfers%22"), std::string::npos) << gdelt[0].query;
  const auto chats = server_.requestsTo("POST", "/api/chat");
  ASSERT_EQ(chats.size(), 1u);
  EXPECT_NE(chats[0].body.find("Arms transfers questioned"), std::string::npos);
}

TEST_F(ScanCommand, WithoutADigestModelTheStoriesAreHeadlines) {
  const CliResult result = scan({"conflict"});
  ASSERT_EQ(result.exitStatus, 0) << result.err << result.out;
  EXPECT_EQ(reportLines(result.out), std::vector<std::string>{"  2 new signals"});
  const Rows rows = signals();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].text("url"), "https://a.com/north");
  EXPECT_EQ(rows[0].text("source_name"), "GDELT (free, no key) scan");
  EXPECT_EQ(rows[0].text("body"), "Carried by a.com, b.com. Source: https://a.com/north");
  EXPECT_EQ(rows[1].text("url"), "https://c.com/arms");
  const std::vector<std::string> log = logLines(result.out);
  EXPECT_NE(std::find(log.begin(), log.end(), "Search scan of Conflict: 3 results, 2 stories kept as headlines"),
            log.end())
      << result.out;
}

TEST_F(ScanCommand, NoHitsAndNoScanProviderFails) {
  server_.on("GET", "/api/v2/doc/doc", {StubReply::json(200, "{\"articles\":[]}")});
  const CliResult result = scan({"conflict"});
  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_EQ(result.err, "Failed: No search service answered, and no model with search is ready.\n");
  EXPECT_TRUE(reportLines(result.out).empty()) << result.out;
  EXPECT_TRUE(signals().empty());
}

TEST_F(ScanCommand, FreeWordsRunTheModelScan) {
  pointGrokAt(server_.baseURL());
  const std::string answer =
      JSONValue::object({{"stories", JSONValue::array({JSONValue::object({{"title", "Shipping insurers raise rates"},
                                                                          {"summary", "War-risk premiums rose."},
                                                                          {"reaction", "Traders shrugged."},
                                                                          {"source_url", "https://lloyds.example/news"},
                                                                          {"domain", "markets"}})})}})
          .text();
  const JSONValue reply = JSONValue::object(
      {{"model", "grok"},
       {"output",
        JSONValue::array({JSONValue::object(
            {{"type", "message"},
             {"content", JSONValue::array({JSONValue::object({{"type", "output_text"}, {"text", answer}})})}})})}});
  server_.on("POST", "/responses", {StubReply::json(200, reply.text())});

  const CliResult result = scan({"shipping", "war", "risk"}, {{"XAI_API_KEY", "test-key"}});
  ASSERT_EQ(result.exitStatus, 0) << result.err << result.out;
  EXPECT_EQ(reportLines(result.out), std::vector<std::string>{"  1 new signals"});
  EXPECT_TRUE(server_.requestsTo("GET", "/api/v2/doc/doc").empty());
  const auto asked = server_.requestsTo("POST", "/responses");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_NE(asked[0].body.find("shipping war risk"), std::string::npos);
  const Rows rows = signals();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].text("source_name"), "Grok live scan");
  EXPECT_TRUE(rows[0].text("url").ends_with("/shipping-insurers-raise-rates")) << rows[0].text("url");
  EXPECT_EQ(rows[0].text("body"),
            "War-risk premiums rose. Reaction on X: Traders shrugged. Source: https://lloyds.example/news");
}

}  // namespace
}  // namespace drovi
