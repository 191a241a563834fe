// The end of a panel run on a real database: weights, the two pooling stages, the stored
// rows with their details, the question's new probability, Celvar's starting point, trace
// rows, checks, the deep dive, the log lines and the outcome.

#include "drovi/panel/pooling.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "drovi/database/question_store.h"
#include "drovi/database/settings_store.h"
#include "drovi/database/store.h"
#include "drovi/engine/engine.h"
#include "panel/panel_fixture.h"
#include "support/forecast_rows.h"
#include "support/test_sql.h"

namespace drovi::test {
namespace {

// Outside agents that answer from the test: a relay answer, a researched estimate, a recent
// deep dive, and a record of every deep dive commissioned.
struct FakeAgents {
  // Empty stands for a relay that gave no answer. A value does not guarantee a fourth member
  // either: RelayThatDidNotAnswerInTime passes a bare probability, which the run treats like
  // silence.
  std::optional<JSONValue> relay;
  // Returned for whichever question is asked about, so a test that runs several questions has to
  // set or clear it before each run.
  std::optional<OutsideView> research;
  bool recent = false;
  // Runs inside the commission, before it is recorded as done.
  std::function<void(Engine&, std::stop_token)> duringDispatch;

  // Guards both lists below, because commissions run as background tasks and may write while the
  // test's own thread is still calling the other agents.
  std::mutex lock;
  std::vector<std::string> asked;      // relay waits and research look-ups
  std::vector<std::string> deepDives;  // target, fields and question of each commission

  // The lambdas keep a pointer to this object, so it must outlive each commission still running.
  // As a member of Pooling, agents_ is destroyed before the members of PanelFixture; tests that
  // commission a dive therefore reset engine_ in their own body, which waits for those tasks.
  PanelAgents panel() {
    PanelAgents h;
    h.awaitRelay = [this](Engine&, const std::string& action, const Question& q) {
      note("relay " + action + " q" + std::to_string(q.id));
      return relay;
    };
    h.outsideView = [this](Engine&, std::int64_t id, double maxAge) {
      // The cast drops the fraction that std::to_string would print for a double, so a limit of
      // seven days reads "604800".
      note("research q" + std::to_string(id) + " within " + std::to_string(static_cast<long>(maxAge)));
      return research;
    };
    h.fleetAddress = [] { return std::string(); };
    h.recentDeepDive = [this](Engine&, std::int64_t id, double within) {
      note("recent q" + std::to_string(id) + " within " + std::to_string(static_cast<long>(within)));
      return recent;
    };
    h.dispatchDeepDive = [this](Engine& engine, const std::string& target, const JSONValue& fields, std::int64_t id,
                                std::stop_token stop) {
      // The hook runs before the lock is taken, so a hook that blocks does not hold up other
      // commissions or note(). The entry is added once the hook has returned, so an empty
      // deepDives means that no commission has finished.
      if (duringDispatch) duringDispatch(engine, stop);
      std::lock_guard<std::mutex> guard(lock);
      deepDives.push_back(target + " " + fields.text() + " q" + std::to_string(id));
    };
    return h;
  }

  void note(const std::string& line) {
    std::lock_guard<std::mutex> guard(lock);
    asked.push_back(line);
  }
};

class Pooling : public PanelFixture {
 protected:
  // The id must belong to a stored question, because front() needs at least one row.
  Row questionRow(std::int64_t id) {
    return store()
        .db()
        .query(
            "SELECT prob, prob_updated, fast_prob, attention, fast_note, fast_updated "
            "FROM question WHERE id = ?",
            {id})
        .front();
  }

  // Reads the checks out of the ensemble row's detail in stored order, so tests that compare the
  // result also pin the order in which checks are raised.
  std::vector<std::string> checks(const std::string& runID) {
    std::vector<std::string> out;
    const JSONValue ensemble = detail(runID, "ensemble");
    for (const JSONValue& c : ensemble["checks"].arrayValue()) out.push_back(*c.stringValue());
    return out;
  }

  // Gives the ensemble row's model column, which spells out what was pooled, as in "2 models +
  // market + research".
  std::string label(const std::string& runID) {
    for (const Row& row : runRows(runID)) {
      if (row.text("source") == "ensemble") return row.text("model");
    }
    return "";
  }

  FakeAgents agents_;
};

TEST_F(Pooling, OneAnswerStoresItsRowsAndRestartsCelvar) {
  const Question q = addQuestion();
  // Plants an attention, a note and a fast estimate of 0.2, so that the checks on the question row
  // further down prove that the run replaced them.
  store().db().execute("UPDATE question SET attention = 5, fast_note = 'flagged', fast_prob = 0.2 WHERE id = ?",
                       {q.id});
  // Mixes the forms a member may write: the base rate is percent text, to be stored as 0.2, and
  // the seat is a wrong one that the seat map must override. Quality ends up in the confidence
  // column and the judgement in the rationale column.
  const JSONValue json = JSONValue::parse(R"({"probability": 0.7, "quality": 0.8, "drivers": [{"factor": "a"}],
      "base_rate": "20%", "judgement": "Likely.", "seat": "bogus", "watch": ["x"],
      "timeline": [{"days": 30, "probability": 0.2}, {"days": 90, "probability": 0.5}]})");
  PanelTailInput in = input(q, {answer("grok", json, "grok-4.7-fast")});
  in.seats = {{"grok", Seat::Historian}};
  in.failures = {"Claude: no probability in the answer"};
  // Event 5 appears twice on purpose: three entries go in and two trace rows must come out.
  in.dossierTrace = {{"event", 5}, {"event", 5}, {"rule", 2}};

  const ForecastOutcome outcome = finishForecast(engine(), in, agents_.panel());

  // A lone answer passes through unchanged. Were it extremized by the 1.1 used for several
  // answers, 0.7 would come out as about 0.7175.
  EXPECT_NEAR(outcome.probability, 0.7, 1e-12);
  EXPECT_EQ(outcome.answers, 1);
  EXPECT_EQ(outcome.failures, in.failures);
  EXPECT_EQ(outcome.runID, in.runID);

  const Rows rows = runRows(in.runID);
  ASSERT_EQ(sources(rows), (std::vector<std::string>{"grok", "ensemble"}));
  EXPECT_EQ(rows[0].text("model"), "grok-4.7-fast");
  EXPECT_DOUBLE_EQ(rows[0].real("probability"), 0.7);
  EXPECT_EQ(rows[0].optReal("base_rate"), 0.2);
  EXPECT_EQ(rows[0].optReal("confidence"), 0.8);
  EXPECT_EQ(rows[0].text("rationale"), "Likely.");
  JSONValue memberDetail = json;
  memberDetail.set("seat", "Historian");  // the member's own "seat" is replaced
  // Compared as whole text, so the stored detail may differ from the member's answer in nothing
  // but the seat: no first estimate and no pathway gap may be added to a one-round answer without
  // pathways.
  EXPECT_EQ(rows[0].text("detail"), memberDetail.text());

  EXPECT_EQ(rows[1].text("model"), "1 models");
  EXPECT_DOUBLE_EQ(rows[1].real("probability"), outcome.probability);
  EXPECT_FALSE(rows[1].optReal("base_rate"));
  EXPECT_FALSE(rows[1].optReal("confidence"));
  EXPECT_EQ(rows[1].text("rationale"), "");
  const JSONValue ensemble = detail(in.runID, "ensemble");
  // The six entries are rounds, spread, panel, timeline, carried and checks, each examined below.
  // Adding another to the ensemble's detail means changing this count.
  EXPECT_EQ(ensemble.objectValue()->size(), 6u);
  EXPECT_EQ(ensemble["rounds"], JSONValue(1));
  EXPECT_EQ(ensemble["spread"], JSONValue(0));
  EXPECT_NEAR(*ensemble["panel"].doubleValue(), 0.7, 1e-12);
  // No deadline: horizons 30, 90, 365 and 1095; the answer speaks for 30 and 90 days only.
  ASSERT_EQ(ensemble["timeline"].arrayValue().size(), 2u);
  EXPECT_EQ(ensemble["timeline"][1]["days"], JSONValue(90));
  EXPECT_NEAR(*ensemble["timeline"][0]["probability"].doubleValue(), 0.2, 1e-12);
  EXPECT_NEAR(*ensemble["timeline"][1]["probability"].doubleValue(), 0.5, 1e-12);
  EXPECT_EQ(ensemble["carried"], JSONValue(JSONValue::Array{}));
  EXPECT_EQ(checks(in.runID), std::vector<std::string>{"Only one panel member answered."});

  const Row question = questionRow(q.id);
  EXPECT_DOUBLE_EQ(question.real("prob"), outcome.probability);
  EXPECT_TRUE(question.optReal("prob_updated"));
  // The fast estimate restarts from the pooled result, moving from the planted 0.2 to 0.7, and its
  // time is set to the run's.
  EXPECT_DOUBLE_EQ(question.real("fast_prob"), outcome.probability);
  EXPECT_EQ(question.real("attention"), 0);
  EXPECT_EQ(question.text("fast_note"), "");
  EXPECT_EQ(question.real("fast_updated"), kNow);

  // Sorting by kind puts the event before the rule, which the indexes below depend on.
  const Rows trace = store().db().query("SELECT run_id, question_id, kind, item_id FROM trace ORDER BY kind");
  ASSERT_EQ(trace.size(), 2u);
  EXPECT_EQ(trace[0].text("run_id"), in.runID);
  EXPECT_EQ(trace[0].int64("question_id"), q.id);
  EXPECT_EQ(trace[0].text("kind"), "event");
  EXPECT_EQ(trace[1].int64("item_id"), 2);

  // Fixes the order of the log: failures handed in by the panel first, then the checks, then the
  // summary line.
  EXPECT_EQ(logLines(), (std::vector<std::string>{"Panel: Claude: no probability in the answer",
                                                  "Check: Only one panel member answered.",
                                                  "Ensemble: 70% from 1 answers over 1 round, spread 0 points"}));
  // Asked for research, never for a relay answer or a deep dive.
  EXPECT_EQ(agents_.asked, std::vector<std::string>{"research q" + std::to_string(q.id) + " within 604800"});
}

TEST_F(Pooling, TwoStagesWithTheMarketAndResearch) {
  // The market's record: ten resolved questions at a Brier score of 0.15, skill about 1.613.
  for (int i = 0; i < 10; ++i) {
    const Question resolved = addQuestion();
    // A forecast of 1 - √0.15, about 0.613, on a question that resolves Yes misses by √0.15, and
    // the square of that miss is the Brier score of 0.15.
    insertForecast(store().db(), engine().clock(), resolved.id, "r", "market", "", 1 - std::sqrt(0.15), {}, {}, "", "");
    EXPECT_TRUE(QuestionStore(store().db(), engine().clock()).resolveQuestion(resolved.id, QuestionStatus::Yes));
  }
  // The skill is drawn towards 1 by ten neutral votes: ten resolved questions at e^0.8, about
  // 2.226, and ten at 1 average to about 1.613. With no resolved questions it is plain 1, as the
  // carried-members test relies on.
  const double marketSkill = (10 * std::exp(0.8) + 10) / 20;
  const Question q = addQuestion(0.55);
  agents_.research = OutsideView{0.4, "sentrel", kNow - 2 * kDay};
  // The last argument is the answer's quality, and the weight is 0.5 + quality / 2: quality 1
  // weighs 1 and quality 0.5 weighs 0.75.
  PanelTailInput in = input(q, {answer("grok", 0.6, 1), answer("claude", 0.8, 0.5)});

  const ForecastOutcome outcome = finishForecast(engine(), in, agents_.panel());

  // First stage: weights 1 and 0.75, extremized by 1.1.
  const double first = sigmoid(1.1 * (1 * logit(0.6) + 0.75 * logit(0.8)) / 1.75);
  // The rounded figure checks the test's own formula, so that a slip in it shows up here and not
  // as a puzzling failure of the outcome below.
  EXPECT_NEAR(first, 0.7127, 1e-4);
  // Second stage: the panel with its whole weight, the market with 1.5 × its skill, the
  // research with the mean member weight (0.875) × its skill (1).
  const double w = 1.75 + 1.5 * marketSkill + 0.875;
  // The second stage is a plain weighted mean of log-odds. The factor of 1.1 is already inside
  // first and must not be applied again.
  const double m = sigmoid((1.75 * logit(first) + 1.5 * marketSkill * logit(0.55) + 0.875 * logit(0.4)) / w);
  EXPECT_NEAR(m, 0.5844, 1e-4);
  EXPECT_NEAR(outcome.probability, m, 1e-12);
  EXPECT_EQ(outcome.answers, 2);

  const Rows rows = runRows(in.runID);
  ASSERT_EQ(sources(rows), (std::vector<std::string>{"grok", "claude", "market", "research", "ensemble"}));
  EXPECT_EQ(rows[2].text("model"), "polymarket");
  EXPECT_DOUBLE_EQ(rows[2].real("probability"), 0.55);
  EXPECT_FALSE(rows[2].optReal("base_rate"));
  EXPECT_FALSE(rows[2].optReal("confidence"));
  // Joining the two columns checks in one line that both are empty.
  EXPECT_EQ(rows[2].text("rationale") + rows[2].text("detail"), "");
  // The source's name is written with a capital here, while the disagreement test expects "claude"
  // to be stored as given.
  EXPECT_EQ(rows[3].text("model"), "Sentrel");
  EXPECT_DOUBLE_EQ(rows[3].real("probability"), 0.4);
  EXPECT_EQ(rows[3].text("rationale"), "Researched estimate of 2023-11-12");
  EXPECT_EQ(rows[3].text("detail"), "");
  EXPECT_EQ(rows[4].text("model"), "2 models + market + research");
  const JSONValue ensemble = detail(in.runID, "ensemble");
  // The detail keeps the first-stage value, before the market and research are mixed in;
  // disagreement is measured from this value and not from the final 0.58.
  EXPECT_NEAR(*ensemble["panel"].doubleValue(), first, 1e-12);
  // The spread is the highest member answer less the lowest, 0.8 - 0.6. Neither the market's 0.55
  // nor the research's 0.4 counts.
  EXPECT_NEAR(*ensemble["spread"].doubleValue(), 0.2, 1e-12);
  // The market is 0.16 away (no check); the research 0.31 (a check).
  EXPECT_EQ(checks(in.runID),
            std::vector<std::string>{"The panel said 71% but Sentrel's research of 2023-11-12 put it at 40%."});
  EXPECT_EQ(logLines(),
            (std::vector<std::string>{"Check: The panel said 71% but Sentrel's research of 2023-11-12 put it at 40%.",
                                      "Ensemble: 58% from 2 answers over 1 round, spread 20 points"}));
  EXPECT_DOUBLE_EQ(questionRow(q.id).real("prob"), outcome.probability);
}

TEST_F(Pooling, DisagreementOfAQuarterOrMoreMakesACheck) {
  struct Case {
    std::optional<double> market;
    std::optional<double> research;
    std::vector<std::string> checks;
  };
  // Each case has a single answer, so this check appears in each one, after those about the market
  // and the research.
  const std::string one = "Only one panel member answered.";
  const Case cases[] = {
      {0.45, {}, {"The panel said 70% but the prediction market says 45%.", one}},  // 0.25 (0.2499… in binary)
      {0.95, {}, {"The panel said 70% but the prediction market says 95%.", one}},
      {0.4, {}, {"The panel said 70% but the prediction market says 40%.", one}},
      {0.5, {}, {one}},
      {0.46, {}, {one}},
      {{}, 0.45, {"The panel said 70% but claude's research of 2023-11-13 put it at 45%.", one}},
      {{}, 0.5, {one}},
      {0.45,
       0.95,
       {"The panel said 70% but the prediction market says 45%.",
        "The panel said 70% but claude's research of 2023-11-13 put it at 95%.", one}},
  };
  for (const Case& c : cases) {
    const Question q = addQuestion(c.market);
    // Assigned in each case, also when empty, because agents_ lasts through the loop and would
    // otherwise carry the last case's estimate into the next question.
    agents_.research =
        c.research ? std::optional<OutsideView>(OutsideView{*c.research, "claude", kNow - kDay}) : std::nullopt;
    const PanelTailInput in = input(q, {answer("grok", 0.7, 1)});
    finishForecast(engine(), in, agents_.panel());
    // The label is read from the stored ensemble row, so this has to come after the run.
    SCOPED_TRACE(label(in.runID));
    EXPECT_EQ(checks(in.runID), c.checks);
    // Either way the price and the estimate are stored and pooled.
    EXPECT_EQ(label(in.runID),
              std::string("1 models") + (c.market ? " + market" : "") + (c.research ? " + research" : ""));
    const Rows rows = runRows(in.runID);
    // The two fixed rows are grok's and the ensemble's.
    EXPECT_EQ(rows.size(), 2u + (c.market ? 1 : 0) + (c.research ? 1 : 0));
    if (c.research) {
      // The research row sits directly before the ensemble row, whether or not there is a market
      // row.
      EXPECT_EQ(rows[rows.size() - 2].text("model"), "claude");
    }
  }
}

TEST_F(Pooling, TwoRoundsWithTheFleetsRelayAnswer) {
  const Question q = addQuestion();
  // Sets the marker by hand, so that the check at the end can show that the run cleared it.
  SettingsStore(store().db()).set("relay.awaiting.ACT-1", "1");
  // The probability comes as percent text, and the quality of 1.7 lies beyond the range: it is
  // held to 1, so the stored confidence is 1 and so is the weight.
  agents_.relay = JSONValue::parse(R"({"probability": "62%", "drivers": [{"factor": "f"}], "model": "fleet-model",
                                       "quality": 1.7})");
  PanelTailInput in = input(q, {answer("grok", 0.65, 1), answer("claude", 0.7, 1), answer("openai", 0.3, 1)});
  // First-round answers serve as a record only. The pool uses the second-round values, so grok
  // counts with 0.65 while 0.5 is kept as its first estimate.
  in.roundOneAnswers = {answer("grok", 0.5, 1), answer("claude", 0.9, 1), answer("openai", 0.3, 1)};
  in.rounds = 2;
  in.relayActionID = "ACT-1";
  in.seats = {{"grok", Seat::Generalist}, {"claude", Seat::Analyst}};

  const ForecastOutcome outcome = finishForecast(engine(), in, agents_.panel());

  // The relay's answer counts as a full member beside the three in the input.
  EXPECT_EQ(outcome.answers, 4);
  const Rows rows = runRows(in.runID);
  ASSERT_EQ(sources(rows), (std::vector<std::string>{"grok", "claude", "openai", "sentrel", "ensemble"}));
  const auto memberDetail = [&](const std::string& source) { return detail(in.runID, source); };
  EXPECT_EQ(memberDetail("grok")["seat"], JSONValue("Generalist"));
  EXPECT_EQ(memberDetail("grok")["first_estimate"], JSONValue(0.5));
  EXPECT_EQ(memberDetail("claude")["seat"], JSONValue("Current-events analyst"));
  EXPECT_EQ(memberDetail("claude")["first_estimate"], JSONValue(0.9));
  EXPECT_EQ(memberDetail("openai")["seat"], JSONValue("Generalist"));  // no seat in the map
  EXPECT_EQ(memberDetail("openai")["first_estimate"], JSONValue(0.3));
  const JSONValue relay = memberDetail("sentrel");
  EXPECT_EQ(relay["seat"], JSONValue("Current events (Sentrel relay)"));
  // The relay took no part in round one, so it has no first estimate even in a two-round run.
  EXPECT_TRUE(relay["first_estimate"].isNull());
  EXPECT_EQ(relay["model"], JSONValue("fleet-model"));  // the fleet's own answer, kept whole
  EXPECT_EQ(rows[3].text("model"), "sentrel (fleet-model)");
  EXPECT_DOUBLE_EQ(rows[3].real("probability"), 0.62);
  EXPECT_EQ(rows[3].optReal("confidence"), 1);
  EXPECT_EQ(rows[4].text("model"), "4 models, two rounds");
  EXPECT_EQ(detail(in.runID, "ensemble")["rounds"], JSONValue(2));

  // Four answers: extremized with 1.1, the relay member weighing 1 (quality 1).
  const double first = sigmoid(1.1 * (logit(0.65) + logit(0.7) + logit(0.3) + logit(0.62)) / 4);
  EXPECT_NEAR(outcome.probability, first, 1e-12);
  EXPECT_EQ(logLines(), (std::vector<std::string>{"Sentrel's relay answer arrived in time: 62%",
                                                  "Ensemble: 58% from 4 answers over 2 rounds, spread 40 points"}));
  // The wait for the relay comes before the research look-up.
  EXPECT_EQ(agents_.asked.front(), "relay ACT-1 q" + std::to_string(q.id));
  EXPECT_EQ(SettingsStore(store().db()).get("relay.awaiting.ACT-1"), "");

  // A one-round run writes no first estimate.
  const Question single = addQuestion();
  PanelTailInput oneRound = input(single, {answer("grok", 0.65, 1), answer("claude", 0.7, 1)});
  oneRound.seats = in.seats;
  finishForecast(engine(), oneRound, agents_.panel());
  EXPECT_TRUE(detail(oneRound.runID, "grok")["first_estimate"].isNull());
}

TEST_F(Pooling, RelayThatDidNotAnswerInTime) {
  // Both no answer at all and an answer holding nothing but a probability must end the same way:
  // one member, no relay row and the "no answer yet" line.
  const std::optional<JSONValue> answers[] = {std::nullopt, JSONValue::parse(R"({"probability": 0.6})")};
  for (const std::optional<JSONValue>& relay : answers) {
    // Emptied for each case so that front() below reads this run's first line.
    log_.clear();
    agents_.relay = relay;
    const Question q = addQuestion();
    SettingsStore(store().db()).set("relay.awaiting.ACT-2", "1");
    PanelTailInput in = input(q, {answer("grok", 0.6, 1)});
    in.relayActionID = "ACT-2";
    const ForecastOutcome outcome = finishForecast(engine(), in, agents_.panel());
    EXPECT_EQ(outcome.answers, 1);
    EXPECT_EQ(sources(runRows(in.runID)), (std::vector<std::string>{"grok", "ensemble"}));
    EXPECT_EQ(logLines().front(), "Sentrel relay: no answer yet; it will be folded in when it arrives");
    // The marker is cleared although the run went on without the relay's answer.
    EXPECT_EQ(SettingsStore(store().db()).get("relay.awaiting.ACT-2"), "");
  }
  // Without a relay action the marker is neither waited for nor written.
  const Question q = addQuestion();
  finishForecast(engine(), input(q, {answer("grok", 0.6, 1)}), agents_.panel());
  // ACT-2 is left out because the loop above wrote that key itself; any other key found would come
  // from the run without a relay action.
  EXPECT_EQ(store()
                .db()
                .query("SELECT key FROM kv WHERE key LIKE 'relay.awaiting.%' AND key != 'relay.awaiting.ACT-2'")
                .size(),
            0u);
}

TEST_F(Pooling, MembersHeardThisWeekAreCarriedAtHalfWeight) {
  const Question q = addQuestion(0.5);
  // A stored confidence of 0.6 gives a weight of 0.8, halved to 0.4 for being carried. The next
  // row has no confidence, which counts as 0.75 and is halved to 0.375.
  addForecast(q.id, "claude", 0.3, 0.6, kNow - 3 * kDay);
  addForecast(q.id, "ollama", 0.5, {}, kNow - 3600);
  addForecast(q.id, "openai", 0.9, {}, kNow - 8 * kDay);  // too old
  PanelTailInput in = input(q, {answer("grok", 0.6, 1)});

  const ForecastOutcome outcome = finishForecast(engine(), in, agents_.panel());

  // One answer (weight 1) and two carried members (0.5 × 0.8 and 0.5 × 0.75): not extremized,
  // since only one member answered; the panel enters the second stage with all three weights.
  const double first = sigmoid((logit(0.6) + 0.4 * logit(0.3) + 0.375 * logit(0.5)) / 1.775);
  EXPECT_NEAR(first, 0.5094, 1e-4);
  // The market weighs 1.5 × 1, as it has no resolved questions here. At a price of 0.5 its
  // log-odds are 0, so it adds weight without direction and pulls the result towards even.
  EXPECT_NEAR(outcome.probability, sigmoid((1.775 * logit(first) + 1.5 * logit(0.5)) / 3.275), 1e-12);
  EXPECT_EQ(outcome.answers, 1);
  EXPECT_EQ(label(in.runID), "1 models + 2 carried + market");
  // Carried members get no row in this run; they are named in the ensemble's detail and label
  // instead.
  EXPECT_EQ(sources(runRows(in.runID)), (std::vector<std::string>{"grok", "market", "ensemble"}));
  const JSONValue ensemble = detail(in.runID, "ensemble");
  EXPECT_EQ(
      ensemble["carried"],
      JSONValue::array({JSONValue::object({{"source", "claude"}, {"probability", 0.3}, {"from", "2023-11-11"}}),
                        JSONValue::object({{"source", "ollama"}, {"probability", 0.5}, {"from", "2023-11-14"}})}));
  EXPECT_EQ(ensemble["spread"], JSONValue(0));  // carried members do not count
  EXPECT_EQ(checks(in.runID), std::vector<std::string>{"Only one panel member answered."});
  EXPECT_EQ(logLines().front(),
            "Panel: claude did not answer; its 30% from 2023-11-11 is carried at half weight; "
            "ollama did not answer; its 50% from 2023-11-14 is carried at half weight");

  // Two answers and one carried member: the first stage is extremized.
  const Question two = addQuestion();
  addForecast(two.id, "ollama", 0.5, {}, kNow - 3600);
  PanelTailInput both = input(two, {answer("grok", 0.6, 1), answer("claude", 0.8, 0.5)});
  const ForecastOutcome twoOutcome = finishForecast(engine(), both, agents_.panel());
  // The sum 0.4055 + 1.0397 + 0 over 2.125, times 1.1, is about 0.748, or 0.679. Carried members
  // join the average, but it takes two fresh answers to switch the factor on.
  EXPECT_NEAR(twoOutcome.probability, sigmoid(1.1 * (logit(0.6) + 0.75 * logit(0.8) + 0.375 * logit(0.5)) / 2.125),
              1e-12);
  EXPECT_EQ(label(both.runID), "2 models + 1 carried");
  EXPECT_TRUE(checks(both.runID).empty());
}

TEST_F(Pooling, PathwaysThatDoNotAddUpAreNotedAndMarkedDown) {
  const Question q = addQuestion();
  // Pathways of 0.5 and 0.4 against 0.6: a gap of 0.3, weight 0.7. The same answer written
  // in percent, pathways included, has no gap.
  const JSONValue apart = JSONValue::parse(
      R"({"probability": 0.6, "quality": 1, "pathways": [{"probability": 0.5}, {"probability": 0.4}]})");
  // The bare 30 and the text "50%" must both be read as percent: 0.5 + 0.3 equals the answer's
  // 0.8.
  const JSONValue percent = JSONValue::parse(
      R"({"probability": 80, "quality": 1, "pathways": [{"probability": "50%"}, {"probability": 30}]})");
  PanelTailInput in = input(q, {answer("grok", apart), answer("claude", percent)});
  const ForecastOutcome outcome = finishForecast(engine(), in, agents_.panel());
  EXPECT_NEAR(*detail(in.runID, "grok")["pathway_gap"].doubleValue(), 0.3, 1e-12);
  // A sum that matches leaves the entry out altogether, so a stored gap marks a real mismatch.
  EXPECT_TRUE(detail(in.runID, "claude")["pathway_gap"].isNull());
  // The marked-down weight of 0.7 stands in the divisor too, 0.7 + 1 = 1.7, so grok loses
  // influence without dragging the mean towards even.
  EXPECT_NEAR(outcome.probability, sigmoid(1.1 * (0.7 * logit(0.6) + logit(0.8)) / 1.7), 1e-12);
}

TEST_F(Pooling, TimelinePooledAtTheDeadlinesHorizons) {
  // 40 days to the deadline: horizons 7, 30 and 40.
  const Question q = addQuestion(std::nullopt, std::nullopt, kNow + 39.5 * kDay);
  const JSONValue grok = JSONValue::parse(R"({"probability": 0.5, "quality": 1, "timeline": [
      {"days": 7, "probability": 0.1}, {"days": 30, "probability": 0.3}, {"days": 40, "probability": 0.5}]})");
  const JSONValue claude = JSONValue::parse(R"({"probability": 0.6, "quality": 0, "timeline": [
      {"days": 7, "probability": 0.2}, {"days": 30, "probability": 0.6}]})");
  // openai gives no timeline. It takes part in the final probability but adds nothing to the
  // pooled points for days 7 and 30.
  PanelTailInput in = input(q, {answer("grok", grok), answer("claude", claude), answer("openai", 0.9, 1)});
  const ForecastOutcome outcome = finishForecast(engine(), in, agents_.panel());

  const JSONValue timeline = detail(in.runID, "ensemble")["timeline"];
  ASSERT_EQ(timeline.arrayValue().size(), 3u);
  EXPECT_EQ(timeline[0]["days"], JSONValue(7));
  // Qualities 1 and 0 give weights 1 and 0.5: (-2.1972 - 0.6931) / 1.5 = -1.927, about 0.127.
  // Timeline points are not extremized, although three members answered.
  EXPECT_NEAR(*timeline[0]["probability"].doubleValue(), sigmoid((logit(0.1) + 0.5 * logit(0.2)) / 1.5), 1e-12);
  EXPECT_NEAR(*timeline[1]["probability"].doubleValue(), sigmoid((logit(0.3) + 0.5 * logit(0.6)) / 1.5), 1e-12);
  // The deadline's point is the run's final probability.
  EXPECT_EQ(timeline[2]["days"], JSONValue(40));
  // Exact equality, because the final probability is stored as it is; grok's own 0.5 for day 40 is
  // not pooled into this point.
  EXPECT_EQ(*timeline[2]["probability"].doubleValue(), outcome.probability);
}

TEST_F(Pooling, LargeMovesCommissionADeepDive) {
  editSettings([](EngineSettings& s) { s.autoDeepDiveTarget = "deep-diver"; });
  struct Case {
    double move;
    std::optional<double> before;
    double after;
    bool recent;
    const char* reason;  // nullptr: no deep dive
  };
  const Case cases[] = {
      {0, 0.40, 0.55, false, nullptr},             // off
      {0.15, std::nullopt, 0.55, false, nullptr},  // no probability before the run
      {0.15, 0.40, 0.55, false, "the forecast moved from 0.40 to 0.55"},
      {0.15, 0.70, 0.55, false, "the forecast moved from 0.70 to 0.55"},
      {0.25, 0.45, 0.70, false, "the forecast moved from 0.45 to 0.70"},  // 0.25 (0.2499… in binary)
      {0.25, 0.46, 0.70, false, nullptr},
      {0.15, 0.40, 0.55, true, nullptr},  // one pending or done in the last three days
  };
  std::vector<std::string> expected;
  std::vector<std::string> expectedLog;
  for (const Case& c : cases) {
    const Question q = addQuestion(std::nullopt, c.before);
    agents_.recent = c.recent;
    PanelTailInput in = input(q, {answer("grok", c.after, 1)});
    // The threshold travels in the input's settings, so each case can have its own while the
    // target stays the same.
    in.settings.autoDeepDiveMove = c.move;
    finishForecast(engine(), in, agents_.panel());
    if (c.reason) {
      expected.push_back(std::string("deep-diver {\"reason\":\"") + c.reason + "\"} q" + std::to_string(q.id));
      // The first 19 characters are "the forecast moved ", which leaves "from 0.40 to 0.55" for
      // the log line.
      expectedLog.push_back("Forecast moved " + std::string(c.reason).substr(19) +
                            "; commissioning a deep dive from deep-diver");
    }
  }
  engine_.reset();  // waits for the commissions under way
  // Each commission runs as a background task of its own: they finish in any order.
  EXPECT_THAT(agents_.deepDives, ::testing::UnorderedElementsAreArray(expected));
  std::vector<std::string> moved;
  for (const std::string& line : log_) {
    if (line.rfind("Forecast moved", 0) == 0) moved.push_back(line);
  }
  // Compared in order, unlike the commissions: the line is logged during the run itself, so it
  // follows the order of the cases however the background tasks finish.
  EXPECT_EQ(moved, expectedLog);
  EXPECT_EQ(expectedLog.front(), "Forecast moved from 0.40 to 0.55; commissioning a deep dive from deep-diver");
}

TEST_F(Pooling, DeepDiveFinishesBeforeTheEngineGoes) {
  // Taken now, because the store goes away with the engine and the path is needed to open the
  // database again.
  const std::string path = engine().store().db().path();
  // The commission cannot finish before the engine starts to go away, and then uses it.
  std::mutex lock;
  std::condition_variable_any wake;
  agents_.duringDispatch = [&](Engine& engine, std::stop_token stop) {
    std::unique_lock<std::mutex> guard(lock);
    // The condition is never true, so the wait can end only through the stop token. That holds the
    // commission open until the engine asks its tasks to stop.
    wake.wait(guard, stop, [] { return false; });
    SettingsStore(engine.store().db()).set("deep-dive.done", "yes");
  };
  const Question q = addQuestion(std::nullopt, 0.2);
  PanelTailInput in = input(q, {answer("grok", 0.8, 1)});
  in.settings.autoDeepDiveMove = 0.1;
  finishForecast(engine(), in, agents_.panel());
  // The run has returned while its commission is still under way, so it does not wait for a deep
  // dive.
  EXPECT_EQ(engine().background().running(), 1u);
  EXPECT_TRUE(agents_.deepDives.empty());

  // Has to request the stop, wait for the task and keep the database open meanwhile, since the
  // hook writes a setting after it wakes.
  engine_.reset();

  EXPECT_EQ(agents_.deepDives.size(), 1u);
  // Opening the file afresh shows that the late write reached the database itself.
  Store reopened(path);
  EXPECT_EQ(SettingsStore(reopened.db()).get("deep-dive.done"), "yes");
}

TEST_F(Pooling, ARunIsStoredWholeOrNotAtAll) {
  // Each part of the run's record refused in turn: the run fails and leaves nothing of itself,
  // not the rows written before the refused one, nor the question's new probability.
  const std::vector<std::string> refusals = {
      "CREATE TRIGGER refuse BEFORE INSERT ON forecast WHEN NEW.source = 'claude' BEGIN SELECT RAISE(ABORT, 'no'); END",
      "CREATE TRIGGER refuse BEFORE INSERT ON forecast WHEN NEW.source = 'ensemble' BEGIN SELECT RAISE(ABORT, 'no'); "
      "END",
      "CREATE TRIGGER refuse BEFORE INSERT ON trace BEGIN SELECT RAISE(ABORT, 'no'); END",
      "CREATE TRIGGER refuse BEFORE UPDATE OF fast_prob ON question BEGIN SELECT RAISE(ABORT, 'no'); END",
  };
  for (const std::string& refusal : refusals) {
    SCOPED_TRACE(refusal);
    const Question q = addQuestion(std::nullopt, 0.3);
    // Installed after the question is added, so that the run is what meets the refusal.
    store().db().executeScript(refusal);
    PanelTailInput in = input(q, {answer("grok", 0.6, 1), answer("claude", 0.8, 1)});
    // Without a trace entry the third trigger would have nothing to refuse and the run would
    // succeed.
    in.dossierTrace = {{"event", 1}};
    const size_t logged = logLines().size();
    EXPECT_THROW(finishForecast(engine(), in, agents_.panel()), SQLiteError);
    // Each script creates a trigger by the same name, so the old one has to go before the next
    // case.
    store().db().executeScript("DROP TRIGGER refuse");

    EXPECT_TRUE(runRows(in.runID).empty());
    EXPECT_TRUE(store().db().query("SELECT * FROM trace WHERE run_id = ?", {in.runID}).empty());
    const Row question = questionRow(q.id);
    EXPECT_DOUBLE_EQ(question.real("prob"), 0.3);
    EXPECT_FALSE(question.optReal("fast_prob"));
    const std::vector<std::string> log = logLines();
    // Looks at the lines this run added and accepts none that begins with "Ensemble: ", because a
    // run that was undone must not report a result.
    for (size_t i = logged; i < log.size(); ++i) EXPECT_NE(log[i].rfind("Ensemble: ", 0), 0u) << log[i];
  }
}

}  // namespace
}  // namespace drovi::test
