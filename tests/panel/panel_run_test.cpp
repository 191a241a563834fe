// A whole panel run on a temporary database: who sits on the panel, seats, the rounds (the
// lone specialist asked again, the second round with the peers text), every member failing,
// and what the run leaves behind.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "drovi/agents/agent_services.h"
#include "drovi/database/forecast_store.h"
#include "drovi/database/question_store.h"
#include "drovi/database/settings_store.h"
#include "drovi/database/store.h"
#include "drovi/estimation/seat.h"
#include "drovi/panel/panel_run.h"
#include "drovi/platform/time.h"
#include "panel/panel_run_fixture.h"
#include "support/test_sql.h"

namespace drovi {
namespace {

using test::PanelRunFixture;

// Runs forecast() from start to end with scripted members on a temporary database, then checks the
// returned outcome, the stored forecast rows, the log lines and the requests the members received.
// The question id matters in these tests because it decides which seat each member is dealt, so
// addQuestion() lets a test choose it. quietFleet() stands in for the relay, leaving the scripted
// members as the source of answers. Scripts are used up in order, so a member that is asked twice
// needs two entries. The final test needs no engine and checks peersText() on answers built by
// hand.
bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The makers here must run in a set order: providers and the question's row first, then the
// scripts, then forecast(), because the run reads all of them when it starts.
class PanelRunTest : public PanelRunFixture {
 protected:
  // Adds questions until the newest has id `id` (ids count from 1), and gives it a stored
  // profile so that its dossier asks no model.
  std::int64_t addQuestion(std::int64_t id, const std::string& text = "Will the strait close before July?",
                           std::optional<double> market = std::nullopt) {
    // Starting at 0 means at least one question is stored. The loop relies on storing the same
    // text again giving a new, higher id; if it returned the existing row, `last` would stop
    // growing and the loop would not end.
    std::int64_t last = 0;
    while (last < id) {
      NewQuestion q;
      q.text = text;
      q.origin = "user";
      q.marketProb = market;
      last = QuestionStore(store().db(), systemClock()).upsertQuestion(q).id;
      QuestionStore(store().db(), systemClock()).setQuestionProfile(last, "{}");
    }
    return last;
  }

  // The outside agents of a run whose relay request goes to a fleet that never answers.
  PanelAgents quietFleet(std::optional<std::string> actionID) {
    // Starts from the regular agents and replaces just the two relay calls, so the rest of the run
    // goes through its usual code.
    PanelAgents agents = panelAgents();
    // Captures `this` to record the dossier, so the returned agents must not be used after the
    // test object is gone.
    agents.requestRelayForecast = [this, actionID](Engine&, const Question&,
                                                   const std::string& dossier) -> std::optional<std::string> {
      relayDossier_ = dossier;
      // Leaves the marker a pending request would have, so that a test can check the run removes
      // it. Without an action id nothing is written.
      if (actionID) SettingsStore(store().db()).set("relay.awaiting." + *actionID, "1");
      return actionID;
    };
    // No value means the fleet gave no answer, and the run has to finish with its own members.
    agents.awaitRelay = [](Engine&, const std::string&, const Question&) -> std::optional<JSONValue> {
      return std::nullopt;
    };
    return agents;
  }

  std::vector<std::string> linesStartingWith(const std::string& prefix) {
    std::vector<std::string> out;
    for (const std::string& line : logLines()) {
      // Searching backwards from position 0 leaves one place where the prefix can match, which
      // makes this a starts-with test.
      if (line.rfind(prefix, 0) == 0) out.push_back(line);
    }
    return out;
  }

  std::vector<Forecast> rowsOf(std::int64_t questionID, const std::string& runID) {
    std::vector<Forecast> rows;
    // The limit of 100 applies to the question's rows before they are filtered by run, so a
    // question with a longer history could lose rows of the wanted run.
    for (Forecast& f : ForecastStore(store().db(), systemClock()).forecasts(questionID, 100)) {
      if (f.runID == runID) rows.push_back(std::move(f));
    }
    return rows;
  }

  // Stays empty until the run asks the relay for a forecast, so a non-empty value proves the
  // request was made with a dossier.
  std::string relayDossier_;
};

TEST_F(PanelRunTest, AnUnknownQuestionFailsBeforeAnythingElse) {
  // A member is ready, so the error below cannot come from an empty panel.
  setProviders({cloudMember("a", "Alpha")});
  try {
    forecast(engine(), 42, panelAgents());
    // Reached only if forecast() returns normally; it ends the test as failed instead of letting
    // it pass without an error.
    FAIL() << "expected an error";
  } catch (const LLMError& error) {
    EXPECT_EQ(error.kind(), LLMError::Kind::NotConfigured);
    EXPECT_EQ(std::string(error.what()), "That question no longer exists.");
  }
  // Neither a log line nor a model call may come before the question is looked up.
  EXPECT_TRUE(logLines().empty());
  EXPECT_TRUE(script("a").calls().empty());
}

TEST_F(PanelRunTest, ARestingMemberSitsOutAndTheOthersForecast) {
  setProviders({cloudMember("a", "Alpha"), cloudMember("b", "Beta"), cloudMember("c", "Gamma")});
  const TimePoint until = kNow + 3 * 3600;
  // The rest is stored under the member's id, with its end as seconds in text. It lies three hours
  // ahead of the fixture's clock, so Beta is still resting when the run starts.
  SettingsStore(store().db()).set("rest.b", std::to_string(until));
  const std::int64_t id = addQuestion(1);
  script("a").answer(forecastAnswer(0.2));
  script("c").answer(forecastAnswer(0.4));
  // With a single round, one scripted answer is enough for each of the two members that take part.
  engine().registry().updateSettings([](EngineSettings& s) { s.deliberationRounds = 1; });

  const ForecastOutcome outcome = forecast(engine(), id, quietFleet(std::nullopt));
  EXPECT_EQ(outcome.answers, 2);
  EXPECT_EQ(linesStartingWith("Beta sits out"),
            (std::vector<std::string>{"Beta sits out: out of usage until " + dates::shortDateTime(until)}));
  // Question 1 deals two members historian and generalist.
  EXPECT_EQ(linesStartingWith("Forecasting "),
            (std::vector<std::string>{"Forecasting \"Will the strait close before July?\" with Alpha as Historian, "
                                      "Gamma as Generalist"}));
  EXPECT_TRUE(script("b").calls().empty());
  // No relay request went out, so no marker was written.
  EXPECT_TRUE(store().db().query("SELECT key FROM kv WHERE key LIKE 'relay.awaiting.%'").empty());
}

TEST_F(PanelRunTest, EveryMemberRestingOrNoPanelAtAll) {
  const std::int64_t id = addQuestion(1);
  try {
    // No provider has been stored yet and the fixture keeps the built-in ones from being ready, so
    // the panel is empty.
    forecast(engine(), id, panelAgents());
    FAIL() << "expected an error";
  } catch (const LLMError& error) {
    EXPECT_EQ(std::string(error.what()),
              "No model is ready to forecast. Add an API key in Settings, or start Ollama for a local model.");
  }
  setProviders({cloudMember("a", "Alpha")});
  // One minute of rest left is enough to keep the sole member out, which leaves the panel empty
  // for a different reason than above.
  SettingsStore(store().db()).set("rest.a", std::to_string(kNow + 60));
  EXPECT_THROW(forecast(engine(), id, panelAgents()), LLMError);
  EXPECT_EQ(linesStartingWith("Alpha sits out").size(), 1u);
  // The run stops before seats are dealt, so the line that names them must be missing.
  EXPECT_TRUE(linesStartingWith("Forecasting").empty());
}

TEST_F(PanelRunTest, ALongQuestionIsCutAndSeatsOffMakesEveryoneGeneralist) {
  setProviders({cloudMember("a", "Alpha"), cloudMember("b", "Beta"), cloudMember("c", "Gamma")});
  const std::string text(200, 'x');
  const std::int64_t id = addQuestion(1, text);
  // Turning seats off replaces the mix that three members would otherwise be dealt. With rounds at
  // 0 no second asking is wanted, and each script holds one answer.
  engine().registry().updateSettings([](EngineSettings& s) {
    s.panelSeats = false;
    s.deliberationRounds = 0;
  });
  for (const char* member : {"a", "b", "c"}) script(member).answer(forecastAnswer(0.5));
  forecast(engine(), id, quietFleet(std::nullopt));
  // The 200 characters of the question are cut to the first 70 in the log line, with no mark to
  // show the cut.
  EXPECT_EQ(linesStartingWith("Forecasting "),
            (std::vector<std::string>{"Forecasting \"" + std::string(70, 'x') +
                                      "\" with Alpha as Generalist, Beta as Generalist, Gamma as Generalist"}));
}

TEST_F(PanelRunTest, ALoneSpecialistIsAskedAgainAsGeneralistWithTheWholeDossier) {
  setProviders({cloudMember("a", "Alpha"), cloudMember("b", "Beta")});
  const std::int64_t id = addQuestion(1);  // Alpha historian, Beta generalist
  // The first entry answers the historian's request and the second answers the repeat. They differ
  // in number and judgement so that the checks can tell which one was used where.
  script("a").answer(forecastAnswer(0.2, "first look"));
  script("a").answer(forecastAnswer(0.35, "second look"));
  // Beta's failure leaves the historian as the one usable answer, which is what triggers the
  // repeat.
  script("b").fail(LLMError::http("beta.example.com", 503, "busy"));

  const ForecastOutcome outcome = forecast(engine(), id, quietFleet(std::nullopt));
  EXPECT_EQ(linesStartingWith("Only the "),
            (std::vector<std::string>{"Only the historian answered; asking Alpha again with the whole dossier"}));
  // Must stop the test when the repeat did not happen, because the next line reads the second
  // call.
  ASSERT_EQ(script("a").calls().size(), 2u);
  const LLMRequest again = script("a").calls()[1].request;
  // The repeated request is made without web search.
  EXPECT_EQ(again.search, SearchMode::None);
  EXPECT_TRUE(contains(again.prompt, "Generalist")) << again.prompt;
  EXPECT_EQ(outcome.failures, (std::vector<std::string>{"Beta: beta.example.com returned HTTP 503: busy"}));
  // The second estimate replaces the first; any blend with 0.2 would miss 0.35 by far more than
  // the tolerance.
  EXPECT_NEAR(outcome.probability, 0.35, 1e-9);
  const auto rows = rowsOf(id, outcome.runID);
  const auto member = std::find_if(rows.begin(), rows.end(), [](const Forecast& f) { return f.source == "a"; });
  // Guards the uses of `member` below, since the end iterator must not be dereferenced.
  ASSERT_NE(member, rows.end());
  EXPECT_EQ(member->rationale, "second look");
  const JSONValue detail = JSONValue::parse(member->detail);
  // The stored row still names the seat the member was dealt, although it answered last as
  // generalist, and keeps the replaced 0.2 as the first estimate.
  EXPECT_EQ(detail["seat"].stringValue(), "Historian");
  EXPECT_EQ(detail["first_estimate"].doubleValue(), 0.2);
  // No second round follows a re-ask: Alpha was asked twice, no more.
  EXPECT_TRUE(linesStartingWith("First round").empty());
}

TEST_F(PanelRunTest, ALoneGeneralistIsNotAskedAgain) {
  setProviders({cloudMember("a", "Alpha"), cloudMember("b", "Beta")});
  const std::int64_t id = addQuestion(1);  // Beta sits as generalist
  // Alpha, the historian, replies without a probability, so one answer is left just as in the test
  // above, but this time it is the generalist's.
  script("a").answer(emptyAnswer());
  script("b").answer(forecastAnswer(0.6));
  const ForecastOutcome outcome = forecast(engine(), id, quietFleet(std::nullopt));
  EXPECT_TRUE(linesStartingWith("Only the ").empty());
  EXPECT_EQ(script("b").calls().size(), 1u);
  // A member that gives nothing usable in the first round is reported in the outcome even though
  // the run succeeds.
  EXPECT_EQ(outcome.failures, (std::vector<std::string>{"Alpha: no probability in the answer"}));
}

TEST_F(PanelRunTest, TheSecondRoundShowsEveryoneThePeersAndKeepsFirstAnswersOfThoseWhoFail) {
  setProviders({cloudMember("a", "Alpha"), cloudMember("b", "Beta"), localMember("c", "Gamma")});
  const std::int64_t id = addQuestion(3);  // offset 3 with three members: historian, analyst, markets
  // Asks for five rounds, yet the checks below expect two calls per member and a row that says two
  // rounds: the setting is capped.
  engine().registry().updateSettings([](EngineSettings& s) { s.deliberationRounds = 5; });
  // Round one finishes Beta, Alpha (cloud, whatever order), then Gamma (local).
  script("a").answer(forecastAnswer(0.2, "alpha thinks"));
  script("b").answer(forecastAnswer(0.3, "beta thinks"));
  script("c").answer(forecastAnswer(0.4, "gamma thinks"));
  script("a").answer(forecastAnswer(0.25, "alpha again"));
  // Beta has a first answer to fall back on, so this failure must not remove it from the panel.
  script("b").fail(LLMError::failed("second round broke"));
  script("c").answer(forecastAnswer(0.45, "gamma again"));

  const ForecastOutcome outcome = forecast(engine(), id, quietFleet(std::nullopt));
  const auto firstRound = linesStartingWith("First round: ");
  ASSERT_EQ(firstRound.size(), 1u);
  EXPECT_TRUE(contains(firstRound[0], "40%") && contains(firstRound[0], ". Second round under way"));
  // Every member asked twice, the second time with the peers text and the whole dossier.
  for (const char* member : {"a", "b", "c"}) {
    ASSERT_EQ(script(member).calls().size(), 2u) << member;
    const std::string prompt = script(member).calls()[1].request.prompt;
    // Everyone gets the same text, with their own first answer included. The member numbers of
    // Alpha and Beta are left out of the check because the cloud members may finish in either
    // order; Gamma, the local one, comes last and can be checked as Member 3. The 30% base rate is
    // the default of forecastAnswer().
    EXPECT_TRUE(contains(prompt, "(Historian): 20%, base rate 30%\n  alpha thinks\n    up \u2014 supply: tight"))
        << prompt;
    EXPECT_TRUE(contains(prompt, "(Current-events analyst): 30%, base rate 30%\n  beta thinks"));
    EXPECT_TRUE(contains(prompt, "Member 3 (Markets and positioning): 40%, base rate 30%\n  gamma thinks"));
  }
  // Two rounds; the failing member keeps its first answer and the failure is not reported.
  EXPECT_TRUE(outcome.failures.empty());
  EXPECT_EQ(outcome.answers, 3);
  const auto rows = rowsOf(id, outcome.runID);
  std::map<std::string, std::string> rationales;
  // Keyed by source, which is the member's id for a member's row, so the pooled row lands under
  // its own key and does not disturb the three checks.
  for (const Forecast& row : rows) rationales[row.source] = row.rationale;
  EXPECT_EQ(rationales["a"], "alpha again");
  EXPECT_EQ(rationales["b"], "beta thinks");
  EXPECT_EQ(rationales["c"], "gamma again");
  const auto ensemble =
      std::find_if(rows.begin(), rows.end(), [](const Forecast& f) { return f.source == "ensemble"; });
  ASSERT_NE(ensemble, rows.end());
  EXPECT_EQ(ensemble->model, "3 models, two rounds");
}

TEST_F(PanelRunTest, OneUsableAnswerMeansNoSecondRound) {
  setProviders({cloudMember("a", "Alpha"), cloudMember("b", "Beta")});
  // The id decides the outcome here: with id 1 Alpha would be the historian, and its lone answer
  // would lead to a repeat as generalist.
  const std::int64_t id = addQuestion(2);  // Alpha generalist, Beta historian
  script("a").answer(forecastAnswer(0.7));
  script("b").answer(emptyAnswer());
  forecast(engine(), id, quietFleet(std::nullopt));
  EXPECT_TRUE(linesStartingWith("First round").empty());
  // A lone generalist has no peers to be shown and is not asked again, so one call is all there
  // is.
  EXPECT_EQ(script("a").calls().size(), 1u);
}

TEST_F(PanelRunTest, EveryMemberFailingEndsTheRunAndClearsTheRelayMarker) {
  setProviders({cloudMember("a", "Alpha"), localMember("c", "Gamma")});
  const std::int64_t id = addQuestion(1);
  // The two members fail in different ways, one with an error and one with a reply that holds no
  // probability, and both count as no answer.
  script("a").fail(LLMError::http("alpha.example.com", 500, "down"));
  script("c").answer(emptyAnswer());
  try {
    forecast(engine(), id, quietFleet(std::string("act-9")));
    FAIL() << "expected an error";
  } catch (const LLMError& error) {
    EXPECT_EQ(error.kind(), LLMError::Kind::Failed);
    // The error carries just the first member's line, while the log checked below has one line for
    // each member.
    EXPECT_EQ(std::string(error.what()), "No panel member answered. Alpha: alpha.example.com returned HTTP 500: down");
  }
  EXPECT_EQ(linesStartingWith("Panel: "),
            (std::vector<std::string>{"Panel: Alpha: alpha.example.com returned HTTP 500: down",
                                      "Panel: Gamma: no probability in the answer"}));
  // The stub wrote "1" here during the run, so an empty value shows that the marker is cleared on
  // the failing path too.
  EXPECT_EQ(SettingsStore(store().db()).get("relay.awaiting.act-9"), "");
  // Nothing is stored for a run without answers, not even a pooled row.
  EXPECT_TRUE(ForecastStore(store().db(), systemClock()).forecasts(id, 10).empty());
}

TEST_F(PanelRunTest, TheRelayMarkerIsClearedAfterARunAndTheFleetGetsTheWholeDossier) {
  setProviders({cloudMember("a", "Alpha")});
  const std::int64_t id = addQuestion(1);
  script("a").answer(forecastAnswer(0.5));
  forecast(engine(), id, quietFleet(std::string("act-1")));
  // The fleet never answered, and the marker still has to be gone once the run succeeds.
  EXPECT_EQ(SettingsStore(store().db()).get("relay.awaiting.act-1"), "");
  EXPECT_FALSE(relayDossier_.empty());
}

TEST(PeersTextTest, FourDriversAtMostAndAnEmptyLineWithoutAJudgement) {
  PanelAnswer first;
  first.provider.id = "a";
  first.probability = 0.62;
  JSONValue drivers = JSONValue::array({});
  // Six drivers, two more than the text may show; f5 and f6 must not appear in the result.
  for (int i = 1; i <= 6; ++i) {
    drivers.push(JSONValue::object({{"direction", JSONValue("up")},
                                    {"factor", JSONValue("f" + std::to_string(i))},
                                    {"note", JSONValue("n" + std::to_string(i))}}));
  }
  // The base rate is given as text to show that "25%" is read just like a number.
  first.json =
      JSONValue::object({{"drivers", drivers}, {"base_rate", JSONValue("25%")}, {"judgement", JSONValue("j")}});
  PanelAnswer second;
  second.provider.id = "unseated";
  second.probability = 0.1;
  // Lacks a judgement, a base rate, a direction and a note, and its factor is a number instead of
  // text. The text parts come out empty and the base rate as 0%.
  second.json = JSONValue::object({{"drivers", JSONValue::array({JSONValue::object({{"factor", JSONValue(3.0)}})})}});
  // The second member has no entry here and is therefore shown as Generalist.
  const std::map<std::string, Seat> seats = {{"a", Seat::Markets}};
  // Members are numbered by their place in the vector and separated by a blank line, with no line
  // break after the last one. The line of an absent judgement remains, with its two spaces of
  // indent.
  EXPECT_EQ(peersText({first, second}, seats),
            "Member 1 (Markets and positioning): 62%, base rate 25%\n  j\n"
            "    up \u2014 f1: n1\n    up \u2014 f2: n2\n    up \u2014 f3: n3\n    up \u2014 f4: n4\n\n"
            "Member 2 (Generalist): 10%, base rate 0%\n  \n     \u2014 : ");
}

}  // namespace
}  // namespace drovi
