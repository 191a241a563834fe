// The crowd-mood refresh on an engine with a temporary database, a fake clock, a scripted
// reading model and loopback stubs for the two post searches; and its pure readers of model
// answers (the plan's phrase filter, the scores of a batch).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "drovi/database/question_store.h"
#include "drovi/database/settings_store.h"
#include "drovi/database/store.h"
#include "drovi/engine/engine.h"
#include "drovi/findings/mood_refresh.h"
#include "drovi/json/json_value.h"
#include "drovi/platform/files.h"
#include "drovi/providers/provider_config.h"
#include "drovi/providers/provider_registry.h"
#include "engine/engine_fixture.h"
#include "support/provider_lists.h"
#include "support/stub_http_server.h"
#include "support/test_sql.h"

namespace drovi {
namespace {

using test::StubReply;
using test::StubRequest;

// Days in seconds, the unit of the fixture's clock; the tests use it to place posts and readings
// 8, 15 or 31 days before kNow.
constexpr double kRefreshDay = 86'400;

// A distinct lower-case word for `n` (letters only, so that fingerprints differ).
std::string letters(int n) {
  // The digits of `n` in base 26, lowest first: 0 gives "azz", 25 gives "zzz" and 26 gives "abzz".
  std::string word;
  // The body has to run once before the test, or 0 would give no letter of its own.
  do {
    word += static_cast<char>('a' + n % 26);
    n /= 26;
  } while (n > 0);
  return word + "zz";
}

class MoodRefreshTest : public test::EngineFixture {
 protected:
  // Sets up everything a refresh needs except questions: one reading model, both searches on the
  // stub server, and an existing exchange folder. Until a test changes the replies, the searches
  // find no posts.
  MoodRefreshTest() {
    env_.set("DROVI_NO_KEYCHAIN", "1");
    env_.set("DROVI_NO_SUBSCRIPTION", "1");
    env_.set("XAI_API_KEY", "test-key");
    // Both searches share one stub server; the request path tells them apart.
    env_.set("DROVI_BLUESKY_URL", server_.baseURL());
    env_.set("DROVI_HACKERNEWS_URL", server_.baseURL());
    std::vector<ProviderConfig> list = ProviderConfig::defaults();
    // With a single provider enabled the choice of the reading model is fixed, which lets the
    // first test expect "grok-4.3" for both calls.
    for (ProviderConfig& p : list) p.enabled = p.id == "grok";
    test::saveProviders(engine().registry(), list);
    // questions.json is expected beside the harvest folder, in its parent "exchange". Only that
    // parent is created below; the harvest folder itself is not.
    editSettings([&](EngineSettings& s) { s.harvestFolder = (dir_.path() / "exchange" / "harvest").string(); });
    std::filesystem::create_directories(dir_.path() / "exchange");
    blueskyPosts(0);
    server_.on("GET", "/api/v1/search", {StubReply::json(200, R"({"hits": []})")});
  }

  // The creation time comes from the engine's clock, which moves only when a test advances it, so
  // questions added in a row share it. A test that depends on their order has to set created_at
  // itself.
  std::int64_t addQuestion(const std::string& text) {
    NewQuestion q;
    q.text = text;
    q.origin = "user";
    return QuestionStore(store().db(), engine().clock()).upsertQuestion(q).id;
  }

  // Every Bluesky search answers `count` posts, each from its own author, with distinct
  // texts; the first carries line feeds and 700 characters.
  void blueskyPosts(int count) {
    // The handler runs after this method has returned, so `count` is captured by value. It ignores
    // the request, which means that each phrase and each sort order finds the same posts again.
    server_.onRequest("GET", "/xrpc/app.bsky.feed.searchPosts", [count](const StubRequest&) {
      JSONValue::Array posts;
      for (int i = 0; i < count; ++i) {
        std::string text = "post on the oil cut " + letters(i);
        // The prefix has 23 characters, so this text has 703: enough to show both the cut to 600
        // and the line feed turned into a blank.
        if (i == 0) text = "first line\nsecond line " + std::string(680, 'x');
        // Likes fall from `count` for the first post to 1 for the last, so no two posts of one
        // answer have the same number.
        posts.push_back(
            JSONValue::object({{"uri", "at://p/" + std::to_string(i)},
                               {"author", JSONValue::object({{"did", "did:" + std::to_string(i)}})},
                               {"record", JSONValue::object({{"text", text}, {"createdAt", "2023-11-14T00:00:00Z"}})},
                               {"likeCount", count - i}}));
      }
      return StubReply::json(200, JSONValue::object({{"posts", JSONValue(std::move(posts))}}).text());
    });
  }

  // Fills the raw text and the parsed value alike. An answer without `json` stands for a model
  // that did not return JSON, as in the test of failing plans.
  static LLMResponse json(const JSONValue& value) {
    LLMResponse r;
    r.text = value.text();
    r.json = value;
    return r;
  }
  // Uses the model's key "yes_means"; the stored plan spells it "yesMeans", as storePlan does.
  static LLMResponse planAnswer(std::vector<std::string> phrases, const std::string& yesMeans = "YES: cut. NO: none.") {
    JSONValue::Array list;
    for (std::string& p : phrases) list.emplace_back(std::move(p));
    return json(JSONValue::object({{"queries", JSONValue(std::move(list))}, {"yes_means", yesMeans}}));
  }
  // Scores every item of a batch of `size` with the same stance and relevance.
  static LLMResponse scoresAnswer(std::size_t size, double stance, double relevance) {
    JSONValue::Array posts;
    // Items count from 1, like the "[1] " to "[20] " labels in the scoring prompt.
    for (std::size_t i = 1; i <= size; ++i) {
      posts.push_back(
          JSONValue::object({{"item", static_cast<std::int64_t>(i)}, {"stance", stance}, {"relevance", relevance}}));
    }
    return json(JSONValue::object({{"posts", JSONValue(std::move(posts))}}));
  }

  std::int64_t count(const std::string& sql, SQLArgs args = {}) { return store().db().scalarInt(sql, std::move(args)); }

  // Puts a plan in place before the refresh, so the model is not asked for phrases and a test
  // scripts only the answers for scores. Its single phrase leads to one round of searches.
  void storePlan(std::int64_t id) {
    SettingsStore(store().db()).set("mood.plan." + std::to_string(id), R"({"queries":["oil cut"],"yesMeans":""})");
  }

  // Compares whole lines, so a message with other numbers or another ending does not count.
  bool logged(const std::string& line) {
    const std::vector<std::string> log = logLines();
    return std::find(log.begin(), log.end(), line) != log.end();
  }

  test::StubHttpServer server_;
};

// Runs one complete round and then a second one on the same data. The scripted answers are used up
// in order, so the plan has to come before the scores.
TEST_F(MoodRefreshTest, ARefreshStoresPlanPostsReadingAndTimesAndWritesTheQuestionsFile) {
  const std::int64_t id = addQuestion("Will OPEC cut output?");
  blueskyPosts(3);
  server_.on(
      "GET", "/api/v1/search",
      {StubReply::json(
          200,
          R"({"hits": [{"objectID": "7", "author": "hn1", "comment_text": "OPEC will surely cut again this year"}]})")});
  script_.answer(planAnswer({"OPEC cut", "oil price"}));
  // Four items: three Bluesky posts and one from Hacker News, after repeated finds have been
  // merged.
  script_.answer(scoresAnswer(4, 0.8, 0.9));

  // Not forced, yet due, because no refresh time is stored for the question. The result is the
  // number of posts scored and stored.
  EXPECT_EQ(refreshMood(engine(), false, std::nullopt), 4);

  // The plan, asked once and stored compact.
  EXPECT_EQ(SettingsStore(store().db()).get("mood.plan." + std::to_string(id)),
            R"({"queries":["OPEC cut","oil price"],"yesMeans":"YES: cut. NO: none."})");
  ASSERT_EQ(script_.calls().size(), 2u);
  EXPECT_EQ(script_.calls()[0].request.schemaName, "mood_queries");
  EXPECT_EQ(script_.calls()[1].request.schemaName, "mood_scores");
  EXPECT_EQ(script_.models(), (std::vector<std::string>{"grok-4.3", "grok-4.3"}));

  // The searches: per phrase, Bluesky top, Bluesky latest, Hacker News.
  std::vector<std::string> order;
  // Shortens each request to its source, its first query parameter and, for Bluesky, the sort
  // order. The phrase must therefore stay the first parameter of the query.
  for (const StubRequest& r : server_.requests()) {
    order.push_back(r.path == "/api/v1/search"
                        ? "hn " + r.query.substr(0, r.query.find('&'))
                        : "bsky " + r.query.substr(0, r.query.find('&')) +
                              (r.query.find("sort=top") != std::string::npos ? " top" : " latest"));
  }
  EXPECT_EQ(order,
            (std::vector<std::string>{"bsky q=OPEC%20cut top", "bsky q=OPEC%20cut latest", "hn query=OPEC%20cut",
                                      "bsky q=oil%20price top", "bsky q=oil%20price latest", "hn query=oil%20price"}));

  // Four distinct posts (the Bluesky ones came back four times each), stored once.
  EXPECT_EQ(count("SELECT count(*) FROM crowd_post WHERE question_id = ?", {id}), 4);
  // The post_id column holds a hash of the address the search gave, so the row is looked up by the
  // same hash.
  const Rows first = store().db().query("SELECT text, stance, relevance FROM crowd_post WHERE post_id = ?",
                                        {CrowdMood::hash("at://p/0")});
  ASSERT_EQ(first.size(), 1u);
  // The 703 characters were cut to 600, with the line feed replaced by a blank.
  EXPECT_EQ(first[0].text(0).size(), 600u);
  EXPECT_TRUE(first[0].text(0).starts_with("first line second line xxx"));
  EXPECT_DOUBLE_EQ(first[0].real(1), 0.8);
  EXPECT_DOUBLE_EQ(first[0].real(2), 0.9);

  // One reading at the refresh's time, and the refresh time.
  const std::optional<MoodReading> reading = latestMood(engine().store(), engine().clock(), id);
  ASSERT_TRUE(reading);
  EXPECT_DOUBLE_EQ(reading->t, kNow);
  EXPECT_EQ(reading->posts, 4);
  // A stance of 0.8 is enough for each of the four posts to count as taking a side.
  EXPECT_EQ(reading->sided, 4);
  EXPECT_EQ(reading->sources, "Bluesky 3 \u00b7 Hacker News 1");
  // The time is stored as whole seconds without a decimal part; the next test relies on this form.
  EXPECT_EQ(SettingsStore(store().db()).get("mood.at." + std::to_string(id)), "1700000000");
  EXPECT_TRUE(logged("Crowd mood: read 4 public posts on 1 questions"));

  // The refresh also writes the questions file, and does so after storing the plan, since the new
  // phrases already appear in it.
  const JSONValue file = JSONValue::parse(files::readFile(dir_.path() / "exchange" / "questions.json"));
  ASSERT_EQ(file["questions"].arrayValue().size(), 1u);
  EXPECT_EQ(file["questions"][0]["search"], JSONValue::array({"OPEC cut", "oil price"}));

  // A second forced refresh finds only posts already stored: nothing scored, a new reading.
  clock_.advance(60);
  // Only 60 seconds have passed, so the refresh has to be forced. No scripted answer is left: the
  // plan comes from the settings and no post is new, so the model is not needed.
  EXPECT_EQ(refreshMood(engine(), true, std::nullopt), 0);
  EXPECT_EQ(script_.calls().size(), 2u);
  // Even a round without new posts adds a reading, made from the stored ones.
  EXPECT_EQ(moodReadings(engine().store(), engine().clock(), id, 14).size(), 2u);
  EXPECT_EQ(count("SELECT count(*) FROM crowd_post WHERE question_id = ?", {id}), 4);
}

// Pins the limit on both sides: at 10,500 seconds the question still waits, at 10,501 it is
// refreshed.
TEST_F(MoodRefreshTest, AnUnforcedRefreshWaitsMoreThan10500Seconds) {
  const std::int64_t id = addQuestion("Will the truce hold?");
  storePlan(id);
  const std::string key = "mood.at." + std::to_string(id);
  struct Case {
    double ago;
    bool refreshed;
  };
  for (const Case c : {Case{10'500, false}, Case{10'501, true}, Case{0, false}}) {
    SCOPED_TRACE(c.ago);
    // std::to_string on a double writes six decimals, as in "1699989500.000000". Even with `ago`
    // at 0 the text differs from the "1700000000" a refresh writes, so the comparison below can
    // tell whether the key was rewritten.
    SettingsStore(store().db()).set(key, std::to_string(kNow - c.ago));
    refreshMood(engine(), false, std::nullopt);
    EXPECT_EQ(SettingsStore(store().db()).get(key) == "1700000000", c.refreshed);
  }
  // Forced, a question refreshed a moment ago is refreshed again; an unreadable time counts 0.
  SettingsStore(store().db()).set(key, "1699999999");
  refreshMood(engine(), true, std::nullopt);
  EXPECT_EQ(SettingsStore(store().db()).get(key), "1700000000");
  // Counted as 0, the last refresh lies far more than 10,500 seconds back, so even an unforced one
  // is due.
  SettingsStore(store().db()).set(key, "soon");
  refreshMood(engine(), false, std::nullopt);
  EXPECT_EQ(SettingsStore(store().db()).get(key), "1700000000");
  EXPECT_TRUE(script_.calls().empty());  // no posts found: nothing to score
}

// Covers the named question in two states: open but ranked behind the first 40, and resolved.
TEST_F(MoodRefreshTest, OnlyTakesTheNamedOpenQuestionWhereverItRanks) {
  std::vector<std::int64_t> ids;
  for (int i = 0; i < 41; ++i) {
    ids.push_back(addQuestion("Open question " + letters(i)));
    // Gives the questions different ages, one second apart; ids[0] becomes the oldest and ids[40]
    // the newest.
    store().db().execute("UPDATE question SET created_at = ? WHERE id = ?", {kNow - 1000 + i, ids.back()});
  }
  // The store lists the newest first, so the first question made ranks 41st.
  ASSERT_EQ(QuestionStore(store().db(), engine().clock()).questions(QuestionStatus::Open, "", 40).back().id, ids[1]);
  // All of them get a plan because no model answer is scripted; whichever question were refreshed,
  // none would need one.
  for (const std::int64_t id : ids) storePlan(id);
  refreshMood(engine(), true, ids[0]);
  EXPECT_TRUE(SettingsStore(store().db()).get("mood.at." + std::to_string(ids[0])).has_value());
  // ids[1] is within the first 40 but was not named, so it stays untouched.
  EXPECT_FALSE(SettingsStore(store().db()).get("mood.at." + std::to_string(ids[1])).has_value());

  // A question that is not open is not refreshed, but the refresh still ends its round.
  EXPECT_TRUE(QuestionStore(store().db(), engine().clock()).resolveQuestion(ids[2], QuestionStatus::Yes));
  // The post belongs to ids[3], neither named nor refreshed here, and is 31 days old. Its removal
  // shows that old posts are cleared for all questions, not just for the one refreshed.
  store().db().execute(
      "INSERT INTO crowd_post(question_id, source, post_id, at, text, stance, relevance, engagement) "
      "VALUES(?, 'hn', 'old', ?, 'old post', 0, 0, 1)",
      {ids[3], kNow - 31 * kRefreshDay});
  EXPECT_EQ(refreshMood(engine(), true, ids[2]), 0);
  EXPECT_FALSE(SettingsStore(store().db()).get("mood.at." + std::to_string(ids[2])).has_value());
  EXPECT_EQ(count("SELECT count(*) FROM crowd_post"), 0);  // the old post went
  EXPECT_TRUE(std::filesystem::exists(dir_.path() / "exchange" / "questions.json"));
  // Rounds that read no posts write no log line, and this holds for the earlier refresh of ids[0]
  // too.
  EXPECT_TRUE(logLines().empty());
}

// Of 45 new posts one round takes 40, in two batches of 20. The first batch is answered and the
// second fails, so 20 are stored and the other 25 remain unknown to the database.
TEST_F(MoodRefreshTest, BatchesOfTwentyAndAFailedBatchIsLoggedAndDropped) {
  const std::int64_t id = addQuestion("Will OPEC cut output?");
  storePlan(id);
  blueskyPosts(45);
  script_.answer(scoresAnswer(20, 0.5, 1));
  // A failed batch does not undo the one before it: the result, the table and the closing log line
  // all say 20.
  script_.fail(LLMError::failed("model fell over"));

  EXPECT_EQ(refreshMood(engine(), true, std::nullopt), 20);
  const std::vector<test::ScriptedClient::Call> calls = script_.calls();
  ASSERT_EQ(calls.size(), 2u);  // 40 of the 45 scored, in two requests
  // The labels start at [1] in each prompt, so a full batch ends at [20].
  EXPECT_NE(calls[0].request.prompt.find("[20] "), std::string::npos);
  EXPECT_EQ(calls[0].request.prompt.find("[21] "), std::string::npos);
  EXPECT_EQ(count("SELECT count(*) FROM crowd_post"), 20);
  EXPECT_TRUE(logged("Crowd mood: scoring failed for question " + std::to_string(id) + ": model fell over"));
  EXPECT_TRUE(logged("Crowd mood: read 20 public posts on 1 questions"));

  // The dropped posts come up again, the stored ones do not: 25 left, in 20 and 5.
  script_.answer(scoresAnswer(20, 0, 0));
  // 45 less the 20 stored leaves 25, below the 40 of one round, so this time everything is taken.
  // Posts scored 0 for relevance are stored as well, which brings the table to 45.
  script_.answer(scoresAnswer(5, 0, 0));
  EXPECT_EQ(refreshMood(engine(), true, std::nullopt), 25);
  EXPECT_EQ(count("SELECT count(*) FROM crowd_post"), 45);
}

// Three rounds with three different failures: the call fails, no phrase passes the filter, and the
// answer holds no JSON. Each round asks anew because the one before stored no plan.
TEST_F(MoodRefreshTest, PlansThatCannotBeHadAreLoggedAndTriedAgain) {
  const std::int64_t id = addQuestion("Will OPEC cut output?");
  script_.fail(LLMError::failed("down"));
  // One phrase is empty and the other has eight words, where five are the most allowed.
  script_.answer(planAnswer({"", "a phrase of far too many words here"}));
  LLMResponse noJSON;
  noJSON.text = "no";
  script_.answer(noJSON);
  for (int i = 0; i < 3; ++i) refreshMood(engine(), true, std::nullopt);
  EXPECT_TRUE(logged("Crowd mood: no search phrases for question " + std::to_string(id) + ": down"));
  const std::vector<std::string> log = logLines();
  // The failed call has its own message with the reason; the other two rounds share this one.
  EXPECT_EQ(std::count(log.begin(), log.end(),
                       "Crowd mood: the model gave no usable search phrases for question " + std::to_string(id)),
            2);
  EXPECT_FALSE(SettingsStore(store().db()).get("mood.plan." + std::to_string(id)).has_value());
  // Without a refresh time the question stays due, so an unforced round would try again too.
  EXPECT_FALSE(SettingsStore(store().db()).get("mood.at." + std::to_string(id)).has_value());
  EXPECT_EQ(server_.requestCount(), 0u);
}

TEST_F(MoodRefreshTest, NothingRunsWhenCrowdMoodIsOffOrNoModelReads) {
  addQuestion("Will OPEC cut output?");
  // The post is old enough to be removed at the end of a round. That it is still there below shows
  // that a blocked refresh stops before its clean-up. Question 1 is the one just added, the first
  // in the temporary database.
  store().db().execute(
      "INSERT INTO crowd_post(question_id, source, post_id, at, text, stance, relevance, engagement) "
      "VALUES(1, 'hn', 'old', ?, 'old post', 0, 0, 1)",
      {kNow - 31 * kRefreshDay});
  // Each blocker is tried by itself: the setting goes back on before the providers are switched
  // off.
  editSettings([](EngineSettings& s) { s.crowdMood = false; });
  EXPECT_EQ(moodRefreshBlocker(engine()), "Crowd mood is switched off in the settings (crowdMood).");
  // Forcing skips the waiting time but not the blockers.
  EXPECT_EQ(refreshMood(engine(), true, std::nullopt), 0);

  editSettings([](EngineSettings& s) { s.crowdMood = true; });
  std::vector<ProviderConfig> list = engine().registry().providers();
  for (ProviderConfig& p : list) p.enabled = false;
  test::saveProviders(engine().registry(), list);
  EXPECT_EQ(moodRefreshBlocker(engine()), "No model is ready for the reading task, which scores the public posts.");
  EXPECT_EQ(refreshMood(engine(), true, std::nullopt), 0);

  // Nothing read, written or logged.
  EXPECT_TRUE(script_.calls().empty());
  EXPECT_EQ(server_.requestCount(), 0u);
  EXPECT_EQ(count("SELECT count(*) FROM crowd_post"), 1);
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "exchange" / "questions.json"));
  EXPECT_TRUE(logLines().empty());
}

// Checks the time window, the relevance floor, the order and the limit of the reading functions on
// rows written directly to the tables.
TEST_F(MoodRefreshTest, ReadersKeepTheirWindowsAndFloors) {
  const std::int64_t id = addQuestion("Will OPEC cut output?");
  const auto post = [&](const std::string& postID, double relevance, double engagement, double age) {
    store().db().execute(
        "INSERT INTO crowd_post(question_id, source, post_id, at, text, stance, relevance, engagement) "
        "VALUES(?, 'bluesky', ?, ?, ?, 0.5, ?, ?)",
        {id, postID, kNow - age, "text " + postID, relevance, engagement});
  };
  // The four posts differ in one respect each: "half" lies on the relevance floor of 0.5, "below"
  // just under it, "heavy" has more engagement but is older than "half", and "old" is outside the
  // week.
  post("half", 0.5, 1, 10);
  post("below", 0.49, 9, 10);
  post("heavy", 1, 3, 20);
  post("old", 1, 9, 8 * kRefreshDay);
  const auto idsOf = [](const std::vector<ScoredPost>& posts) {
    std::vector<std::string> out;
    for (const ScoredPost& p : posts) out.push_back(p.id);
    return out;
  };
  const TimePoint week = kNow - CrowdMood::kWindow;
  // The last argument applies the floor, which includes 0.5. "heavy" comes before the newer
  // "half", so engagement decides the order and not time.
  EXPECT_EQ(idsOf(moodPosts(engine().store(), id, week, 10, true)), (std::vector<std::string>{"heavy", "half"}));
  EXPECT_EQ(idsOf(moodPosts(engine().store(), id, week, 10, false)),
            (std::vector<std::string>{"below", "heavy", "half"}));
  // The limit applies after sorting: the one post left is the one with the most engagement, 9.
  EXPECT_EQ(idsOf(moodPosts(engine().store(), id, week, 1, false)), std::vector<std::string>{"below"});

  // A reading 15 days old is too old to be the latest mood, but is still found by a caller who
  // asks for 16 days.
  store().db().execute(
      "INSERT INTO crowd_mood(question_id, t, yes_share, lean, split, posts, sided, sources) VALUES(?, ?, 0.6, 0.1, "
      "0.8, 9, 8, 'Bluesky 9')",
      {id, kNow - 15 * kRefreshDay});
  EXPECT_FALSE(latestMood(engine().store(), engine().clock(), id).has_value());
  EXPECT_EQ(moodReadings(engine().store(), engine().clock(), id, 16).size(), 1u);
}

// ---- Reading model answers ---------------------------------------------------------------------

TEST(MoodPlanAnswer, KeepsShortPhrasesTrimmedOfQuotes) {
  struct Case {
    const char* answer;
    std::optional<MoodPlan> plan;
  };
  // Five words pass and six do not; of five usable phrases the first three stay. Entries that are
  // no strings, like 7, are skipped, and a missing "yes_means" becomes an empty text. When no
  // phrase is left, or the answer has another shape, there is no plan at all.
  const Case cases[] = {
      {R"({"queries": ["\"OPEC cut\"", "oil price", "one two three four five six", ""], "yes_means": "Y"})",
       MoodPlan{{"OPEC cut", "oil price"}, "Y"}},
      {R"({"queries": ["a", "b", "c", "d", "e"], "yes_means": "Y"})", MoodPlan{{"a", "b", "c"}, "Y"}},
      {R"({"queries": [" 'five words are just fine' ", 7, "  "]})", MoodPlan{{"five words are just fine"}, ""}},
      {R"({"queries": ["  \"  '  "], "yes_means": "Y"})", std::nullopt},
      {R"({"queries": "oil", "yes_means": "Y"})", std::nullopt},
      {R"(["oil"])", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    EXPECT_EQ(mood::planFromAnswer(JSONValue::parse(c.answer)), c.plan);
  }
}

TEST(MoodScoresAnswer, ItemsCountFromOneAndScoresAreClamped) {
  // Items 0 and 21 lie outside a batch of 20, and an entry without an item cannot be assigned; all
  // three are skipped, as is the entry that is no object.
  const JSONValue answer = JSONValue::parse(R"({"posts": [
    {"item": 0, "stance": 1, "relevance": 1},
    {"item": 21, "stance": 1, "relevance": 1},
    {"stance": 1, "relevance": 1},
    {"item": 3, "stance": 0.2, "relevance": 0.2},
    {"item": "3", "stance": 1.7, "relevance": -0.2},
    {"item": 1.9, "stance": "0.4", "relevance": "high"},
    {"item": 20},
    "not an object"
  ]})");
  const std::map<std::size_t, PostScore> scores = mood::readScores(answer, 20);
  // Keys are items less one. Item 3 appears twice and the later entry wins, with 1.7 clamped to 1
  // and -0.2 to 0. Item 1.9 is cut to 1, its stance "0.4" is read as a number and "high" counts as
  // 0. Item 20 has no scores and gets zeros.
  const std::map<std::size_t, PostScore> expected = {{2, {1, 0}}, {0, {0.4, 0}}, {19, {0, 0}}};
  EXPECT_EQ(scores, expected);
  // An answer without JSON, with "posts" that is no list, or with a list at the top gives an empty
  // map instead of an error.
  EXPECT_TRUE(mood::readScores(std::nullopt, 20).empty());
  EXPECT_TRUE(mood::readScores(JSONValue::parse(R"({"posts": {}})"), 20).empty());
  EXPECT_TRUE(mood::readScores(JSONValue::parse(R"([{"item": 1}])"), 20).empty());
}

}  // namespace
}  // namespace drovi
