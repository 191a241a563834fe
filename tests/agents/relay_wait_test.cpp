// The relay request and the wait, against a stub fleet on loopback that answers by writing
// responses/<id>.json: when nothing is sent, the daily cap, one request shared by two runs,
// the 15-second polls on the fake sleeper up to the patience, the late fold-in once no run
// waits, and the fleet-only request that replaces requests in flight only once a new one
// has gone.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "agents/agents_fixture.h"
#include "drovi/agents/relay.h"
#include "drovi/database/question_store.h"
#include "drovi/database/settings_store.h"
#include "drovi/json/json_value.h"
#include "support/stub_fleet.h"
#include "support/test_sql.h"

namespace drovi {
namespace relay_wait_test {

// Only the probability varies, so a test can tell its own answer from another; the single driver
// and the model name are the same each time.
JSONValue fleetAnswer(double p) {
  return JSONValue::object({{"probability", p},
                            {"drivers", JSONValue::array({JSONValue::object({{"direction", "up"}})})},
                            {"model", "grok-4"}});
}

// Each test starts with the relay on, the address set to the stub fleet and one stored question,
// so a request goes out unless the test takes one of these away or uses up the cap.
class RelayWait : public test::AgentsFixture {
 protected:
  // fleet_ is a member and so already constructed when this body runs, which is what lets its
  // address be put in the environment here.
  RelayWait() {
    env_.set("DROVI_SENTREL_URL", fleet_.url());
    editSettings([](EngineSettings& s) { s.relayForecasts = true; });
    question_ = addQuestion("Will the strait close?", 0.4);
  }

  // Reads the row afresh on each call, so a test that changes the question with SQL sees the
  // change in its next call. The result is dereferenced unchecked: the row must exist.
  Question question() { return *QuestionStore(store().db(), systemClock()).question(question_); }

  // A late fold-in is recognised by its run_id prefix. The forecasts that the tests add under the
  // run id "run" therefore do not count.
  std::int64_t lateRows() {
    return store().db().scalarInt("SELECT count(*) FROM forecast WHERE run_id LIKE 'relay-%'");
  }

  // The log lines that announce a wait for the fleet's answer.
  std::vector<std::string> waitAnnouncements() {
    std::vector<std::string> lines = logLines();
    // Drops the lines without the announcing phrase, so log lines on other matters cannot disturb
    // a comparison with an exact list.
    std::erase_if(lines, [](const std::string& line) { return line.find("waiting up to") == std::string::npos; });
    return lines;
  }

  // Built from dir_, a base class member, which is constructed before this one and destroyed after
  // it.
  test::StubFleet fleet_{dir_.path() / "drovi-exchange"};
  std::int64_t question_ = 0;
};

// Each case breaks one condition and leaves the others met, so a request that slips through points
// to one check.
TEST_F(RelayWait, NothingIsSentWithTheRelayOffOrWithoutAnAddress) {
  struct Case {
    const char* name;
    bool on;
    std::optional<std::string> url;
  };
  const std::vector<Case> cases = {{"relay off", false, fleet_.url()},
                                   {"no address", true, std::nullopt},
                                   {"empty address", true, ""},
                                   {"no http address", true, "ftp://127.0.0.1/hook"}};
  for (const Case& c : cases) {
    editSettings([&](EngineSettings& s) { s.relayForecasts = c.on; });
    // An unset variable and an empty one are separate cases, so the absent value must unset the
    // variable and not set it to "".
    if (c.url)
      env_.set("DROVI_SENTREL_URL", *c.url);
    else
      env_.unset("DROVI_SENTREL_URL");
    EXPECT_EQ(requestRelayForecast(engine(), question(), "KEY FACTS (x)\nfact\n"), std::nullopt) << c.name;
  }
  // Checked once after the loop: none of the four cases may have reached the fleet or written a
  // log line. A relay that is off or has no address stays silent, unlike a used-up cap.
  EXPECT_TRUE(fleet_.requests().empty());
  EXPECT_TRUE(logLines().empty());
}

TEST_F(RelayWait, TheDailyCapCountsEveryRequestOfTheLastDay) {
  for (int i = 0; i < 12; ++i) {
    // The rows run from now back to 11 hours ago, all within one day. Those with i = 0, 3, 6 and 9
    // ended in error, so the cap of 12 is reached only if failed requests count too. Adding
    // 100000000 keeps the ids equally long.
    addAction("drv-cap" + std::to_string(100000000 + i), "forecast", i % 3 == 0 ? "error" : "done", kNow - 3600 * i);
  }
  EXPECT_EQ(requestRelayForecast(engine(), question(), "dossier"), std::nullopt);
  EXPECT_TRUE(fleet_.requests().empty());
  EXPECT_EQ(logLines(),
            (std::vector<std::string>{"Sentrel relay: today's 12 forecast requests are used; it sits out this one"}));
}

// The second request for the same question joins the one in flight: it returns the same id, posts
// nothing and uses none of the cap, but raises the count of waiting runs.
TEST_F(RelayWait, TwoRunsShareOneRequestAndBothCountAsWaiting) {
  const std::string dossier = "Question line\nKEY FACTS (checked)\nfact one\nOTHER SECTION HERE\nskip\n";
  const std::optional<std::string> first = requestRelayForecast(engine(), question(), dossier);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->starts_with("drv-"));
  EXPECT_EQ(requestRelayForecast(engine(), question(), dossier), first);
  EXPECT_EQ(relaysToday(engine().store(), engine().clock()), 1);
  // The count of waiting runs is kept as text in a setting named after the request, and each run
  // that ends must take itself off it again.
  EXPECT_EQ(SettingsStore(store().db()).get("relay.awaiting." + *first), "2");
  const std::vector<JSONValue> sent = fleet_.requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["action"], JSONValue("forecast"));
  EXPECT_EQ(sent[0]["id"], JSONValue(*first));
  EXPECT_EQ(sent[0]["seat"], JSONValue("current events and X"));
  // Of the dossier only the key facts travel: the line before their heading is cut, and so is
  // everything from the next heading in capitals on, with the line break before it.
  EXPECT_EQ(sent[0]["dossier"], JSONValue("KEY FACTS (checked)\nfact one"));
  EXPECT_TRUE(sent[0]["answer_format"].stringValue()->starts_with("Write responses/<id>.json as one JSON object:"));
  EXPECT_TRUE(sent[0]["horizon"].isNull());  // no deadline, no horizon
}

TEST_F(RelayWait, AQuestionWithADeadlineSendsItsDay) {
  // This is midnight UTC, so the expected day also shows that the date is taken in UTC: a zone
  // west of it would give 2025-12-30. The change reaches the request because question() reads the
  // row again.
  store().db().execute("UPDATE question SET deadline = ? WHERE id = ?", {1'767'139'200.0, question_});  // 2025-12-31
  ASSERT_TRUE(requestRelayForecast(engine(), question(), "d"));
  EXPECT_EQ(fleet_.requests().at(0)["horizon"], JSONValue("2025-12-31"));
}

// Here relay.answered is not set, and the wait looks once and gives up without sleeping. The tests
// that do wait set it to "1" first.
TEST_F(RelayWait, BeforeAnyAnswerTheWaitIsOnePoll) {
  const std::string id = *requestRelayForecast(engine(), question(), "d");
  EXPECT_EQ(awaitRelay(engine(), id, question()), std::nullopt);
  EXPECT_TRUE(sleeper_.sleeps().empty());
  EXPECT_EQ(waitAnnouncements(), std::vector<std::string>{});  // no wait, nothing announced
}

TEST_F(RelayWait, PollsEvery15SecondsToThePatienceThenTheAnswerIsFoldedInLate) {
  SettingsStore(store().db()).set("relay.answered", "1");
  // The late fold-in works on forecasts that an earlier run left for the question, so these two
  // rows must exist before the answer comes.
  addForecast(question_, "run", "grok", 0.4, kNow - 60);
  addForecast(question_, "run", "ensemble", 0.4, kNow - 60);
  const std::string id = *requestRelayForecast(engine(), question(), "d");
  EXPECT_EQ(awaitRelay(engine(), id, question()), std::nullopt);
  // Three minutes of patience (no answer times yet): twelve sleeps of 15 s.
  EXPECT_EQ(sleeper_.sleeps(), std::vector<double>(12, 15.0));
  // Announced once, before the first sleep.
  EXPECT_EQ(waitAnnouncements(), std::vector<std::string>{"Sentrel relay: waiting up to 3 min for Sentrel's answer"});
  // Giving up does not take the run off the count. Were it still counted, the answer below would
  // be left to it and not folded in late.
  SettingsStore(store().db()).removeRelayWaiter(id);  // the run ends

  fleet_.writeAnswer(id, fleetAnswer(0.8));
  ASSERT_TRUE(awaitRelay(engine(), id, question()));  // any later poll collects it
  EXPECT_EQ(lateRows(), 2);
  // The helper gives the state, a colon and the result; the first five characters compare the
  // state alone.
  EXPECT_EQ(status(id).substr(0, 5), "done:");
}

TEST_F(RelayWait, AnAnswerWithinThePatienceIsTheRunsAndIsNotFoldedInLate) {
  SettingsStore(store().db()).set("relay.answered", "1");
  addForecast(question_, "run", "ensemble", 0.4, kNow - 60);
  const std::string id = *requestRelayForecast(engine(), question(), "d");
  // The answer appears during the second sleep, so the look after it finds the file: two sleeps,
  // 30 of the 180 seconds of patience.
  sleeper_.onSleep = [&](int count) {
    if (count == 2) fleet_.writeAnswer(id, fleetAnswer(0.7));
  };
  const std::optional<JSONValue> answer = awaitRelay(engine(), id, question());
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["probability"], JSONValue(0.7));
  EXPECT_EQ(sleeper_.sleeps().size(), 2u);
  // The run is still counted as waiting when the answer is collected, so the answer is its own to
  // use and no late rows are written.
  EXPECT_EQ(lateRows(), 0);
}

TEST_F(RelayWait, AnAnswerCollectedWhileASecondRunStillWaitsIsLeftToThatRun) {
  SettingsStore(store().db()).set("relay.answered", "1");
  addForecast(question_, "run", "ensemble", 0.4, kNow - 60);
  const std::string id = *requestRelayForecast(engine(), question(), "d");
  // Joining raises the count to two. Removing one waiter below leaves one, which is what holds the
  // late fold-in back.
  ASSERT_EQ(requestRelayForecast(engine(), question(), "d"), id);
  SettingsStore(store().db()).removeRelayWaiter(id);  // the first run ends
  fleet_.writeAnswer(id, fleetAnswer(0.8));
  // A collection elsewhere (here: the second engine's poll) finishes the action but leaves
  // the answer to the run that still waits.
  const std::optional<JSONValue> answer = awaitRelay(engine(), id, question());
  ASSERT_TRUE(answer);
  EXPECT_EQ(lateRows(), 0);
  EXPECT_EQ(SettingsStore(store().db()).get("relay.answered"), "1");
}

TEST_F(RelayWait, ARequestOlderThanSixHoursExpiresAndANewOneGoes) {
  // Six hours are 21600 seconds, so this request is one second past the limit. Were it still live,
  // the new call would share it and return its id.
  addAction("drv-0000000000aa", "forecast", "pending", kNow - 21601, question_);
  const std::optional<std::string> id = requestRelayForecast(engine(), question(), "d");
  ASSERT_TRUE(id);
  EXPECT_NE(*id, "drv-0000000000aa");
  EXPECT_EQ(status("drv-0000000000aa"), "error:no answer within six hours");
}

// The request in flight may be given up only after the new one has been sent; otherwise a failed
// attempt would leave the question with no request at all.
TEST_F(RelayWait, RelayOnlyReplacesRequestsInFlightOnlyWhenANewOneGoes) {
  struct Case {
    const char* name;
    std::function<void()> setUp;
  };
  // The first three cases stop before anything is sent; the last fails in the sending itself. With
  // the cap at 1, the pending request made a minute ago is the one that uses it up.
  const std::vector<Case> cases = {
      {"relay off", [this] { editSettings([](EngineSettings& s) { s.relayForecasts = false; }); }},
      {"no address", [this] { env_.unset("DROVI_SENTREL_URL"); }},
      {"cap used", [this] { editSettings([](EngineSettings& s) { s.relayDailyCap = 1; }); }},
      {"fleet refuses", [this] { env_.set("DROVI_SENTREL_URL", "http://127.0.0.1:9/hook"); }},
  };
  for (const Case& c : cases) {
    // Leaves the row added below as the only one that counts towards the cap, and lets the same id
    // be inserted in each pass.
    store().db().execute("DELETE FROM action");
    editSettings([](EngineSettings& s) {
      s.relayForecasts = true;
      s.relayDailyCap = 12;
    });
    env_.set("DROVI_SENTREL_URL", fleet_.url());
    addAction("drv-0000000000bb", "forecast", "pending", kNow - 60, question_);
    // Must come after the reset above, which would otherwise undo the condition under test.
    c.setUp();
    EXPECT_EQ(relayOnly(engine(), question_), std::nullopt) << c.name;
    EXPECT_EQ(status("drv-0000000000bb"), "pending:") << c.name;
  }

  store().db().execute("DELETE FROM action");
  editSettings([](EngineSettings& s) {
    s.relayDailyCap = 12;
    s.relayForecasts = true;
  });
  // The last case left the address pointing where the send fails, so it has to be set back before
  // a request can go.
  env_.set("DROVI_SENTREL_URL", fleet_.url());
  addAction("drv-0000000000bb", "forecast", "pending", kNow - 60, question_);
  const std::optional<std::string> id = relayOnly(engine(), question_);
  ASSERT_TRUE(id);
  EXPECT_EQ(status("drv-0000000000bb"), "error:replaced by a new request");
  EXPECT_EQ(status(*id), "pending:");
  // Unlike requestRelayForecast, relayOnly counts no run as waiting.
  EXPECT_FALSE(relayAwaited(engine().store(), *id));  // folded in late whenever it comes
  // No question has this id, so there is nothing to ask about and no request is made.
  EXPECT_EQ(relayOnly(engine(), question_ + 99), std::nullopt);
}

}  // namespace relay_wait_test
}  // namespace drovi
