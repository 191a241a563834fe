// The two public post searches against loopback stubs: the requests they send (paths, query
// items in order, headers), the order of the Bluesky sorts, and failures that give no posts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "drovi/findings/crowd_mood.h"
#include "support/env_guard.h"
#include "support/fake_clock.h"
#include "support/stub_http_server.h"

namespace drovi {
namespace {

using test::StubReply;
using test::StubRequest;

// 2023-11-07 22:13:20.75 UTC: a fraction that the Bluesky form drops.
constexpr TimePoint kSearchSince = 1'699'395'200.75;

// The arguments are pasted into the JSON unescaped, so they must hold no quotes or backslashes.
// The text also needs at least 20 characters, or the parser skips the post and the counts in the
// tests go wrong.
std::string blueskyReply(const std::string& uri, const std::string& text) {
  return R"({"posts": [{"uri": ")" + uri + R"(", "record": {"text": ")" + text + R"("}}]})";
}

// Points both searches at a loopback server through environment variables, so the real request
// code runs without reaching the public sites. The clock supplies the date for posts that carry
// none.
class CrowdSearchTest : public ::testing::Test {
 protected:
  CrowdSearchTest() {
    env_.set("DROVI_BLUESKY_URL", server_.baseURL());
    // The trailing slash is deliberate: the request must still arrive at /api/v1/search, without a
    // doubled slash.
    env_.set("DROVI_HACKERNEWS_URL", server_.baseURL() + "/");
  }

  test::EnvGuard env_;
  test::StubHttpServer server_;
  test::FakeClock clock_;
};

TEST_F(CrowdSearchTest, BlueskyAsksTopThenLatestWithItsQueryItemsInOrder) {
  // Answers by the sort in the query instead of by arrival, so the order of the posts below shows
  // how the results are joined, apart from the order of the requests.
  server_.onRequest("GET", "/xrpc/app.bsky.feed.searchPosts", [](const StubRequest& request) {
    const bool top = request.query.find("sort=top") != std::string::npos;
    return StubReply::json(200, blueskyReply(top ? "at://top" : "at://latest",
                                             top ? "the top post about rate cuts" : "the latest post on rate cuts"));
  });
  const std::vector<CrowdPost> posts = CrowdMood::bluesky("rate cut & Fed", kSearchSince, 50, clock_);
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[0].id, CrowdMood::hash("at://top"));
  EXPECT_EQ(posts[1].id, CrowdMood::hash("at://latest"));
  // The stub's record has no date, so the post takes the current time of the clock.
  EXPECT_DOUBLE_EQ(posts[0].at, clock_.now());

  const std::vector<StubRequest> sent = server_.requests();
  ASSERT_EQ(sent.size(), 2u);
  // The whole string is compared, which fixes the order of the items and their escaping: space as
  // %20, "&" as %26, ":" as %3A. An unescaped "&" would cut the search term in two.
  EXPECT_EQ(sent[0].query, "q=rate%20cut%20%26%20Fed&limit=50&sort=top&lang=en&since=2023-11-07T22%3A13%3A20Z");
  EXPECT_EQ(sent[1].query, "q=rate%20cut%20%26%20Fed&limit=50&sort=latest&lang=en&since=2023-11-07T22%3A13%3A20Z");
  for (const StubRequest& r : sent) {
    EXPECT_EQ(r.header("User-Agent"), "Drovi/0.1");
    EXPECT_EQ(r.header("Accept"), "application/json");
    EXPECT_FALSE(r.header("Cookie").has_value());
  }
}

TEST_F(CrowdSearchTest, FailedRepliesGiveNoPostsAndTheOtherSortGoesOn) {
  struct Case {
    const char* name;
    StubReply top;
    StubReply latest;
    std::size_t posts;
  };
  const std::string good = blueskyReply("at://ok", "a perfectly good post here");
  // Most refused replies carry a perfectly readable post, so a post too many would show that the
  // status was ignored. Even 201 is refused; 200 is the one status accepted here.
  const Case cases[] = {
      {"404 then good", StubReply::json(404, good), StubReply::json(200, good), 1},
      {"429 then not JSON", StubReply::json(429, good), StubReply::html(200, "<html>busy</html>"), 0},
      {"good then 201", StubReply::json(200, good), StubReply::json(201, good), 1},
      {"dropped then good", StubReply::drop(), StubReply::json(200, good), 1},
      {"both fail", StubReply::json(500, ""), StubReply::json(503, ""), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A server for each case keeps the request count and the queued replies from running over into
    // the next one. The inner guard redirects the address for this case alone.
    test::StubHttpServer server;
    test::EnvGuard env;
    env.set("DROVI_BLUESKY_URL", server.baseURL());
    // Replies are handed out in order, the first to the top search and the second to the latest.
    server.on("GET", "/xrpc/app.bsky.feed.searchPosts", {c.top, c.latest});
    EXPECT_EQ(CrowdMood::bluesky("q", kSearchSince, 5, clock_).size(), c.posts);
    EXPECT_EQ(server.requestCount(), 2u);  // no retries
  }
}

TEST_F(CrowdSearchTest, HackerNewsAsksForCommentsSinceWholeSeconds) {
  server_.on(
      "GET", "/api/v1/search",
      {StubReply::json(
          200, R"({"hits": [{"objectID": "9", "author": "a", "comment_text": "a comment long enough to keep"}]})")});
  const std::vector<CrowdPost> posts = CrowdMood::hackerNews("oil price", kSearchSince, 30, clock_);
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].id, CrowdMood::hash("hn:9"));
  const std::vector<StubRequest> sent = server_.requestsTo("GET", "/api/v1/search");
  ASSERT_EQ(sent.size(), 1u);
  // The fraction .75 of the start time is dropped, since the filter takes whole seconds; %3E is
  // the escaped ">".
  EXPECT_EQ(sent[0].query, "query=oil%20price&tags=comment&hitsPerPage=30&numericFilters=created_at_i%3E1699395200");
  EXPECT_EQ(sent[0].header("User-Agent"), "Drovi/0.1");

  // A refused search comes back as an empty list, not as an exception for the caller to handle.
  server_.on("GET", "/api/v1/search", {StubReply::json(429, "{}")});
  EXPECT_TRUE(CrowdMood::hackerNews("oil price", kSearchSince, 30, clock_).empty());
}

TEST_F(CrowdSearchTest, NothingAnsweringGivesNoPosts) {
  // Replaces the addresses set by the fixture with a loopback port where no server is expected. A
  // failed connection must look to the caller like a search that found nothing.
  env_.set("DROVI_BLUESKY_URL", "http://127.0.0.1:9");
  env_.set("DROVI_HACKERNEWS_URL", "http://127.0.0.1:9");
  EXPECT_TRUE(CrowdMood::bluesky("q", kSearchSince, 5, clock_).empty());
  EXPECT_TRUE(CrowdMood::hackerNews("q", kSearchSince, 5, clock_).empty());
}

}  // namespace
}  // namespace drovi
