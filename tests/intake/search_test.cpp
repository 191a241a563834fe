// The search services: their order and keys, each service's request and reply reading
// against a loopback stub, the date reader, and the outlet host and canonical address of
// a hit.
#include "drovi/intake/search.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "drovi/intake/gdelt.h"
#include "drovi/llm/llm.h"
#include "drovi/platform/secret_store.h"
#include "drovi/records/time_util.h"
#include "support/env_guard.h"
#include "support/fake_clock.h"
#include "support/stub_http_server.h"

namespace drovi {
namespace {

using test::EnvGuard;
using test::FakeClock;
using test::FakeSleeper;
using test::StubHttpServer;
using test::StubReply;
using test::StubRequest;

// 2025-03-05 12:00:00 UTC: noon, so that the day is the same in every local zone.
constexpr TimePoint kSearchNoon = 1'741'176'000;

// Comparing ids instead of services lets a failed expectation print the order as plain words.
// Repeats and order are kept, since both are part of what the tests check.
std::vector<std::string> ids(const std::vector<SearchService>& services) {
  std::vector<std::string> out;
  for (const SearchService& s : services) out.push_back(s.id());
  return out;
}

// Cuts a test off from the machine it runs on. The process-wide secret store is swapped for one in
// memory and the key variables are unset, so a developer's own keys cannot make a service ready. A
// test then adds back the keys it is about.
class SearchKeys : public ::testing::Test {
 protected:
  SearchKeys() {
    previous_ = useSecretStore(&secrets_);
    for (const char* name : {"PERPLEXITY_API_KEY", "BRAVE_API_KEY", "EXA_API_KEY", "DROVI_NO_KEYCHAIN"}) {
      env_.unset(name);
    }
  }
  // This body runs before the members are destroyed, so the earlier store is back in place while
  // secrets_ still exists, and no pointer to a dead store stays behind.
  ~SearchKeys() override { useSecretStore(previous_); }

  EnvGuard env_;
  MemorySecretStore secrets_;
  SecretStore* previous_ = nullptr;
};

// The ids are more than display text: they are matched against the stored order, and the keychain
// account is built from them, so changing one would also change where its key is looked up.
TEST(SearchServiceTable, FixedTexts) {
  EXPECT_EQ(ids({SearchService::perplexity, SearchService::brave, SearchService::exa, SearchService::gdelt}),
            (std::vector<std::string>{"perplexity", "brave", "exa", "gdelt"}));
  const std::vector<std::string> labels = {"Perplexity Search", "Brave News", "Exa", "GDELT (free, no key)"};
  const std::vector<std::string> variables = {"PERPLEXITY_API_KEY", "BRAVE_API_KEY", "EXA_API_KEY", ""};
  // The expected texts are matched to the services by position in allCases. A service added there
  // needs an entry at the same place in both lists, or the index runs past their ends.
  for (size_t i = 0; i < SearchService::allCases.size(); ++i) {
    const SearchService service = SearchService::allCases[i];
    EXPECT_EQ(service.label(), labels[i]);
    EXPECT_EQ(service.keyEnvironmentVariable(), variables[i]);
    EXPECT_EQ(service.account(), "search-" + service.id());
    EXPECT_EQ(service.needsKey(), service.id() != "gdelt");
    EXPECT_EQ(SearchService::fromID(service.id()), service);
  }
  // The lookup is exact: a capital letter is enough to make an id unknown, and the answer is then
  // none, not a default service.
  EXPECT_EQ(SearchService::fromID("Brave"), std::nullopt);
  EXPECT_EQ(SearchService::fromID(""), std::nullopt);
}

// A listed service stays when it has a key and is not in the off list, and GDELT is added at the
// end unless it is listed already or switched off. With keys for Exa and Brave, the order exa,
// brave and Exa off, Exa drops out, Brave stays and GDELT follows. Repeats are passed on as they
// stand, so exa, exa gives two entries.
TEST_F(SearchKeys, OrderKeepsReadyServicesAndAppendsGDELT) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> env;
    std::vector<std::string> order;
    std::vector<std::string> off;
    std::vector<std::string> expected;
  } cases[] = {
      {"empty order", {}, {}, {}, {"gdelt"}},
      {"defaults without keys", {}, {"perplexity", "brave", "exa", "gdelt"}, {}, {"gdelt"}},
      {"unknown id skipped", {{"BRAVE_API_KEY", "b"}}, {"brave", "bing"}, {}, {"brave", "gdelt"}},
      {"gdelt placed first", {{"EXA_API_KEY", "e"}}, {"gdelt", "exa"}, {}, {"gdelt", "exa"}},
      {"gdelt switched off", {}, {"gdelt"}, {"gdelt"}, {}},
      {"repeated id twice", {{"EXA_API_KEY", "e"}}, {"exa", "exa"}, {}, {"exa", "exa", "gdelt"}},
      {"paid one switched off",
       {{"EXA_API_KEY", "e"}, {"BRAVE_API_KEY", "b"}},
       {"exa", "brave"},
       {"exa"},
       {"brave", "gdelt"}},
      {"ids are case-sensitive", {{"BRAVE_API_KEY", "b"}}, {"Brave"}, {}, {"gdelt"}},
  };
  for (const Case& c : cases) {
    // Declared inside the loop so that its life ends with the row. A key left set from an earlier
    // row would make a service ready where the next row expects it to be dropped.
    EnvGuard env;
    for (const auto& [name, value] : c.env) env.set(name, value);
    EXPECT_EQ(ids(SearchService::order(c.order, c.off)), c.expected) << c.name;
  }
}

// The variable wins over the stored key, and the keychain switch affects the second source alone:
// with the keychain off, a key from the environment still counts. The stored key is written once,
// before the loop, so the rows differ just in their environment.
TEST_F(SearchKeys, KeyFromEnvironmentThenKeychainUnlessSwitchedOff) {
  secrets_.write("local.drovi.app", "search-brave", "from-keychain");
  struct Case {
    const char* name;
    std::optional<std::string> variable;  // BRAVE_API_KEY, none: unset
    bool noKeychain;
    std::optional<std::string> expected;
  } cases[] = {
      {"environment first", "from-env", false, "from-env"},
      {"empty variable falls to keychain", "", false, "from-keychain"},
      {"unset variable falls to keychain", std::nullopt, false, "from-keychain"},
      {"keychain switched off", "", true, std::nullopt},
      {"environment even with keychain off", "from-env", true, "from-env"},
  };
  for (const Case& c : cases) {
    EnvGuard env;
    // No value in the row means that the variable stays as the fixture left it, which is unset.
    if (c.variable) env.set("BRAVE_API_KEY", *c.variable);
    if (c.noKeychain) env.set("DROVI_NO_KEYCHAIN", "");
    EXPECT_EQ(SearchService(SearchService::brave).key(), c.expected) << c.name;
    // Readiness has to follow from the key lookup. If the two could differ, the order might offer
    // a service whose search then has no key to send.
    EXPECT_EQ(SearchService(SearchService::brave).isReady(), c.expected.has_value()) << c.name;
  }
  secrets_.write("local.drovi.app", "search-exa", "");
  EXPECT_EQ(SearchService(SearchService::exa).key(), std::nullopt);
  // GDELT answers with a present value, not with none. That is how a service that needs no key
  // still passes the same readiness check as the others.
  EXPECT_EQ(SearchService(SearchService::gdelt).key(), std::string());
}

// ---- Requests and replies against a stub ---------------------------------------------------

class SearchRequests : public SearchKeys {
 protected:
  // The base constructor has already cleared the key variables, so the ones set here stand. The
  // four addresses lead to one local stub, and three different short keys make it visible if a
  // service sent the key of another.
  SearchRequests() {
    // The trailing slash is deliberate. Joined carelessly with the path it would ask for //search,
    // while the tests look for requests to /search.
    env_.set("DROVI_PERPLEXITY_URL", server_.baseURL() + "/");
    env_.set("DROVI_BRAVE_URL", server_.baseURL());
    env_.set("DROVI_EXA_URL", server_.baseURL());
    env_.set("DROVI_GDELT_URL", server_.baseURL());
    env_.set("PERPLEXITY_API_KEY", "pk");
    env_.set("BRAVE_API_KEY", "bk");
    env_.set("EXA_API_KEY", "ek");
    context_.clock = &clock_;
    context_.http.sleeper = &sleeper_;
    context_.gate = &gate_;
  }

  // Declaration order matters here: the sleeper takes a pointer to the clock, and the gate takes
  // references to both, so the clock has to come first and the gate last.
  FakeClock clock_{kSearchNoon};
  FakeSleeper sleeper_{&clock_};
  GDELTGate gate_{clock_, sleeper_};
  StubHttpServer server_;
  SearchContext context_;
};

TEST_F(SearchRequests, EachServiceSendsItsOneRequest) {
  server_.on("POST", "/search", {StubReply::json(200, "{\"results\":[]}")});
  server_.on("GET", "/res/v1/news/search", {StubReply::json(200, "{\"results\":[]}")});
  server_.on("GET", "/api/v2/doc/doc", {StubReply::json(200, "{\"articles\":[]}")});
  // Two days before noon on 5 March is noon on 3 March, which gives the 03/03/2025 and 2025-03-03
  // expected below.
  const TimePoint since = kSearchNoon - 2 * 86'400;

  SearchService(SearchService::perplexity).search("oil & gas", since, 10, 30, context_);
  // Exa takes a full time and not just a day, so its start is moved four hours back to tell the
  // two apart: noon becomes 08:00:00Z, a value that a date-only format could not give.
  SearchService(SearchService::exa).search("oil & gas", since - 4 * 3600, 7, 30, context_);
  // Perplexity and Exa post to the same path on the stub, so their requests are told apart by
  // arrival: index 0 is Perplexity and index 1 is Exa. Swapping the two calls above would swap the
  // expectations.
  const std::vector<StubRequest> posts = server_.requestsTo("POST", "/search");
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[0].header("Authorization"), "Bearer pk");
  // Comparing parsed values instead of text keeps the check independent of spacing in the body,
  // while a missing or an extra field still fails it.
  EXPECT_EQ(JSONValue::parse(posts[0].body), JSONValue::object({{"query", "oil & gas"},
                                                                {"max_results", 10},
                                                                {"search_after_date_filter", "03/03/2025"},
                                                                {"search_type", "fast"}}));
  EXPECT_EQ(posts[1].header("x-api-key"), "ek");
  // Exa has a header of its own for the key, so a bearer header here would mean that another
  // service's way of signing had leaked in.
  EXPECT_EQ(posts[1].header("Authorization"), std::nullopt);
  EXPECT_EQ(
      JSONValue::parse(posts[1].body),
      JSONValue::object({{"query", "oil & gas"},
                         {"category", "news"},
                         {"numResults", 7},
                         {"startPublishedDate", "2025-03-03T08:00:00Z"},
                         {"contents", JSONValue::object({{"text", JSONValue::object({{"maxCharacters", 800}})}})}}));

  SearchService(SearchService::brave).search("oil & gas", since, 10, 30, context_);
  const std::vector<StubRequest> brave = server_.requestsTo("GET", "/res/v1/news/search");
  ASSERT_EQ(brave.size(), 1u);
  // The ampersand inside the query has to arrive as %26, or it would end the q parameter early.
  // The freshness range runs from the start day to the fake clock's day, 5 March.
  EXPECT_EQ(brave[0].query, "q=oil%20%26%20gas&count=10&freshness=2025-03-03to2025-03-05&extra_snippets=true");
  EXPECT_EQ(brave[0].header("X-Subscription-Token"), "bk");
  EXPECT_EQ(brave[0].header("Accept"), "application/json");

  // GDELT: at least 25 records; the span in whole hours, at least 1.
  struct GDELTCase {
    int limit;
    double ago;
    std::string records;
    std::string span;
  } gdelt[] = {{10, 20 * 60, "25", "1h"}, {40, 50.9 * 3600, "40", "50h"}, {25, -3600, "25", "1h"}};
  for (const GDELTCase& c : gdelt) {
    // Dropping the earlier requests makes the count of one below apply to this round alone.
    server_.clearRequests();
    // The start is taken back from the clock's present reading, not from fixed noon, so fake time
    // spent waiting between rounds does not enter the span. 20 minutes is raised to 1h, 50.9 hours
    // is cut to 50h, and a start one hour ahead also gives 1h.
    SearchService(SearchService::gdelt).search("strait", clock_.now() - c.ago, c.limit, 3600, context_);
    const std::vector<StubRequest> got = server_.requestsTo("GET", "/api/v2/doc/doc");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].query, "query=strait%20sourcelang%3Aenglish&mode=artlist&format=json&maxrecords=" + c.records +
                                "&timespan=" + c.span + "&sort=hybridrel");
    EXPECT_EQ(got[0].header("Authorization"), std::nullopt);
  }
  // Keys never travel in an address.
  for (const StubRequest& r : server_.requests()) {
    EXPECT_EQ(r.query.find("pk"), std::string::npos);
    EXPECT_EQ(r.query.find("bk"), std::string::npos);
  }
}

TEST_F(SearchRequests, RepliesBecomeHitsInTheirOrder) {
  const std::string perplexity = R"({"results":[
    {"title":"<b>Talks</b> resume","url":"https://a.com/1","snippet":"Both &amp; sides","date":"2025-03-01"},
    {"title":"No address","snippet":"x"},
    {"title":"Relative","url":"/local/page"},
    {"title":"Capital scheme","url":"HTTPS://b.com/x"},
    {"title":"Other scheme","url":"ftp://b.com/x"},
    {"title":"<p></p>","url":"https://b.com/markup"},
    {"title":42,"url":"https://b.com/number"},
    "not an object",
    {"title":"Undated","url":"http://c.com/2","date":"1 March 2025"}
  ]})";
  // Brave's description comes first and the extra snippets follow, joined by single spaces. The 7
  // among them is passed over, so the first entry reads "first second". A page_age without a zone
  // is read as UTC.
  const std::string brave = R"({"results":[
    {"title":"Extras only","url":"https://d.com/","extra_snippets":["first",7,"second"],"page_age":"2025-03-01T08:00:00"},
    {"title":"Both","url":"https://e.com/","description":"lead","extra_snippets":["more"]}
  ]})";
  const std::string exa =
      R"({"results":[{"title":"Exa item","url":"https://f.com/","text":"page text","publishedDate":"2025-03-01T08:00:00.250Z"}]})";
  // GDELT puts spaces before punctuation in its titles, and the reading takes them out. Its
  // snippet field is left aside, so the hit's snippet stays empty.
  const std::string gdelt =
      R"({"articles":[{"title":"Talks resume , officials say .","url":"https://g.com/","seendate":"20250301T080000Z","snippet":"ignored"}]})";

  struct Case {
    SearchService service;
    std::string reply;
    std::vector<SearchHit> expected;
  } cases[] = {
      {SearchService::perplexity,
       perplexity,
       {{"Talks resume", "https://a.com/1", "Both & sides", TimeUtil::parseIsoDay("2025-03-01")},
        {"Undated", "http://c.com/2", "", std::nullopt}}},
      {SearchService::brave,
       brave,
       {{"Extras only", "https://d.com/", "first second", 1'740'816'000},
        {"Both", "https://e.com/", "lead more", std::nullopt}}},
      {SearchService::exa, exa, {{"Exa item", "https://f.com/", "page text", 1'740'816'000.25}}},
      {SearchService::gdelt, gdelt, {{"Talks resume, officials say.", "https://g.com/", "", 1'740'816'000}}},
      {SearchService::perplexity, "[1,2]", {}},
      {SearchService::gdelt, R"({"results":[{"title":"t","url":"https://h.com/"}]})", {}},
      {SearchService::exa, R"({"results":{"title":"t"}})", {}},
  };
  // The last three rows have the wrong shape: a bare array, results where GDELT uses articles, and
  // an object where an array is due. They give no hits instead of an error.
  for (const Case& c : cases) {
    EXPECT_EQ(c.service.hits(JSONValue::parse(c.reply)), c.expected) << c.service.id() << " " << c.reply;
  }
  // The same reading behind a real request.
  server_.on("POST", "/search", {StubReply::json(200, exa)});
  // Index 2 is the Exa row of the table above, so a row put in before it would break this check.
  EXPECT_EQ(SearchService(SearchService::exa).search("q", kSearchNoon, 10, 30, context_), cases[2].expected);
}

TEST_F(SearchRequests, FailuresPassThroughUnchanged) {
  server_.on("POST", "/search", {StubReply::json(401, "{\"error\":\"bad key\"}")});
  try {
    SearchService(SearchService::perplexity).search("q", kSearchNoon, 10, 30, context_);
    // Reached just when the search returns normally. Without it, a swallowed error would let the
    // test pass.
    ADD_FAILURE() << "no error";
  } catch (const LLMError& error) {
    EXPECT_EQ(error.kind(), LLMError::Kind::Http);
    EXPECT_EQ(error.status(), 401);
  }
  // GDELT's gate refuses a wait it cannot keep.
  server_.on("GET", "/api/v2/doc/doc", {StubReply::json(200, "{\"articles\":[]}")});
  // The gate's setting is static, so it is not tied to this fixture's gate_. The first search goes
  // through, and the second, coming straight after it, is refused.
  GDELTGate::use(5);
  SearchService(SearchService::gdelt).search("q", kSearchNoon, 10, 30, context_);
  EXPECT_THROW(SearchService(SearchService::gdelt).search("q", kSearchNoon, 10, 30, context_), GDELTGate::Resting);
  // The setting would outlast this test and hold up later GDELT searches in the same process.
  // EXPECT_THROW does not end the test on failure, so this line is still reached then.
  GDELTGate::use(0);
}

// A time without a zone counts as UTC, an offset is taken off (10:00 at +02:00 is 08:00 UTC), and
// a bare day means its midnight in UTC. The whole text has to fit: "2025-03-01 junk" gives none,
// not the day it starts with. The quarter second is exact in binary, so plain equality works.
TEST(SearchHitDate, ReadsTheServicesSpellings) {
  const std::pair<std::optional<std::string>, std::optional<TimePoint>> cases[] = {
      {"2025-03-01T08:00:00Z", 1'740'816'000},
      {"2025-03-01T10:00:00+02:00", 1'740'816'000},
      {"2025-03-01T08:00:00.250Z", 1'740'816'000.25},
      {"2025-03-01T08:00:00", 1'740'816'000},
      {"20250301T080000Z", 1'740'816'000},
      {"2025-03-01", 1'740'787'200},
      {"1 March 2025", std::nullopt},
      {"2025-03-01 junk", std::nullopt},
      {"", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(SearchHit::date(text), expected) << text.value_or("(none)");
}

TEST(SearchHitAddress, HostAndCanonical) {
  const auto hit = [](std::string url) { return SearchHit{"t", std::move(url), "", std::nullopt}; };
  const std::pair<std::string, std::string> hosts[] = {
      {"https://WWW.Reuters.COM/World", "reuters.com"},
      {"https://news.www.example.org/", "news.www.example.org"},
      {"http://apnews.com:8080/x?q=1", "apnews.com"},
      {"not an address", "not an address"},
      {"www.bare-text", "bare-text"},
  };
  for (const auto& [url, host] : hosts) EXPECT_EQ(hit(url).host(), host) << url;

  // The same article however its address is spelled.
  const std::string same[] = {
      "https://www.reuters.com/world/Story-1",
      "http://reuters.com/world/story-1/",
      "https://Reuters.com//World/STORY-1?utm=x#top",
      "https://www.REUTERS.com:443/world/story-1///",
  };
  for (const std::string& url : same)
    EXPECT_EQ(hit(url).canonical(),
              "reuters.com"
              "world/story-1")
        << url;
  // Guards the other direction: folding the spellings together must not merge two different
  // stories of one outlet.
  EXPECT_NE(hit("https://reuters.com/world/story-2").canonical(), hit(same[0]).canonical());
  EXPECT_EQ(hit("not an address").canonical(), "not an address");
}

}  // namespace
}  // namespace drovi
