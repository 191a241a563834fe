// One ingest pass on an engine with a fake clock, the seeded sources switched off and every
// service on a loopback stub: the feed step (age limit, cleared errors, failure lines), the
// forum feeds' waits on a fake sleeper, the GDELT rotation and spacing on a gate of the
// test's own, and the summary line.
#include "drovi/ingest/ingest_cycle.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <latch>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "drovi/database/settings_store.h"
#include "drovi/database/signal_store.h"
#include "drovi/database/store.h"
#include "drovi/intake/gdelt.h"
#include "drovi/platform/clock.h"
#include "drovi/records/signal.h"
#include "engine/engine_fixture.h"
#include "support/loopback_client.h"
#include "support/stub_http_server.h"
#include "support/test_sql.h"

namespace drovi {
namespace {

using test::StubReply;
using test::StubRequest;

// An RSS document of items (title, link, pubDate; an empty date leaves it out).
std::string rssOf(const std::vector<std::vector<std::string>>& items) {
  std::string doc = R"(<?xml version="1.0"?><rss version="2.0"><channel><title>T</title>)";
  for (const auto& item : items) {
    doc += "<item><title>" + item[0] + "</title><link>" + item[1] + "</link>";
    if (!item[2].empty()) doc += "<pubDate>" + item[2] + "</pubDate>";
    doc += "</item>";
  }
  return doc + "</channel></rss>";
}

StubReply rssReply(const std::string& body) {
  StubReply reply;
  reply.body = body;
  reply.contentType = "application/rss+xml";
  return reply;
}

// A GDELT answer with one article per title.
StubReply gdeltArticles(const std::vector<std::string>& titles) {
  std::string body = R"({"articles":[)";
  for (std::size_t i = 0; i < titles.size(); ++i) {
    if (i > 0) body += ",";
    body += R"({"url":"https://news.example/)" + titles[i] + R"(","title":")" + titles[i] +
            R"(","seendate":"20200101T000000Z","domain":"news.example"})";
  }
  return StubReply::json(200, body + "]}");
}

class IngestCycleTest : public test::EngineFixture {
 protected:
  IngestCycleTest() {
    store().db().execute("UPDATE source SET enabled = 0");
    env_.set("DROVI_GDELT_URL", server_.baseURL());
    env_.set("DROVI_NO_KEYCHAIN", "1");
    env_.unset("FRED_API_KEY");
    // No market series answers: the tape step fetches and stores nothing.
    server_.onPrefix("GET", "/v8/finance/chart/", {StubReply::json(404, "{}")});
    newGate();
  }

  void newGate() {
    HTTPOptions http;
    http.sleeper = &retrySleeper_;
    gate_ = std::make_unique<GDELTGate>(clock_, gateSleeper_, http);
  }

  IngestOptions options() {
    IngestOptions o;
    o.sleeper = &forumSleeper_;
    o.gate = gate_.get();
    o.feedHTTP.sleeper = &retrySleeper_;
    o.markets.chartAPI = server_.baseURL();
    o.markets.http.sleeper = &retrySleeper_;
    // No positioning answers either: the stub has no route for it.
    FuturesPositioning::Options cftc;
    cftc.api = server_.baseURL();
    cftc.http.sleeper = &retrySleeper_;
    o.positioning.futures = [cftc](const FuturesMarket& market, int weeks) {
      return FuturesPositioning::fetch(market.code, market.name, weeks, cftc);
    };
    FundFilings::Options sec;
    sec.dataAPI = sec.archive = server_.baseURL();
    sec.http.sleeper = &retrySleeper_;
    o.positioning.filings = [sec](const FundManager& manager, const std::string& contact) {
      return FundFilings::fetch(manager.cik, manager.name, contact, sec);
    };
    // No resolved market answers: the reference-case step stores nothing.
    o.predictionMarkets.polymarketAPI = o.predictionMarkets.manifoldAPI = o.predictionMarkets.polymarketPricesAPI =
        server_.baseURL();
    o.predictionMarkets.http.sleeper = &retrySleeper_;
    o.finance = &finance_;
    return o;
  }

  void spacing(std::int64_t minutes) {
    editSettings([&](EngineSettings& s) { s.gdeltMinutesBetween = minutes; });
  }

  void addFeed(const std::string& kind, const std::string& name, const std::string& path) {
    SignalStore(store().db(), systemClock()).addSource(kind, name, server_.url(path), true);
  }

  std::optional<FeedSource> source(const std::string& name) {
    for (const FeedSource& s : SignalStore(store().db(), systemClock()).sources()) {
      if (s.name == name) return s;
    }
    return std::nullopt;
  }

  std::string summary() {
    std::string found;
    for (const std::string& line : logLines()) {
      if (line.starts_with("Fetched ")) found = line;
    }
    return found;
  }

  // The GDELT queries the stub was asked, in order.
  std::vector<std::string> gdeltQueries() {
    std::vector<std::string> queries;
    for (const StubRequest& r : server_.requests()) {
      if (r.path != "/api/v2/doc/doc") continue;
      const std::size_t start = r.query.find("query=") + 6;
      queries.push_back(r.query.substr(start, r.query.find('&', start) - start));
    }
    return queries;
  }

  test::StubHttpServer server_;
  test::FakeSleeper forumSleeper_;
  test::FakeSleeper retrySleeper_;
  test::FakeSleeper gateSleeper_{&clock_};
  std::unique_ptr<GDELTGate> gate_;
  // The finance refresh asks the same stub, which knows none of its paths.
  test::FakeSleeper financeSleeper_;
  YahooSession finance_{[this] {
    YahooSession::Options o;
    o.queryHost = server_.baseURL();
    o.cookieHost = server_.baseURL();
    o.clock = &clock_;
    o.sleeper = &financeSleeper_;
    return o;
  }()};
};

TEST_F(IngestCycleTest, FeedItemsAtTheAgeLimitAreDroppedUndatedOnesKeptAndASuccessClearsTheError) {
  // kNow is Tue, 14 Nov 2023 22:13:20 UTC; the limit lies ten days before.
  server_.on("GET", "/news.rss",
             {rssReply(rssOf({{"At the limit", "https://n.example/a", "Sat, 04 Nov 2023 22:13:20 +0000"},
                              {"Just inside", "https://n.example/b", "Sat, 04 Nov 2023 22:13:21 +0000"},
                              {"Undated", "https://n.example/c", ""}}))});
  addFeed("rss", "News", "/news.rss");
  SignalStore(store().db(), systemClock()).markSourceFetched(source("News")->id, "earlier failure");

  const IngestReport first = ingest(engine(), options());
  EXPECT_EQ(first, (IngestReport{1, 2, 2, {}}));
  EXPECT_EQ(source("News")->lastError, "");
  EXPECT_EQ(summary(), "Fetched 2 items from 1 sources, 2 new");
  std::vector<Signal> stored = SignalStore(store().db(), systemClock()).pendingSignals(10);
  ASSERT_EQ(stored.size(), 2u);
  std::sort(stored.begin(), stored.end(), [](const Signal& a, const Signal& b) { return a.url < b.url; });
  EXPECT_EQ(stored[0].sourceKind, "rss");
  EXPECT_EQ(stored[0].sourceName, "News");
  EXPECT_EQ(stored[0].url, "https://n.example/b");
  EXPECT_EQ(stored[0].publishedAt, kNow - 864'000 + 1);
  EXPECT_EQ(stored[1].title, "Undated");

  // Again: the same items, nothing new.
  EXPECT_EQ(ingest(engine(), options()), (IngestReport{1, 2, 0, {}}));
}

TEST_F(IngestCycleTest, AFailingFeedCostsOnlyItselfAndIsNamedInTheSummary) {
  server_.on("GET", "/good.rss", {rssReply(rssOf({{"Fresh", "https://n.example/fresh", ""}}))});
  // The failing feed has a host of its own: a host that answers with server errors twice is
  // not asked again in the pass.
  test::StubHttpServer broken;
  broken.on("GET", "/broken.rss", {StubReply::json(500, R"({"error":"down"})")});
  server_.on("GET", "/page.rss", {StubReply::html(200, "<html><body>Not a feed</body></html>")});
  addFeed("rss", "Good", "/good.rss");
  SignalStore(store().db(), systemClock()).addSource("rss", "Broken", broken.url("/broken.rss"), true);
  addFeed("community", "Page", "/page.rss");

  IngestReport report = ingest(engine(), options());
  EXPECT_EQ(report.sources, 3);
  EXPECT_EQ(report.items, 1);
  EXPECT_EQ(report.added, 1);
  std::sort(report.failures.begin(), report.failures.end());
  ASSERT_EQ(report.failures.size(), 2u);
  EXPECT_TRUE(report.failures[0].starts_with("Broken: ")) << report.failures[0];
  EXPECT_TRUE(report.failures[1].starts_with("Page: ")) << report.failures[1];
  EXPECT_EQ(report.failures[1], "Page: the feed at " + server_.url("/page.rss") + " is not a feed (an HTML page)");
  EXPECT_EQ(summary(), "Fetched 1 items from 3 sources, 1 new, 2 sources failed");
  EXPECT_EQ("Page: " + source("Page")->lastError, report.failures[1]);
  EXPECT_TRUE(source("Page")->lastFetch);
  EXPECT_FALSE(source("Broken")->lastError.empty());
}

TEST_F(IngestCycleTest, ABatchTheDatabaseRefusesIsNamedAndNotCounted) {
  server_.on("GET", "/good.rss", {rssReply(rssOf({{"Fresh", "https://n.example/fresh", ""}}))});
  server_.on("GET", "/refused.rss", {rssReply(rssOf({{"Kept out", "https://refused.example/1", ""}}))});
  addFeed("rss", "Good", "/good.rss");
  addFeed("rss", "Refused", "/refused.rss");
  store().db().executeScript(
      "CREATE TRIGGER refuse BEFORE INSERT ON signal WHEN NEW.url LIKE 'https://refused.example/%' "
      "BEGIN SELECT RAISE(ABORT, 'injected'); END;");

  const IngestReport report = ingest(engine(), options());
  EXPECT_EQ(report.sources, 2);
  EXPECT_EQ(report.items, 2);
  EXPECT_EQ(report.added, 1);  // the refused batch is not counted
  EXPECT_TRUE(report.failures.empty());
  EXPECT_EQ(report.unstored, std::vector<std::string>{"the items of Refused: SQLite error 19: injected"});
  EXPECT_EQ(summary(), "Fetched 2 items from 2 sources, 1 new, 1 writes failed");
  const std::vector<std::string> lines = logLines();
  EXPECT_NE(
      std::find(lines.begin(), lines.end(), "Ingest: the items of Refused not stored (SQLite error 19: injected)"),
      lines.end());
  EXPECT_EQ(store().db().scalarInt("SELECT count(*) FROM signal WHERE url LIKE 'https://refused.example/%'"), 0);
}

TEST_F(IngestCycleTest, ForumFeedsAreReadOneAtATimeEightSecondsApart) {
  struct ForumCase {
    const char* name;
    int forumFeeds;
    bool refusing;  // the forum's host refuses every connection
    std::vector<double> sleeps;
  };
  // A forum that has not answered in the pass is owed no wait.
  const std::vector<ForumCase> cases = {
      {"one forum feed", 1, false, {}}, {"three forum feeds", 3, false, {8, 8}}, {"a refusing forum", 3, true, {}}};
  const std::string refusing = "http://127.0.0.1:" + std::to_string(test::refusingLoopbackPort());
  server_.onPrefix("GET", "/reddit.com/", {rssReply(rssOf({{"Post", "https://forum.example/p", ""}}))});
  server_.on("GET", "/other.rss", {rssReply(rssOf({{"Item", "https://n.example/i", ""}}))});
  server_.on("GET", "/api/v2/doc/doc", {gdeltArticles({})});
  for (const ForumCase& c : cases) {
    store().db().execute("DELETE FROM source");
    forumSleeper_.clear();
    addFeed("rss", "Other", "/other.rss");
    for (int i = 0; i < c.forumFeeds; ++i) {
      const std::string path = "/reddit.com/r/" + std::to_string(i) + ".rss";
      SignalStore(store().db(), systemClock())
          .addSource("community", "Forum " + std::to_string(i), c.refusing ? refusing + path : server_.url(path), true);
    }
    // A GDELT query naming the forum stays with the GDELT step.
    SignalStore(store().db(), systemClock()).addSource("gdelt", "GDELT: forum", "gdelt:reddit.com elections", true);
    newGate();
    const IngestReport report = ingest(engine(), options());
    EXPECT_EQ(forumSleeper_.sleeps(), c.sleeps) << c.name;
    EXPECT_EQ(report.sources, c.forumFeeds + 2) << c.name;
    EXPECT_EQ(report.failures.size(), c.refusing ? 3u : 0u)
        << c.name << ": " << ::testing::PrintToString(report.failures);
  }
  // Each wait is told before it is sat out.
  const std::vector<std::string> log = logLines();
  EXPECT_EQ(std::count(log.begin(), log.end(), "Waiting 8 s before the next forum feed"), 2);
}

TEST_F(IngestCycleTest, OneGDELTQueryRunsPerPassInRotationAndAFailureMovesItOn) {
  struct RotationCase {
    const char* name;
    std::optional<std::string> counter;  // none: no stored counter
    bool failing;                        // the chosen query fails
    std::string query;                   // the query asked
    std::string next;                    // the stored counter after the pass
  };
  const std::vector<RotationCase> cases = {
      {"counter 6 of four queries", "6", false, "gamma", "7"},
      {"no counter", std::nullopt, false, "alpha", "1"},
      {"a counter that is not a number", "six", false, "alpha", "1"},
      {"a failing query moves on too", "6", true, "gamma", "7"},
  };
  spacing(5);
  // Sources are taken by name: positions 0 to 3.
  SignalStore(store().db(), systemClock()).addSource("gdelt", "GDELT 1", "gdelt:alpha", true);
  SignalStore(store().db(), systemClock()).addSource("gdelt", "GDELT 2", "gdelt:beta", true);
  SignalStore(store().db(), systemClock()).addSource("gdelt", "GDELT 3", "gdelt:gamma", true);
  SignalStore(store().db(), systemClock()).addSource("gdelt", "GDELT 4", "gdelt:delta", true);
  for (const RotationCase& c : cases) {
    server_.clearRequests();
    newGate();
    if (c.counter) {
      SettingsStore(store().db()).set("gdelt.feed.next", *c.counter);
    } else {
      store().db().execute("DELETE FROM kv WHERE key = 'gdelt.feed.next'");
    }
    server_.on("GET", "/api/v2/doc/doc",
               {c.failing ? StubReply::json(500, R"({"error":"rejected"})") : gdeltArticles({"one", "two"})});
    const IngestReport report = ingest(engine(), options());
    EXPECT_EQ(gdeltQueries(), std::vector<std::string>{c.query}) << c.name;
    EXPECT_EQ(SettingsStore(store().db()).get("gdelt.feed.next"), c.next) << c.name;
    EXPECT_EQ(report.sources, 1) << c.name;
    EXPECT_EQ(report.failures.size(), c.failing ? 1u : 0u) << c.name;
  }

  // The gate's next slot is the spacing away after the last pass's query: the step ends
  // silently and the counter stays.
  server_.clearRequests();
  newGate();
  server_.on("GET", "/api/v2/doc/doc", {gdeltArticles({"three"})});
  ingest(engine(), options());
  ASSERT_EQ(gdeltQueries().size(), 1u);
  const IngestReport waiting = ingest(engine(), options());
  EXPECT_EQ(waiting, (IngestReport{0, 0, 0, {}}));
  EXPECT_EQ(gdeltQueries().size(), 1u);
  EXPECT_EQ(SettingsStore(store().db()).get("gdelt.feed.next"), "8");
}

TEST_F(IngestCycleTest, WithoutSpacingEveryQueryRunsUntilTheGateRests) {
  spacing(0);
  for (const char* q : {"alpha", "beta", "gamma"}) {
    SignalStore(store().db(), systemClock())
        .addSource("gdelt", std::string("GDELT ") + q, std::string("gdelt:") + q, true);
  }
  server_.on("GET", "/api/v2/doc/doc", {gdeltArticles({"one", "two"})});
  const IngestReport all = ingest(engine(), options());
  EXPECT_EQ(gdeltQueries(), (std::vector<std::string>{"alpha", "beta", "gamma"}));
  // GDELT items are not filtered by age (they were seen in 2020).
  EXPECT_EQ(all.sources, 3);
  EXPECT_EQ(all.items, 6);
  EXPECT_EQ(all.added, 2);
  EXPECT_EQ(SettingsStore(store().db()).get("gdelt.feed.next"), std::nullopt);

  // The first query is refused: the gate rests, and the step ends without trying the rest.
  server_.clearRequests();
  newGate();
  server_.on("GET", "/api/v2/doc/doc", {StubReply::json(429, "{}")});
  const IngestReport refused = ingest(engine(), options());
  EXPECT_EQ(gdeltQueries(), std::vector<std::string>{"alpha"});
  EXPECT_EQ(refused.sources, 1);
  ASSERT_EQ(refused.failures.size(), 1u);
  EXPECT_TRUE(refused.failures[0].starts_with("GDELT alpha: ")) << refused.failures[0];

  // Still resting at the next pass: nothing is counted and nothing fails.
  server_.clearRequests();
  const IngestReport resting = ingest(engine(), options());
  EXPECT_TRUE(gdeltQueries().empty());
  EXPECT_EQ(resting, (IngestReport{0, 0, 0, {}}));
  EXPECT_EQ(summary(), "Fetched 0 items from 0 sources, 0 new");
}

// Each step of fetches says so in the log before it asks anyone, so that a pass waiting on
// the network is never silent: the concurrent feeds, the forum's feeds and each GDELT query.
// The feed step measured on its own says nothing of it.
TEST_F(IngestCycleTest, EachStepOfFetchesIsToldBeforeItsFirstRequest) {
  spacing(0);
  std::mutex mutex;
  std::map<std::string, std::vector<std::string>> logWhenAsked;  // by path and query: the log then
  const auto recording = [&](StubReply reply) {
    return [&, reply](const StubRequest& request) {
      std::lock_guard<std::mutex> guard(mutex);
      logWhenAsked.try_emplace(request.path + "?" + request.query, logLines());
      return reply;
    };
  };
  const StubReply feed = rssReply(rssOf({{"Item", "https://n.example/i", ""}}));
  server_.onRequest("GET", "/a.rss", recording(feed));
  server_.onRequest("GET", "/b.rss", recording(feed));
  server_.onRequest("GET", "/reddit.com/", recording(feed), true);
  server_.onRequest("GET", "/api/v2/doc/doc", recording(gdeltArticles({"one"})));
  addFeed("rss", "A", "/a.rss");
  addFeed("rss", "B", "/b.rss");
  addFeed("community", "Forum 1", "/reddit.com/r/1.rss");
  addFeed("community", "Forum 2", "/reddit.com/r/2.rss");
  SignalStore(store().db(), systemClock()).addSource("gdelt", "GDELT alpha", "gdelt:alpha", true);
  SignalStore(store().db(), systemClock()).addSource("gdelt", "GDELT beta", "gdelt:beta", true);

  const IngestReport report = ingest(engine(), options());
  EXPECT_EQ(report.sources, 6);
  const auto toldBefore = [&](const std::string& asked, const std::string& line) {
    std::lock_guard<std::mutex> guard(mutex);
    const auto found = logWhenAsked.find(asked);
    if (found == logWhenAsked.end()) return ::testing::AssertionFailure() << asked << " was never asked";
    const std::vector<std::string>& log = found->second;
    if (std::find(log.begin(), log.end(), line) == log.end()) {
      return ::testing::AssertionFailure()
             << asked << " was asked before \"" << line << "\": " << ::testing::PrintToString(log);
    }
    return ::testing::AssertionSuccess();
  };
  for (const char* asked : {"/a.rss?", "/b.rss?"}) EXPECT_TRUE(toldBefore(asked, "Fetching 2 feeds \u2026"));
  for (const char* asked : {"/reddit.com/r/1.rss?", "/reddit.com/r/2.rss?"}) {
    EXPECT_TRUE(toldBefore(asked, "Fetching 2 forum feeds, one at a time \u2026"));
  }
  for (const std::string& query : {std::string("alpha"), std::string("beta")}) {
    std::string asked;
    {
      std::lock_guard<std::mutex> guard(mutex);
      for (const auto& [key, log] : logWhenAsked) {
        if (key.starts_with("/api/v2/doc/doc?") && key.find("query=" + query) != std::string::npos) asked = key;
      }
    }
    EXPECT_TRUE(toldBefore(asked, "Fetching the GDELT query GDELT " + query + " \u2026"));
  }
  const std::vector<std::string> log = logLines();
  const auto told = [](const std::vector<std::string>& lines) {
    return std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("Fetching "); });
  };
  const auto toldInThePass = told(log);
  EXPECT_EQ(toldInThePass, 4) << ::testing::PrintToString(log);  // two steps of feeds, two queries

  const std::vector<FeedSource> sources = SignalStore(store().db(), systemClock()).sources();
  readFeeds(engine(), sources, options());
  EXPECT_EQ(told(logLines()), toldInThePass);
}

TEST_F(IngestCycleTest, AGateThatTurnsAQueryBackEndsTheStepSilently) {
  spacing(0);
  for (const char* q : {"alpha", "beta"}) {
    SignalStore(store().db(), systemClock())
        .addSource("gdelt", std::string("GDELT ") + q, std::string("gdelt:") + q, true);
  }
  // Another caller's request is in flight on the gate: the pass's first query is turned back
  // with Resting, and the second is not tried.
  std::latch entered(1);
  std::latch release(1);
  server_.onRequest("GET", "/api/v2/doc/doc", [&](const StubRequest& request) {
    if (request.query.find("query=held") != std::string::npos) {
      entered.count_down();
      release.wait();
    }
    return gdeltArticles({"one"});
  });
  std::thread other([&] { GDELT::fetch("held", "held", 10, *gate_); });
  entered.wait();
  const IngestReport report = ingest(engine(), options());
  release.count_down();
  other.join();
  EXPECT_EQ(report, (IngestReport{1, 0, 0, {}}));
  EXPECT_EQ(gdeltQueries(), std::vector<std::string>{"held"});
  EXPECT_FALSE(source("GDELT alpha")->lastFetch);
}

// The chart service and the futures service both refuse the connection: the pass tries each
// once, and says so once, though the tape asks for every series and positioning for every
// market (the refused requests after the first fail at once, without connecting).
TEST_F(IngestCycleTest, AServiceThatCannotBeReachedIsTriedOncePerPass) {
  std::string chart, futures;
  {
    test::StubHttpServer a, b;  // two loopback ports, closed again at once
    chart = a.baseURL();
    futures = b.baseURL();
  }
  IngestOptions o = options();
  o.markets.chartAPI = chart;
  o.positioning.futures = nullptr;  // the real service, at DROVI_CFTC_URL
  o.positioning.http.sleeper = &retrySleeper_;
  env_.set("DROVI_CFTC_URL", futures);
  ingest(engine(), o);

  std::vector<std::string> unreachable;
  for (const std::string& line : logLines()) {
    if (line.starts_with("127.0.0.1 cannot be reached (")) unreachable.push_back(line);
  }
  ASSERT_EQ(unreachable.size(), 2u) << ::testing::PrintToString(logLines());
  for (const std::string& address : {chart, futures}) {
    const std::string port = address.substr(address.rfind(':') + 1);
    EXPECT_EQ(std::count_if(unreachable.begin(), unreachable.end(),
                            [&](const std::string& line) { return line.find("port " + port) != std::string::npos; }),
              1)
        << port << ": " << ::testing::PrintToString(unreachable);
  }
  for (const std::string& line : unreachable) EXPECT_TRUE(line.ends_with("; this pass does not ask it again")) << line;
  EXPECT_TRUE(retrySleeper_.sleeps().empty());
}

// Without a network every host fails at once (here each refuses the connection): the pass
// says so right after the concurrent feeds, with the number of sources it leaves untried,
// asks nothing more of any outside service and waits for nothing.
TEST_F(IngestCycleTest, WithoutANetworkThePassSaysSoAtItsStartAndSkipsTheRest) {
  const auto refusing = [] { return "http://127.0.0.1:" + std::to_string(test::refusingLoopbackPort()); };
  SignalStore sources(store().db(), systemClock());
  for (const char* name : {"Alpha", "Beta", "Gamma"}) sources.addSource("rss", name, refusing() + "/news.rss", true);
  const std::string forum = refusing();
  for (const char* name : {"Forum 1", "Forum 2"}) {
    sources.addSource("community", name, forum + "/reddit.com/r/" + name + ".rss", true);
  }
  sources.addSource("gdelt", "GDELT alpha", "gdelt:alpha", true);
  sources.addSource("gdelt", "GDELT beta", "gdelt:beta", true);
  env_.set("DROVI_GDELT_URL", refusing());
  IngestOptions o = options();
  o.markets.chartAPI = refusing();

  const IngestReport report = ingest(engine(), o);
  EXPECT_EQ(report.sources, 3);
  EXPECT_EQ(report.failures.size(), 3u);
  EXPECT_EQ(report.skipped, 3);
  const std::vector<std::string> log = logLines();
  // Two forum feeds and the one GDELT query of the rotation.
  const auto offline = std::find(log.begin(), log.end(), "Ingest: the network is unreachable: 3 sources skipped");
  ASSERT_NE(offline, log.end()) << ::testing::PrintToString(log);
  EXPECT_EQ(std::count(log.begin(), log.end(), *offline), 1);
  EXPECT_EQ(summary(), "Fetched 0 items from 3 sources, 0 new, 3 sources failed");
  EXPECT_TRUE(std::none_of(log.begin(), log.end(), [](const std::string& line) {
    return line.starts_with("Market tape: ") || line.starts_with("Yahoo Finance: ");
  })) << ::testing::PrintToString(log);
  // Positioning, the reference cases and the finance readings would have asked the stub.
  EXPECT_EQ(server_.requestCount(), 0u);
  EXPECT_FALSE(source("Forum 1")->lastFetch);
  EXPECT_FALSE(source("GDELT alpha")->lastFetch);
  for (const test::FakeSleeper* sleeper : {&forumSleeper_, &retrySleeper_, &gateSleeper_, &financeSleeper_}) {
    EXPECT_TRUE(sleeper->sleeps().empty());
  }
}

}  // namespace
}  // namespace drovi
