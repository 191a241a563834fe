// End-to-end commands of the fleet on a temporary database, with a stub fleet on loopback
// (DROVI_SENTREL_URL) that answers by writing responses/<id>.json: `sentrel` (the link's
// health and the panel's patience), `relay ID` (a late forecast folded in when `actions`
// collects it), `forecast` with the relay seat, and `canon-check` (the request file, the
// pending marks and the answer applied by `actions`); and a request that two runs wait for,
// collected by a second process while one still waits.
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cli_fixture.h"
#include "drovi/agents/relay.h"
#include "drovi/database/forecast_store.h"
#include "drovi/database/question_store.h"
#include "drovi/database/settings_store.h"
#include "drovi/database/store.h"
#include "drovi/engine/engine.h"
#include "drovi/json/json_value.h"
#include "drovi/records/engine_settings.h"
#include "support/env_guard.h"
#include "support/forecast_rows.h"
#include "support/model_replies.h"
#include "support/stub_fleet.h"
#include "support/stub_http_server.h"
#include "support/test_sql.h"
#include "support/text_search.h"

namespace drovi {
namespace fleet_commands_test {

using drovi::EngineSettings;
using drovi::JSONValue;
using drovi::Store;
using drovi::test::CliResult;
using drovi::test::CliSandbox;
using drovi::test::StubFleet;
using Lines = std::vector<std::string>;

// The command that collects the fleet's answer files before it lists the actions.
constexpr const char* kCollect = "actions";

using drovi::test::contains;

// The answer the stub fleet gives to a forecast request. Its model name comes back in the stored
// rows as "sentrel (grok-4)".
JSONValue fleetForecast(double p) {
  return JSONValue::object({{"probability", p},
                            {"drivers", JSONValue::array({JSONValue::object({{"direction", "up"}}),
                                                          JSONValue::object({{"direction", "down"}})})},
                            {"model", "grok-4"},
                            {"quality", 0.7}});
}

// Runs commands as separate processes on one database, with the stub fleet beside them. Tests
// change or inspect the same database through short-lived stores of their own, and the fleet's
// answers travel through the exchange folder.
class CliFleetCommands : public CliSandbox {
 protected:
  CliFleetCommands() { useFirstRunDb(); }

  // Must name the same folder that fleet_ is built on, or the tests would look for request files
  // where the stub does not work.
  std::filesystem::path exchange() const { return temp_.file("drovi-exchange"); }

  // Reads the stored settings, changes the two relay fields and writes the whole text back, so
  // other settings keep their values. A call without a cap sets it to 12 again, whatever an
  // earlier call chose.
  void relayOn(bool on, std::int64_t cap = 12) const {
    Store store(dbPath());
    EngineSettings settings;
    if (auto text = SettingsStore(store.db()).get("settings")) settings = EngineSettings::fromText(*text);
    settings.relayForecasts = on;
    settings.relayDailyCap = cap;
    SettingsStore(store.db()).set("settings", settings.text());
  }

  // Only commands run through here are given the stub's webhook address. Collecting with plain
  // runOnDb shows that the answer file alone is enough.
  CliResult withFleet(const std::vector<std::string>& args) const {
    return runOnDb(args, {{"DROVI_SENTREL_URL", fleet_.url()}});
  }

  // An id is "drv-" and 12 more characters, 16 in all, as in drv-00000000f11e. A line without one
  // gives an empty string, which then fails the comparison in the caller.
  static std::string idIn(const std::string& line) {
    const std::size_t at = line.find("drv-");
    return at == std::string::npos ? "" : line.substr(at, 16);
  }

  // Joins status and result, so a request still open with no result reads "pending:" and a
  // finished one starts with "done:". An unknown id gives an empty string without even the colon.
  std::string status(const std::string& id) const {
    Store store(dbPath());
    const auto rows = store.db().query("SELECT status || ':' || result AS s FROM action WHERE id = ?", {id});
    return rows.empty() ? "" : rows.front().text("s");
  }

  // temp_ belongs to the base class and so exists before this initializer uses it. The stub is
  // ready before the constructor's body runs.
  StubFleet fleet_{temp_.file("drovi-exchange")};
};

// With no answer times to go by, the panel's wait is 3 minutes for both kinds of question.
TEST_F(CliFleetCommands, SentrelOnANewDatabase) {
  const CliResult result = runOnDb({"sentrel"});
  EXPECT_EQ(result.exitStatus, 0) << result.err;
  EXPECT_EQ(reportLines(result.out),
            (Lines{"  Link, last 14 days: No requests sent yet",
                   "  The panel waits up to 3 min for a relay answer (3 for tournament questions)"}));
}

TEST_F(CliFleetCommands, RelaySendsAndActionsFoldsTheAnswerInLate) {
  relayOn(true);
  const std::int64_t q = addQuestion("Will the strait close this year?");
  {
    Store store(dbPath());
    QuestionStore(store.db(), systemClock()).setQuestionProbability(q, 0.4);
    // Three members and their ensemble stand for a finished panel run, which the late answer is
    // later added to. All sit at 0.4, so any move of the probability comes from the fleet.
    for (const char* source : {"grok", "claude", "openai"}) {
      test::insertForecast(store.db(), systemClock(), q, "run-1", source, "", 0.4, std::nullopt, std::nullopt, "", "");
    }
    test::insertForecast(store.db(), systemClock(), q, "run-1", "ensemble", "3 models", 0.4, std::nullopt, std::nullopt,
                         "", "");
  }
  // The id is given here with its q prefix; the test of a relay that cannot send passes the bare
  // number.
  const CliResult sent = withFleet({"relay", "q" + std::to_string(q)});
  ASSERT_EQ(sent.exitStatus, 0) << sent.err;
  const Lines lines = reportLines(sent.out);
  ASSERT_EQ(lines.size(), 1u) << sent.out;
  const std::string id = idIn(lines[0]);
  EXPECT_EQ(lines[0], "  sent " + id + "; the answer is folded in when responses/" + id + ".json arrives");
  ASSERT_EQ(fleet_.requests().size(), 1u);

  // The relay command has already ended, so no run waits for this answer and it must be folded in
  // late.
  fleet_.writeAnswer(id, fleetForecast(0.8));
  const CliResult collected = runOnDb({kCollect});
  ASSERT_EQ(collected.exitStatus, 0) << collected.err;
  Store store(dbPath());
  // Late rows get a run id of their own, "relay-" and the request's id. In insertion order the
  // fleet's forecast comes first and the new ensemble second.
  const auto rows =
      store.db().query("SELECT source, model, probability FROM forecast WHERE run_id = ? ORDER BY id", {"relay-" + id});
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].text("source"), "sentrel");
  EXPECT_EQ(rows[0].text("model"), "sentrel (grok-4)");
  EXPECT_EQ(rows[1].text("model"), "3 models + Sentrel (late)");
  // The question takes over the new ensemble's probability, not the fleet's raw 0.8.
  EXPECT_NEAR(*QuestionStore(store.db(), systemClock()).question(q)->prob, rows[1].real("probability"), 1e-12);
  EXPECT_GT(*QuestionStore(store.db(), systemClock()).question(q)->prob, 0.4);
  EXPECT_TRUE(contains(collected.out, "Sentrel's late forecast of 80% on"));
}

TEST_F(CliFleetCommands, RelayThatCannotSendKeepsTheRequestInFlight) {
  const std::int64_t q = addQuestion("Will the canal reopen?");
  {
    Store store(dbPath());
    // An open request made now counts toward today's cap. With a cap of 1 it leaves no room for
    // another.
    store.db().execute(
        "INSERT INTO action(id, kind, target, payload, status, question_id, created_at) "
        "VALUES('drv-00000000f11e', 'forecast', 'sentrel', '{}', 'pending', ?, strftime('%s','now'))",
        {q});
  }
  // The first pass has the relay off, the second has it on with the cap used up. Both end in the
  // same message and status 0, and neither may touch the open request.
  for (const bool on : {false, true}) {
    relayOn(on, 1);  // on: the one request of the day is in flight, so the cap is used
    const CliResult result = withFleet({"relay", std::to_string(q)});
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_EQ(reportLines(result.out),
              (Lines{"  not sent: the relay is off, Sentrel's webhook is not set up, or today's requests are used"}));
    EXPECT_EQ(status("drv-00000000f11e"), "pending:");
  }
  EXPECT_TRUE(fleet_.requests().empty());

  // An operand that is no question id is a usage error with status 1, unlike a relay that merely
  // cannot send.
  const CliResult missing = runOnDb({"relay", "x"});
  EXPECT_EQ(missing.exitStatus, 1);
  EXPECT_EQ(missing.err, "relay needs a question id, e.g. relay q6\nusage: drovi-cli relay ID\n");
}

TEST_F(CliFleetCommands, CanonCheckSendsTheRequestFileAndActionsAppliesTheAnswer) {
  std::vector<std::int64_t> ids;
  {
    Store store(dbPath());
    // Strategy rules already in the database would join the request, so they go first and the file
    // holds exactly the three below.
    store.db().execute("DELETE FROM rule WHERE module = 'strategy'");
    // The votes are 5, 4 and 3, so the first rule inserted also has the most votes and is expected
    // as item 0. Its w, t and f come back in the request as "When w: t. Fails when f."
    for (int i = 0; i < 3; ++i) {
      ids.push_back(store.db().insert(
          "INSERT INTO rule(module, title, cond, implication, fails_when, votes, provenance, source, created_at) "
          "VALUES('strategy', ?, 'w', 't', 'f', ?, 'seed', 'Sun Tzu, Art of War', 0)",
          {"rule " + std::to_string(i), 5 - i}));
    }
  }
  const CliResult sent = withFleet({"canon-check", "strategy"});
  ASSERT_EQ(sent.exitStatus, 0) << sent.err;
  const Lines lines = reportLines(sent.out);
  ASSERT_EQ(lines.size(), 1u) << sent.out;
  const std::string id = idIn(lines[0]);
  EXPECT_EQ(lines[0], "  strategy: sent as " + id);

  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(exchange() / "requests")) files.push_back(entry.path());
  ASSERT_EQ(files.size(), 1u);
  const std::string name = files[0].filename().string();
  // The length is 8 for "pending-", 36 for the part in between and 5 for ".json", 49 characters in
  // all.
  EXPECT_TRUE(name.starts_with("pending-") && name.ends_with(".json") && name.size() == 8 + 36 + 5) << name;
  std::ifstream in(files[0]);
  const JSONValue request = JSONValue::parse(std::string(std::istreambuf_iterator<char>(in), {}));
  ASSERT_EQ(request["items"].arrayValue().size(), 3u);
  EXPECT_EQ(request["items"][size_t{0}]["principle"], JSONValue("When w: t. Fails when f."));
  EXPECT_EQ(request["items"][size_t{0}]["rule_id"], JSONValue(ids[0]));
  EXPECT_EQ(request["module"], JSONValue("strategy"));
  // The webhook gets the number of items and the file's path relative to the exchange folder; the
  // principles themselves are read from that file.
  const JSONValue posted = fleet_.requests().at(0);
  EXPECT_EQ(posted["action"], JSONValue("check_sources"));
  EXPECT_EQ(posted["count"], JSONValue(3));
  EXPECT_EQ(posted["items_file"], JSONValue("requests/" + name));
  {
    Store store(dbPath());
    // Every rule sent is marked with the request's id until a verdict on it arrives.
    for (std::int64_t rule : ids)
      EXPECT_EQ(SettingsStore(store.db()).get("canon.checked." + std::to_string(rule)), "pending " + id);
  }

  // The first rule id is written as a number and the second as a string, and both must find their
  // rule. The third rule gets no verdict at all.
  fleet_.writeAnswer(
      id,
      JSONValue::parse(R"({"verdicts": [{"rule_id": )" + std::to_string(ids[0]) +
                       R"(, "verdict": "supported"},)"
                       R"({"rule_id": ")" +
                       std::to_string(ids[1]) +
                       R"(", "verdict": "misattributed", "source": "Clausewitz"}],)"
                       R"("additions": [{"module": "strategy", "title": "New one", "when": "w2", "then": "t2"}]})"));
  const CliResult applied = runOnDb({kCollect});
  ASSERT_EQ(applied.exitStatus, 0) << applied.err;
  // The rule without a verdict is not counted as unclear: one confirmed, one corrected and one
  // added are all the answer holds.
  EXPECT_TRUE(contains(applied.out,
                       "Sentrel checked the canon: 1 sources confirmed, 1 corrected, 0 unclear, 1 principles added"))
      << applied.out;
  Store store(dbPath());
  // A supported source earns the rule one vote, from 5 to 6.
  EXPECT_EQ(store.db().scalarInt("SELECT votes FROM rule WHERE id = ?", {ids[0]}), 6);
  EXPECT_EQ(store.db().query("SELECT source FROM rule WHERE id = ?", {ids[1]}).front().text("source"),
            "Clausewitz (corrected by Sentrel)");
  // Without a verdict the third rule keeps its pending mark, although the answer as a whole has
  // been applied.
  EXPECT_EQ(SettingsStore(store.db()).get("canon.checked." + std::to_string(ids[2])), "pending " + id);
  EXPECT_EQ(store.db().scalarInt("SELECT count(*) FROM rule WHERE title = 'New one' AND provenance = 'sentrel'"), 1);
}

// "Strategy" is refused although "strategy" is accepted, so module names are matched by case. The
// refusal comes before anything is posted.
TEST_F(CliFleetCommands, CanonCheckRefusesAModuleOutsideTheCanon) {
  for (const char* module : {"ai", "Strategy"}) {
    const CliResult result = withFleet({"canon-check", module});
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(result.err, std::string("Failed: ") + module + " is not one of the canon's modules\n");
  }
  EXPECT_TRUE(fleet_.requests().empty());
}

// Two runs wait for one request; the first gives up; the answer is then collected by another
// process (`actions`), which must leave it to the run that still waits: no late rows, and
// that run takes it as its member.
TEST_F(CliFleetCommands, AnswerCollectedElsewhereWhileARunStillWaitsIsLeftToThatRun) {
  relayOn(true);
  const std::int64_t q = addQuestion("Will the pipeline restart?");
  {
    Store store(dbPath());
    SettingsStore(store.db()).set("relay.answered", "1");
    test::insertForecast(store.db(), systemClock(), q, "run-1", "ensemble", "1 models", 0.4, std::nullopt, std::nullopt,
                         "", "");
  }
  // The engine below runs inside the test process, not in a child. The variables a command would
  // get from the sandbox must therefore be set and unset here, before the engine is built.
  drovi::test::EnvGuard env;
  const drovi::test::CliOptions sandbox = options();
  for (const auto& [name, value] : sandbox.env) env.set(name, value);
  for (const std::string& name : sandbox.unsetEnv) env.unset(name);
  env.set("DROVI_SENTREL_URL", fleet_.url());
  drovi::Engine engine(dbPath());
  const drovi::Question question = *QuestionStore(engine.store().db(), engine.clock()).question(q);
  // One engine plays both runs. The waiters on the id go from 1 to 2 with the second request, back
  // to 1 when the first run gives up, and to none at the end.
  const std::optional<std::string> id = drovi::requestRelayForecast(engine, question, "d");
  ASSERT_TRUE(id);
  ASSERT_EQ(drovi::requestRelayForecast(engine, question, "d"), id);  // the second run shares it
  SettingsStore(engine.store().db()).removeRelayWaiter(*id);          // the first run gives up

  fleet_.writeAnswer(*id, fleetForecast(0.9));
  const CliResult collected = runOnDb({kCollect});
  ASSERT_EQ(collected.exitStatus, 0) << collected.err;
  // The other process closes the request but writes no late rows, because one waiter is left.
  EXPECT_EQ(status(*id).substr(0, 5), "done:");
  EXPECT_EQ(engine.store().db().scalarInt("SELECT count(*) FROM forecast WHERE run_id = ?", {"relay-" + *id}), 0);

  // The request is already marked done, yet the waiting run must still get the answer itself.
  const std::optional<JSONValue> answer = drovi::awaitRelay(engine, *id, question);
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["probability"], JSONValue(0.9));
  // Once the last waiter is removed, the request no longer counts as awaited.
  SettingsStore(engine.store().db()).removeRelayWaiter(*id);
  EXPECT_FALSE(drovi::relayAwaited(engine.store(), *id));
}

// A panel run with the relay on: the fleet answers the request by file at once, so the run's
// first poll finds the answer and the fleet sits on the panel as one more member.
TEST_F(CliFleetCommands, ForecastTakesTheFleetsAnswerAsAMember) {
  relayOn(true);
  {
    Store store(dbPath());
    SettingsStore(store.db()).set("relay.answered", "1");
  }
  const std::int64_t q = addQuestion("Will the navy blockade the strait before 2030?");
  // Only forecast requests are answered; for any other action the stub returns nothing and writes
  // no answer.
  fleet_.answerWith([](const JSONValue& request) -> std::optional<JSONValue> {
    if (request["action"] != JSONValue("forecast")) return std::nullopt;
    return fleetForecast(0.75);
  });
  drovi::test::StubHttpServer ollama;
  ollama.on("GET", "/api/tags", {drovi::test::StubReply::json(200, R"({"models":[{"name":"llama3.1:8b"}]})")});
  // The same endpoint serves the question's profile and its forecast, so the reply is chosen from
  // the request's body.
  ollama.onRequest("POST", "/api/chat", [](const drovi::test::StubRequest& request) {
    const JSONValue forecast =
        JSONValue::object({{"probability", 0.6},
                           {"base_rate", 0.4},
                           {"quality", 0.8},
                           {"judgement", "Ollama judgement"},
                           {"drivers", JSONValue::array({JSONValue::object({{"direction", "up"}})})}});
    return drovi::test::ollamaChatReply(drovi::test::forecastOrProfile(request.body, forecast), 900, 120);
  });
  const CliResult result = runOnDb({"forecast", std::to_string(q)},
                                   {{"DROVI_SENTREL_URL", fleet_.url()}, {"DROVI_OLLAMA_URL", ollama.baseURL()}});
  ASSERT_EQ(result.exitStatus, 0) << result.err << result.out;
  EXPECT_TRUE(contains(result.out, "Sentrel's relay answer arrived in time: 75%")) << result.out;
  ASSERT_EQ(fleet_.requests().size(), 1u);
  // The id is known only from what the command posted. If it were missing, the empty string would
  // match no action and the status check below would fail.
  const std::string id = fleet_.requests()[0]["id"].stringValue().value_or("");
  Store store(dbPath());
  const auto ensemble = ForecastStore(store.db(), systemClock()).latestForecast(q, "ensemble");
  ASSERT_TRUE(ensemble);
  // Looking the member up under the ensemble's run id proves that the fleet's forecast belongs to
  // this very run.
  const auto member = ForecastStore(store.db(), systemClock()).runForecast(q, ensemble->runID, "sentrel");
  ASSERT_TRUE(member);
  EXPECT_EQ(member->model, "sentrel (grok-4)");
  EXPECT_DOUBLE_EQ(member->probability, 0.75);
  EXPECT_EQ(status(id).substr(0, 5), "done:");
  // An answer taken as a member must not be folded in a second time as a late one.
  EXPECT_EQ(store.db().scalarInt("SELECT count(*) FROM forecast WHERE run_id = ?", {"relay-" + id}), 0);
  EXPECT_EQ(SettingsStore(store.db()).get("relay.awaiting." + id), "");
}

TEST_F(CliFleetCommands, SentrelReportsTheLinksHealthAndTheRequestsItClosed) {
  {
    Store store(dbPath());
    const double now = static_cast<double>(std::time(nullptr));
    // Times are seconds relative to now, which keeps the rows inside the 14 days of the report. A
    // request without a completion time is stored with NULL.
    const auto action = [&](const std::string& id, const std::string& kind, const std::string& status, double created,
                            std::optional<double> completed, const std::string& result, const std::string& payload) {
      store.db().execute(
          "INSERT INTO action(id, kind, target, payload, status, result, created_at, completed_at) "
          "VALUES(?, ?, 'sentrel', ?, ?, ?, ?, ?)",
          {id, kind, payload, status, result, created, completed});
    };
    // Four answers in 10, 11, 12 and 14 minutes, the newest naming grok-4.
    action("drv-00000000a001", "research", "done", now - 4 * 86400, now - 4 * 86400 + 600, "{}", "{}");
    action("drv-00000000a002", "research", "done", now - 3 * 86400, now - 3 * 86400 + 660, R"({"model":"grok-3"})",
           "{}");
    action("drv-00000000a003", "forecast", "done", now - 2 * 86400, now - 2 * 86400 + 720, "{}", "{}");
    action("drv-00000000a004", "forecast", "done", now - 86400, now - 86400 + 840, R"({"model":"grok-4"})", "{}");
    action("drv-00000000a005", "forecast", "pending", now - 600, std::nullopt, "", "{}");
    // A refused request counts as failed, and its 50 seconds are not among the answer times.
    action("drv-00000000a006", "verify", "error", now - 700, now - 650, "refused", "{}");
    // A harvest request answered through the harvest folder 13 minutes after it was made.
    action("drv-00000000a007", "harvest", "pending", now - 5 * 86400, std::nullopt, "", R"({"sphere":"conflict"})");
    // The harvest request has no answer of its own. This finding, fetched 780 seconds after it
    // under the name of the same sphere, counts as its answer after 13 minutes.
    store.db().execute(
        "INSERT INTO signal(source_kind, source_name, url, title, fetched_at) "
        "VALUES('harvest', 'Sentrel: Conflict', 'https://example.org/finding', 'A finding', ?)",
        {now - 5 * 86400 + 780});
  }
  const CliResult result = runOnDb({"sentrel"});
  ASSERT_EQ(result.exitStatus, 0) << result.err;
  const Lines lines = reportLines(result.out);
  ASSERT_EQ(lines.size(), 4u) << result.out;
  // Answered are the four done requests and the harvest, 5 of 7. Their times of 10, 11, 12, 13 and
  // 14 minutes have 12 in the middle.
  EXPECT_EQ(lines[0],
            "  Link, last 14 days: 5 of 7 answered, usually in 12 min, 1 waiting, 1 failed; latest answer from grok-4");
  EXPECT_TRUE(lines[1].starts_with("  Last answer: ")) << lines[1];
  // The 75th percentile of 10, 11, 12, 13 and 14 minutes, plus 2.
  EXPECT_EQ(lines[2], "  The panel waits up to 15 min for a relay answer (15 for tournament questions)");
  EXPECT_EQ(lines[3], "  1 harvest request(s) closed as answered through the harvest folder");
  // The sentrel command does not just report the harvest request as closed, it also changes the
  // stored row from pending to done.
  EXPECT_EQ(status("drv-00000000a007").substr(0, 5), "done:");
}

// The model the fleet's latest answer names is shown without the blanks and line breaks
// around it; one of blanks alone names none.
TEST_F(CliFleetCommands, SentrelShowsTheLatestModelTrimmed) {
  struct Case {
    std::string model;
    std::string line;
  };
  // Each case stores a single request completed after 600 seconds, hence 1 of 1 and 10 minutes.
  const std::string answered = "  Link, last 14 days: 1 of 1 answered, usually in 10 min";
  const std::vector<Case> cases = {
      {"  grok-4  ", answered + "; latest answer from grok-4"},
      {"\tgrok-4 fast\n", answered + "; latest answer from grok-4 fast"},
      {"grok-4", answered + "; latest answer from grok-4"},
      {" \n ", answered},
  };
  for (const Case& c : cases) {
    // Printing the model as a quoted literal makes its tabs and line breaks visible when a case
    // fails.
    SCOPED_TRACE(testing::PrintToString(c.model));
    {
      Store store(dbPath());
      const double now = static_cast<double>(std::time(nullptr));
      // Each case inserts the same id, so the row of the case before must go first; it would also
      // change the 1 of 1.
      store.db().execute("DELETE FROM action");
      store.db().execute(
          "INSERT INTO action(id, kind, target, payload, status, result, created_at, completed_at) "
          "VALUES('drv-00000000b001', 'research', 'sentrel', '{}', 'done', ?, ?, ?)",
          {JSONValue::object({{"model", c.model}}).text(), now - 86400, now - 86400 + 600});
    }
    const CliResult result = runOnDb({"sentrel"});
    ASSERT_EQ(result.exitStatus, 0) << result.err;
    const Lines lines = reportLines(result.out);
    // Stops the test before lines[0] is read from an empty list.
    ASSERT_FALSE(lines.empty()) << result.out;
    EXPECT_EQ(lines[0], c.line);
  }
}

}  // namespace fleet_commands_test
}  // namespace drovi
