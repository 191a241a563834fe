// Celvar on an engine: the triage request and its readings, the pass over the open
// questions (estimates, reasons, attention, "fast" rows, the one transaction), flagged
// questions and the allowance of automatic deliberation.

#include "drovi/estimation/celvar.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "drovi/database/node_store.h"
#include "drovi/database/question_store.h"
#include "drovi/database/settings_store.h"
#include "drovi/database/sqlite_db.h"
#include "drovi/database/store.h"
#include "drovi/engine/claude_routing.h"
#include "drovi/engine/engine.h"
#include "drovi/graph/vector_index.h"
#include "drovi/json/json_value.h"
#include "drovi/platform/clock.h"
#include "drovi/probability/prob.h"
#include "drovi/providers/provider_config.h"
#include "drovi/providers/provider_registry.h"
#include "engine/engine_fixture.h"
#include "support/provider_lists.h"
#include "support/test_sql.h"

namespace drovi {
namespace {

// Times here are counted in seconds, with fractions allowed, so days and hours can be added to
// kNow directly. kNow is 1,700,000,000, as the run ids and stored marks below show.
constexpr double kCelvarDay = 86'400;

// Runs Celvar against a real store and vector index with a scripted provider. A test puts
// questions, forecasts and events in place, queues the answers that triage will get, calls the
// pass and then reads back both the returned results and what was stored. An item that already has
// a reading needs no queued answer.
class CelvarTest : public test::EngineFixture {
 protected:
  CelvarTest() {
    env_.set("DROVI_NO_KEYCHAIN", "1");
    env_.set("DROVI_NO_SUBSCRIPTION", "1");
    env_.set("XAI_API_KEY", "test-key");
    // Grok is the only provider enabled, and it does the triage.
    std::vector<ProviderConfig> list = ProviderConfig::defaults();
    for (ProviderConfig& p : list) p.enabled = p.id == "grok";
    test::saveProviders(engine().registry(), list);
    editSettings([](EngineSettings& s) { s.taskModels["triage"] = {"grok"}; });
  }

  // Without a market price and a deadline the estimate has nothing to follow and nothing to decay
  // towards, so tests that are about evidence or age alone leave both out.
  std::int64_t addQuestion(const std::string& text, std::optional<double> market = std::nullopt,
                           std::optional<TimePoint> deadline = std::nullopt) {
    NewQuestion q;
    q.text = text;
    q.origin = "user";
    q.marketProb = market;
    q.deadline = deadline;
    return QuestionStore(store().db(), engine().clock()).upsertQuestion(q).id;
  }

  // A unit vector whose similarity with kAxis is `similarity`.
  static std::vector<float> near(double similarity) {
    // The second component fills the length up to 1, so the dot product with kAxis is the first
    // component alone. For 0.95 the vector is (0.95, 0.312, 0, 0).
    return {static_cast<float>(similarity), static_cast<float>(std::sqrt(1 - similarity * similarity)), 0, 0};
  }
  static inline const std::vector<float> kAxis = {1, 0, 0, 0};

  void setVector(std::int64_t questionID, const std::vector<float>& v = kAxis) {
    QuestionStore(store().db(), engine().clock()).setQuestionEmbedding(questionID, v);
  }

  // A current event of this weight created at `created`, indexed with its vector.
  std::int64_t addEvent(const std::string& title, const std::vector<float>& v, double weight,
                        TimePoint created = kNow - kCelvarDay) {
    // The node store runs on the system clock, so the row first gets the real time. The UPDATE
    // below replaces it, because the pass decides what is new by created_at and the tests count
    // from kNow.
    const std::int64_t id = NodeStore(store().db(), systemClock())
                                .upsert(NodeKind::Event, "current", title, "Summary of " + title, "conflict",
                                        std::nullopt, std::nullopt, std::nullopt, weight)
                                .id;
    store().db().execute("UPDATE node SET created_at = ? WHERE id = ?", {created, id});
    // The index entry is written separately from the row and needs the row's id, so it comes last.
    engine().index().add(id, NodeKind::Event, "current", v);
    return id;
  }

  // The source decides what a row means to the pass: "ensemble" is a deliberation, "market" is the
  // price that the run with the same run_id saw, and "fast" is the pass's own earlier estimate.
  // The detail may carry a timeline as JSON.
  void addForecast(std::int64_t questionID, const std::string& runID, const std::string& source, double p, TimePoint at,
                   const std::string& detail = "") {
    store().db().execute(
        "INSERT INTO forecast(question_id, run_id, source, model, probability, detail, created_at) "
        "VALUES(?,?,?,'',?,?,?)",
        {questionID, runID, source, p, detail, at});
  }

  Rows fastRows(std::int64_t questionID) {
    // Ordered by id, so the last row is the one written last, even when two rows share a time.
    return store().db().query("SELECT * FROM forecast WHERE question_id = ? AND source = 'fast' ORDER BY id",
                              {questionID});
  }
  double attention(std::int64_t questionID) {
    return store().db().scalarDouble("SELECT attention FROM question WHERE id = ?", {questionID});
  }

  static LLMResponse jsonAnswer(const std::string& json) {
    LLMResponse r;
    r.text = json;
    r.json = JSONValue::parse(json);
    return r;
  }

  // Returns a reference into `results`, which must outlive it. A missing id is recorded as a
  // failure and yields an empty result, so the test goes on; dereferencing that result's estimate
  // would not be valid.
  const Intuition& resultFor(const std::vector<Intuition>& results, std::int64_t id) {
    for (const Intuition& r : results) {
      if (r.questionID == id) return r;
    }
    ADD_FAILURE() << "no result for question " << id;
    static const Intuition none;
    return none;
  }
};

// ---- Triage --------------------------------------------------------------------------------------

TEST_F(CelvarTest, TriageRequestIsWordForWord) {
  Question q;
  q.text = "Will the truce hold?";
  q.criteria = "Both sides report no shelling.";
  // The second item has an empty summary, which must drop the colon as well: "2. Talks set" and
  // not "2. Talks set: ".
  const LLMRequest r =
      triageRequest(q, {{1, "Shelling resumes", "Artillery heard overnight.", 1.0}, {2, "Talks set", "", 0.5}});
  EXPECT_EQ(r.prompt,
            "QUESTION\nWill the truce hold?\n\nRESOLVES YES WHEN\nBoth sides report no shelling.\n\nNEW ITEMS\n"
            "1. Shelling resumes: Artillery heard overnight.\n2. Talks set\n\nFor each item give: relevant (true or "
            "false); direction, from -1 (makes YES much less likely) to 1 (much more likely), 0 if neither; and "
            "strength, from 0 to 1, of how much it should move a forecast.");
  EXPECT_EQ(r.schemaName, "triage");
  EXPECT_EQ(r.purpose, "triage");
  EXPECT_EQ(r.effort, Effort::Medium);
  EXPECT_EQ(r.maxTokens, 4000);
  // The schema is compared as text, so the order of its keys counts too: they come out
  // alphabetically, "direction" before "item".
  EXPECT_EQ(r.schema->text(),
            R"({"additionalProperties":false,"properties":{"items":{"items":{"additionalProperties":false,)"
            R"("properties":{"direction":{"type":"number"},"item":{"description":"The item's number.","type":)"
            R"("number"},"relevant":{"type":"boolean"},"strength":{"type":"number"}},"required":["direction",)"
            R"("item","relevant","strength"],"type":"object"},"type":"array"}},"required":["items"],"type":"object"})");
  // rfind with position 0 can match only at the start, so this pins the opening sentence and
  // leaves the rest of the system text free.
  EXPECT_EQ(r.system.rfind("You sort news for a forecasting application.", 0), 0u);
  // Empty criteria remove the whole block with its heading, not just the text under it.
  q.criteria = "";
  EXPECT_EQ(triageRequest(q, {{1, "A", "", 1}}).prompt.find("RESOLVES"), std::string::npos);
}

TEST_F(CelvarTest, TriageAnswersAreReadLeniently) {
  struct Case {
    const char* name;
    const char* answer;
    size_t items;
    // A stored reading is "relevant,direction,strength" with relevant as 1 or 0. nullopt means
    // that no key was written for the item.
    std::vector<std::optional<std::string>> stored;  // per item
  };
  // An element is matched by its item number, or by its position when there is no readable number.
  // A number outside the list drops the element instead of falling back to the position. Missing
  // fields become relevant, direction 0 and strength 0.3; direction is held to -1..1 and strength
  // to 0..1, so -3 and 1.7 are stored as -1.0 and 1.0. In [5,"x","extra"] the first two elements
  // give defaults to items 1 and 2, and the third has no item.
  const Case cases[] = {
      {"item 2 only",
       R"({"items":[{"item":2,"relevant":false,"direction":0.4,"strength":0.9}]})",
       2,
       {std::nullopt, "0,0.4,0.9"}},
      {"no item: by position",
       R"({"items":[{"relevant":true,"direction":0.5,"strength":0.5}]})",
       2,
       {"1,0.5,0.5", std::nullopt}},
      {"7 of 3",
       R"({"items":[{"item":7,"relevant":true,"direction":1,"strength":1}]})",
       3,
       {std::nullopt, std::nullopt, std::nullopt}},
      {"bounds and defaults",
       R"({"items":[{"item":1,"direction":-3,"strength":1.7},{"item":"2"}]})",
       2,
       {"1,-1.0,1.0", "1,0.0,0.3"}},
      {"relevant as text",
       R"({"items":[{"item":1,"relevant":"yes","direction":"50%","strength":"0.2"}]})",
       1,
       {"1,0.5,0.2"}},
      {"elements that are no objects", R"({"items":[5,"x","extra"]})", 2, {"1,0.0,0.3", "1,0.0,0.3"}},
      {"an item text that is no number: by position",
       R"({"items":[{"item":"two","relevant":false}]})",
       1,
       {"0,0.0,0.3"}},
      {"a later element wins", R"({"items":[{"item":1,"strength":0.1},{"item":1,"strength":0.2}]})", 1, {"1,0.0,0.2"}},
      {"items not an array", R"({"items":{"item":1}})", 1, {std::nullopt}},
  };
  // Ids run on across the cases and belong to no stored node. Triage works from the items it is
  // handed, and the key joins question and node, so no case can see a reading left by another.
  std::int64_t node = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int64_t id = addQuestion(std::string("Question for ") + c.name);
    std::vector<Fast::Item> items;
    for (size_t i = 0; i < c.items; ++i) items.push_back({++node, "Item " + std::to_string(i + 1), "", 1.0});
    script_.answer(jsonAnswer(c.answer));
    triage(engine(), *QuestionStore(store().db(), engine().clock()).question(id), items);
    // Every item is checked, including those the answer leaves out, so a reading written to the
    // wrong item shows up as well.
    for (size_t i = 0; i < c.items; ++i) {
      EXPECT_EQ(SettingsStore(store().db()).get("triage." + std::to_string(id) + "." + std::to_string(items[i].nodeID)),
                c.stored[i])
          << "item " << i + 1;
    }
  }
}

TEST_F(CelvarTest, TriageOffersOnlyItemsWithoutAUsableReading) {
  const std::int64_t id = addQuestion("Will the truce hold?");
  const Question q = *QuestionStore(store().db(), engine().clock()).question(id);
  // One item with a full reading, one with a damaged reading and one with none. Only the last two
  // should be offered.
  const std::vector<Fast::Item> items = {{11, "Read", "", 1}, {12, "Half read", "", 1}, {13, "New", "", 1}};
  SettingsStore(store().db()).set("triage." + std::to_string(id) + ".11", "1,0.4,0.9");
  SettingsStore(store().db()).set("triage." + std::to_string(id) + ".12", "1,0.4");  // two numbers: no reading
  EXPECT_EQ(triageReading(engine().store(), id, 11), (Fast::Reading{true, 0.4, 0.9}));
  EXPECT_EQ(triageReading(engine().store(), id, 12), std::nullopt);

  // Numbers in the answer refer to the offered list, not to `items`. Node 11 is left out, so item
  // 1 is node 12 and item 2 is node 13; taking them as positions in `items` would overwrite the
  // reading of node 11.
  script_.answer(jsonAnswer(R"({"items":[{"item":1,"relevant":false,"direction":0,"strength":0},)"
                            R"({"item":2,"relevant":true,"direction":-1,"strength":1}]})"));
  triage(engine(), q, items);
  ASSERT_EQ(script_.calls().size(), 1u);
  const std::string prompt = script_.calls()[0].request.prompt;
  EXPECT_NE(prompt.find("1. Half read\n2. New\n"), std::string::npos) << prompt;
  // The new reading replaces the half-written one, so node 12 is not offered again.
  EXPECT_EQ(triageReading(engine().store(), id, 12), (Fast::Reading{false, 0, 0}));
  EXPECT_EQ(triageReading(engine().store(), id, 13), (Fast::Reading{true, -1, 1}));

  // Every item read: no request.
  triage(engine(), q, items);
  EXPECT_EQ(script_.calls().size(), 1u);

  // A failed call stores nothing; no provider sends nothing.
  script_.fail(LLMError::outOfUsage("no"));
  // Node 14 stays unread after the failure, so the call at the end of this test would offer it
  // again if there were a provider to ask.
  triage(engine(), q, {{14, "Later", "", 1}});
  EXPECT_EQ(triageReading(engine().store(), id, 14), std::nullopt);
  // The task's model list is emptied and the providers are disabled as well, so neither a named
  // model nor another enabled provider is left to take the request.
  editSettings([](EngineSettings& s) { s.taskModels["triage"] = {}; });
  std::vector<ProviderConfig> list = engine().registry().providers();
  for (ProviderConfig& p : list) p.enabled = false;
  test::saveProviders(engine().registry(), list);
  triage(engine(), q, {{14, "Later", "", 1}});
  // The two calls are the answered one and the failed one.
  EXPECT_EQ(script_.calls().size(), 2u);
}

// ---- The pass ----------------------------------------------------------------------------------

TEST_F(CelvarTest, NeverDeliberatedTakesTheMarketAndGetsNoFastRow) {
  const std::int64_t priced = addQuestion("Will the port reopen by May?", 0.3);
  const std::int64_t bare = addQuestion("Will the port close?");
  const std::vector<Intuition> results = intuit(engine());
  ASSERT_EQ(results.size(), 2u);
  // With no deliberation to start from, the market price is taken as it stands. A question without
  // a price has no estimate at all, which is different from an estimate of 0.5.
  EXPECT_EQ(resultFor(results, priced).estimate, 0.3);
  EXPECT_EQ(resultFor(results, bare).estimate, std::nullopt);
  EXPECT_EQ(resultFor(results, bare).reasons, std::vector<std::string>{"never deliberated"});
  EXPECT_EQ(resultFor(results, bare).daysSinceDeliberation, std::nullopt);
  // Having never been deliberated is worth 1.0 of attention by itself, with no event near the
  // question.
  EXPECT_EQ(attention(bare), 1.0);
  EXPECT_EQ(QuestionStore(store().db(), engine().clock()).question(bare)->fastProb, std::nullopt);
  // The estimate is kept on the question even though no row goes into the forecast history.
  EXPECT_EQ(QuestionStore(store().db(), engine().clock()).question(priced)->fastProb, 0.3);
  EXPECT_EQ(QuestionStore(store().db(), engine().clock()).question(priced)->fastNote, "never deliberated");
  EXPECT_TRUE(fastRows(priced).empty());
  EXPECT_EQ(logLines(), std::vector<std::string>{"Celvar: 2 questions updated, 2 flagged for deliberation"});
}

TEST_F(CelvarTest, DeliberatedQuestionWritesOneFastRowUntilItMoves) {
  const std::int64_t id = addQuestion("Who leads the coalition?");
  // With no market, deadline or events, the estimate must stay at the deliberated 0.62. Only the
  // age of 30 days gives a reason.
  addForecast(id, "run-1", "ensemble", 0.62, kNow - 30 * kCelvarDay);
  std::vector<Intuition> results = intuit(engine());
  ASSERT_EQ(results.size(), 1u);
  EXPECT_DOUBLE_EQ(*results[0].estimate, 0.62);
  EXPECT_DOUBLE_EQ(*results[0].daysSinceDeliberation, 30.0);
  EXPECT_EQ(results[0].reasons, std::vector<std::string>{"last deliberated 30 days ago"});
  Rows rows = fastRows(id);
  ASSERT_EQ(rows.size(), 1u);
  // The run id carries the engine clock's whole seconds, so passes at different times can be told
  // apart.
  EXPECT_EQ(rows[0].text("run_id"), "fast-1700000000");
  EXPECT_EQ(rows[0].text("model"), "no model");
  EXPECT_DOUBLE_EQ(rows[0].real("probability"), 0.62);

  // Within 0.01 of the newest "fast" row: nothing more. 0.01 away: a new row.
  store().db().execute("UPDATE forecast SET probability = 0.6101 WHERE source = 'fast'");
  // The stored 0.6101 is 0.0099 from the estimate of 0.62, so no row is added. The clock moves on
  // so that the row written further down gets a run id of its own.
  clock_.advance(60);
  intuit(engine());
  EXPECT_EQ(fastRows(id).size(), 1u);
  // Now the distance is 0.62 - 0.61 = 0.01, which already counts as a move: the limit belongs to
  // the side that writes.
  store().db().execute("UPDATE forecast SET probability = 0.61 WHERE source = 'fast'");
  intuit(engine());
  rows = fastRows(id);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].text("run_id"), "fast-1700000060");
}

TEST_F(CelvarTest, AnEnsembleBehindManyFastRowsStillCounts) {
  const std::int64_t id = addQuestion("Will the embassy reopen?", 0.5);
  addForecast(id, "run-1", "market", 0.4, kNow - 10 * kCelvarDay);
  addForecast(id, "run-1", "ensemble", 0.5, kNow - 10 * kCelvarDay);
  // Seventy newer "fast" rows lie on top of the deliberation. A lookup limited to the newest few
  // dozen rows would miss it and call the question never deliberated.
  for (int i = 0; i < 70; ++i) addForecast(id, "fast-" + std::to_string(i), "fast", 0.5, kNow - 9 * kCelvarDay + i);
  const std::vector<Intuition> results = intuit(engine());
  ASSERT_EQ(results.size(), 1u);
  // Ten days are not yet old enough to be named, and a move of about 7 points is too small. The
  // text after << is evaluated only when the check fails, so reading the first reason of an empty
  // list does no harm here.
  EXPECT_TRUE(results[0].reasons.empty()) << results[0].reasons[0];
  EXPECT_DOUBLE_EQ(*results[0].daysSinceDeliberation, 10.0);
  // It follows the market from the price its run saw: 0.5 + 0.7 × (logit 0.5 - logit 0.4).
  EXPECT_NEAR(*results[0].estimate, Prob::sigmoid(0.7 * -Prob::logit(0.4)), 1e-12);
  // The estimate is about 0.571, more than 0.01 from the last "fast" value of 0.5, so one row
  // joins the seventy.
  EXPECT_EQ(fastRows(id).size(), 71u);
}

TEST_F(CelvarTest, DeadlineDecaysAndMissingMarketRowDoesNotFollow) {
  // Arrival clock, 100-day horizon, 50 quiet days, no timeline in the detail.
  const std::int64_t arrival = addQuestion("Will talks begin before the summit?", 0.9, kNow + 50 * kCelvarDay);
  // No "market" row exists for run-a, so the price of 0.9 has no starting point to be compared
  // with and is left aside. Half of the horizon has passed, which leaves 1 - 0.6^(50/100) =
  // 0.2254.
  addForecast(arrival, "run-a", "ensemble", 0.4, kNow - 50 * kCelvarDay, R"({"rounds":1})");
  // The timeline of the detail is used: c(60) = 0.2, so 0.25.
  const std::int64_t timed = addQuestion("Will a deal be signed by June?", std::nullopt, kNow + 305 * kCelvarDay);
  // Days and probabilities written as text are read too, and the point with days "x" is skipped.
  // Between 0.1 at day 30 and 0.3 at day 90, day 60 gives 0.2. Given that nothing has happened so
  // far, (0.4 - 0.2) / (1 - 0.2) = 0.25 remains.
  addForecast(timed, "run-b", "ensemble", 0.4, kNow - 60 * kCelvarDay,
              R"({"timeline":[{"days":30,"probability":0.1},{"days":"90","probability":"30%"},{"days":"x"}]})");
  const std::vector<Intuition> results = intuit(engine());
  EXPECT_NEAR(*resultFor(results, arrival).estimate, 0.225403, 1e-6);
  EXPECT_NEAR(*resultFor(results, timed).estimate, 0.25, 1e-9);
}

// A question deliberated a day ago at 0.5 with events close to it; readings stored beforehand.
class CelvarEvidenceTest : public CelvarTest {
 protected:
  CelvarEvidenceTest() {
    id = addQuestion("Will the truce hold?");
    setVector(id);
    // The extra hour puts the deliberation before addEvent's default time of one day ago, so
    // events added without a time count as new.
    addForecast(id, "run-1", "ensemble", 0.5, kNow - kCelvarDay - 3600);
  }
  // Writes under the key that triage itself uses and in the form that triageReading parses, so the
  // pass takes the item as read and sends no request for it.
  void read(std::int64_t node, Fast::Reading reading) {
    SettingsStore(store().db())
        .set("triage." + std::to_string(id) + "." + std::to_string(node), Fast::readingText(reading));
  }
  std::int64_t id = 0;
};

TEST_F(CelvarEvidenceTest, NudgesSmallerThanTwoHundredthsAreIgnored) {
  // One relevant item with pull 1.1: shift = 1 × strength × 0.4.
  struct Case {
    double strength;
    bool moves;
  };
  int n = 0;
  // The limit is 0.02 in log-odds: 0.0475 × 0.4 = 0.019 is dropped, while 0.0525 × 0.4 = 0.021
  // moves the estimate to about 0.505. The negative case shows that the size is compared, not the
  // signed value.
  for (const Case c : {Case{0.0475, false}, Case{0.0525, true}, Case{-0.0525, true}}) {
    SCOPED_TRACE(c.strength);
    const std::int64_t event = addEvent("Event " + std::to_string(++n), kAxis, 1.0);
    read(event, {true, c.strength < 0 ? -1.0 : 1.0, std::abs(c.strength)});
    const std::vector<Intuition> results = intuit(engine());
    const double shift = (c.strength < 0 ? -1 : 1) * std::abs(c.strength) * 0.4;
    EXPECT_NEAR(*results[0].estimate, c.moves ? Prob::sigmoid(shift) : 0.5, 1e-12);
    // Each case must see its own event alone. Left in place, earlier events would add to the
    // pressure and to the shift, and their "fast" rows would pile up.
    store().db().execute("DELETE FROM node WHERE id = ?", {event});
    store().db().execute("DELETE FROM forecast WHERE source = 'fast'");
  }
}

TEST_F(CelvarEvidenceTest, ReasonsNameSetAsideItemsMovesAndTheLead) {
  const std::int64_t lead = addEvent("Shelling resumes along the line", near(1.0), 1.0);    // pull 1.1
  const std::int64_t aside = addEvent("Harvest festival in the capital", near(0.95), 1.0);  // pull 1.0
  read(lead, {true, 1, 1});
  // Judged not relevant, this item gives up its pull of 1.0, so the pressure further down is 1.1
  // and not 2.1. It still counts in the "1 of 2" of the reasons.
  read(aside, {false, 0, 0.5});
  const std::vector<Intuition> results = intuit(engine());
  ASSERT_EQ(results.size(), 1u);
  // The lead's full strength and direction shift the log-odds by 0.4, from 0.5 to about 0.599.
  // Rounded, that is the 10 points named in the reasons.
  const double estimate = Prob::sigmoid(0.4);
  EXPECT_NEAR(*results[0].estimate, estimate, 1e-12);
  EXPECT_NEAR(results[0].pressure, 1.1, 1e-6);
  EXPECT_EQ(
      results[0].reasons,
      (std::vector<std::string>{
          "the local model set aside 1 of 2 new items as not about this question",
          "Celvar's estimate has moved 10 points from the last deliberation",
          "new evidence since then (pressure 1.1), led by \"Shelling resumes along the line\", pointing to YES"}));
  // Attention is the pressure plus five times the distance moved: 1.1 + 5 × 0.0987 = 1.593.
  EXPECT_NEAR(attention(id), 1.1 + 5 * (estimate - 0.5), 1e-6);
  const Question q = *QuestionStore(store().db(), engine().clock()).question(id);
  // The note is the list of reasons joined with "; " in the same order.
  EXPECT_EQ(q.fastNote,
            "the local model set aside 1 of 2 new items as not about this question; Celvar's estimate has moved 10 "
            "points from the last deliberation; new evidence since then (pressure 1.1), led by \"Shelling resumes "
            "along the line\", pointing to YES");
  // The model column tells whether triage readings took part. A pass without them writes "no
  // model".
  EXPECT_EQ(fastRows(id)[0].text("model"), "local triage");
  EXPECT_TRUE(script_.calls().empty());  // every item of the question was read before
}

TEST_F(CelvarEvidenceTest, TheLeadsDirectionNamesItsSide) {
  struct Case {
    std::optional<double> direction;  // none: no reading at all
    const char* suffix;
  };
  // A direction of 0.2 is too weak to name a side, and an item without a reading has no direction
  // at all. Both still count in full for the pressure, which stays at 1.1 in all four cases.
  const Case cases[] = {{0.5, ", pointing to YES"}, {-0.5, ", pointing to NO"}, {0.2, ""}, {std::nullopt, ""}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.suffix);
    const std::string title = "Event " + std::to_string(++n);
    const std::int64_t event = addEvent(title, kAxis, 1.0);
    if (c.direction) {
      read(event, {true, *c.direction, 1.0});
    } else {
      // An unread item makes the pass ask for triage, so the script needs an outcome to hand out.
      script_.fail(LLMError::outOfUsage("no"));  // the triage request fails: no reading
    }
    const std::vector<Intuition> results = intuit(engine());
    ASSERT_FALSE(results[0].reasons.empty());
    // The evidence comes last in the list. A direction of 0.5 or -0.5 also shifts the estimate by
    // about 5 points, so the check looks at the last reason and not at the length of the list.
    EXPECT_EQ(results[0].reasons.back(), "new evidence since then (pressure 1.1), led by \"" + title + "\"" + c.suffix);
    store().db().execute("DELETE FROM node WHERE id = ?", {event});
  }
}

TEST_F(CelvarEvidenceTest, TriageReadsTheQuestionsUnderMostPressure) {
  // Five events; the strongest four are offered; events older than the deliberation are not new.
  for (int i = 0; i < 5; ++i) addEvent("New " + std::to_string(i), near(1.0 - 0.01 * i), 1.0);
  // Two days old, so it lies before the deliberation of a day and an hour ago. It matches the
  // question perfectly and would head the list if age were ignored.
  addEvent("Old", kAxis, 1.0, kNow - 2 * kCelvarDay);
  const std::int64_t calm = addQuestion("Will the border stay calm?");
  setVector(calm, {0, 0, 1, 0});  // far from every event: no pressure, no request
  addForecast(calm, "run-2", "ensemble", 0.5, kNow - kCelvarDay);
  // Only item 1 is answered. The other three stay without a reading, and one reading is enough to
  // move the estimate.
  script_.answer(jsonAnswer(R"({"items":[{"item":1,"relevant":true,"direction":-1,"strength":1}]})"));
  const std::vector<Intuition> results = intuit(engine());
  ASSERT_EQ(script_.calls().size(), 1u);
  const std::string prompt = script_.calls()[0].request.prompt;
  // The order follows the pull: New 0 has similarity 1.00, New 1 has 0.99, and New 4 with 0.96 is
  // the one left out.
  EXPECT_NE(prompt.find("1. New 0: Summary of New 0\n2. New 1"), std::string::npos) << prompt;
  EXPECT_NE(prompt.find("4. New 3"), std::string::npos);
  EXPECT_EQ(prompt.find("5. "), std::string::npos);
  EXPECT_EQ(prompt.find("Old"), std::string::npos);
  // The reading of item 1 came back and moves the estimate towards NO.
  EXPECT_LT(*resultFor(results, id).estimate, 0.5);
  EXPECT_EQ(fastRows(id)[0].text("model"), "local triage");
  EXPECT_TRUE(resultFor(results, calm).reasons.empty());
}

TEST_F(CelvarEvidenceTest, NewItemsAreFoundAmongEveryEventOfALargeGraph) {
  // More new events than the pass compares at once (a few thousand), the two that match the
  // question at the two ends by time, between them events unrelated to it.
  constexpr int kBetween = 4200;
  const TimePoint after = kNow - kCelvarDay;  // an hour after the deliberation
  // One transaction for the 4,203 events, so that SQLite commits once and not for every insert.
  store().db().transaction([&] {
    addEvent("Late match", kAxis, 1.0, kNow - 60);
    // These lie from 10 to 4,209 seconds after `after`. "Early match" is at 1 second and "Late
    // match" at 86,340, so the matches are the first and last new events by time.
    for (int i = 0; i < kBetween; ++i) addEvent("Unrelated " + std::to_string(i), {0, 0, 1, 0}, 1.0, after + 10 + i);
    addEvent("Early match", kAxis, 1.0, after + 1);
    // Two hours before `after` is one hour before the deliberation. Counted by mistake, it would
    // raise the pressure to 3.3.
    addEvent("Before the deliberation", kAxis, 1.0, after - 2 * 3600);
  });
  script_.answer(jsonAnswer(R"({"items":[]})"));
  const std::vector<Intuition> results = intuit(engine());
  EXPECT_NEAR(resultFor(results, id).pressure, 2 * 1.1, 1e-5);
  ASSERT_EQ(script_.calls().size(), 1u);
  // Equal pulls keep the events' order by time, across the whole graph.
  const std::string prompt = script_.calls()[0].request.prompt;
  // "Late match" was inserted first and has the smaller id, so an order by id would put it at the
  // top. Only an order by time gives this list.
  EXPECT_NE(prompt.find("1. Early match: Summary of Early match\n2. Late match: Summary of Late match"),
            std::string::npos)
      << prompt;
  EXPECT_EQ(prompt.find("3. "), std::string::npos);
  EXPECT_EQ(prompt.find("Before the deliberation"), std::string::npos);
}

TEST_F(CelvarEvidenceTest, EventsOfNoWeightAreNoItems) {
  // Both are as close to the question as can be; only the weighed one bears on it.
  addEvent("Weightless", kAxis, 0.0);
  addEvent("Weighed", kAxis, 1.0);
  // The answer holds no reading for the item, and an unread item keeps its full pull, so the
  // pressure below comes from the weighed event alone.
  script_.answer(jsonAnswer(R"({"items":[]})"));
  const std::vector<Intuition> results = intuit(engine());
  EXPECT_NEAR(resultFor(results, id).pressure, 1.1, 1e-6);
  ASSERT_EQ(script_.calls().size(), 1u);
  const std::string prompt = script_.calls()[0].request.prompt;
  EXPECT_NE(prompt.find("1. Weighed: Summary of Weighed\n"), std::string::npos) << prompt;
  EXPECT_EQ(prompt.find("Weightless"), std::string::npos) << prompt;
}

TEST_F(CelvarTest, AttentionStopsAtNineNine) {
  const std::int64_t id = addQuestion("Will the capital fall?");
  setVector(id);
  for (int i = 0; i < 12; ++i) addEvent("Heavy " + std::to_string(i), kAxis, 1.0);
  const std::vector<Intuition> results = intuit(engine());
  // The limit applies to attention only. The returned pressure stays at 13.2, so it can still be
  // compared between questions that have both reached 9.9.
  EXPECT_NEAR(results[0].pressure, 12 * 1.1, 1e-5);
  EXPECT_EQ(attention(id), 9.9);
  // Never deliberated: triage is for deliberated questions only.
  EXPECT_TRUE(script_.calls().empty());
}

TEST_F(CelvarTest, NeverDeliberatedCountsOnlyTheEventsSinceItsLastPass) {
  const std::int64_t id = addQuestion("Will the capital fall?");
  setVector(id);
  addEvent("Seen", kAxis, 1.0, kNow - kCelvarDay);
  // There is no deliberation to count from yet, so the first pass takes in the day-old event.
  EXPECT_NEAR(intuit(engine())[0].pressure, 1.1, 1e-6);
  // The next pass reads nothing it has seen: no event is new since the first one.
  clock_.advance(3600);
  EXPECT_EQ(intuit(engine())[0].pressure, 0.0);
  // The pressure has gone, and what is left is the 1.0 for never having been deliberated.
  EXPECT_EQ(attention(id), 1.0);
  // An event made after that pass counts; the one seen before does not again.
  addEvent("New", kAxis, 1.0, kNow + 1800 + 3600);
  clock_.advance(3600);
  const std::vector<Intuition> results = intuit(engine());
  EXPECT_NEAR(results[0].pressure, 1.1, 1e-6);
  // Evidence adds to the pressure but gets no reason of its own while there is no deliberation
  // that it could be newer than.
  EXPECT_EQ(results[0].reasons, std::vector<std::string>{"never deliberated"});
}

TEST_F(CelvarTest, WritesThatFailAreLoggedAndThrownInsteadOfTheCount) {
  const std::int64_t id = addQuestion("Will the port reopen?", 0.3);
  // A deliberated question would normally get a "fast" row, so finding none after the failure
  // shows that the row and the question's update stand or fall together.
  addForecast(id, "run-1", "ensemble", 0.5, kNow - 40 * kCelvarDay);
  // A trigger that rolls the whole transaction back once the pass writes.
  store().db().execute(
      "CREATE TRIGGER refuse BEFORE UPDATE OF attention ON question BEGIN SELECT RAISE(ROLLBACK, 'refused'); END");
  EXPECT_THROW(intuit(engine()), SQLiteError);
  EXPECT_TRUE(fastRows(id).empty());
  const std::vector<std::string> log = logLines();
  // One line only: the usual count of updated questions must not appear next to the failure.
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].rfind("Celvar: nothing was stored (SQLite error", 0), 0u) << log[0];
}

TEST_F(CelvarTest, NoOpenQuestionsSendsAndWritesNothing) {
  const std::int64_t id = addQuestion("Will it rain?");
  // Resolved questions drop out of the pass. With none left open it returns early enough that even
  // the summary line is missing from the log.
  EXPECT_TRUE(QuestionStore(store().db(), engine().clock()).resolveQuestion(id, QuestionStatus::Yes));
  EXPECT_TRUE(intuit(engine()).empty());
  EXPECT_TRUE(logLines().empty());
  EXPECT_EQ(store().db().scalarInt("SELECT count(*) FROM forecast"), 0);
}

// ---- Flagged questions and the allowance ---------------------------------------------------------

TEST_F(CelvarTest, FlaggedListsOpenQuestionsWithANoteByAttention) {
  const std::int64_t low = addQuestion("Low");
  const std::int64_t high = addQuestion("High");
  const std::int64_t quiet = addQuestion("Quiet");
  const std::int64_t closed = addQuestion("Closed");
  // Sets both columns directly, so the listing is tested apart from the pass that normally fills
  // them.
  const auto flag = [&](std::int64_t id, double attention, const std::string& note) {
    store().db().execute("UPDATE question SET attention = ?, fast_note = ? WHERE id = ?", {attention, note, id});
  };
  flag(low, 1, "never deliberated");
  flag(high, 4, "research arrived");
  // Attention alone does not flag a question: 9 is the highest among the open ones, but without a
  // note there is no reason to show.
  flag(quiet, 9, "");
  flag(closed, 9.9, "never deliberated");
  // The highest attention of all belongs to a question that is no longer open, so it must stay out
  // of the list.
  EXPECT_TRUE(QuestionStore(store().db(), engine().clock()).resolveQuestion(closed, QuestionStatus::No));
  const std::vector<FlaggedQuestion> all = flagged(engine().store(), 200);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].question.id, high);
  EXPECT_EQ(all[0].attention, 4);
  EXPECT_EQ(all[0].note, "research arrived");
  EXPECT_EQ(all[1].question.id, low);
  // The limit cuts the sorted list, and 0 gives an empty list, not an unlimited one.
  EXPECT_EQ(flagged(engine().store(), 1).size(), 1u);
  EXPECT_TRUE(flagged(engine().store(), 0).empty());
}

class AllowanceTest : public CelvarTest {
 protected:
  // An autoDeliberate of 0 turns it off, a positive number is a fixed allowance, and -1 is
  // automatic. The hours are the spacing between two deliberations.
  void mode(std::int64_t autoDeliberate, std::int64_t hours = 1) {
    editSettings([&](EngineSettings& s) {
      s.autoDeliberate = autoDeliberate;
      s.autoDeliberateHours = hours;
    });
  }
  // Each call adds its runs under a new question and puts that question's id into the run ids, so
  // a second call adds to the day's count instead of repeating the first call's runs.
  void ensembleRuns(int count) {
    const std::int64_t id = addQuestion("Runs");
    for (int i = 0; i < count; ++i) {
      addForecast(id, "run-" + std::to_string(id) + "-" + std::to_string(i), "ensemble", 0.5, kNow - 3600 - i);
    }
    // One second past the day. If it were counted, 18 runs would leave an allowance of 1 and not
    // the 2 expected in the automatic test.
    addForecast(id, "run-old", "ensemble", 0.5, kNow - kCelvarDay - 1);  // outside the 24 hours
  }
  void clearRuns() { store().db().execute("DELETE FROM forecast"); }
  // Claude Code on the panel: its tool is an executable file in the test folder.
  void claudeOnPanel() {
    env_.unset("DROVI_NO_SUBSCRIPTION");
    const std::string tool = dir_.file("claude").string();
    // The temporary stream closes at the end of the statement, so the file exists and is complete
    // before its mode is changed.
    std::ofstream(tool) << "#!/bin/sh\n";
    ::chmod(tool.c_str(), 0755);
    std::vector<ProviderConfig> list = engine().registry().providers();
    for (ProviderConfig& p : list) {
      if (p.kind == ProviderKind::claudeCode) {
        p.enabled = p.inPanel = true;
        p.baseURL = tool;
      }
    }
    engine().registry().save(list);
    const std::vector<ProviderConfig> panel = engine().registry().panel();
    // A failed ASSERT leaves only this helper, and the calling test runs on. It is here to show
    // that a wrong allowance comes from a tool that never reached the panel.
    ASSERT_TRUE(std::any_of(panel.begin(), panel.end(),
                            [](const ProviderConfig& p) { return p.kind == ProviderKind::claudeCode; }));
  }
};

TEST_F(AllowanceTest, FixedAllowanceWaitsOutTheSpacing) {
  EXPECT_EQ(deliberationAllowance(engine(), kNow), (DeliberationAllowance{0, 0.0}));  // off
  mode(5);
  EXPECT_EQ(deliberationAllowance(engine(), kNow), (DeliberationAllowance{5, 0.0}));  // never marked
  // The spacing is five minutes shorter than the hours say: 3600 - 300 = 3300 seconds. A mark
  // 3,400 seconds old is past it, and one of 3,200 is not.
  markDeliberated(engine(), kNow - 3400);
  EXPECT_EQ(SettingsStore(store().db()).get("auto.deliberated.at"), "1699996600.0");
  EXPECT_EQ(deliberationAllowance(engine(), kNow), (DeliberationAllowance{5, 0.0}));
  markDeliberated(engine(), kNow - 3200);
  EXPECT_EQ(deliberationAllowance(engine(), kNow), (DeliberationAllowance{0, 0.0}));
  // Taken literally, zero or negative hours would lift the spacing. The mark is still 3,200
  // seconds old, so the answer stays 0 under the one-hour rule.
  for (std::int64_t hours : {0, -3}) {  // count as one hour
    mode(5, hours);
    EXPECT_EQ(deliberationAllowance(engine(), kNow), (DeliberationAllowance{0, 0.0})) << hours;
  }
  mode(5, 6);  // 21,300 seconds
  // 6 × 3600 - 300 = 21,300. At exactly that age the wait is over, and one second less still
  // blocks.
  markDeliberated(engine(), kNow - 21'300);
  EXPECT_EQ(deliberationAllowance(engine(), kNow), (DeliberationAllowance{5, 0.0}));
  markDeliberated(engine(), kNow - 21'299);
  EXPECT_EQ(deliberationAllowance(engine(), kNow), (DeliberationAllowance{0, 0.0}));
  // The mark keeps fractions of a second, and a whole number is written with ".0", as above.
  markDeliberated(engine(), kNow - 0.25);
  EXPECT_EQ(SettingsStore(store().db()).get("auto.deliberated.at"), "1699999999.75");
  SettingsStore(store().db()).set("auto.deliberated.at", "soon");  // unreadable: never
  EXPECT_EQ(deliberationAllowance(engine(), kNow), (DeliberationAllowance{5, 0.0}));
  mode(0, 6);  // off whatever the mark
  EXPECT_EQ(deliberationAllowance(engine(), kNow), (DeliberationAllowance{0, 0.0}));
}

TEST_F(AllowanceTest, AMarkThatCannotBeStoredFails) {
  // The trigger refuses this one key and leaves other settings writable. ABORT undoes the
  // statement, so no partial mark remains.
  store().db().execute(
      "CREATE TRIGGER refuse BEFORE INSERT ON kv WHEN NEW.key = 'auto.deliberated.at' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  // The failure has to reach the caller, because without a stored mark the next check would not
  // see the spacing.
  EXPECT_THROW(markDeliberated(engine(), kNow), SQLiteError);
  EXPECT_EQ(SettingsStore(store().db()).get("auto.deliberated.at"), std::nullopt);
}

TEST_F(AllowanceTest, AutomaticModeKeepsTheDaysRunsBelowTwenty) {
  mode(-1);
  // At most 3 at a time. The second number is 2.0 in automatic mode and 0.0 with a fixed
  // allowance, when off, or while the spacing holds.
  EXPECT_EQ(deliberationAllowance(engine(), kNow), (DeliberationAllowance{3, 2.0}));
  ensembleRuns(18);
  // 20 - 18 leaves 2, below the cap of 3. Two more runs bring the day to 20 and the allowance to
  // 0.
  EXPECT_EQ(deliberationAllowance(engine(), kNow), (DeliberationAllowance{2, 2.0}));
  ensembleRuns(2);
  EXPECT_EQ(deliberationAllowance(engine(), kNow), (DeliberationAllowance{0, 2.0}));
  // The spacing holds in automatic mode too.
  clearRuns();
  // The runs were cleared first, so the 0 can come only from the mark set a minute ago.
  markDeliberated(engine(), kNow - 60);
  EXPECT_EQ(deliberationAllowance(engine(), kNow), (DeliberationAllowance{0, 0.0}));
}

TEST_F(AllowanceTest, AutomaticModeShrinksAsTheClaudeAllowanceOfThePlansFirstModelFills) {
  mode(-1);
  claudeOnPanel();
  editSettings([](EngineSettings& s) {
    for (ClaudePool pool : {ClaudePool::Shared, ClaudePool::Fable}) {
      s.claudeShare.set(pool, false, 10);
      // The second window is set to 100, far above the $7.504 that the steps reach, so the ceiling
      // of 10 is the one that decides.
      s.claudeShare.set(pool, true, 100);
    }
    s.opusForecasts = true;  // the heavy plan starts on Fable
  });
  EXPECT_EQ(deliberationAllowance(engine(), kNow), (DeliberationAllowance{3, 2.0}));
  // Fable at 8 list-price dollars a million input tokens, against a 5-hour ceiling of $10.
  struct Step {
    std::int64_t tokens;  // added to Fable's use
    std::int64_t heavy;   // the allowance with the heavy plan
    std::int64_t standard;
  };
  // The uses add up from step to step: 375,000, 500,000, 937,000 and 938,000 tokens. Below 0.4 of
  // the ceiling the allowance is 3, from 0.4 it is 1, and past 0.75 it is 0. The last two steps
  // lie close to 0.75 on either side, at 0.7496 and 0.7504.
  const Step steps[] = {
      {375'000, 3, 3},  // $3: 0.3 used
      {125'000, 1, 1},  // $4: 0.4 is not below 0.4
      {437'000, 1, 3},  // $7.496: below 0.75; the standard plan now starts on Sonnet
      {1'000, 0, 3},    // $7.504: past 0.75
  };
  for (const Step& step : steps) {
    addUsage("claude-sub", std::string(ClaudeBudget::fable), step.tokens, 0, 0, kNow - 60);
    SCOPED_TRACE(step.tokens);
    // Both plans are measured against the same use, so a difference between the two counts comes
    // only from the model each plan starts on.
    editSettings([](EngineSettings& s) { s.opusForecasts = true; });
    EXPECT_EQ(deliberationAllowance(engine(), kNow).count, step.heavy);
    editSettings([](EngineSettings& s) { s.opusForecasts = false; });
    EXPECT_EQ(deliberationAllowance(engine(), kNow).count, step.standard);
  }
  // Routing off: the allowance is not consulted.
  editSettings([](EngineSettings& s) {
    s.claudeRouting = false;
    s.opusForecasts = true;
  });
  // The same use gave the heavy plan 0 a moment ago.
  EXPECT_EQ(deliberationAllowance(engine(), kNow), (DeliberationAllowance{3, 2.0}));
  // Both allowances blocked: the plan is empty.
  editSettings([](EngineSettings& s) { s.claudeRouting = true; });
  SettingsStore(store().db()).set("claude.block.shared", storedTimeText(kNow + 3600));
  SettingsStore(store().db()).set("claude.block.fable", storedTimeText(kNow + 3600));
  // The 2.0 shows that the spacing is not what stopped it; a wait would have given 0.0.
  EXPECT_EQ(deliberationAllowance(engine(), kNow), (DeliberationAllowance{0, 2.0}));
}

}  // namespace
}  // namespace drovi
