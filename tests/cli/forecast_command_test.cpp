// End-to-end `forecast` of drovi-cli on a temporary database: a cloud member (the Grok
// command-line tool, a script in the sandbox's home that answers like the tool) and a local
// member (Ollama, a loopback stub server) forecast a question; the report lists the rows of
// that run, and the run leaves member, market and ensemble rows, trace rows and the
// question's new probability behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "cli_fixture.h"
#include "drovi/database/forecast_store.h"
#include "drovi/database/question_store.h"
#include "drovi/database/reference_case_store.h"
#include "drovi/database/settings_store.h"
#include "drovi/database/store.h"
#include "drovi/graph/embedder.h"
#include "drovi/json/json_value.h"
#include "drovi/platform/outside_text.h"
#include "drovi/records/engine_settings.h"
#include "drovi/records/question.h"
#include "drovi/records/reference_case.h"
#include "support/model_replies.h"
#include "support/stub_http_server.h"
#include "support/test_sql.h"
#include "support/text_search.h"

namespace {

using drovi::Forecast;
using drovi::JSONValue;
using drovi::SettingsStore;
using drovi::Store;
using drovi::test::CliResult;
using drovi::test::CliSandbox;
using drovi::test::StubHttpServer;
using drovi::test::StubReply;
using drovi::test::StubRequest;
using Lines = std::vector<std::string>;

using drovi::test::contains;

std::string formatted(const char* format, double p) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, format, p * 100);
  return buffer;
}

// A forecast answer (the request's schema names "pathways"; the profile's does not).
std::string forecastAnswer(double probability, const std::string& judgement) {
  return JSONValue::object(
             {{"probability", probability},
              {"base_rate", 0.4},
              {"quality", 0.8},
              {"judgement", judgement},
              {"drivers",
               JSONValue::array({JSONValue::object({{"direction", "up"}, {"factor", "fear"}, {"note", "drills"}})})}})
      .text();
}

// A question profile naming a seeded pattern and factor, so the dossier draws on the graph.
const std::string kProfile =
    R"({"patterns":[{"key":"power-transition","weight":0.9}],"factors":[{"key":"fear","weight":0.8}],)"
    R"("entities":["China"],"keywords":["strait","navy"]})";

class CliForecastCommand : public CliSandbox {
 protected:
  CliForecastCommand() {
    useFirstRunDb();
    // The Grok tool at its built-in place: it answers every call with the canned answer for
    // its kind of request and counts the calls in a file.
    const std::filesystem::path tool = temp_.file(".grok/bin/grok");
    std::filesystem::create_directories(tool.parent_path());
    write(temp_.file("grok-forecast.json"),
          JSONValue::object({{"structured_output", JSONValue::parse(forecastAnswer(0.7, "Grok judgement"))}}).text());
    write(temp_.file("grok-profile.json"),
          JSONValue::object({{"structured_output", JSONValue::parse(kProfile)}}).text());
    write(tool,
          "#!/bin/sh\n"
          "echo call >> '" +
              temp_.file("grok-calls").string() +
              "'\n"
              "for a in \"$@\"; do\n"
              "  case \"$a\" in *'\"pathways\"'*) cat '" +
              temp_.file("grok-forecast.json").string() +
              "'; exit 0;; esac\n"
              "done\n"
              "cat '" +
              temp_.file("grok-profile.json").string() + "'\n");
    std::filesystem::permissions(tool, std::filesystem::perms::owner_all);

    // Ollama: one chat model, and answers by the kind of request.
    ollama_.on("GET", "/api/tags", {StubReply::json(200, R"({"models":[{"name":"llama3.1:8b"}]})")});
    ollama_.onRequest("POST", "/api/chat", [this](const StubRequest& request) {
      const std::string content = contains(request.body, "pathways") ? forecastAnswer(0.6, ollamaJudgement_) : kProfile;
      return drovi::test::ollamaChatReply(content, 900, 120);
    });
  }

  static void write(const std::filesystem::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
  }

  // Runs `forecast` with `operands`; with `membersReady` off, neither member is ready.
  CliResult forecast(const std::vector<std::string>& operands, bool membersReady = true) const {
    if (membersReady) return runOnDb(words("forecast", operands), {{"DROVI_OLLAMA_URL", ollama_.baseURL()}});
    return runOnDb(words("forecast", operands), {{"DROVI_NO_SUBSCRIPTION", ""}});
  }

  // The rows of the question's newest run, newest first.
  std::vector<Forecast> newestRun(std::int64_t id) const {
    Store store(dbPath());
    const std::vector<Forecast> all = drovi::ForecastStore(store.db(), drovi::systemClock()).forecasts(id, 500);
    std::vector<Forecast> rows;
    for (const Forecast& f : all) {
      if (f.runID == all.front().runID) rows.push_back(f);
    }
    return rows;
  }

  // What the Ollama member answers as its judgement.
  std::string ollamaJudgement_ = "Ollama judgement";
  StubHttpServer ollama_;
};

// The first byte a terminal could act on (C0 but line feed and tab, DEL, C1 in UTF-8), or
// nothing.
std::optional<std::size_t> controlAt(const std::string& s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b < 0x20 && b != '\n' && b != '\t') || b == 0x7F) return i;
    if (b == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) <= 0x9F &&
        static_cast<unsigned char>(s[i + 1]) >= 0x80) {
      return i;
    }
  }
  return std::nullopt;
}

TEST_F(CliForecastCommand, ForecastsOneQuestionAndPrintsTheRowsOfThatRun) {
  const std::int64_t id = addQuestion("Will the strait close before July?", 0.5);

  const CliResult r = forecast({std::to_string(id)});
  ASSERT_EQ(r.exitStatus, 0) << r.err << r.out;
  EXPECT_EQ(r.err, "");

  const Lines log = logLines(r.out);
  // Question 1 seats two members historian and generalist; the cloud member is asked first.
  EXPECT_NE(std::find(log.begin(), log.end(),
                      "Forecasting \"Will the strait close before July?\" with Grok (subscription) as Historian, "
                      "Ollama (on this computer) as Generalist"),
            log.end())
      << r.out;
  EXPECT_NE(std::find(log.begin(), log.end(), "First round: 70%, 60%. Second round under way"), log.end()) << r.out;

  const std::vector<Forecast> rows = newestRun(id);
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].source, "ensemble");
  EXPECT_EQ(rows[0].model, "2 models, two rounds + market");
  EXPECT_EQ(rows[1].source, "market");
  EXPECT_EQ(rows[1].model, "user");
  EXPECT_EQ(rows[2].source, "ollama");
  EXPECT_EQ(rows[3].source, "grok-sub");
  EXPECT_EQ(reportLines(r.out),
            (Lines{"  " + formatted("%3.0f%%", rows[0].probability) + "  ensemble 2 models, two rounds + market",
                   "   50%  market user", "   60%  ollama llama3.1:8b", "        Ollama judgement",
                   "   70%  grok-sub grok-4.7", "        Grok judgement"}));
  EXPECT_NE(std::find(log.begin(), log.end(),
                      "Ensemble: " + formatted("%.0f%%", rows[0].probability) +
                          " from 2 answers over 2 rounds, spread 10 points"),
            log.end())
      << r.out;

  // The details: seats and first estimates on the members, the pool on the ensemble.
  const JSONValue grok = JSONValue::parse(rows[3].detail);
  EXPECT_EQ(grok["seat"].stringValue(), "Historian");
  EXPECT_EQ(grok["first_estimate"].doubleValue(), 0.7);
  EXPECT_EQ(grok["judgement"].stringValue(), "Grok judgement");
  EXPECT_EQ(JSONValue::parse(rows[2].detail)["seat"].stringValue(), "Generalist");
  const JSONValue ensemble = JSONValue::parse(rows[0].detail);
  EXPECT_EQ(ensemble["rounds"].doubleValue(), 2);
  EXPECT_NEAR(ensemble["spread"].doubleValue().value_or(-1), 0.1, 1e-9);
  EXPECT_TRUE(ensemble["panel"].doubleValue().has_value());
  EXPECT_EQ(ensemble["checks"].kind(), JSONValue::Kind::Array);

  // The question's probability and Celvar's estimate are the ensemble's; the dossier's
  // items are traced under the run's id.
  Store store(dbPath());
  const auto stored = drovi::QuestionStore(store.db(), drovi::systemClock()).question(id);
  ASSERT_TRUE(stored && stored->prob);
  EXPECT_DOUBLE_EQ(*stored->prob, rows[0].probability);
  EXPECT_EQ(stored->fastProb, stored->prob);
  const auto traces = store.db().query("SELECT kind, item_id FROM trace WHERE run_id = ?", {rows[0].runID});
  EXPECT_FALSE(traces.empty());
  // Two forecast requests each: round one and round two.
  std::size_t chats = 0;
  for (const StubRequest& request : ollama_.requestsTo("POST", "/api/chat")) {
    if (contains(request.body, "pathways")) ++chats;
  }
  EXPECT_EQ(chats, 2u);
}

// A member's judgement that clears the screen and sets the terminal's title reaches neither
// the terminal nor the table; a judgement of megabytes is stored and printed cut, with the
// mark, and the member's detail keeps it cut too.
// The first model call reads the question into the graph and can take long: the line that
// says so is on the terminal before the model is asked. The model holds that call until the
// test has read what was printed by then.
TEST_F(CliForecastCommand, SaysItReadsTheQuestionBeforeTheFirstModelCall) {
  const std::int64_t id = addQuestion("Will the strait close before July?", 0.5);
  // Shared with the stub's handler, which the fixture's stub may run after this test body.
  struct Hold {
    std::mutex mutex;
    std::condition_variable changed;
    bool asked = false;
    bool released = false;
    void release() {
      std::lock_guard<std::mutex> guard(mutex);
      released = true;
      changed.notify_all();
    }
  };
  const auto hold = std::make_shared<Hold>();
  ollama_.onRequest("POST", "/api/chat", [hold](const StubRequest& request) {
    if (contains(request.body, "pathways"))
      return drovi::test::ollamaChatReply(forecastAnswer(0.6, "judged"), 900, 120);
    std::unique_lock<std::mutex> guard(hold->mutex);
    hold->asked = true;
    hold->changed.notify_all();
    hold->changed.wait_for(guard, std::chrono::seconds(100), [&] { return hold->released; });
    return drovi::test::ollamaChatReply(kProfile, 900, 120);
  });
  struct Releasing {
    std::shared_ptr<Hold> hold;
    ~Releasing() { hold->release(); }
  } releasing{hold};

  drovi::test::CliOptions onlyOllama = options();
  onlyOllama.env["DROVI_OLLAMA_URL"] = ollama_.baseURL();
  onlyOllama.env["DROVI_NO_SUBSCRIPTION"] = "";
  drovi::test::CliProcess run({"forecast", std::to_string(id), "--db", dbPath()}, onlyOllama);
  bool asked = false;
  {
    std::unique_lock<std::mutex> guard(hold->mutex);
    asked = hold->changed.wait_for(guard, std::chrono::seconds(60), [&] { return hold->asked; });
  }
  ASSERT_TRUE(asked) << "the model was never asked to read the question";
  const std::string printedBefore = run.readAvailable();
  hold->release();
  const CliResult r = run.wait();
  ASSERT_EQ(r.exitStatus, 0) << r.err << printedBefore << r.out;
  EXPECT_TRUE(contains(
      printedBefore, "  \u00b7 Reading the question with Ollama (on this computer) to place it in the graph \u2026\n"))
      << printedBefore;
  EXPECT_FALSE(contains(printedBefore, "Forecasting")) << printedBefore;
  EXPECT_TRUE(contains(r.out, "Forecasting \"Will the strait close before July?\"")) << r.out;
}

TEST_F(CliForecastCommand, OutsideJudgementsAreStoredAndPrintedCleanAndCapped) {
  write(temp_.file("grok-forecast.json"),
        JSONValue::object({{"structured_output", JSONValue::parse(forecastAnswer(
                                                     0.7, "\x1b[2J\x1b]0;owned\x07Grok \xC2\x9Bjudgement\r\n"))}})
            .text());
  std::string huge;
  while (huge.size() < 4'000'000) huge += "A long judgement \x1b[31m\u00e9\x07 ";
  ollamaJudgement_ = huge;
  const std::int64_t id = addQuestion("Will the strait close before July?", 0.5);

  const CliResult r = forecast({std::to_string(id)});
  ASSERT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_EQ(controlAt(r.out), std::nullopt) << r.out.substr(0, 2000);
  EXPECT_EQ(controlAt(r.err), std::nullopt);
  EXPECT_LT(r.out.size(), 100'000u);

  const std::vector<Forecast> rows = newestRun(id);
  ASSERT_EQ(rows.size(), 4u);
  ASSERT_EQ(rows[3].source, "grok-sub");
  EXPECT_EQ(rows[3].rationale, "[2J]0;ownedGrok judgement\n");
  EXPECT_EQ(JSONValue::parse(rows[3].detail)["judgement"].stringValue(), rows[3].rationale);
  ASSERT_EQ(rows[2].source, "ollama");
  const std::string& capped = rows[2].rationale;
  EXPECT_LE(capped.size(), drovi::outside_text::kJudgementBytes);
  EXPECT_GT(capped.size(), drovi::outside_text::kJudgementBytes / 2);
  EXPECT_TRUE(capped.ends_with("\u2026")) << capped.substr(capped.size() - 20);
  EXPECT_EQ(controlAt(capped), std::nullopt);
  EXPECT_LT(rows[2].detail.size(), 100'000u);
  EXPECT_EQ(JSONValue::parse(rows[2].detail)["judgement"].stringValue(), capped);
  // The cut judgement is printed as stored.
  EXPECT_TRUE(contains(r.out, "        " + capped + "\n")) << r.out.substr(0, 500);
}

TEST_F(CliForecastCommand, PrintsOnlyTheRowsOfItsOwnRun) {
  addQuestion("Will the first question resolve?", std::nullopt);
  const std::int64_t id = addQuestion("Will the second question resolve?", std::nullopt);
  ASSERT_EQ(forecast({std::to_string(id)}).exitStatus, 0);
  const CliResult again = forecast({std::to_string(id)});
  ASSERT_EQ(again.exitStatus, 0) << again.err;
  // Without a market row the run stores three rows; the newest "answers + 2" rows would
  // have taken one of the earlier run's.
  const std::vector<Forecast> rows = newestRun(id);
  ASSERT_EQ(rows.size(), 3u);
  Lines rowLines;
  for (const std::string& line : reportLines(again.out)) {
    if (line.rfind("        ", 0) != 0) rowLines.push_back(line);
  }
  ASSERT_EQ(rowLines.size(), 3u) << again.out;
  EXPECT_TRUE(contains(rowLines[0], "ensemble 2 models, two rounds"));
}

TEST_F(CliForecastCommand, ARestTimeBeyondTheCalendarKeepsNoMemberOut) {
  for (const std::string value : {"1e15", "inf"}) {
    SCOPED_TRACE(value);
    const std::int64_t id = addQuestion("Will the strait close before " + value + "?", std::nullopt);
    {
      Store store(dbPath());
      SettingsStore(store.db()).set("rest.grok-sub", value);
    }
    const CliResult r = forecast({std::to_string(id)});
    ASSERT_EQ(r.exitStatus, 0) << r.err << r.out;
    // Both members answered: the Grok tool is not taken to rest for ever, or until a date
    // no calendar holds.
    const std::vector<Forecast> rows = newestRun(id);
    ASSERT_EQ(rows.size(), 3u) << r.out;
    EXPECT_EQ(rows[2].source, "grok-sub");
    EXPECT_FALSE(contains(r.out, "sits out")) << r.out;
  }
}

TEST_F(CliForecastCommand, UsageErrorsAndUnknownQuestions) {
  for (const Lines& args : {Lines{}, Lines{"ALL"}, Lines{"q1"}, Lines{"1.5"}}) {
    const CliResult r = forecast(args);
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_EQ(r.err, "forecast needs a question id or 'all'\nusage: drovi-cli forecast ID|all [N]\n");
    EXPECT_TRUE(reportLines(r.out).empty());
  }
  // A count below 0 runs no question.
  const CliResult none = forecast({"all", "-2"});
  EXPECT_EQ(none.exitStatus, 0) << none.err;
  EXPECT_EQ(none.err, "");
  EXPECT_TRUE(reportLines(none.out).empty());
  // An id that never named a question is said as every command says it, before the panel.
  const CliResult missing = forecast({"99"});
  EXPECT_EQ(missing.exitStatus, 1);
  EXPECT_EQ(missing.err, "Failed: there is no question 99\n");
}

TEST_F(CliForecastCommand, AllRunsTheUnforecastQuestionsAndGoesOnPastFailures) {
  withoutStarterQuestions();
  const std::int64_t first = addQuestion("Will the first question resolve?", std::nullopt);
  const std::int64_t second = addQuestion("Will the second question resolve?", std::nullopt);
  const std::int64_t third = addQuestion("Will the third question resolve?", std::nullopt);

  // No member is ready: every question prints its failure, and since every one failed the
  // command fails too, after them.
  const CliResult failing = forecast({"all"}, false);
  EXPECT_EQ(failing.exitStatus, 1) << failing.err;
  EXPECT_EQ(failing.err, "Failed: all 3 questions failed\n");
  const std::string reason =
      ": No model is ready to forecast. Add an API key in Settings, or start Ollama for a local model.";
  EXPECT_EQ(reportLines(failing.out),
            (Lines{"  ! #" + std::to_string(third) + reason, "  ! #" + std::to_string(second) + reason,
                   "  ! #" + std::to_string(first) + reason}));
  const CliResult single = forecast({"all", "1"}, false);
  EXPECT_EQ(single.exitStatus, 1);
  EXPECT_EQ(single.err, "Failed: the one question failed\n");
  EXPECT_EQ(reportLines(single.out), (Lines{"  ! #" + std::to_string(third) + reason}));

  // `all 1` runs only the newest question without a probability; the report is silent.
  const CliResult one = forecast({"all", "1"});
  ASSERT_EQ(one.exitStatus, 0) << one.err;
  EXPECT_TRUE(reportLines(one.out).empty()) << one.out;
  EXPECT_TRUE(question(third)->prob.has_value());
  EXPECT_FALSE(question(second)->prob.has_value());

  // A count of 0 runs nothing: an empty batch is no failure.
  const CliResult none = forecast({"all", "0"}, false);
  EXPECT_EQ(none.exitStatus, 0) << none.err;
  EXPECT_EQ(none.err, "");
  EXPECT_FALSE(question(second)->prob.has_value());

  // One of two fails (the local model refuses the second question), the other is forecast:
  // its "!" line, and status 0.
  ollama_.onRequest("POST", "/api/chat", [](const StubRequest& request) {
    if (contains(request.body, "second question")) return StubReply::json(400, R"({"error":"refused"})");
    const std::string content = contains(request.body, "pathways") ? forecastAnswer(0.6, "Ollama judgement") : kProfile;
    return StubReply::json(
        200, JSONValue::object({{"model", "llama3.1:8b"},
                                {"message", JSONValue::object({{"role", "assistant"}, {"content", content}})},
                                {"done", true}})
                 .text());
  });
  const CliResult partly =
      runOnDb({"forecast", "all"}, {{"DROVI_OLLAMA_URL", ollama_.baseURL()}, {"DROVI_NO_SUBSCRIPTION", ""}});
  EXPECT_EQ(partly.exitStatus, 0) << partly.err << partly.out;
  EXPECT_EQ(partly.err, "");
  const Lines printed = reportLines(partly.out);
  ASSERT_EQ(printed.size(), 1u) << partly.out;
  EXPECT_TRUE(printed[0].starts_with("  ! #" + std::to_string(second) + ": ")) << printed[0];
  EXPECT_FALSE(question(second)->prob.has_value());
  EXPECT_TRUE(question(first)->prob.has_value());
}

TEST_F(CliForecastCommand, TracesTheReferenceClassAsCasesAndResolvedQuestions) {
  const std::string text = "Will the strait close before July?";
  const std::int64_t id = addQuestion(text, 0.5);
  const std::int64_t own = addQuestion("Did the strait close before July?", std::nullopt);
  std::int64_t caseID = 0;
  {
    Store store(dbPath());
    EXPECT_TRUE(
        drovi::QuestionStore(store.db(), drovi::systemClock()).resolveQuestion(own, drovi::QuestionStatus::Yes));
    drovi::QuestionStore(store.db(), drovi::systemClock())
        .setQuestionEmbedding(own, drovi::Embedder::hashed(text, 512));
    drovi::ResolvedQuestion market;
    market.source = "manifold";
    market.externalID = "strait";
    market.text = text;
    market.group = "manifold:strait";
    ASSERT_EQ(drovi::ReferenceCaseStore(store.db()).insertReferenceCases({market}), 1);
    caseID = store.db().scalarInt("SELECT id FROM reference_case WHERE external_id = 'strait'");
    drovi::ReferenceCaseStore(store.db()).setCaseEmbeddings({caseID}, {drovi::Embedder::hashed(text, 512)});
  }
  const CliResult r = forecast({std::to_string(id)});
  ASSERT_EQ(r.exitStatus, 0) << r.err << r.out;
  Store store(dbPath());
  const auto traces = store.db().query(
      "SELECT kind, item_id FROM trace WHERE question_id = ? AND kind IN "
      "('case', 'resolved') ORDER BY kind",
      {id});
  ASSERT_EQ(traces.size(), 2u);
  EXPECT_EQ(traces[0].text("kind"), "case");
  EXPECT_EQ(traces[0].int64("item_id"), caseID);
  EXPECT_EQ(traces[1].text("kind"), "resolved");
  EXPECT_EQ(traces[1].int64("item_id"), own);
}

// The rules the dossier's module and canon sections show are traced with the run, so their
// credits can follow the outcome.
TEST_F(CliForecastCommand, TracesTheRulesTheDossierShowed) {
  const std::int64_t id = addQuestion("Will the central bank cut interest rates by June 2027?", std::nullopt);
  const CliResult r = forecast({std::to_string(id)});
  ASSERT_EQ(r.exitStatus, 0) << r.err << r.out;
  Store store(dbPath());
  const auto traced = store.db().query(
      "SELECT count(*), count(rule.id) FROM trace LEFT JOIN rule ON rule.id = trace.item_id "
      "WHERE trace.question_id = ? AND trace.kind = 'rule'",
      {id});
  ASSERT_EQ(traced.size(), 1u);
  EXPECT_GT(traced[0].int64(0), 0);
  EXPECT_EQ(traced[0].int64(1), traced[0].int64(0));  // every traced id is a rule
}

TEST_F(CliForecastCommand, ABigMoveCommissionsADeepDiveFromTheFleetBeforeTheProgramEnds) {
  StubHttpServer fleet;
  fleet.on("POST", "/hook", {StubReply::json(200, "{}")});
  const std::int64_t id = addQuestion("Will the strait close before July?", std::nullopt);
  {
    Store store(dbPath());
    drovi::QuestionStore(store.db(), drovi::systemClock()).setQuestionProbability(id, 0.1);
    drovi::EngineSettings settings;
    if (const auto text = SettingsStore(store.db()).get("settings")) settings = drovi::EngineSettings::fromText(*text);
    settings.autoDeepDiveMove = 0.2;
    SettingsStore(store.db()).set("settings", settings.text());
  }
  const CliResult r = runOnDb(words("forecast", {std::to_string(id)}),
                              {{"DROVI_OLLAMA_URL", ollama_.baseURL()}, {"DROVI_SENTREL_URL", fleet.url("/hook")}});
  ASSERT_EQ(r.exitStatus, 0) << r.err << r.out;

  // The commission ran on an engine background task, finished before the program ended.
  Store store(dbPath());
  const drovi::Rows rows = store.db().query("SELECT id, kind, target, status, question_id FROM action");
  ASSERT_EQ(rows.size(), 1u) << r.out;
  EXPECT_EQ(rows[0].text("kind"), "deep_dive");
  EXPECT_EQ(rows[0].text("target"), "sentrel");
  EXPECT_EQ(rows[0].text("status"), "pending");
  EXPECT_EQ(rows[0].optInt64("question_id"), id);
  const auto posts = fleet.requestsTo("POST", "/hook");
  ASSERT_EQ(posts.size(), 1u);
  const JSONValue body = JSONValue::parse(posts[0].body);
  EXPECT_EQ(body["id"].stringValue(), rows[0].text("id"));
  EXPECT_EQ(body["question"].stringValue(), "Will the strait close before July?");
  EXPECT_TRUE(body["reason"].stringValue().value_or("").starts_with("the forecast moved from 0.10 to "))
      << posts[0].body;
  EXPECT_TRUE(body["facts_wanted"].stringValue());
}

}  // namespace
