// The relay seat's own parts: the cut-down dossier, the request queries (cap count, newest
// pending request, six-hour expiry), the count of waiting runs, and the late fold-in (its
// weight from the newest ensemble run's members however many other rows came after it, and
// its rows and probability stored together or not at all).
#include "drovi/agents/relay.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "agents/agents_fixture.h"
#include "drovi/agents/finishing.h"
#include "drovi/database/question_store.h"
#include "drovi/database/settings_store.h"
#include "drovi/platform/text.h"
#include "drovi/probability/prob.h"
#include "support/test_sql.h"

namespace drovi {
namespace relay_test {

// ---- relayDossier ---------------------------------------------------------------------------

struct DossierCase {
  const char* name;
  std::string dossier;
  // Counted in characters, not bytes.
  std::size_t limit;
  std::string expected;
};

TEST(RelayDossier, KeepsTheWantedSectionsInKeywordOrderWithinTheLimit) {
  // The blank line between the facts is dropped from the expected output, where blank lines
  // separate sections.
  const std::string facts = "KEY FACTS (checked)\nfact one\n\nfact two\n";
  const std::string recent = "RECENT DEVELOPMENTS (weights)\nnews one\nnews two\n";
  // This heading holds no wanted keyword but still ends the section before it. Otherwise
  // "analogue" would appear under RECENT DEVELOPMENTS in the second case.
  const std::string other = "HISTORICAL ANALOGUES (ranked)\nanalogue\n";
  const std::vector<DossierCase> cases = {
      {"no section headed by a keyword gives nothing", "Question: will it?\nplain line\n" + other, 3000, ""},
      {"keywords in priority order, whatever the dossier order", recent + other + facts, 3000,
       "KEY FACTS (checked)\nfact one\nfact two\n\nRECENT DEVELOPMENTS (weights)\nnews one\nnews two"},
      {"a heading holding two keywords is written twice", "MARKET TAPE AND FACTS\nline\n", 3000,
       "MARKET TAPE AND FACTS\nline\n\nMARKET TAPE AND FACTS\nline"},
      {"short or lower-case lines are no headings", "Question\nFACTS\nKEY facts here\nKEY FACTS TODAY\nx\n", 3000,
       "KEY FACTS TODAY\nx"},
      {"a first line before any heading heads its own section", "FACTS\nline\n", 3000, "FACTS\nline"},
      // The first block takes 21 characters and its line 2; the second heading's block (25)
      // would come within 80 of the limit, although the shorter third (13) would not: the
      // output ends there.
      {"a heading within 80 characters of the limit ends the output",
       "KEY FACTS (checked)\nf\nRECENT DEVELOPMENTS NOW\nn\nMARKET TAPE\nm\n", 120, "KEY FACTS (checked)\nf"},
      // 21 + 41 characters so far; the 60-character line needs 61 more, the next one 2.
      {"a section's lines stop at the first that would pass the limit",
       "KEY FACTS (checked)\n" + std::string(40, 'a') + "\n" + std::string(60, 'b') + "\nc\n", 122,
       "KEY FACTS (checked)\n" + std::string(40, 'a')},
  };
  // The case name is printed on a mismatch, since all cases share this one assertion.
  for (const DossierCase& c : cases) {
    EXPECT_EQ(relayDossier(c.dossier, c.limit), c.expected) << c.name;
  }
}

TEST(RelayDossier, CountsCharactersNotBytes) {
  // 100 two-byte characters fit a limit that 200 bytes would pass.
  std::string line;
  // Each "é" is one character but two bytes in UTF-8.
  for (int i = 0; i < 100; ++i) line += "é";
  // The limit is 202: 21 for the heading, 101 for the line with its newline, and the 80 that must
  // remain when a heading is taken. In characters the two parts need 122 and fit; in bytes they
  // would need 21 + 201 = 222, and the line would be left out.
  const std::string out = relayDossier("KEY FACTS (checked)\n" + line + "\n", 21 + 101 + 80);
  EXPECT_EQ(out, "KEY FACTS (checked)\n" + line);
}

// ---- Queries and the waiting runs -------------------------------------------------------------

class RelayQueries : public test::AgentsFixture {};

// Three rows count, one each of pending, error and done, so a request that failed still uses up
// part of the day's cap. The other rows each differ in one respect: age, kind or target.
TEST_F(RelayQueries, TheCapCountsEveryStatusOfTheLastDayOfTheFleetsForecastsOnly) {
  addAction("drv-000000000001", "forecast", "pending", kNow - 100);
  // A day is 86,400 seconds, so this row is just inside the window.
  addAction("drv-000000000002", "forecast", "error", kNow - 86000);
  addAction("drv-000000000003", "forecast", "done", kNow - 3600);
  addAction("drv-000000000004", "forecast", "done", kNow - 86401);           // older than a day
  addAction("drv-000000000005", "research", "pending", kNow - 100);          // another kind
  addAction("drv-000000000006", "forecast", "done", kNow - 100, 1, "grok");  // a model target
  EXPECT_EQ(relaysToday(engine().store(), engine().clock()), 3);
}

TEST_F(RelayQueries, PendingRelayIsTheQuestionsNewestPendingRequest) {
  const std::int64_t q = addQuestion("Will it?");
  addAction("drv-00000000000a", "forecast", "pending", kNow - 500, q);
  addAction("drv-00000000000b", "forecast", "pending", kNow - 100, q);
  // Newer than the expected request but already done, so choosing the newest row before checking
  // its status would go wrong.
  addAction("drv-00000000000c", "forecast", "done", kNow - 10, q);
  // Pending and newer still, but it belongs to another question.
  addAction("drv-00000000000d", "forecast", "pending", kNow - 5, q + 1);
  EXPECT_EQ(pendingRelay(engine().store(), q), "drv-00000000000b");
  // A question without requests gives an empty optional, not an empty id.
  EXPECT_EQ(pendingRelay(engine().store(), q + 7), std::nullopt);
}

TEST_F(RelayQueries, ExpiryFailsOnlyPendingRequestsOlderThanSixHours) {
  // Six hours are 21,600 seconds. This request is one second past them and fails; the next one, at
  // exactly six hours, stays pending.
  addAction("drv-0000000000e1", "forecast", "pending", kNow - 21601);
  addAction("drv-0000000000e2", "forecast", "pending", kNow - 21600);
  addAction("drv-0000000000e3", "forecast", "done", kNow - 90000, std::nullopt, "sentrel", "{}");
  // Far older than six hours, but a harvest request: this expiry applies to forecasts.
  addAction("drv-0000000000e4", "harvest", "pending", kNow - 90000);
  expireRelays(engine().store(), engine().clock());
  // The helper returns status and result joined by a colon, so "pending:" means that nothing was
  // written as a result.
  EXPECT_EQ(status("drv-0000000000e1"), "error:no answer within six hours");
  EXPECT_EQ(status("drv-0000000000e2"), "pending:");
  EXPECT_EQ(status("drv-0000000000e3"), "done:{}");
  EXPECT_EQ(status("drv-0000000000e4"), "pending:");
  // The failed request is dated at the moment of expiry, not at the moment its six hours ran out.
  EXPECT_EQ(store().db().scalarDouble("SELECT completed_at FROM action WHERE id = 'drv-0000000000e1'"), kNow);
}

// The waiters are a number kept in a setting under the request's id. A plain yes-or-no mark would
// be cleared by the first run to leave, and an answer arriving afterwards would be folded in as
// late while the second run still waits for it.
TEST_F(RelayQueries, TwoWaitingRunsKeepTheRequestAwaitedUntilBothHaveLeft) {
  const std::string id = "drv-0000000000f1";
  EXPECT_FALSE(relayAwaited(engine().store(), id));
  SettingsStore(store().db()).addRelayWaiter(id);
  EXPECT_EQ(SettingsStore(store().db()).get("relay.awaiting." + id), "1");
  SettingsStore(store().db()).addRelayWaiter(id);
  SettingsStore(store().db()).removeRelayWaiter(id);  // the first run stops waiting
  EXPECT_TRUE(relayAwaited(engine().store(), id));
  SettingsStore(store().db()).removeRelayWaiter(id);
  EXPECT_FALSE(relayAwaited(engine().store(), id));
  // Once the last waiter has left, the setting reads as empty text rather than "0".
  EXPECT_EQ(SettingsStore(store().db()).get("relay.awaiting." + id), "");
  // If the count fell to -1 here, the next run to wait would only bring it back to 0 and would not
  // be seen as waiting.
  SettingsStore(store().db()).removeRelayWaiter(id);  // never below none
  EXPECT_EQ(SettingsStore(store().db()).get("relay.awaiting." + id), "");
  // A value that is no number counts as nobody waiting.
  SettingsStore(store().db()).set("relay.awaiting." + id, "yes");
  EXPECT_FALSE(relayAwaited(engine().store(), id));
}

// ---- Late fold-in ---------------------------------------------------------------------------

class LateRelay : public test::AgentsFixture {
 protected:
  // The record is handed straight to absorbLateRelay and not stored, so these tests need no action
  // row.
  static ActionRecord forecastAction(std::int64_t question, const std::string& id = "drv-00000000abcd") {
    ActionRecord action;
    action.id = id;
    action.kind = ActionKind::Forecast;
    action.target = "sentrel";
    action.questionID = question;
    return action;
  }

  // Some fields need cleaning up before they are stored: the model name has spaces around it, and
  // the quality "80%" must become a confidence of 0.8. The driver list is not empty, because an
  // answer without drivers is not used.
  static JSONValue answer(double p) {
    return JSONValue::parse(R"({"probability": )" + std::to_string(p) +
                            R"(, "drivers": [{"direction": "up"}], "model": " grok-4 ", "base_rate": 0.3,)"
                            R"( "quality": "80%", "judgement": "because", "sources": ["https://a/b"]})");
  }

  // Ordered by id, the rows come back as they were inserted: the relay's own row first, then the
  // new ensemble row.
  Rows rows(std::int64_t question, const std::string& run) {
    return store().db().query(
        "SELECT source, model, probability, base_rate, confidence, rationale, detail FROM forecast "
        "WHERE question_id = ? AND run_id = ? ORDER BY id",
        {question, run});
  }
};

// The question's own probability is pooled with the relay's. It weighs as much as the number of
// members in the newest ensemble run, but at least 1, and the relay weighs 1. With three members
// 0.40 counts three times against one 0.8, so a late answer moves a broad ensemble less than a
// small one.
TEST_F(LateRelay, PoolsWithTheNewestEnsembleWeightedByItsRunsMembers) {
  struct Case {
    const char* name;
    std::vector<std::string> members;  // sources of the newest ensemble run's other rows
    int n;                             // those that are members
  };
  const std::vector<Case> cases = {
      {"three member rows weigh 3", {"grok", "claude", "openai", "market", "research"}, 3},
      {"a run with no member rows weighs 1", {"market"}, 0},
      {"a late run holds its one relay row", {"sentrel"}, 1},
  };
  for (const Case& c : cases) {
    // The stored 0.40 differs from both ensemble rows, 0.45 and 0.7, so the expected result shows
    // which number the pooling starts from.
    const std::int64_t q = addQuestion(std::string("Will ") + c.name + "?", 0.40);
    for (const std::string& source : c.members) addForecast(q, "run-new", source, 0.4, kNow - 600);
    // Older than run-new and without member rows of its own; taking this run would give a weight
    // of 1 in the first case.
    addForecast(q, "run-old", "ensemble", 0.7, kNow - 5000);
    addForecast(q, "run-new", "ensemble", 0.45, kNow - 600);
    // Celvar's rows after it, more than the 200 newest rows: they never hide the ensemble.
    for (int i = 0; i < 210; ++i) addForecast(q, "fast-" + std::to_string(i), "fast", 0.5, kNow - 300 + i);

    absorbLateRelay(engine(), forecastAction(q, "drv-" + std::to_string(q)), answer(0.8));

    // The weight is raised to at least 1, as with none the earlier probability would drop out of
    // the pool.
    const double after = *Prob::pool({{0.40, static_cast<double>(std::max(c.n, 1))}, {0.8, 1}}, 1);
    const Rows late = rows(q, "relay-drv-" + std::to_string(q));
    ASSERT_EQ(late.size(), 2u) << c.name;
    EXPECT_EQ(late[0].text("source"), "sentrel");
    EXPECT_EQ(late[0].text("model"), "sentrel (grok-4)");
    EXPECT_DOUBLE_EQ(late[0].real("probability"), 0.8);
    EXPECT_DOUBLE_EQ(late[0].real("base_rate"), 0.3);
    EXPECT_DOUBLE_EQ(late[0].real("confidence"), 0.8);
    EXPECT_EQ(late[0].text("rationale"), "because");
    const JSONValue detail = JSONValue::parse(late[0].text("detail"));
    EXPECT_EQ(detail["seat"], JSONValue("Current events (Sentrel relay)"));
    EXPECT_EQ(detail["late"], JSONValue(true));
    EXPECT_EQ(detail["sources"][size_t{0}], JSONValue("https://a/b"));  // carried unread
    EXPECT_EQ(late[1].text("source"), "ensemble");
    // The label shows the real number of members, so the second case reads "0 models" although its
    // weight was 1.
    EXPECT_EQ(late[1].text("model"), std::to_string(c.n) + " models + Sentrel (late)") << c.name;
    EXPECT_NEAR(late[1].real("probability"), after, 1e-12) << c.name;
    EXPECT_FALSE(late[1].optReal("base_rate"));
    // The detail keeps both inputs of the pooling, which lets a reader retrace the new probability
    // from the row.
    EXPECT_EQ(JSONValue::parse(late[1].text("detail")),
              JSONValue::object({{"late_relay", "drv-" + std::to_string(q)}, {"before", 0.40}, {"relay", 0.8}}));
    // The question must hold the same value as the new ensemble row, or the two would disagree
    // about the current forecast.
    EXPECT_NEAR(*QuestionStore(store().db(), systemClock()).question(q)->prob, after, 1e-12) << c.name;
  }
  // Three answers have been folded in and the setting is still "1", so it is a mark and not a
  // count.
  EXPECT_EQ(SettingsStore(store().db()).get("relay.answered"), "1");
}

TEST_F(LateRelay, WithoutAStoredProbabilityPoolsFromTheEnsembleRow) {
  // No probability is given here, so the ensemble row's 0.30 takes its place. The run has one
  // member, so 0.30 and 0.6 weigh the same.
  const std::int64_t q = addQuestion("Will it rain?");
  addForecast(q, "run", "grok", 0.5, kNow - 60);
  addForecast(q, "run", "ensemble", 0.30, kNow - 60);
  absorbLateRelay(engine(), forecastAction(q), answer(0.6));
  EXPECT_NEAR(*QuestionStore(store().db(), systemClock()).question(q)->prob, *Prob::pool({{0.30, 1}, {0.6, 1}}, 1),
              1e-12);
  const std::vector<std::string> log = logLines();
  ASSERT_FALSE(log.empty());
  char after[16];
  // The log line shows whole percentages, so the expected text is rounded from the stored value in
  // the same way.
  std::snprintf(after, sizeof after, "%.0f%%", *QuestionStore(store().db(), systemClock()).question(q)->prob * 100);
  EXPECT_EQ(log.back(),
            std::string("Sentrel's late forecast of 60% on \"Will it rain?\" moves it from 30% to ") + after);
}

TEST_F(LateRelay, ChangesNothingButTheAnsweredMarkWhenItCannotBeUsed) {
  const std::int64_t open = addQuestion("Open?", 0.5);
  const std::int64_t closed = addQuestion("Closed?", 0.5, "yes");
  addForecast(open, "run", "ensemble", 0.5, kNow - 60);
  addForecast(closed, "run", "ensemble", 0.5, kNow - 60);
  // Each of the three calls fails for its own reason: a question already resolved, an answer with
  // an empty driver list, and a question id that does not exist.
  absorbLateRelay(engine(), forecastAction(closed), answer(0.9));
  absorbLateRelay(engine(), forecastAction(open), JSONValue::parse(R"({"probability": 0.9, "drivers": []})"));
  absorbLateRelay(engine(), forecastAction(open + 100), answer(0.9));
  EXPECT_EQ(store().db().scalarInt("SELECT count(*) FROM forecast WHERE run_id LIKE 'relay-%'"), 0);
  EXPECT_EQ(*QuestionStore(store().db(), systemClock()).question(open)->prob, 0.5);
  // The mark is set even so, since an answer did arrive whether or not it could be used.
  EXPECT_EQ(SettingsStore(store().db()).get("relay.answered"), "1");
}

TEST_F(LateRelay, WithoutAnEnsembleOnlyTheMemberRowIsStored) {
  // The question has a probability but no ensemble row. The relay's row is kept as a record, while
  // the stored 0.5 stays as it is.
  const std::int64_t q = addQuestion("Never forecast?", 0.5);
  absorbLateRelay(engine(), forecastAction(q), answer(0.9));
  const Rows late = rows(q, "relay-drv-00000000abcd");
  ASSERT_EQ(late.size(), 1u);
  EXPECT_EQ(late[0].text("source"), "sentrel");
  EXPECT_EQ(*QuestionStore(store().db(), systemClock()).question(q)->prob, 0.5);
}

TEST_F(LateRelay, AFailedWriteStoresNeitherRowNorProbabilityAndIsLogged) {
  const std::int64_t q = addQuestion("Will it hold?", 0.5);
  addForecast(q, "run", "ensemble", 0.5, kNow - 60);
  // The trigger refuses the question's update and leaves the forecast table alone. Finding no
  // relay rows afterwards shows that they are given up together with the probability.
  store().db().execute(
      "CREATE TRIGGER refuse_prob BEFORE UPDATE OF prob ON question BEGIN SELECT RAISE(ABORT, 'refused'); END");
  absorbLateRelay(engine(), forecastAction(q), answer(0.9));
  EXPECT_EQ(store().db().scalarInt("SELECT count(*) FROM forecast WHERE run_id LIKE 'relay-%'"), 0);
  EXPECT_EQ(*QuestionStore(store().db(), systemClock()).question(q)->prob, 0.5);
  const std::vector<std::string> log = logLines();
  ASSERT_FALSE(log.empty());
  // The line names the request and, as the next check shows, carries the trigger's own message.
  EXPECT_NE(log.back().find("Sentrel relay: the late answer drv-00000000abcd could not be stored: "), std::string::npos)
      << log.back();
  EXPECT_NE(log.back().find("refused"), std::string::npos);
}

TEST_F(LateRelay, CollectedAnswersAreFoldedInOnlyWhenNoRunWaits) {
  const std::int64_t q = addQuestion("Will the talks resume?", 0.5);
  addForecast(q, "run", "grok", 0.5, kNow - 60);
  addForecast(q, "run", "ensemble", 0.5, kNow - 60);
  addAction("drv-0000000000c1", "forecast", "pending", kNow - 60, q);
  addAction("drv-0000000000c2", "forecast", "pending", kNow - 60, q);
  // One run waits for the second request, which is the sole difference between the two as far as
  // folding in goes.
  SettingsStore(store().db()).addRelayWaiter("drv-0000000000c2");
  writeAnswer("drv-0000000000c1", answer(0.9).text());
  writeAnswer("drv-0000000000c2", answer(0.9).text());
  // Both answers are collected, so the result does not depend on whether one is folded in.
  EXPECT_EQ(collectResponses(engine()), 2);
  // The relay's own row and the new ensemble row.
  EXPECT_EQ(rows(q, "relay-drv-0000000000c1").size(), 2u);
  EXPECT_EQ(rows(q, "relay-drv-0000000000c2").size(), 0u);  // left to the waiting run
  EXPECT_EQ(SettingsStore(store().db()).get("relay.answered"), "1");
}

}  // namespace relay_test
}  // namespace drovi
