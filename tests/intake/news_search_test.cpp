// The news search across services against loopback stubs: the hand-over to the next
// service with its log line, the failure line and the day's counters, and the quiet empty
// answer when no service is usable.
#include "drovi/intake/news_search.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "drovi/database/settings_store.h"
#include "drovi/database/store.h"
#include "drovi/intake/gdelt.h"
#include "drovi/records/time_util.h"
#include "engine/engine_fixture.h"
#include "support/stub_http_server.h"

namespace drovi {
namespace {

using test::FakeSleeper;
using test::StubHttpServer;
using test::StubReply;
using test::StubRequest;

// Titles go in unescaped, so they must hold no quotes or backslashes. The position in the list
// gives each article its own address.
std::string articles(const std::vector<std::string>& titles) {
  std::string out = "{\"articles\":[";
  for (size_t i = 0; i < titles.size(); ++i) {
    out += (i ? "," : "") + std::string("{\"title\":\"") + titles[i] + "\",\"url\":\"https://g.com/" +
           std::to_string(i) + "\"}";
  }
  return out + "]}";
}

class NewsSearch : public test::EngineFixture {
 protected:
  NewsSearch() {
    // A key from the developer's own environment would make a service usable that the test does
    // not expect, so all three are removed and each test sets the ones it needs.
    for (const char* name : {"PERPLEXITY_API_KEY", "BRAVE_API_KEY", "EXA_API_KEY"}) env_.unset(name);
    env_.set("DROVI_NO_KEYCHAIN", "1");
    // All four services share one stub; the tests tell them apart by path.
    for (const char* name : {"DROVI_PERPLEXITY_URL", "DROVI_BRAVE_URL", "DROVI_EXA_URL", "DROVI_GDELT_URL"}) {
      env_.set(name, server_.baseURL());
    }
    context_.http.sleeper = &sleeper_;
    context_.gate = &gate_;
  }
  // A search sets the process-wide spacing from the engine settings, so it has to be put back for
  // the tests that follow.
  ~NewsSearch() override { GDELTGate::use(0); }

  NewsSearchResult search(const std::vector<std::string>& queries, bool patient = false) {
    // The fourth value is the separate wording for GDELT, which does not use the query list. The
    // time is one day before kNow.
    return searchNews(engine(), queries, "gdelt words", kNow - 86'400, patient, context_);
  }
  std::optional<std::string> counter(const std::string& id) {
    // Reads the stored text itself, so a counter never written (nullopt) can be told from one that
    // holds "0".
    return SettingsStore(store().db()).get("search." + id + "." + TimeUtil::isoDay(kNow));
  }

  FakeSleeper sleeper_{&clock_};
  // Takes references to the clock and the sleeper, so it is declared after sleeper_, and context_
  // holds its address.
  GDELTGate gate_{clock_, sleeper_};
  StubHttpServer server_;
  SearchContext context_;
};

TEST_F(NewsSearch, HandsOverToTheNextServiceWithALogLine) {
  env_.set("PERPLEXITY_API_KEY", "pk");
  env_.set("EXA_API_KEY", "ek");
  // GDELT is not named here and still gets its turn after the listed services.
  editSettings([](EngineSettings& s) { s.searchOrder = {"exa", "perplexity"}; });
  // Exa and Perplexity share the path "/search": the first answers empty, the second fails.
  server_.on("POST", "/search", {StubReply::json(200, "{\"results\":[]}"), StubReply::json(401, "{}")});
  server_.on("GET", "/api/v2/doc/doc", {StubReply::json(200, articles({"Strait reopens", "Tankers return"}))});

  const NewsSearchResult result = search({"first", "second"});
  ASSERT_EQ(result.service, SearchService::gdelt);
  ASSERT_EQ(result.hits.size(), 2u);
  EXPECT_EQ(result.hits[0].title, "Strait reopens");
  EXPECT_EQ(logLines(), (std::vector<std::string>{
                            "Exa found nothing or did not answer; trying the next search service",
                            "Perplexity Search found nothing or did not answer; trying the next search service"}));
  const std::vector<StubRequest> gdelt = server_.requestsTo("GET", "/api/v2/doc/doc");
  ASSERT_EQ(gdelt.size(), 1u);
  EXPECT_NE(gdelt[0].query.find("query=gdelt%20words%20sourcelang"), std::string::npos);
  // Two queries for each of the two services. The script has two replies and the last one repeats
  // for the rest.
  EXPECT_EQ(server_.requestsTo("POST", "/search").size(), 4u);
  // Only the service that answered is counted.
  EXPECT_EQ(counter("gdelt"), "1");
  EXPECT_EQ(counter("exa"), std::nullopt);
  EXPECT_EQ(counter("perplexity"), std::nullopt);
}

TEST_F(NewsSearch, OneFailedSearchOfThreeIsLoggedAndTwoCounted) {
  env_.set("BRAVE_API_KEY", "bk");
  // Placed before the search so that the first count has to deal with an unreadable value.
  SettingsStore(store().db()).set("search.brave." + TimeUtil::isoDay(kNow), "junk");
  // Answers by the text of the query and not by order of arrival. Three characters are cut after
  // "q=", so the queries used here must be three letters long.
  server_.onRequest("GET", "/res/v1/news/search", [](const StubRequest& request) {
    if (request.query.starts_with("q=bad")) return StubReply::json(403, "{}");
    return StubReply::json(200, "{\"results\":[{\"title\":\"Hit for " + request.query.substr(2, 3) +
                                    "\",\"url\":\"https://b.com/" + request.query.substr(2, 3) + "\"}]}");
  });
  const NewsSearchResult result = search({"one", "bad", "two"});
  ASSERT_EQ(result.service, SearchService::brave);
  // The hits follow the order of the queries, with the failed one simply left out.
  ASSERT_EQ(result.hits.size(), 2u);
  EXPECT_EQ(result.hits[0].title, "Hit for one");
  EXPECT_EQ(result.hits[1].title, "Hit for two");
  EXPECT_EQ(logLines(), std::vector<std::string>{"Brave News: 1 of 3 searches failed"});
  // A stored value that is no number counts as 0.
  EXPECT_EQ(counter("brave"), "2");
  // One failed query is no reason to hand over: the service gave hits, so GDELT is not asked.
  EXPECT_TRUE(server_.requestsTo("GET", "/api/v2/doc/doc").empty());
  search({"one"});
  EXPECT_EQ(counter("brave"), "3");
}

TEST_F(NewsSearch, NoServiceMeansNoHitsAndNoLine) {
  // GDELT needs no key, so it has to be switched off for no service to remain.
  editSettings([](EngineSettings& s) { s.searchOff = {"gdelt"}; });
  const NewsSearchResult result = search({"anything"});
  EXPECT_TRUE(result.hits.empty());
  EXPECT_EQ(result.service, std::nullopt);
  EXPECT_TRUE(logLines().empty());
  EXPECT_EQ(server_.requestCount(), 0u);
}

TEST_F(NewsSearch, AnEmptyQueryListPassesAKeyedServiceOver) {
  env_.set("EXA_API_KEY", "ek");
  server_.on("GET", "/api/v2/doc/doc", {StubReply::json(200, articles({"Found"}))});
  const NewsSearchResult result = search({});
  EXPECT_EQ(result.service, SearchService::gdelt);
  EXPECT_EQ(logLines(),
            std::vector<std::string>{"Exa found nothing or did not answer; trying the next search service"});
  // With no queries there is nothing to send to Exa, yet it is passed over with the usual line.
  // GDELT can still answer because it has its own wording.
  EXPECT_TRUE(server_.requestsTo("POST", "/search").empty());
}

TEST_F(NewsSearch, TheSpacingSettingSetsTheGateAndThePatientWait) {
  server_.on("GET", "/api/v2/doc/doc", {StubReply::json(200, articles({"Found"}))});
  struct Case {
    std::int64_t minutes;
    double spacing;
  } cases[] = {{0, 6}, {5, 300}};
  for (const Case& c : cases) {
    editSettings([&](EngineSettings& s) { s.gdeltMinutesBetween = c.minutes; });
    // A patient call waits one spacing for its slot; an impatient one waits 30 s at most.
    search({});
    // The first search applied the setting and took the open slot, so the next one faces a full
    // spacing. Clearing here leaves just that wait in the total.
    sleeper_.clear();
    EXPECT_EQ(GDELTGate::spacing(), c.spacing);
    EXPECT_EQ(search({}, true).service, SearchService::gdelt) << c.minutes;
    EXPECT_EQ(sleeper_.total(), c.spacing) << c.minutes;
    const std::optional<SearchService> impatient = search({}, false).service;
    // At 0 minutes the slot is 6 seconds away and the search succeeds; at 5 minutes it is 300
    // away, over the limit of 30, and no service is left to answer.
    EXPECT_EQ(impatient.has_value(), c.spacing <= 30) << c.minutes;
    // Opens the slot for the next case, whose first search must not have to wait.
    clock_.advance(c.spacing);
  }
}

TEST_F(NewsSearch, CountersLoseNothingToConcurrentWriters) {
  // Two connections to one file, as two processes would have.
  Store other(dir_.file("drovi.sqlite").string());
  // Each thread works through its own store. If adding one were a separate read and write, two
  // writers could read the same number and store the same sum, and the total would end below 100.
  const auto add = [this](Store& store) {
    SearchCountStore counts(store.db(), clock_);
    for (int i = 0; i < 50; ++i) counts.recordSearches("gdelt", 1);
  };
  std::thread a(add, std::ref(store()));
  std::thread b(add, std::ref(other));
  a.join();
  b.join();
  EXPECT_EQ(counter("gdelt"), "100");
  SearchCountStore counts(store().db(), clock_);
  // Zero and negative amounts leave the counter as it is, so it can never go down this way.
  counts.recordSearches("gdelt", 0);
  counts.recordSearches("gdelt", -4);
  EXPECT_EQ(counter("gdelt"), "100");
}

}  // namespace
}  // namespace drovi
