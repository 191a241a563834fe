// End-to-end runs of `mood` on a temporary database: a refresh of three open questions with
// the post searches and a local model on loopback stubs, the listings, one question beyond
// the first 40, the failures, the dossier's block and an ingest pass that waits its turn.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cli_fixture.h"
#include "drovi/database/question_store.h"
#include "drovi/database/settings_store.h"
#include "drovi/database/store.h"
#include "drovi/findings/crowd_mood.h"
#include "drovi/json/json_value.h"
#include "drovi/platform/files.h"
#include "drovi/records/engine_settings.h"
#include "support/model_replies.h"
#include "support/stub_http_server.h"
#include "support/test_sql.h"

namespace drovi {
namespace {

using test::CliResult;
using test::StubReply;
using test::StubRequest;

class MoodCommand : public test::CliSandbox {
 protected:
  MoodCommand() {
    useFirstRunDb();
    {
      Store store(dbPath());
      store.db().execute("UPDATE source SET enabled = 0");
      // The starter questions of the first start would be read too; the tests bring their own.
      store.db().execute("DELETE FROM question");
      // The ingest pass's finance refresh has tests of its own; here it would only wait out
      // its spacing between the watch list's queries (most of this file's time).
      EngineSettings settings = EngineSettings::fromText(SettingsStore(store.db()).get("settings").value_or("{}"));
      settings.yahooExtras = false;
      SettingsStore(store.db()).set("settings", settings.text());
    }
    // The exchange folder of the default setting, under the sandbox's HOME.
    std::filesystem::create_directories(temp_.file("drovi-exchange"));

    server_.on("GET", "/api/tags", {StubReply::json(200, R"({"models": [{"name": "llama3.1:8b"}]})")});
    server_.onRequest("POST", "/api/chat", [](const StubRequest& request) {
      // The phrase request's system text asks for search phrases; every other is scored.
      const bool plan = request.body.find("short search phrases") != std::string::npos;
      JSONValue answer;
      if (plan) {
        answer = JSONValue::object({{"queries", JSONValue::array({"oil cut"})}, {"yes_means", "YES: a cut."}});
      } else {
        JSONValue::Array posts;
        for (int i = 1; i <= 20; ++i) {
          posts.push_back(JSONValue::object({{"item", i}, {"stance", 0.6}, {"relevance", 0.9}}));
        }
        answer = JSONValue::object({{"posts", JSONValue(std::move(posts))}});
      }
      return test::ollamaChatReply(answer.text(), 10, 10);
    });
    const std::string longPost = "OPEC is cutting\nagain, surely " + std::string(700, 'z');
    server_.on(
        "GET", "/xrpc/app.bsky.feed.searchPosts",
        {StubReply::json(
            200,
            JSONValue::object(
                {{"posts", JSONValue::array({
                               JSONValue::object({{"uri", "at://p/1"},
                                                  {"author", JSONValue::object({{"did", "did:a"}})},
                                                  {"record", JSONValue::object({{"text", longPost}})},
                                                  {"likeCount", 3}}),
                               JSONValue::object(
                                   {{"uri", "at://p/2"},
                                    {"author", JSONValue::object({{"did", "did:b"}})},
                                    {"record", JSONValue::object({{"text", "No cut this winter, prices too low"}})}}),
                           })}})
                .text())});
    server_.on(
        "GET", "/api/v1/search",
        {StubReply::json(
            200,
            R"({"hits": [{"objectID": "5", "author": "h", "comment_text": "<p>They will cut, no doubt about it"}]})")});
  }

  std::map<std::string, std::string> services() const {
    return {{"DROVI_OLLAMA_URL", server_.baseURL()},
            {"DROVI_BLUESKY_URL", server_.baseURL()},
            {"DROVI_HACKERNEWS_URL", server_.baseURL()},
            {"DROVI_GDELT_URL", server_.baseURL()},
            {"DROVI_YAHOO_URL", server_.baseURL()}};
  }
  CliResult mood(const std::vector<std::string>& operands) const {
    return runOnDb(words("mood", operands), services());
  }

  std::int64_t count(const std::string& sql) const { return Store(dbPath()).db().scalarInt(sql); }
  std::optional<std::string> setting(const std::string& key) const {
    return SettingsStore(Store(dbPath()).db()).get(key);
  }

  test::StubHttpServer server_;
};

TEST_F(MoodCommand, ARefreshReadsPostsForEveryOpenQuestionAndTheListingsShowThem) {
  const std::int64_t q1 = addQuestion("Will OPEC cut output in December?");
  const std::int64_t q2 = addQuestion("Will Brent close above $90?");
  const std::int64_t q3 = addQuestion("Will the Fed cut in March?");
  // Made in that order, q3 the newest (the listing's order).
  Store(dbPath()).db().execute("UPDATE question SET created_at = created_at + id");

  const CliResult refreshed = mood({"refresh"});
  ASSERT_EQ(refreshed.exitStatus, 0) << refreshed.err << refreshed.out;
  const std::vector<std::string> lines = reportLines(refreshed.out);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "  9 posts read");
  const std::vector<std::string> log = logLines(refreshed.out);
  EXPECT_NE(std::find(log.begin(), log.end(), "Crowd mood: read 9 public posts on 3 questions"), log.end())
      << refreshed.out;

  // Three posts a question; line feeds stored as spaces, 600 characters at most.
  EXPECT_EQ(count("SELECT count(*) FROM crowd_post"), 9);
  EXPECT_EQ(count("SELECT count(DISTINCT question_id) FROM crowd_mood"), 3);
  EXPECT_EQ(count("SELECT count(*) FROM crowd_mood"), 3);
  {
    Store store(dbPath());
    const Rows rows = store.db().query("SELECT text FROM crowd_post WHERE post_id = ?", {CrowdMood::hash("at://p/1")});
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].text(0).size(), 600u);
    EXPECT_TRUE(rows[0].text(0).starts_with("OPEC is cutting again, surely zzz"));
  }
  for (const std::int64_t id : {q1, q2, q3}) {
    EXPECT_EQ(setting("mood.plan." + std::to_string(id)), R"({"queries":["oil cut"],"yesMeans":"YES: a cut."})");
    EXPECT_TRUE(setting("mood.at." + std::to_string(id)).has_value());
  }
  const JSONValue file = JSONValue::parse(files::readFile(temp_.file("drovi-exchange/questions.json")));
  EXPECT_EQ(file["questions"].arrayValue().size(), 3u);

  // Each question's searches: Bluesky "top" then "latest", then Hacker News, items in order.
  const std::vector<StubRequest> searches = server_.requestsTo("GET", "/xrpc/app.bsky.feed.searchPosts");
  ASSERT_EQ(searches.size(), 6u);
  EXPECT_TRUE(searches[0].query.starts_with("q=oil%20cut&limit=50&sort=top&lang=en&since=")) << searches[0].query;
  EXPECT_TRUE(searches[1].query.starts_with("q=oil%20cut&limit=50&sort=latest&lang=en&since=")) << searches[1].query;
  const std::vector<StubRequest> comments = server_.requestsTo("GET", "/api/v1/search");
  ASSERT_EQ(comments.size(), 3u);
  EXPECT_TRUE(
      comments[0].query.starts_with("query=oil%20cut&tags=comment&hitsPerPage=30&numericFilters=created_at_i%3E"));

  // The listing after the count: the newest question first, with plan and reading.
  const std::vector<std::string> expectedQ3 = {
      "q" + std::to_string(q3) + " Will the Fed cut in March?", "  searches: oil cut", "  YES: a cut.",
      "  100% of sided posts lean YES \u00b7 lean +0.60 \u00b7 split 0.00 \u00b7 3 relevant, 3 sided \u00b7 Bluesky 2 "
      "\u00b7 Hacker News 1 (thin)"};
  ASSERT_GE(lines.size(), 1 + 3 * expectedQ3.size());
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.begin() + 5), expectedQ3);

  // `mood` alone lists the same; `mood q1` shows one question with its posts; `mood 1` (no
  // "q") is no focus, and lists the same as `mood`.
  const CliResult listed = mood({});
  ASSERT_EQ(listed.exitStatus, 0) << listed.err;
  EXPECT_EQ(reportLines(listed.out), std::vector<std::string>(lines.begin() + 1, lines.end()));
  const CliResult plain = mood({std::to_string(q1)});
  EXPECT_EQ(plain.exitStatus, 0);
  EXPECT_EQ(plain.err, "");
  EXPECT_EQ(reportLines(plain.out), reportLines(listed.out));
  const CliResult focused = mood({"q" + std::to_string(q1)});
  const std::vector<std::string> one = reportLines(focused.out);
  ASSERT_EQ(one.size(), 7u) << focused.out;
  EXPECT_EQ(one[0], "q" + std::to_string(q1) + " Will OPEC cut output in December?");
  EXPECT_TRUE(one[4].starts_with("    +0.6 rel 0.9 w 2.1 bluesky: OPEC is cutting again, surely zz")) << one[4];
  EXPECT_EQ(one[4].size(), std::string("    +0.6 rel 0.9 w 2.1 bluesky: ").size() + 110);

  // The dossier carries the block.
  const CliResult dossier = runOnDb({"dossier", std::to_string(q1)});
  ASSERT_EQ(dossier.exitStatus, 0) << dossier.err;
  EXPECT_NE(
      dossier.out.find("\nCROWD MOOD (what people posting in public say; opinion, not evidence; crowds are often "
                       "wrong in repeatable ways)\n- Public posts, last 7 days (Bluesky 2 \u00b7 Hacker News 1): "
                       "100% of those taking a side lean YES; split 0.00; 3 relevant posts, too few to rely on.\n"),
      std::string::npos)
      << dossier.out;

  // An ingest pass right after passes over the questions refreshed a moment ago.
  const std::string at = *setting("mood.at." + std::to_string(q1));
  const CliResult ingest = runOnDb({"ingest"}, services());
  ASSERT_EQ(ingest.exitStatus, 0) << ingest.err;
  EXPECT_EQ(server_.requestsTo("GET", "/xrpc/app.bsky.feed.searchPosts").size(), 6u);
  EXPECT_EQ(setting("mood.at." + std::to_string(q1)), at);
}

// An ingest pass asks a model (the crowd mood's search phrases), so the usage line of
// `ingest` does not call it model-free.
TEST_F(MoodCommand, AnIngestPassAsksAModelAndTheUsageLineSaysSo) {
  addQuestion("Will OPEC cut output in December?");
  const CliResult ingest = runOnDb({"ingest"}, services());
  ASSERT_EQ(ingest.exitStatus, 0) << ingest.err;
  std::size_t phraseRequests = 0;
  for (const test::StubRequest& request : server_.requestsTo("POST", "/api/chat")) {
    if (request.body.find("short search phrases") != std::string::npos) ++phraseRequests;
  }
  EXPECT_EQ(phraseRequests, 1u);

  const CliResult usage = run({});
  const std::string::size_type start = usage.out.find("\n  ingest ");
  ASSERT_NE(start, std::string::npos) << usage.out;
  const std::string line = usage.out.substr(start + 1, usage.out.find('\n', start + 1) - start - 1);
  EXPECT_EQ(line,
            "  ingest                     fetch feeds, GDELT queries and market prices (crowd mood and triage "
            "ask the cheap model)");
  EXPECT_EQ(line.find("no model"), std::string::npos);
}

TEST_F(MoodCommand, ANamedQuestionIsRefreshedWhereverItRanksAndOthersAreSaid) {
  const std::int64_t oldest = addQuestion("Will the oldest question be read?");
  for (int i = 0; i < 40; ++i) addQuestion("Newer question number " + std::to_string(i));
  {
    Store store(dbPath());
    store.db().execute("UPDATE question SET created_at = created_at + 1000 WHERE id != ?", {oldest});
  }
  // Before any local model was found, no model reads: the refresh fails and stores nothing.
  const CliResult unread = runOnDb({"mood", "refresh"});
  EXPECT_EQ(unread.exitStatus, 1);
  EXPECT_EQ(unread.err, "Failed: No model is ready for the reading task, which scores the public posts.\n");
  EXPECT_TRUE(reportLines(unread.out).empty()) << unread.out;

  const CliResult refreshed = mood({"refresh", "q" + std::to_string(oldest)});
  ASSERT_EQ(refreshed.exitStatus, 0) << refreshed.err << refreshed.out;
  const std::vector<std::string> lines = reportLines(refreshed.out);
  ASSERT_EQ(lines.size(), 8u) << refreshed.out;  // the count, then the question with its three posts
  EXPECT_EQ(lines[0], "  3 posts read");
  EXPECT_EQ(lines[1], "q" + std::to_string(oldest) + " Will the oldest question be read?");
  EXPECT_TRUE(setting("mood.at." + std::to_string(oldest)).has_value());
  EXPECT_EQ(count("SELECT count(DISTINCT question_id) FROM crowd_post"), 1);

  // A focus that names no open question refreshes and shows nothing, and says so.
  struct Case {
    std::vector<std::string> operands;
    std::string err;
  };
  EXPECT_TRUE(QuestionStore(Store(dbPath()).db(), systemClock()).resolveQuestion(oldest, QuestionStatus::Yes));
  const Case cases[] = {
      {{"refresh", "q" + std::to_string(oldest)},
       "q" + std::to_string(oldest) + " is no open question, so it has no crowd mood\n"},
      {{"refresh", "q999"}, "there is no question 999\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    const CliResult result = runOnDb(words("mood", c.operands), services());
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(result.err, c.err);
    EXPECT_EQ(reportLines(result.out), std::vector<std::string>{"  0 posts read"}) << result.out;
  }
  EXPECT_EQ(count("SELECT count(*) FROM crowd_mood"), 1);
}

}  // namespace
}  // namespace drovi
