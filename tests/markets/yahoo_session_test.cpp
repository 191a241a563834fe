// The finance session against a loopback stub with a fake clock and sleeper: spacing, the
// order of query items, the crumb rules, and the one renewal of the crumb on 401.
#include "drovi/markets/yahoo_session.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "drovi/llm/llm.h"
#include "support/env_guard.h"
#include "support/fake_clock.h"
#include "support/loopback_client.h"
#include "support/stub_http_server.h"

namespace drovi {
namespace {

using test::StubReply;
using test::StubRequest;

class YahooSessionTest : public ::testing::Test {
 protected:
  YahooSessionTest() {
    server_.on("GET", "/", {StubReply::html(200, "<html>cookie</html>")});
    server_.on("GET", "/v1/test/getcrumb", {StubReply::html(200, "abcCRUMB1")});
    server_.on("GET", "/q", {StubReply::json(200, R"({"ok":1})")});
  }

  YahooSession::Options options() {
    YahooSession::Options o;
    o.queryHost = server_.baseURL();
    o.cookieHost = server_.baseURL();
    o.clock = &clock_;
    o.sleeper = &sleeper_;
    return o;
  }

  std::size_t cookieVisits() const { return server_.requestsTo("GET", "/").size(); }

  test::StubHttpServer server_;
  test::FakeClock clock_{1000.0};
  test::FakeSleeper sleeper_{&clock_};  // a pause moves the clock on
};

TEST_F(YahooSessionTest, QueriesAreSpacedFromTheEndOfThePreviousOne) {
  YahooSession session(options());
  session.json("/q", {}, false);
  EXPECT_TRUE(sleeper_.sleeps().empty());  // the first query waits for nothing

  clock_.advance(0.1);
  session.json("/q", {}, false);
  ASSERT_EQ(sleeper_.sleeps().size(), 1u);
  EXPECT_NEAR(sleeper_.sleeps()[0], 0.25, 1e-9);
  EXPECT_NEAR(clock_.now(), 1000.35, 1e-9);

  clock_.advance(0.35);
  session.json("/q", {}, false);
  EXPECT_EQ(sleeper_.sleeps().size(), 1u);

  // A clock set back never makes the pause longer than the spacing.
  clock_.advance(-3600);
  session.json("/q", {}, false);
  ASSERT_EQ(sleeper_.sleeps().size(), 2u);
  EXPECT_NEAR(sleeper_.sleeps()[1], 0.35, 1e-9);
}

// The environment may shorten the spacing (for tests of the program), never lengthen it; a
// shortened spacing is the one the calls keep.
TEST_F(YahooSessionTest, TheEnvironmentMayOnlyShortenTheSpacing) {
  const std::vector<std::pair<std::optional<std::string>, double>> cases = {
      {std::nullopt, 0.35}, {"0", 0.0},    {"0.1", 0.1}, {"0.35", 0.35}, {"1", 0.35},    {"-0.1", 0.35},
      {"nan", 0.35},        {"inf", 0.35}, {"", 0.35},   {"0.1s", 0.35}, {" 0.1", 0.35},
  };
  for (const auto& [value, expected] : cases) {
    test::EnvGuard env;
    if (value) {
      env.set("DROVI_YAHOO_SPACING_SECONDS", *value);
    } else {
      env.unset("DROVI_YAHOO_SPACING_SECONDS");
    }
    EXPECT_EQ(YahooSession::Options::fromEnvironment().spacingSeconds, expected) << value.value_or("(unset)");
  }

  YahooSession::Options shortened = options();
  shortened.spacingSeconds = 0.1;
  YahooSession session(shortened);
  session.json("/q", {}, false);
  session.json("/q", {}, false);
  ASSERT_EQ(sleeper_.sleeps().size(), 1u);
  EXPECT_NEAR(sleeper_.sleeps()[0], 0.1, 1e-9);
}

TEST_F(YahooSessionTest, QueryItemsAreSortedWithTheCrumbLast) {
  YahooSession session(options());
  session.json("/q", {{"scrIds", "day_gainers"}, {"count", "8"}}, false);
  session.json("/q", {{"symbols", "A,B^"}, {"count", "8"}}, true);
  session.json("/q", {}, false);
  const std::vector<StubRequest> sent = server_.requestsTo("GET", "/q");
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].query, "count=8&scrIds=day_gainers");
  EXPECT_EQ(sent[1].query, "count=8&symbols=A%2CB%5E&crumb=abcCRUMB1");
  EXPECT_EQ(sent[2].query, "");
  EXPECT_EQ(cookieVisits(), 1u);
  EXPECT_EQ(session.crumb(), "abcCRUMB1");
}

TEST_F(YahooSessionTest, OnlyShortPlainTextIsACrumb) {
  struct CrumbCase {
    std::string reply;
    std::optional<std::string> crumb;  // none: "Yahoo Finance did not open a session"
  };
  const std::vector<CrumbCase> cases = {
      {std::string(39, 'c'), std::string(39, 'c')},
      {std::string(40, 'c'), std::nullopt},
      {"<html><body>Sorry</body></html>", std::nullopt},
      {R"({"error":"no"})", std::nullopt},
      {"", std::nullopt},
      {"   \n", std::nullopt},
      {"  abc/def.12 \n", "abc/def.12"},
  };
  for (const CrumbCase& c : cases) {
    SCOPED_TRACE(c.reply);
    server_.on("GET", "/v1/test/getcrumb", {StubReply::html(200, c.reply)});
    server_.clearRequests();
    YahooSession session(options());
    if (c.crumb) {
      session.json("/q", {}, true);
      EXPECT_EQ(session.crumb(), c.crumb);
      EXPECT_EQ(server_.requestsTo("GET", "/q").size(), 1u);
    } else {
      try {
        session.json("/q", {}, true);
        ADD_FAILURE() << "no error";
      } catch (const LLMError& error) {
        EXPECT_EQ(std::string(error.what()), "Yahoo Finance did not open a session");
      }
      EXPECT_EQ(server_.requestsTo("GET", "/q").size(), 0u);  // the query is not sent
      EXPECT_FALSE(session.crumb());
    }
  }
}

TEST_F(YahooSessionTest, A401RenewsTheCrumbOnceInACrumbedCall) {
  server_.on("GET", "/v1/test/getcrumb", {StubReply::html(200, "first"), StubReply::html(200, "second")});
  server_.on("GET", "/q", {StubReply::json(401, R"({"error":"Invalid Crumb"})"), StubReply::json(200, R"({"n":2})")});
  YahooSession session(options());
  EXPECT_EQ(session.json("/q", {}, true), JSONValue::object({{"n", 2}}));
  EXPECT_EQ(session.crumb(), "second");
  EXPECT_EQ(cookieVisits(), 2u);
  const std::vector<StubRequest> sent = server_.requestsTo("GET", "/q");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].query, "crumb=first");
  EXPECT_EQ(sent[1].query, "crumb=second");
  EXPECT_TRUE(sleeper_.sleeps().empty());  // no second pause within the call
}

TEST_F(YahooSessionTest, ASecond401AndOtherRefusalsPassThrough) {
  struct RefusalCase {
    std::string name;
    std::vector<StubReply> replies;
    bool crumbed;
    int status;
    std::size_t queries;     // query requests sent (the HTTP helper retries a 500 once)
    std::size_t crumbAsked;  // crumb requests
  };
  const std::vector<RefusalCase> cases = {
      {"401 twice", {StubReply::json(401, "{}")}, true, 401, 2, 2},
      {"401 without crumb", {StubReply::json(401, "{}")}, false, 401, 1, 0},
      {"500 twice", {StubReply::json(500, "{}")}, true, 500, 2, 1},
  };
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.name);
    server_.on("GET", "/q", c.replies);
    server_.clearRequests();
    YahooSession session(options());
    try {
      session.json("/q", {}, c.crumbed);
      ADD_FAILURE() << "no error";
    } catch (const LLMError& error) {
      EXPECT_EQ(error.kind(), LLMError::Kind::Http);
      EXPECT_EQ(error.status(), c.status);
    }
    EXPECT_EQ(server_.requestsTo("GET", "/q").size(), c.queries);
    EXPECT_EQ(server_.requestsTo("GET", "/v1/test/getcrumb").size(), c.crumbAsked);
  }
}

TEST_F(YahooSessionTest, AFailedCallStillSpacesTheNextOne) {
  server_.on("GET", "/q", {StubReply::json(404, "{}")});
  YahooSession session(options());
  EXPECT_THROW(session.json("/q", {}, false), LLMError);
  EXPECT_THROW(session.json("/q", {}, false), LLMError);
  ASSERT_EQ(sleeper_.sleeps().size(), 1u);
  EXPECT_NEAR(sleeper_.sleeps()[0], 0.35, 1e-9);
}

// A transport error's text without curl's "after N ms", which differs from one attempt to the
// next on a busy machine.
std::string untimed(std::string text) {
  const std::size_t after = text.find(" after ");
  const std::size_t ms = after == std::string::npos ? std::string::npos : text.find(" ms", after);
  if (ms != std::string::npos) text.erase(after, ms + 3 - after);
  return text;
}

TEST_F(YahooSessionTest, APassAsksAQueryHostThatRefusesOnceAndThenSkipsItUnspaced) {
  YahooSession::Options refusing = options();
  refusing.queryHost = "http://127.0.0.1:" + std::to_string(test::refusingLoopbackPort());
  YahooSession session(refusing);
  const auto refusal = [&] {
    try {
      session.json("/q", {}, true);
    } catch (const TransportError& error) {
      return error.kind() == TransportError::Kind::cannotConnect ? untimed(error.what()) : "another kind";
    } catch (const std::exception& error) {
      return std::string("another error: ") + error.what();
    }
    return std::string("no error");
  };

  // Outside a pass every call goes out, spaced: each crumb attempt visits the cookie host.
  const std::string first = refusal();
  EXPECT_TRUE(first.starts_with("Network error talking to 127.0.0.1")) << first;
  EXPECT_EQ(refusal(), first);
  EXPECT_EQ(cookieVisits(), 2u);
  EXPECT_EQ(sleeper_.sleeps().size(), 1u);
  EXPECT_FALSE(session.refused());

  // In a pass the first refusal is the last request: the others fail at once, unspaced.
  clock_.advance(1);
  session.beginPass();
  EXPECT_EQ(refusal(), first);
  EXPECT_TRUE(session.refused());
  for (int i = 0; i < 5; ++i) EXPECT_EQ(refusal(), first);
  EXPECT_EQ(cookieVisits(), 3u);
  EXPECT_EQ(sleeper_.sleeps().size(), 1u);
  EXPECT_EQ(untimed(session.endPass().value_or("")), first);
  EXPECT_EQ(session.endPass(), std::nullopt);

  // The next pass, and any call outside one, asks again.
  session.beginPass();
  EXPECT_EQ(refusal(), first);
  EXPECT_EQ(cookieVisits(), 4u);
  session.endPass();
}

TEST_F(YahooSessionTest, APassGoesOnAfterRefusalsOfOtherKinds) {
  server_.on("GET", "/q", {StubReply::json(404, "{}")});
  YahooSession session(options());
  session.beginPass();
  EXPECT_THROW(session.json("/q", {}, false), LLMError);
  EXPECT_THROW(session.json("/q", {}, false), LLMError);
  EXPECT_EQ(server_.requestsTo("GET", "/q").size(), 2u);
  EXPECT_FALSE(session.refused());
  EXPECT_EQ(session.endPass(), std::nullopt);
}

// A query host that answers with server errors twice in a pass is down for the pass, as one
// that refuses is: the later calls fail at once, unspaced and unsent.
TEST_F(YahooSessionTest, APassGivesUpOnAQueryHostThatAnswersServerErrorsTwice) {
  server_.on("GET", "/q", {StubReply::json(500, R"({"error":"busy"})")});
  YahooSession session(options());
  std::vector<std::string> told;
  session.beginPass(nullptr, [&](const std::string& line) { told.push_back(line); });
  EXPECT_THROW(session.json("/q", {}, false), LLMError);
  EXPECT_TRUE(session.refused());
  for (int i = 0; i < 5; ++i) EXPECT_THROW(session.json("/q", {}, false), TransportError);
  EXPECT_EQ(server_.requestsTo("GET", "/q").size(), 2u);
  EXPECT_EQ(sleeper_.sleeps(), std::vector<double>{3});  // the one retry wait, told
  EXPECT_EQ(told, (std::vector<std::string>{"127.0.0.1 answered 500; asking again in 3 s",
                                            "127.0.0.1 answered 500 twice; this pass does not ask it again"}));
  EXPECT_EQ(session.endPass(),
            "Network error talking to 127.0.0.1: answered 500 twice; this pass does not ask it again");
}

// The spacing of a pass is sat out silently until it adds up past a few seconds, then told.
TEST_F(YahooSessionTest, APassTellsItsSpacingWhenItAddsUp) {
  YahooSession session(options());
  std::vector<std::string> told;
  session.beginPass(nullptr, [&](const std::string& line) { told.push_back(line); });
  for (int i = 0; i < 20; ++i) session.json("/q", {}, false);
  session.endPass();
  EXPECT_EQ(sleeper_.sleeps().size(), 19u);
  EXPECT_EQ(told, std::vector<std::string>{"Waiting between Yahoo Finance requests (5 s so far)"});
}

}  // namespace
}  // namespace drovi
