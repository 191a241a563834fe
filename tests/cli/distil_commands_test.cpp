// `distil` and `consolidate` end to end: two local model servers on loopback as providers
// "a" and "b", the printed reports, the stored rules and the usage errors.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "cli_fixture.h"
#include "drovi/database/store.h"
#include "drovi/json/json_value.h"
#include "drovi/providers/provider_config.h"
#include "drovi/records/expert_modules.h"
#include "support/model_replies.h"
#include "support/provider_lists.h"
#include "support/stub_http_server.h"
#include "support/test_sql.h"

namespace drovi {
namespace {

using test::CliResult;
using test::StubHttpServer;
using test::StubReply;
using Lines = std::vector<std::string>;

// An Ollama chat reply whose message is `answer`.
StubReply modelReply(const JSONValue& answer) { return test::ollamaChatReply(answer.text(), 400, 120, "m"); }

JSONValue cliRule(const std::string& title, const std::string& when, const std::string& then) {
  return JSONValue::object({{"title", title},
                            {"when", when},
                            {"then", then},
                            {"strength", 0.6},
                            {"horizon", "months"},
                            {"fails_when", "Rarely"},
                            {"evidence", "contested"}});
}

class DistilCommands : public test::CliSandbox {
 protected:
  // Providers "a" and "b" are local model servers (asked one after the other, "a" first);
  // every built-in provider is off.
  DistilCommands() {
    useFirstRunDb();
    std::vector<ProviderConfig> list = test::noProviders();
    for (const auto& [id, server] : {std::pair<std::string, StubHttpServer*>{"a", &a_}, {"b", &b_}}) {
      list.push_back(test::localModelServer(id, "Server " + id, server->baseURL()));
    }
    saveProviders(list);
  }

  Rows rulesTitled(const std::string& title) const {
    Store store(dbPath());
    return store.db().query("SELECT votes, provenance, topic, module FROM rule WHERE title = ?", {title});
  }
  std::int64_t ruleCount(const std::string& module) const {
    Store store(dbPath());
    return store.db().scalarInt("SELECT count(*) FROM rule WHERE module = ?", {module});
  }

  StubHttpServer a_;
  StubHttpServer b_;
};

TEST_F(DistilCommands, RulesBothModelsGiveCountTwice) {
  const JSONValue shared =
      cliRule("Chip export bans slow rival labs", "A state bans the export of advanced accelerators to a rival",
              "The rival's frontier training runs slip by a year or more");
  a_.on("POST", "/api/chat",
        {modelReply(JSONValue::object(
            {{"rules", JSONValue::array({shared, cliRule("Grid connections gate data centres",
                                                         "Utilities report multi-year queues for new connections",
                                                         "Planned campuses open late or move abroad")})}}))});
  b_.on(
      "POST", "/api/chat",
      {modelReply(JSONValue::object({{"rules", JSONValue::array({cliRule("Talent departures precede product delays",
                                                                         "Senior researchers leave a lab in a cluster",
                                                                         "Its next release comes later than announced"),
                                                                 shared})}}))});

  const CliResult result = runOnDb({"distil", "ai", "States and AI", "a", "b"});
  EXPECT_EQ(result.exitStatus, 0) << result.err;
  EXPECT_EQ(reportLines(result.out), (Lines{"  3 new rules, 1 endorsements"}));
  const Rows shared_rows = rulesTitled("Chip export bans slow rival labs");
  ASSERT_EQ(shared_rows.size(), 1u);
  EXPECT_EQ(shared_rows[0].int64("votes"), 2);
  EXPECT_EQ(shared_rows[0].text("provenance"), "a, b");
  EXPECT_EQ(shared_rows[0].text("topic"), "States and AI");
  EXPECT_EQ(shared_rows[0].text("module"), "ai");
  EXPECT_EQ(rulesTitled("Talent departures precede product delays").at(0).text("provenance"), "b");

  // One request each, asking for 8 rules on the topic.
  for (StubHttpServer* server : {&a_, &b_}) {
    const auto chats = server->requestsTo("POST", "/api/chat");
    ASSERT_EQ(chats.size(), 1u);
    const std::string prompt = JSONValue::parse(chats[0].body)["messages"][1]["content"].stringValue().value_or("");
    EXPECT_NE(prompt.find("States and AI"), std::string::npos);
    EXPECT_NE(prompt.find("Give up to 8 rules"), std::string::npos);
  }
}

TEST_F(DistilCommands, OperandsAndFailures) {
  const std::string ids =
      "prediction-markets, smart-money, technical-analysis, luxury, distress, property, ai, strategy, psychology, "
      "reasoning";
  // A missing module is a usage error before anything is opened; one that names no module
  // fails with the same message and what was wrong; targets that leave no ready provider
  // (none at all, or one that is off) fail with the engine's message.
  const struct {
    Lines operands;
    int status;
    std::string err;
  } refused[] = {
      {{}, 1, "distil needs a module: " + ids + "\nusage: drovi-cli distil MODULE [TOPIC] [TARGET ...]\n"},
      {{"AI"}, 1, "distil needs a module: " + ids + "\nthere is no module AI\n"},
      {{"astrology", "Stars"}, 1, "distil needs a module: " + ids + "\nthere is no module astrology\n"},
      {{"ai", "Frontier", "nobody"}, 1, "Failed: No model is ready to distil from.\n"},
      {{"ai", "Frontier", "grok", "nobody"}, 1, "Failed: No model is ready to distil from.\n"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(::testing::PrintToString(c.operands));
    const CliResult result = runOnDb(words("distil", c.operands));
    EXPECT_EQ(result.exitStatus, c.status);
    EXPECT_EQ(result.err, c.err);
    EXPECT_TRUE(reportLines(result.out).empty());
  }

  // A module alone lists its topics and asks nobody.
  const CliResult topics = runOnDb({"distil", "ai"});
  EXPECT_EQ(topics.exitStatus, 0);
  const Lines lines = reportLines(topics.out);
  ASSERT_EQ(lines.size(), 11u);
  EXPECT_EQ(lines[0].rfind("  Frontier capability: ", 0), 0u);
  EXPECT_EQ(lines[10].rfind("  Second-order effects on other forecasts", 0), 0u);
  EXPECT_EQ(a_.requestCount() + b_.requestCount(), 0u);

  // A target that names no ready provider is left out: the ready one beside it is asked alone.
  a_.on("POST", "/api/chat",
        {modelReply(JSONValue::object(
            {{"rules",
              JSONValue::array({cliRule("Export rules follow chip generations", "A new accelerator generation ships",
                                        "Export thresholds are redrawn within a year")})}}))});
  const CliResult beside = runOnDb({"distil", "ai", "Compute", "nobody", "a", "grok"});
  EXPECT_EQ(beside.exitStatus, 0) << beside.err;
  EXPECT_EQ(beside.err, "");
  EXPECT_EQ(reportLines(beside.out), (Lines{"  1 new rules, 0 endorsements"}));
  EXPECT_EQ(a_.requestsTo("POST", "/api/chat").size(), 1u);
  EXPECT_EQ(b_.requestCount(), 0u);
  EXPECT_EQ(rulesTitled("Export rules follow chip generations").at(0).text("provenance"), "a");

  // Every model failing ends the command with the engine's error and writes nothing.
  a_.on("POST", "/api/chat", {StubReply::json(400, R"({"error":"model not loaded"})")});
  const std::int64_t before = ruleCount("ai");
  const CliResult failed = runOnDb({"distil", "ai", "Compute", "a"});
  EXPECT_EQ(failed.exitStatus, 1);
  EXPECT_EQ(failed.err, "Failed: No model returned rules for AI developments: Compute.\n");
  EXPECT_EQ(ruleCount("ai"), before);
  EXPECT_EQ(b_.requestCount(), 0u);
}

// `consolidate` with no known module goes through every module in catalogue order, one line
// each as it is done; the reasoning model (provider "a") finds nothing to merge.
TEST_F(DistilCommands, ConsolidateReportsEveryModuleInOrder) {
  a_.on("POST", "/api/chat", {modelReply(JSONValue::parse(R"({"groups": []})"))});
  Lines expected;
  for (const ExpertModule& module : Modules::all()) {
    const std::string count = std::to_string(ruleCount(module.id));
    expected.push_back("  " + module.title + ": " + count + " -> " + count);
  }
  ASSERT_EQ(expected.size(), 10u);
  EXPECT_EQ(expected[7].rfind("  Strategy and statecraft: ", 0), 0u);
  const CliResult all = runOnDb({"consolidate"});
  EXPECT_EQ(all.exitStatus, 0) << all.err;
  EXPECT_EQ(reportLines(all.out), expected);
  const CliResult one = runOnDb({"consolidate", "strategy"});
  EXPECT_EQ(reportLines(one.out), (Lines{expected[7]}));

  // An id that names no module means every module, and says so on standard error.
  const CliResult unknown = runOnDb({"consolidate", "nonesuch"});
  EXPECT_EQ(unknown.exitStatus, 0);
  EXPECT_EQ(unknown.err,
            "there is no module nonesuch, so every module is consolidated; the modules are prediction-markets, "
            "smart-money, technical-analysis, luxury, distress, property, ai, strategy, psychology, reasoning\n");
  EXPECT_EQ(reportLines(unknown.out), expected);

  // Without a model for the reasoning task nothing is read or printed.
  saveProviders(test::noProviders());
  const CliResult failed = runOnDb({"consolidate", "strategy"});
  EXPECT_EQ(failed.exitStatus, 1);
  EXPECT_EQ(failed.err, "Failed: No model is available to consolidate with.\n");
  EXPECT_TRUE(reportLines(failed.out).empty());
}

}  // namespace
}  // namespace drovi
