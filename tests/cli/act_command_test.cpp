// `targets` and `act` end to end: the fleet's webhook and a local model server as loopback
// stubs, the printed lines, the action rows and usage rows left behind, the failures and the
// usage message.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "cli_fixture.h"
#include "drovi/database/store.h"
#include "drovi/json/json_value.h"
#include "drovi/providers/provider_config.h"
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

// An Ollama chat reply whose message is `content`.
StubReply chatReply(const std::string& content) { return test::ollamaChatReply(content, 10, 5, "m"); }

const std::string kKindsUsage =
    "act needs a kind (harvest, research, deep_dive, verify, status, note, schedule, forecast, check_sources) and a "
    "target; see 'targets'";

class ActCommand : public test::CliSandbox {
 protected:
  // The result document a run printed after its status line: its report lines from the first
  // that opens a document. The engine's log lines are left out: the start's map preparation
  // runs in the background and its line can come after the document on a busy machine.
  static JSONValue printedDocument(const std::string& out) {
    std::string text;
    bool inDocument = false;
    for (const std::string& line : reportLines(out)) {
      inDocument = inDocument || line.starts_with("{");
      if (inDocument) text += line + "\n";
    }
    return JSONValue::parse(text);
  }

  // One local model server, provider "m1" ("Model one"); every built-in provider is off.
  ActCommand() {
    useFirstRunDb();
    std::vector<ProviderConfig> list = test::noProviders();
    list.push_back(test::localModelServer("m1", "Model one", model_.baseURL()));
    saveProviders(list);
    fleet_.on("POST", "/hook", {StubReply::json(200, "{}")});
  }

  // The fleet's address on the stub and the key "k".
  std::map<std::string, std::string> fleetEnv() const {
    return {{"DROVI_SENTREL_URL", fleet_.url("/hook")}, {"DROVI_SENTREL_KEY", "k"}};
  }
  CliResult act(const Lines& operands, const std::map<std::string, std::string>& env) const {
    return runOnDb(words("act", operands), env);
  }

  Rows actions() const {
    Store store(dbPath());
    return store.db().query("SELECT * FROM action ORDER BY created_at, rowid");
  }
  std::int64_t usageCount() const {
    Store store(dbPath());
    return store.db().scalarInt("SELECT count(*) FROM usage");
  }
  std::vector<test::StubRequest> chats() const { return model_.requestsTo("POST", "/api/chat"); }

  StubHttpServer fleet_;
  StubHttpServer model_;
};

TEST_F(ActCommand, TargetsListTheFleetOnlyWhenItsAddressIsSet) {
  CliResult result = runOnDb({"targets"}, fleetEnv());
  EXPECT_EQ(result.exitStatus, 0) << result.err;
  EXPECT_EQ(reportLines(result.out),
            (Lines{"  sentrel  Sentrel (webhook), can search, answers later by file", "  m1  Model one"}));

  // An empty address hides the fleet, whatever else is stored.
  result = runOnDb({"targets"}, {{"DROVI_SENTREL_URL", ""}});
  EXPECT_EQ(result.exitStatus, 0) << result.err;
  EXPECT_EQ(reportLines(result.out), (Lines{"  m1  Model one"}));
  EXPECT_EQ(fleet_.requestCount(), 0u);
}

TEST_F(ActCommand, ResearchGoesToTheFleetAsOnePostAndStaysPending) {
  const CliResult result = act({"research", "sentrel", "Will the strait reopen?"}, fleetEnv());
  ASSERT_EQ(result.exitStatus, 0) << result.err;
  const Rows rows = actions();
  ASSERT_EQ(rows.size(), 1u);
  const std::string id = rows[0].text("id");
  EXPECT_EQ(reportLines(result.out), (Lines{"  " + id + ": pending"}));
  EXPECT_EQ(logLines(result.out), (Lines{"Sent research to Sentrel (" + id + "); the answer will arrive as a file"}));
  EXPECT_EQ(rows[0].text("status"), "pending");
  EXPECT_FALSE(rows[0].optInt64("question_id"));

  const auto posts = fleet_.requestsTo("POST", "/hook");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].header("Authorization"), "Bearer k");
  EXPECT_EQ(posts[0].body,
            "{\"action\":\"research\",\"id\":\"" + id +
                "\",\"question\":\"Will the strait reopen?\",\"facts_wanted\":\"Please include a \\\"facts\\\" "
                "array: hard, dated facts your sources confirm (current official rates, latest decisions, latest "
                "data releases).\"}");
  EXPECT_TRUE(chats().empty());
}

TEST_F(ActCommand, TheTextOrTheFourthWordNamesTheQuestion) {
  const std::int64_t first = addQuestion("Will the strait reopen?");
  const std::int64_t second = addQuestion("Will the talks resume?");
  struct Case {
    const char* name;
    Lines operands;
    std::optional<std::int64_t> question;
    JSONValue::Object fields;  // the caller's fields the fleet receives
  } cases[] = {
      {"a whole number is the question", {"forecast", "sentrel", std::to_string(first)}, first, {}},
      {"signed", {"forecast", "sentrel", "+" + std::to_string(second)}, second, {}},
      {"a claim, then the question",
       {"verify", "sentrel", "The strait is open.", std::to_string(first)},
       first,
       {{"claim", "The strait is open."}}},
      {"a number past 64 bits is text",
       {"harvest", "sentrel", "99999999999999999999"},
       std::nullopt,
       {{"sphere", "99999999999999999999"}}},
      {"a note carries no question", {"note", "sentrel", "hello"}, std::nullopt, {{"text", "hello"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fleet_.clearRequests();
    const CliResult result = act(c.operands, fleetEnv());
    ASSERT_EQ(result.exitStatus, 0) << result.err;
    const Rows rows = actions();
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows.back().optInt64("question_id"), c.question);
    const auto posts = fleet_.requestsTo("POST", "/hook");
    ASSERT_EQ(posts.size(), 1u);
    JSONValue body = JSONValue::parse(posts[0].body);
    for (const char* added : {"action", "id"}) EXPECT_TRUE(body[added].stringValue()) << added;
    for (const auto& [key, value] : c.fields) EXPECT_EQ(body[key], value) << key;
  }
}

TEST_F(ActCommand, FleetFailuresEndTheRowAndTheCommand) {
  // Refused by the webhook (a status that is not tried again).
  fleet_.on("POST", "/hook", {StubReply::json(403, R"({"error":"bad key"})")});
  std::map<std::string, std::string> env = fleetEnv();
  env["DROVI_SENTREL_KEY"] = "secret-k-42";
  CliResult result = act({"research", "sentrel", "Q?"}, env);
  EXPECT_EQ(result.exitStatus, 1);
  ASSERT_EQ(actions().size(), 1u);
  EXPECT_EQ(actions()[0].text("status"), "error");
  EXPECT_EQ(result.err, "Failed: " + actions()[0].text("result") + "\n");
  EXPECT_NE(result.err.find("403"), std::string::npos) << result.err;
  EXPECT_EQ(fleet_.requestsTo("POST", "/hook").size(), 1u);

  // No address: the row says so and nothing is sent.
  fleet_.clearRequests();
  result = act({"note", "sentrel", "hi"}, {{"DROVI_SENTREL_URL", ""}, {"DROVI_SENTREL_KEY", "secret-k-42"}});
  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_EQ(result.err, "Failed: Sentrel's webhook address is not set. Add it in Settings → Webhook.\n");
  EXPECT_EQ(actions().back().text("status"), "error");
  EXPECT_EQ(actions().back().text("result"), "Sentrel's webhook is not set up");

  // A key with a line break is no key: the error names its variable, never the value.
  env["DROVI_SENTREL_KEY"] = "secret-k-42\nX-Injected: 1";
  result = act({"note", "sentrel", "hi"}, env);
  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_EQ(result.err,
            "Failed: Sentrel's key cannot be used: DROVI_SENTREL_KEY holds a control character. Replace it in Settings "
            "→ Webhook.\n");
  EXPECT_EQ(fleet_.requestCount(), 0u);

  // The key is in no output, row or file the program wrote.
  EXPECT_EQ(result.out.find("secret-k-42"), std::string::npos);
  for (const auto& entry : std::filesystem::recursive_directory_iterator(temp_.path())) {
    if (!entry.is_regular_file()) continue;
    std::ifstream file(entry.path(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    EXPECT_EQ(bytes.find("secret-k-42"), std::string::npos) << entry.path();
  }
}

TEST_F(ActCommand, AFailedPendingWriteSendsNothing) {
  {
    Store store(dbPath());
    store.db().execute(
        "CREATE TRIGGER refuse_actions BEFORE INSERT ON action BEGIN SELECT RAISE(ABORT, 'no actions'); END");
  }
  for (const Lines& operands : {Lines{"research", "sentrel", "Q?"}, Lines{"note", "m1", "hi"}}) {
    const CliResult result = act(operands, fleetEnv());
    EXPECT_EQ(result.exitStatus, 1) << operands[1];
    EXPECT_EQ(result.err.rfind("Failed: SQLite error", 0), 0u) << result.err;
    EXPECT_NE(result.err.find("no actions"), std::string::npos) << result.err;
  }
  EXPECT_EQ(fleet_.requestCount(), 0u);
  EXPECT_TRUE(chats().empty());
  EXPECT_EQ(usageCount(), 0);
}

TEST_F(ActCommand, AModelAnswersAtOnce) {
  model_.on("POST", "/api/chat", {chatReply("Hello back")});
  CliResult result = act({"note", "m1", "hi"}, {});
  ASSERT_EQ(result.exitStatus, 0) << result.err;
  Rows rows = actions();
  ASSERT_EQ(rows.size(), 1u);
  const std::string id = rows[0].text("id");
  EXPECT_EQ(rows[0].text("status"), "done");
  EXPECT_EQ(rows[0].text("result"), R"({"text":"Hello back"})");
  const Lines lines = reportLines(result.out);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "  " + id + ": done");
  EXPECT_EQ(printedDocument(result.out), JSONValue::object({{"text", "Hello back"}}));
  ASSERT_EQ(chats().size(), 1u);
  EXPECT_EQ(usageCount(), 1);

  // A forecast is the panel's work: refused, the row ends "error", nothing is spent.
  result = act({"forecast", "m1", "12"}, {});
  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_EQ(result.err, "Failed: Forecasts with a model Drovi calls itself go through the panel, not an action.\n");
  rows = actions();
  EXPECT_EQ(rows.back().text("status"), "error");
  EXPECT_EQ(rows.back().optInt64("question_id"), 12);
  EXPECT_EQ(usageCount(), 1);
  EXPECT_EQ(chats().size(), 1u);

  // The status comes from the database: no call, twelve spheres.
  result = act({"status", "m1"}, {});
  ASSERT_EQ(result.exitStatus, 0) << result.err;
  EXPECT_EQ(chats().size(), 1u);
  const JSONValue status = printedDocument(result.out);
  EXPECT_EQ(status["spheres"].arrayValue().size(), 12u);
  EXPECT_EQ(status["spheres"][0]["sphere"].stringValue(), "geopolitics");

  // A model that is not ready.
  result = act({"note", "nobody", "hi"}, {});
  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_EQ(result.err, "Failed: The model \"nobody\" is not ready.\n");
  EXPECT_EQ(actions().back().text("result"), "that model is not ready");
}

TEST_F(ActCommand, UsageNamesTheNineKinds) {
  // Too few operands are refused before anything is opened, with the usage line; a first
  // operand that is no kind fails, saying so after the message. Both name the kinds first.
  const std::string usage = "\nusage: drovi-cli act KIND TARGET [TEXT] [QUESTION-ID]\n";
  const struct {
    Lines operands;
    int status;
    std::string err;
  } cases[] = {
      {{}, 1, kKindsUsage + usage},
      {{"research"}, 1, kKindsUsage + usage},
      {{"dive", "sentrel"}, 1, kKindsUsage + "\nthere is no kind of action dive\n"},
      {{"Research", "sentrel"}, 1, kKindsUsage + "\nthere is no kind of action Research\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.operands));
    const CliResult result = act(c.operands, fleetEnv());
    EXPECT_EQ(result.exitStatus, c.status);
    EXPECT_EQ(result.err, c.err);
  }
  EXPECT_TRUE(actions().empty());
  EXPECT_EQ(fleet_.requestCount(), 0u);
}

TEST_F(ActCommand, ResearchByAModelBecomesSignalsAndOpensTheDossierWithItsFacts) {
  const std::int64_t question = addQuestion("Will the central bank cut rates in March?");
  const JSONValue answer = JSONValue::object(
      {{"summary", "Rates have been on hold since June."},
       {"facts", JSONValue::array({"The policy rate is 4.25% (decided 2026-12-10)."})},
       {"base_rates", JSONValue::array({"Cuts followed a hold of six months in 3 of 8 cycles."})},
       {"signals", JSONValue::array({JSONValue::object({{"title", "Bank holds rates"},
                                                        {"summary", "The bank held its rate at 4.25%."},
                                                        {"url", "https://news.example/hold"},
                                                        {"published", "2026-12-10"}}),
                                     JSONValue::object({{"title", "Inflation eases"},
                                                        {"summary", "Prices rose 2.1% on the year."},
                                                        {"url", "https://news.example/cpi"},
                                                        {"published", "2026-12-12"}})})},
       {"drivers", JSONValue::array({"Wage growth"})},
       {"sources", JSONValue::array({"https://news.example/hold"})}});
  model_.on("POST", "/api/chat", {chatReply(answer.text())});

  const CliResult result = act({"research", "m1", std::to_string(question)}, {});
  ASSERT_EQ(result.exitStatus, 0) << result.err << result.out;
  const Rows rows = actions();
  ASSERT_EQ(rows.size(), 1u);
  const std::string id = rows[0].text("id");
  EXPECT_EQ(rows[0].text("status"), "done");
  EXPECT_EQ(rows[0].int64("question_id"), question);
  EXPECT_EQ(reportLines(result.out).at(0), "  " + id + ": done");

  // The answer's developments are signals at "action://<id>/<index>".
  {
    Store store(dbPath());
    const Rows signals = store.db().query("SELECT url FROM signal WHERE url LIKE 'action://%' ORDER BY url");
    ASSERT_EQ(signals.size(), 2u);
    EXPECT_EQ(signals[0].text(0), "action://" + id + "/0");
    EXPECT_EQ(signals[1].text(0), "action://" + id + "/1");
  }

  // The dossier opens with the checked facts and shows the research.
  const CliResult dossier = runOnDb({"dossier", std::to_string(question)});
  ASSERT_EQ(dossier.exitStatus, 0) << dossier.err;
  const Lines report = reportLines(dossier.out);
  ASSERT_FALSE(report.empty()) << dossier.out;
  EXPECT_TRUE(report[0].starts_with("KEY FACTS, CHECKED BY SEARCH")) << dossier.out.substr(0, 300);
  EXPECT_NE(dossier.out.find("The policy rate is 4.25% (decided 2026-12-10)."), std::string::npos);
  EXPECT_NE(dossier.out.find("\nCOMMISSIONED RESEARCH"), std::string::npos) << dossier.out;
}

}  // namespace
}  // namespace drovi
