// The fleet's record (relay health and its summary), the relay patience it sets, and the
// settling of fleet harvest requests through the harvest folder.

#include "drovi/agents/relay_health.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "drovi/database/store.h"
#include "drovi/json/json_value.h"
#include "engine/engine_fixture.h"
#include "support/test_sql.h"

namespace drovi::test {
namespace {

// Checks how the action table's rows become a health record, a waiting time and settled harvest
// requests. The fixtures insert rows with SQL at chosen distances from the fixed moment kNow, so
// each test decides exactly which rows lie inside a window or past a limit. The health and
// patience tests then read figures derived from those rows. The settling tests add findings to the
// signal table, run one or more passes, and read back both the action rows and the log. Some of
// them install SQLite triggers first, so that a write is skipped, refused or blocked at commit.
constexpr double kMinute = 60;
constexpr double kHour = 3600;
constexpr double kDays = 86'400;

// Rows go straight into the table, so a test can build states that a normal request would hardly
// reach, such as a done row without a completion time.
class RelayHealthTest : public EngineFixture {
 protected:
  // An action row; times are seconds before now, `completedAgo` none for NULL.
  std::string addFleetAction(const std::string& status, double createdAgo, std::optional<double> completedAgo,
                             const std::string& result = "", const std::string& kind = "research",
                             const std::string& target = "sentrel", const std::string& payload = "{}") {
    // The counter is not reset when a test empties the table, so an id is not used twice within
    // one test.
    const std::string id = "drv-" + std::to_string(++fleetActions_);
    std::optional<double> completed;
    // A smaller `completedAgo` means a later completion; 0 is completion at kNow itself. An empty
    // optional stays empty and is bound as NULL.
    if (completedAgo) completed = kNow - *completedAgo;
    store().db().execute(
        "INSERT INTO action(id, kind, target, payload, status, result, created_at, completed_at) "
        "VALUES(?,?,?,?,?,?,?,?)",
        {id, kind, target, payload, status, result, kNow - createdAgo, completed});
    return id;
  }
  // A done fleet action made a day ago and answered after `minutes`.
  void addAnswered(double minutes, const std::string& model = "") {
    // Without a model the result is still a JSON object, so the row differs from one with an
    // unreadable answer.
    const std::string result = model.empty() ? "{}" : JSONValue::object({{"model", model}}).text();
    // For 8 minutes the completion lies 86,400 - 480 = 85,920 seconds ago. A negative number puts
    // the completion before the creation.
    addFleetAction("done", kDays, kDays - minutes * kMinute, result);
  }

  int fleetActions_ = 0;
};

// The expected values fit one rule: sort the minutes, then take the element at n/2 for the median
// and at 3n/4 for the quartile, both rounded down and counted from 0. With 8 answers these are
// elements 4 and 6, giving 5 and 7; with two answers both are element 1, the larger one. Nothing
// is averaged between neighbours.
TEST_F(RelayHealthTest, AnswerTimesGiveTheMedianAndUpperQuartile) {
  struct Case {
    std::vector<double> minutes;
    std::optional<double> median;
    std::optional<double> p75;
  };
  const Case cases[] = {
      {{}, std::nullopt, std::nullopt},
      {{5, 9}, 9, 9},
      {{9, 5}, 9, 9},
      {{4, 2, 1, 3}, 3, 4},
      {{12.4}, 12.4, 12.4},
      {{1, 2, 3, 4, 5, 6, 7, 8}, 5, 7},
      {{-10, 6}, 6, 6},  // an answer completed before it was made counts 0 minutes
      {{-10, -20, 6}, 0, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.minutes));
    // All cases share one database, so the rows of the case before must go or they would shift the
    // figures.
    store().db().execute("DELETE FROM action");
    for (double m : c.minutes) addAnswered(m);
    // The last argument is the window in days, counted back from the engine's clock.
    const RelayHealth health = relayHealth(engine().store(), engine().clock(), 14);
    // Answers with a negative duration still count as answered; their time is raised to 0 but the
    // row is not dropped.
    EXPECT_EQ(health.answered, static_cast<int>(c.minutes.size()));
    EXPECT_EQ(health.medianMinutes, c.median);
    EXPECT_EQ(health.p75Minutes, c.p75);
  }
}

TEST_F(RelayHealthTest, CountsAndSummary) {
  // An empty table gives a record equal to a default-built one, and the summary then has its own
  // sentence instead of "0 of 0 answered".
  EXPECT_EQ(relayHealth(engine().store(), engine().clock(), 14), RelayHealth{});
  EXPECT_EQ(relayHealth(engine().store(), engine().clock(), 14).summary(), "No requests sent yet");

  // Seven requests in the window: five answered (8, 10, 12, 30 and 60 minutes), one waiting,
  // one failed; the latest answer names grok-4.
  addAnswered(8, "grok-3");
  addAnswered(10);
  addAnswered(12, "grok-2");
  addAnswered(30, "grok-3");
  // Completed an hour ago, this is later than the day-old answers above, so it supplies the latest
  // time and model. Its own duration is 60 minutes.
  addFleetAction("done", 2 * kHour, kHour, R"({"model": "grok-4"})");
  addFleetAction("pending", kHour, std::nullopt);
  addFleetAction("error", kHour, 30 * kMinute, "Failed: 500");
  // Outside the window, or not the fleet's: not counted.
  addFleetAction("done", 15 * kDays, 15 * kDays - 60, R"({"model": "old"})");
  // Completed at kNow, this row would be the newest answer and would replace grok-4 if the target
  // were not checked.
  addFleetAction("done", kHour, 0, R"({"model": "claude-model"})", "research", "claude");

  RelayHealth health = relayHealth(engine().store(), engine().clock(), 14);
  EXPECT_EQ(health.sent, 7);
  EXPECT_EQ(health.answered, 5);
  EXPECT_EQ(health.waiting, 1);
  EXPECT_EQ(health.failed, 1);
  // The sorted durations are 8, 10, 12, 30 and 60: element 5/2 = 2 is 12, and element 15/4 = 3 is
  // 30.
  EXPECT_EQ(health.medianMinutes, 12);
  EXPECT_EQ(health.p75Minutes, 30);
  EXPECT_EQ(health.lastAnswer, kNow - kHour);
  EXPECT_EQ(health.lastModel, "grok-4");
  EXPECT_EQ(health.summary(), "5 of 7 answered, usually in 12 min, 1 waiting, 1 failed; latest answer from grok-4");
  // A window of 20 days also takes in the request made 15 days ago, so 7 becomes 8. The row for
  // the other target stays out.
  EXPECT_EQ(relayHealth(engine().store(), engine().clock(), 20).sent, 8);

  // Summary parts appear only where they apply.
  struct Case {
    RelayHealth health;
    const char* line;
  };
  // These records are filled by hand, so the wording is tested apart from the database. Here 12.4
  // minutes must print as 12, and the zero counts of waiting and failed must leave no text.
  RelayHealth oneOff;
  oneOff.sent = 1;
  oneOff.answered = 1;
  oneOff.medianMinutes = 12.4;
  RelayHealth unanswered;
  unanswered.sent = 2;
  unanswered.waiting = 2;
  // Answers can exist without a median, as when the done rows have no completion time; the
  // "usually in" part then drops out.
  RelayHealth noTimes;
  noTimes.sent = 3;
  noTimes.answered = 2;
  noTimes.failed = 1;
  const Case cases[] = {
      {oneOff, "1 of 1 answered, usually in 12 min"},
      {unanswered, "0 of 2 answered, 2 waiting"},
      {noTimes, "2 of 3 answered, 1 failed"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.health.summary(), c.line);
}

TEST_F(RelayHealthTest, TheLatestAnswerAndItsModel) {
  // Of two equal completion times the first row read wins; a done row without a completion
  // time counts as answered and nothing more; an answer that is no JSON object names no model.
  addFleetAction("done", kDays, kHour, R"({"model": "first"})");
  // Same completion time as the row before but inserted later, so a comparison that let equal
  // times replace the current latest would report "second".
  addFleetAction("done", kDays, kHour, R"({"model": "second"})");
  addFleetAction("done", kDays, std::nullopt, R"({"model": "undated"})");
  RelayHealth health = relayHealth(engine().store(), engine().clock(), 14);
  EXPECT_EQ(health.answered, 3);
  EXPECT_EQ(health.lastModel, "first");
  // Both dated answers took 24 - 1 = 23 hours, which is 1380 minutes.
  EXPECT_EQ(health.medianMinutes, 23 * 60);

  // This becomes the latest answer although its text cannot be parsed. The time moves on and the
  // model turns empty; the name from the older answer must not be kept beside the newer time.
  addFleetAction("done", kDays, 60, "not json");
  health = relayHealth(engine().store(), engine().clock(), 14);
  EXPECT_EQ(health.lastAnswer, kNow - 60);
  EXPECT_EQ(health.lastModel, "");
  // The durations are now 1380, 1380 and 1439 minutes, so element 3/2 = 1 is still 1380. With no
  // model named, the summary ends after the median.
  EXPECT_EQ(health.summary(), "4 of 4 answered, usually in 1380 min");
  // Each of the next two rows completes later than the one before, 30 and then 10 seconds ago, so
  // each becomes the latest in turn and its own malformed result is the one that is read.
  addFleetAction("done", kDays, 30, R"(["model", "x"])");
  EXPECT_EQ(relayHealth(engine().store(), engine().clock(), 14).lastModel, "");
  addFleetAction("done", kDays, 10, R"({"model": 4})");
  EXPECT_EQ(relayHealth(engine().store(), engine().clock(), 14).lastModel, "");
}

// The expected values fit the upper quartile plus 2 minutes, no less than the configured wait, and
// at most 20 minutes for ordinary questions or 30 for tournament ones. A quartile of 25 gives 27,
// cut to 20 for ordinary questions; 40 gives 42, cut to 20 and 30. With no history the configured
// wait is used under the same ceilings, so 25 becomes 20 and 25.
TEST_F(RelayHealthTest, PatienceFollowsTheFleetsAnswerTimes) {
  struct Case {
    std::int64_t waitMinutes;
    std::optional<double> p75;  // one answer of that many minutes; none for no history
    double ordinary;
    double tournament;
  };
  const Case cases[] = {
      {3, std::nullopt, 3, 3},    {3, 10, 12, 12}, {3, 25, 20, 27}, {3, 40, 20, 30},
      {25, std::nullopt, 20, 25}, {3, 0.5, 3, 3},  {10, 5, 10, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.waitMinutes) + " " + (c.p75 ? std::to_string(*c.p75) : "none"));
    // Clearing the table leaves one answer at most, whose duration is then the upper quartile
    // itself.
    store().db().execute("DELETE FROM action");
    editSettings([&](EngineSettings& s) { s.relayWaitMinutes = c.waitMinutes; });
    if (c.p75) addAnswered(*c.p75);
    // A request still waiting adds no answer time.
    addFleetAction("pending", kHour, std::nullopt);
    EXPECT_DOUBLE_EQ(relayPatienceMinutes(engine(), false), c.ordinary);
    EXPECT_DOUBLE_EQ(relayPatienceMinutes(engine(), true), c.tournament);
    // relayPatience returns seconds where relayPatienceMinutes returns minutes. Without a question
    // it uses the ordinary ceiling.
    EXPECT_DOUBLE_EQ(relayPatience(engine(), nullptr), c.ordinary * 60);
    Question metaculus;
    // The origin picks the ceiling: "metaculus" gets the tournament patience, "user" the ordinary
    // one.
    metaculus.origin = "metaculus";
    EXPECT_DOUBLE_EQ(relayPatience(engine(), &metaculus), c.tournament * 60);
    Question local;
    local.origin = "user";
    EXPECT_DOUBLE_EQ(relayPatience(engine(), &local), c.ordinary * 60);
  }
}

// A request names its sphere by id in the payload, while a finding carries a longer source name
// such as "Sentrel: Energy and commodities". The tests must write both forms as the settling code
// pairs them, or a request will find nothing.
class HarvestSettlingTest : public RelayHealthTest {
 protected:
  // The row starts without a result or completion time, so whatever a test later reads there was
  // put in by settling.
  std::string addRequest(const std::string& payload, double ago, const std::string& target = "sentrel",
                         const std::string& kind = "harvest") {
    return addFleetAction("pending", ago, std::nullopt, "", kind, target, payload);
  }
  // `ago` sets the fetch time, which settling compares with the request's creation time. The
  // counter gives each finding its own URL, so several from one source stay distinct.
  void addFinding(const std::string& sourceName, double ago, const std::string& kind = "harvest") {
    store().db().execute("INSERT INTO signal(source_kind, source_name, url, title, fetched_at) VALUES(?,?,?,'t',?)",
                         {kind, sourceName, "https://example.com/" + std::to_string(++findings_), kNow - ago});
  }
  // The id must exist, since front() needs at least one row.
  Row actionRow(const std::string& id) {
    return store().db().query("SELECT status, result, completed_at FROM action WHERE id = ?", {id}).front();
  }
  // The phrase matches the singular and plural success lines as well as the line about a failed
  // commit, so an empty list means that none of them was logged.
  std::vector<std::string> settleLines() {
    std::vector<std::string> lines;
    for (const std::string& line : logLines()) {
      if (line.find("harvest request") != std::string::npos) lines.push_back(line);
    }
    return lines;
  }

  int findings_ = 0;
};

TEST_F(HarvestSettlingTest, RequestsWithFindingsAreAnsweredAtTheNewestFinding) {
  // Made 5 hours ago, the request can count the findings from 4 and 3 hours ago. Each other
  // finding fails one condition: age, kind or sphere.
  const std::string energy = addRequest(R"({"action": "harvest", "sphere": "energy"})", 5 * kHour);
  addFinding("Sentrel: Energy and commodities", 6 * kHour);  // before the request: not counted
  addFinding("Sentrel: Energy and commodities", 4 * kHour);
  addFinding("Sentrel: Energy and commodities", 3 * kHour);
  addFinding("Sentrel: Energy and commodities", kHour, "rss");  // not a harvest finding
  addFinding("Sentrel: Markets", 2 * kHour);                    // another sphere

  EXPECT_EQ(settleHarvestRequests(engine().store(), kNow, [&](const std::string& line) { engine().log(line); }), 1);
  const Row row = actionRow(energy);
  EXPECT_EQ(row.text("status"), "done");
  // The two counted findings appear beside the sphere and the route by which the answer came.
  EXPECT_EQ(row.text("result"), R"({"action":"harvest","findings":2,"sphere":"energy","via":"harvest folder"})");
  // The newest finding's fetch time, before the moment of settling.
  EXPECT_EQ(row.optDate("completed_at"), kNow - 3 * kHour);
  EXPECT_EQ(settleLines(), std::vector<std::string>{"Sentrel: 1 harvest request answered through the harvest folder"});

  // A settled request is no longer pending: a second pass does nothing and logs nothing.
  EXPECT_EQ(settleHarvestRequests(engine().store(), kNow, [&](const std::string& line) { engine().log(line); }), 0);
  EXPECT_EQ(settleLines().size(), 1u);
}

// The deadline is strict: at exactly 172,800 seconds a request stays pending, one second later it
// fails. Requests whose sphere cannot be read or is not known exactly, including by letter case,
// stay pending even after 30 days.
TEST_F(HarvestSettlingTest, WhatStaysPendingAndWhatFails) {
  struct Case {
    const char* name;
    std::string payload;
    double ago;
    const char* status;
  };
  const Case cases[] = {
      {"findings only from before the request, young", R"({"sphere": "conflict"})", kHour, "pending"},
      {"findings only from before the request, old", R"({"sphere": "conflict"})", 3 * kDays, "error"},
      {"exactly two days without findings", R"({"sphere": "power"})", 172'800, "pending"},
      {"a second more", R"({"sphere": "power"})", 172'801, "error"},
      {"no sphere", R"({"action": "harvest"})", 30 * kDays, "pending"},
      {"a sphere outside the twelve", R"({"sphere": "sport"})", 30 * kDays, "pending"},
      {"a sphere id written otherwise", R"({"sphere": "Energy"})", 30 * kDays, "pending"},
      {"a sphere that is no text", R"({"sphere": 3})", 30 * kDays, "pending"},
      {"a payload that is no JSON", "sphere=energy", 30 * kDays, "pending"},
      {"a payload that is no object", R"(["energy"])", 30 * kDays, "pending"},
  };
  // Four days old, this finding precedes both conflict requests, so it answers neither and their
  // age alone decides.
  addFinding("Sentrel: Conflict", 4 * kDays);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = addRequest(c.payload, c.ago);
    // The return value counts answered requests, so it is 0 even in the cases where a request
    // fails. Requests left pending by earlier cases are seen again here; the moment stays kNow, so
    // they do not age.
    EXPECT_EQ(settleHarvestRequests(engine().store(), kNow, [&](const std::string& line) { engine().log(line); }), 0);
    const Row row = actionRow(id);
    EXPECT_EQ(row.text("status"), c.status);
    if (std::string(c.status) == "error") {
      EXPECT_EQ(row.text("result"), "no findings for this sphere within two days");
      // A failed request also gets a completion time, since it has ended.
      EXPECT_TRUE(row.optDate("completed_at"));
    } else {
      EXPECT_FALSE(row.optDate("completed_at"));
    }
  }
  EXPECT_TRUE(settleLines().empty());
}

// The pass runs as if ten days later. Both requests are then past the two-day limit and also have
// a newer matching finding, so either outcome would show if the kind or the target were ignored.
TEST_F(HarvestSettlingTest, OnlyTheFleetsHarvestRequestsAreSettled) {
  const std::string research = addRequest(R"({"sphere": "energy"})", kHour, "sentrel", "research");
  const std::string model = addRequest(R"({"sphere": "energy"})", kHour, "grok", "harvest");
  addFinding("Sentrel: Energy and commodities", 60);
  EXPECT_EQ(
      settleHarvestRequests(engine().store(), kNow + 10 * kDays, [&](const std::string& line) { engine().log(line); }),
      0);
  EXPECT_EQ(actionRow(research).text("status"), "pending");
  EXPECT_EQ(actionRow(model).text("status"), "pending");
}

TEST_F(HarvestSettlingTest, SeveralAtOnceAndTheIngestStep) {
  addRequest(R"({"sphere": "energy"})", 2 * kHour);
  addRequest(R"({"sphere": "markets"})", 2 * kHour);
  addRequest(R"({"sphere": "belief"})", 2 * kHour);
  addRequest(R"({"sphere": "society"})", 2 * kHour);  // no findings yet
  addFinding("Sentrel: Energy and commodities", kHour);
  addFinding("Sentrel: Markets", kHour);
  // The name after the prefix is not simply the id with a capital letter: "belief" pairs with
  // "Belief and ideology".
  addFinding("Sentrel: Belief and ideology", kHour);
  // The ingest cycle's step settles at the engine's clock.
  EXPECT_EQ(settleHarvestRequestsNow(engine().store(), engine().clock(),
                                     [&](const std::string& line) { engine().log(line); }),
            3);
  // One pass writes one line with the total, in the plural from two requests on.
  EXPECT_EQ(settleLines(), std::vector<std::string>{"Sentrel: 3 harvest requests answered through the harvest folder"});
  // The society request is now two days and two hours old, so the second pass fails it. That is
  // neither counted nor logged as an answer.
  clock_.set(kNow + 2 * kDays);
  EXPECT_EQ(settleHarvestRequestsNow(engine().store(), engine().clock(),
                                     [&](const std::string& line) { engine().log(line); }),
            0);
  EXPECT_EQ(store().db().scalarInt("SELECT count(*) FROM action WHERE status = 'error'"), 1);
  EXPECT_EQ(settleLines().size(), 1u);
}

TEST_F(HarvestSettlingTest, ARequestEndedElsewhereIsNeitherCountedNorRedated) {
  // Another collection ends the request between this pass's read and its completion: the
  // trigger turns this pass's completion into no change, as a request no longer pending is.
  const std::string id = addRequest(R"({"sphere": "energy"})", 2 * kHour);
  addFinding("Sentrel: Energy and commodities", kHour);
  // RAISE(IGNORE) skips the row without an error, so the UPDATE succeeds with no row changed. The
  // count must therefore come from rows really changed, not from findings found or statements that
  // ran.
  store().db().execute(
      "CREATE TEMP TRIGGER ended_elsewhere BEFORE UPDATE OF status ON action WHEN NEW.status = 'done' "
      "BEGIN SELECT RAISE(IGNORE); END");
  EXPECT_EQ(settleHarvestRequests(engine().store(), kNow, [&](const std::string& line) { engine().log(line); }), 0);
  EXPECT_FALSE(actionRow(id).optDate("completed_at"));
  EXPECT_TRUE(settleLines().empty());
}

TEST_F(HarvestSettlingTest, ARequestIsAnsweredWholeOrStaysPending) {
  // The database refuses one request's completion: that request stays pending without a
  // completion time and is not counted, the pass answers the others, and the next pass
  // settles it once the database takes the write.
  const std::string refused = addRequest(R"({"sphere": "energy"})", 2 * kHour);
  const std::string other = addRequest(R"({"sphere": "markets"})", 2 * kHour);
  addFinding("Sentrel: Energy and commodities", kHour);
  addFinding("Sentrel: Markets", 30 * 60);
  // RAISE(ABORT) makes this one UPDATE fail with an error but leaves the surrounding transaction
  // open, which is what lets the pass go on to the other request.
  store().db().execute("CREATE TEMP TRIGGER refused BEFORE UPDATE ON action WHEN OLD.id = '" + refused +
                       "' BEGIN SELECT RAISE(ABORT, 'refused'); END");
  EXPECT_EQ(settleHarvestRequests(engine().store(), kNow, [&](const std::string& line) { engine().log(line); }), 1);
  EXPECT_EQ(actionRow(refused).text("status"), "pending");
  EXPECT_FALSE(actionRow(refused).optDate("completed_at"));
  EXPECT_EQ(actionRow(other).text("status"), "done");
  // The completion time is that of the finding half an hour ago, unaffected by the failure beside
  // it.
  EXPECT_EQ(actionRow(other).optDate("completed_at"), kNow - 30 * 60);
  store().db().execute("DROP TRIGGER refused");
  EXPECT_EQ(settleHarvestRequests(engine().store(), kNow, [&](const std::string& line) { engine().log(line); }), 1);
  EXPECT_EQ(actionRow(refused).text("status"), "done");
  // The delay does not change the date: it still comes from the finding an hour ago, not from the
  // pass that finally stored it.
  EXPECT_EQ(actionRow(refused).optDate("completed_at"), kNow - kHour);
}

TEST_F(HarvestSettlingTest, NothingLandsWhenThePassCannotCommit) {
  // A deferred foreign key that no row satisfies fails the pass's one commit: no request is
  // answered or failed, none is counted, and the log says so.
  const std::string answered = addRequest(R"({"sphere": "energy"})", 2 * kHour);
  // Three days without a finding would make this request fail, so the pass has one answer and one
  // failure to store.
  const std::string failed = addRequest(R"({"sphere": "power"})", 3 * kDays);
  addFinding("Sentrel: Energy and commodities", kHour);
  // Each UPDATE inserts a row pointing to a parent that does not exist. As the key is deferred,
  // SQLite accepts the statements and reports the violation at COMMIT, so the pass meets no error
  // until its very end.
  store().db().executeScript(
      "CREATE TEMP TABLE parent(id INTEGER PRIMARY KEY);"
      "CREATE TEMP TABLE blocker(id INTEGER REFERENCES parent(id) DEFERRABLE INITIALLY DEFERRED);"
      "CREATE TEMP TRIGGER block_commit AFTER UPDATE ON action BEGIN INSERT INTO blocker VALUES(1); END");
  // The updates themselves went through, so a count kept during the pass would be 1; the result
  // must be 0 when the commit fails.
  EXPECT_EQ(settleHarvestRequests(engine().store(), kNow, [&](const std::string& line) { engine().log(line); }), 0);
  EXPECT_EQ(actionRow(answered).text("status"), "pending");
  EXPECT_EQ(actionRow(failed).text("status"), "pending");
  const std::vector<std::string> lines = settleLines();
  ASSERT_EQ(lines.size(), 1u);
  // rfind with position 0 tests for a prefix. The rest of the line, with SQLite's error code, is
  // left open.
  EXPECT_EQ(lines[0].rfind("Sentrel: the ends of the harvest requests could not be stored (SQLite error ", 0), 0u)
      << lines[0];
}

}  // namespace
}  // namespace drovi::test
