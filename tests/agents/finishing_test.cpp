// Finishing commissioned work and collecting the fleet's answer files: the signals an answer
// makes, the action's end, the question it flags, the refusals of files from outside, and
// that one answer is applied once however many collections race for it.
#include "drovi/agents/finishing.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <latch>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "drovi/database/action_store.h"
#include "drovi/database/question_store.h"
#include "drovi/database/settings_store.h"
#include "drovi/database/store.h"
#include "drovi/records/time_util.h"
#include "engine/engine_fixture.h"
#include "support/stored_signals.h"
#include "support/test_sql.h"

namespace drovi {
namespace {

namespace fs = std::filesystem;

class FinishingTest : public test::EngineFixture {
 protected:
  FinishingTest() {
    editSettings([&](EngineSettings& s) { s.harvestFolder = (exchange() / "harvest").string(); });
    fs::create_directories(responses());
  }

  fs::path exchange() const { return dir_.path() / "exchange"; }
  fs::path responses() const { return exchange() / "responses"; }

  // A pending action as the dispatch writes it.
  void pending(const std::string& id, const std::string& kind, std::optional<std::int64_t> questionID = std::nullopt,
               const std::string& target = "sentrel") {
    store().db().execute(
        "INSERT INTO action(id, kind, target, payload, status, result, question_id, created_at) "
        "VALUES(?,?,?,'{}','pending','',?,?)",
        {id, kind, target, questionID, kNow});
  }
  void answerFile(const std::string& id, const std::string& text) const {
    std::ofstream(responses() / (id + ".json"), std::ios::binary) << text;
  }
  ActionRecord action(const std::string& id) { return ActionStore(store().db()).action(id).value_or(ActionRecord{}); }
  std::int64_t count(const std::string& sql) { return store().db().scalarInt(sql); }
  std::int64_t question(const std::string& text, double attention = 0) {
    const std::int64_t id = QuestionStore(store().db(), systemClock())
                                .upsertQuestion({text, "", std::nullopt, "", "user", "", "", std::nullopt})
                                .id;
    store().db().execute("UPDATE question SET attention = ?, fast_note = 'old note' WHERE id = ?", {attention, id});
    return id;
  }
  std::pair<double, std::string> attention(std::int64_t id) {
    const Rows rows = store().db().query("SELECT attention, fast_note FROM question WHERE id = ?", {id});
    return {rows.at(0).real(0), rows.at(0).text(1)};
  }
  std::vector<Signal> signalsOf(const std::string& id) {
    std::vector<Signal> found;
    for (const Signal& s : test::storedSignals(store().db())) {
      if (s.url.starts_with("action://" + id + "/")) found.push_back(s);
    }
    std::sort(found.begin(), found.end(), [](const Signal& a, const Signal& b) { return a.url < b.url; });
    return found;
  }
  bool logged(const std::string& line) {
    const std::vector<std::string> lines = logLines();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
};

constexpr const char* kResearch = "drv-00000000000a";
constexpr const char* kFailed = "drv-00000000000b";
constexpr const char* kBare = "drv-00000000000c";
constexpr const char* kMissing = "drv-00000000000d";
constexpr const char* kBroken = "drv-00000000000e";
constexpr const char* kModel = "drv-00000000000f";

TEST_F(FinishingTest, CollectingTurnsAnswerFilesIntoSignalsAndEndsTheirActions) {
  const std::int64_t open = question("Will the port reopen?");
  pending(kResearch, "research", open);
  answerFile(kResearch, R"({"summary":"s","signals":[
      {"title":"Port reopens","summary":"Ships move.","url":"https://port.example/a"},
      {"summary":"no title"},
      {"title":"Strike ends","summary":"Deal signed.","url":"ftp://x.example/b","published":"2024-03-05"},
      {"title":"","summary":"empty title"}, "not an object"]})");
  pending(kFailed, "deep_dive", open);
  answerFile(kFailed, R"({"error":"the fleet is out of quota","signals":[{"title":"Never stored"}]})");
  pending(kBare, "note");
  answerFile(kBare, "42");
  pending(kMissing, "verify");
  pending(kBroken, "research");
  answerFile(kBroken, R"({"signals":[)");
  pending(kModel, "research", std::nullopt, "grok");
  answerFile(kModel, R"({"signals":[{"title":"Not the fleet's"}]})");

  EXPECT_EQ(collectResponses(engine()), 3);
  EXPECT_TRUE(logged("Collected 3 answer(s) from Sentrel"));

  const std::vector<Signal> signals = signalsOf(kResearch);
  ASSERT_EQ(signals.size(), 2u);
  EXPECT_EQ(signals[0].url, std::string("action://") + kResearch + "/0");
  EXPECT_EQ(signals[0].title, "Port reopens");
  EXPECT_EQ(signals[0].body, "Ships move. Source: https://port.example/a");
  EXPECT_EQ(signals[0].sourceKind, "harvest");
  EXPECT_EQ(signals[0].sourceName, "Sentrel research");
  EXPECT_EQ(signals[0].publishedAt, kNow);  // no date: dated now
  EXPECT_EQ(signals[1].url, std::string("action://") + kResearch + "/2");
  EXPECT_EQ(signals[1].body, "Deal signed.");  // an address that is no web address is left out
  EXPECT_EQ(signals[1].publishedAt, TimeUtil::parseIsoDay("2024-03-05"));

  const ActionRecord research = action(kResearch);
  EXPECT_EQ(research.status, "done");
  EXPECT_EQ(JSONValue::parse(research.result)["summary"], JSONValue("s"));
  ASSERT_TRUE(research.completedAt);

  const ActionRecord failed = action(kFailed);
  EXPECT_EQ(failed.status, "error");
  EXPECT_EQ(failed.result, "the fleet is out of quota");
  EXPECT_TRUE(signalsOf(kFailed).empty());

  EXPECT_EQ(action(kBare).status, "done");
  EXPECT_EQ(action(kBare).result, "42");
  EXPECT_TRUE(signalsOf(kBare).empty());

  // No file, a file that is not JSON (yet), another target's action: all wait.
  for (const char* id : {kMissing, kBroken, kModel}) EXPECT_EQ(action(id).status, "pending") << id;
  EXPECT_TRUE(signalsOf(kModel).empty());

  // The research raised the open question's attention; the failed deep dive did nothing.
  EXPECT_EQ(attention(open), std::make_pair(5.0, std::string("new research from Sentrel has arrived")));

  // The next collection finds nothing new and says nothing.
  const std::size_t linesBefore = logLines().size();
  EXPECT_EQ(collectResponses(engine()), 0);
  EXPECT_EQ(logLines().size(), linesBefore);

  // A file that is complete now is collected then.
  answerFile(kBroken, R"({"signals":[]})");
  EXPECT_EQ(collectResponses(engine()), 1);
  EXPECT_TRUE(logged("Collected 1 answer(s) from Sentrel"));
}

TEST_F(FinishingTest, ResearchFlagsOnlyOpenQuestionsAndNeverLowersTheirAttention) {
  const std::int64_t busy = question("Busy question", 7);
  const std::int64_t resolved = question("Resolved question");
  EXPECT_TRUE(QuestionStore(store().db(), systemClock()).resolveQuestion(resolved, QuestionStatus::Yes));
  const std::int64_t harvested = question("Question of a harvest");
  pending("drv-000000000101", "deep_dive", busy, "grok");
  pending("drv-000000000102", "research", resolved, "grok");
  pending("drv-000000000103", "harvest", harvested, "grok");

  for (const char* id : {"drv-000000000101", "drv-000000000102", "drv-000000000103"}) {
    EXPECT_TRUE(finish(engine(), id, JSONValue::object({{"summary", "x"}}), "Grok")) << id;
    EXPECT_EQ(action(id).status, "done") << id;
  }
  EXPECT_EQ(attention(busy), std::make_pair(7.0, std::string("new research from Grok has arrived")));
  EXPECT_EQ(attention(resolved), std::make_pair(0.0, std::string("old note")));
  EXPECT_EQ(attention(harvested), std::make_pair(0.0, std::string("old note")));
}

TEST_F(FinishingTest, AForecastAnswerMarksThatTheFleetHasAnswered) {
  pending("drv-000000000201", "forecast", question("Q"));
  EXPECT_FALSE(SettingsStore(store().db()).get("relay.answered"));
  EXPECT_TRUE(finish(engine(), "drv-000000000201", JSONValue::object({{"probability", 0.4}}), "Sentrel"));
  EXPECT_EQ(SettingsStore(store().db()).get("relay.answered"), "1");
}

TEST_F(FinishingTest, AnAnswerIsAppliedOnceAndItsActionStaysAsTheFirstEndedIt) {
  const std::int64_t q = question("Q");
  pending("drv-000000000301", "research", q);
  const JSONValue answer = JSONValue::object({{"signals", JSONValue::array({JSONValue::object({{"title", "Once"}})})}});
  EXPECT_TRUE(finish(engine(), "drv-000000000301", answer, "Sentrel"));
  const ActionRecord first = action("drv-000000000301");
  store().db().execute("UPDATE question SET attention = 0, fast_note = '' WHERE id = ?", {q});

  // A second finishing (another process found the same file) changes nothing at all.
  EXPECT_FALSE(finish(engine(), "drv-000000000301", JSONValue::object({{"other", 1}}), "Sentrel"));
  EXPECT_FALSE(finish(engine(), "drv-000000000301", JSONValue::object({{"error", "late"}}), "Sentrel"));
  EXPECT_EQ(action("drv-000000000301"), first);
  EXPECT_EQ(attention(q), std::make_pair(0.0, std::string("")));
  EXPECT_EQ(signalsOf("drv-000000000301").size(), 1u);

  // Nor does an answer for an action that was never written or has expired.
  EXPECT_FALSE(finish(engine(), "drv-000000000399", answer, "Sentrel"));
  EXPECT_TRUE(signalsOf("drv-000000000399").empty());
}

TEST_F(FinishingTest, CollectionsRacingOverTheSameFilesFinishEachAnswerOnce) {
  constexpr int kAnswers = 20;
  constexpr int kCollectors = 4;
  const std::int64_t q = question("Q");
  for (int i = 0; i < kAnswers; ++i) {
    char id[32];
    std::snprintf(id, sizeof id, "drv-%012x", 0x400 + i);
    pending(id, "research", q);
    answerFile(id, R"({"signals":[{"title":"Finding )" + std::to_string(i) + R"("}]})");
  }
  std::latch start(kCollectors);
  std::atomic<std::int64_t> total{0};
  std::vector<std::thread> collectors;
  for (int t = 0; t < kCollectors; ++t) {
    collectors.emplace_back([&] {
      start.arrive_and_wait();
      total += collectResponses(engine());
    });
  }
  for (std::thread& thread : collectors) thread.join();
  EXPECT_EQ(total.load(), kAnswers);
  EXPECT_EQ(count("SELECT count(*) FROM action WHERE status = 'done'"), kAnswers);
  EXPECT_EQ(count("SELECT count(*) FROM signal WHERE url LIKE 'action://%'"), kAnswers);
}

TEST_F(FinishingTest, AFailedSignalWriteLeavesTheActionPendingAndIsLoggedWithItsID) {
  // The answer and its findings land together or not at all: the action is not claimed, so
  // the next collection reads the answer again.
  store().db().execute(
      "CREATE TRIGGER refuse_signals BEFORE INSERT ON signal BEGIN SELECT RAISE(ABORT, 'refused'); END");
  pending("drv-000000000501", "research");
  answerFile("drv-000000000501", R"({"signals":[{"title":"A"},{"title":"B"}]})");
  EXPECT_EQ(collectResponses(engine()), 0);
  EXPECT_EQ(action("drv-000000000501").status, "pending");
  EXPECT_TRUE(logged("Could not finish action drv-000000000501: SQLite error 19: refused"));
  store().db().execute("DROP TRIGGER refuse_signals");
  EXPECT_EQ(collectResponses(engine()), 1);
  EXPECT_EQ(action("drv-000000000501").status, "done");
}

TEST_F(FinishingTest, FilesFromOutsideAreReadOnlyWhenSafe) {
  const fs::path outside = dir_.path() / "secret.json";
  std::ofstream(outside) << R"({"signals":[{"title":"Outside"}]})";
  std::ofstream(exchange() / "escape.json") << R"({"signals":[{"title":"Escaped"}]})";

  // An id not of the dispatch's form builds no path at all.
  pending("drv-../escape", "research");
  pending("../escape", "research");
  // A link out of the folder is refused; one that stays inside is read.
  pending("drv-000000000601", "research");
  fs::create_symlink(outside, responses() / "drv-000000000601.json");
  pending("drv-000000000602", "research");
  answerFile("target", R"({"signals":[{"title":"Inside"}]})");
  fs::create_symlink(responses() / "target.json", responses() / "drv-000000000602.json");
  // A pipe would block a reader that waits for a writer.
  pending("drv-000000000603", "research");
  ASSERT_EQ(::mkfifo((responses() / "drv-000000000603.json").c_str(), 0600), 0);
  // A file past the limit ends its action unread.
  pending("drv-000000000604", "research");
  {
    std::ofstream big(responses() / "drv-000000000604.json", std::ios::binary);
    big << R"({"signals":[{"title":"Big"}],"pad":")" << std::string(6'000'000, 'x') << R"("})";
  }

  EXPECT_EQ(collectResponses(engine()), 1);
  EXPECT_EQ(action("drv-000000000602").status, "done");
  EXPECT_EQ(signalsOf("drv-000000000602").size(), 1u);

  // Every file that is not read ends its action failed with the reason, logged once.
  struct Unread {
    const char* id;
    const char* reason;
  };
  const Unread unread[] = {
      {"drv-../escape", "not an action id of this engine, so no answer file is looked for"},
      {"../escape", "not an action id of this engine, so no answer file is looked for"},
      {"drv-000000000601", "responses/drv-000000000601.json is a link out of the responses folder"},
      {"drv-000000000603", "responses/drv-000000000603.json is not a regular file"},
      {"drv-000000000604",
       "the answer file responses/drv-000000000604.json is larger than the limit of 5,000,000 bytes"},
  };
  for (const Unread& u : unread) {
    SCOPED_TRACE(u.id);
    const ActionRecord ended = action(u.id);
    EXPECT_EQ(ended.status, "error");
    EXPECT_EQ(ended.result, u.reason);
    EXPECT_TRUE(signalsOf(u.id).empty());
    EXPECT_TRUE(logged("Action " + std::string(u.id) + " failed: " + u.reason));
  }
  EXPECT_EQ(count("SELECT count(*) FROM signal WHERE title IN ('Outside', 'Escaped', 'Big')"), 0);

  // The next collection finds nothing left to refuse, and says nothing.
  const std::size_t before = logLines().size();
  EXPECT_EQ(collectResponses(engine()), 0);
  EXPECT_EQ(logLines().size(), before);
  for (const Unread& u : unread) EXPECT_EQ(action(u.id).result, u.reason) << u.id;
}

TEST_F(FinishingTest, WithTheDefaultHarvestFolderAnswersAreLookedForBesideIt) {
  env_.set("HOME", dir_.path().string());
  editSettings([](EngineSettings& s) { s.harvestFolder = EngineSettings().harvestFolder; });
  const fs::path folder = dir_.path() / "drovi-exchange" / "responses";
  fs::create_directories(folder);
  pending("drv-000000000701", "note");
  std::ofstream(folder / "drv-000000000701.json") << R"({"text":"hello"})";
  EXPECT_EQ(collectResponses(engine()), 1);
  EXPECT_EQ(action("drv-000000000701").result, R"({"text":"hello"})");
}

TEST_F(FinishingTest, WithoutPendingFleetActionsNothingIsCollectedOrLogged) {
  EXPECT_EQ(collectResponses(engine()), 0);
  EXPECT_TRUE(logLines().empty());
}

}  // namespace
}  // namespace drovi
