// Live scans on an engine with scripted models and stubbed search services: the query
// texts of a sphere, the model scan's signals, the search scan's write-ups and headlines,
// the hand-over to the model scan, the choice between the two, and the scanner line.
#include "drovi/scans/scans.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "drovi/database/store.h"
#include "drovi/intake/gdelt.h"
#include "drovi/providers/provider_registry.h"
#include "drovi/records/time_util.h"
#include "engine/engine_fixture.h"
#include "support/stub_http_server.h"
#include "support/test_sql.h"

namespace drovi {
namespace {

using test::FakeSleeper;
using test::StubHttpServer;
using test::StubReply;

// The text before the colon describes the sphere; the five phrases after it become search terms.
// The tests below rely on their number and order.
const Sphere kGeopolitics{"geopolitics", "Geopolitics",
                          "relations between states: alliances, summits, territorial disputes, sanctions, "
                          "diplomatic breaks"};

Question questionWith(const std::string& text) {
  Question q;
  q.text = text;
  return q;
}

// A query is the lowercased title with one phrase, and three of the five phrases are used even
// when the limit leaves room. A question gives its longer words, longest first and ties in text
// order: NATO, admit, Ukraine, before, 2030 become "ukraine before admit nato 2030". "Will" is
// left out although it is as long as "nato". "Will Iran win?" keeps only "iran", one word, and so
// gives no query.
TEST(ScanQueries, FromTheSphereAndItsQuestions) {
  const std::vector<Question> two = {questionWith("Will NATO admit Ukraine before 2030?"),
                                     questionWith("Will the EU lift sanctions on Belarus?"),
                                     questionWith("Third question never used for queries")};
  struct Case {
    const char* name;
    Sphere sphere;
    std::vector<Question> questions;
    std::int64_t limit;
    std::vector<std::string> expected;
  } cases[] = {
      {"three phrases then two questions",
       kGeopolitics,
       two,
       5,
       {"geopolitics alliances", "geopolitics summits", "geopolitics territorial disputes",
        "ukraine before admit nato 2030", "sanctions belarus lift"}},
      {"no questions",
       kGeopolitics,
       {},
       5,
       {"geopolitics alliances", "geopolitics summits", "geopolitics territorial disputes"}},
      {"limit", kGeopolitics, two, 2, {"geopolitics alliances", "geopolitics summits"}},
      {"no colon: the whole focus", {"x", "Energy", "oil, gas"}, {}, 5, {"energy oil", "energy gas"}},
      {"two colons: after the second", {"x", "Tech", "a: b: chips,  , ai"}, {}, 5, {"tech chips", "tech ai"}},
      {"a question of fewer than two long words adds nothing",
       {"x", "Tech", "d: chips"},
       {questionWith("Will Iran win?"), questionWith("Will chip exports fall?")},
       5,
       {"tech chips", "exports chip fall"}},
  };
  for (const Case& c : cases) EXPECT_EQ(scanQueries(c.sphere, c.questions, c.limit), c.expected) << c.name;
}

// The phrases go into one query joined by OR, with quotes around those of several words and
// parentheses only when there is more than one. Phrases under four characters are dropped, so
// "war" leaves nothing and the title stands in, while "grid" stays. At most six are kept: "jjjj"
// would be the seventh.
TEST(GDELTQueryOfSphere, PhrasesOrTitle) {
  const std::pair<Sphere, std::string> cases[] = {
      {kGeopolitics, "(alliances OR summits OR \"territorial disputes\" OR sanctions OR \"diplomatic breaks\")"},
      {{"x", "Power Grid", "about: war"}, "power grid"},
      {{"x", "Power", "about: rolling blackouts"}, "\"rolling blackouts\""},
      {{"x", "Power", "about: grid"}, "grid"},
      {{"x", "P", "a, bb, ccc, dddd, eeee, ffff, gggg, hhhh, iiii, jjjj"},
       "(dddd OR eeee OR ffff OR gggg OR hhhh OR iiii)"},
  };
  for (const auto& [sphere, query] : cases) EXPECT_EQ(gdeltQuery(sphere), query) << sphere.focus;
}

// Sets up an engine on which no provider or paid search service has a key until a test sets one,
// so results do not depend on the machine's environment. Perplexity and GDELT requests go to the
// local stub server. Model answers are scripted by provider name, and a test queues them before it
// starts the scan.
class Scans : public test::EngineFixture {
 protected:
  Scans() {
    for (const char* name : {"XAI_API_KEY", "ANTHROPIC_API_KEY", "OPENAI_API_KEY", "GEMINI_API_KEY",
                             "PERPLEXITY_API_KEY", "BRAVE_API_KEY", "EXA_API_KEY"}) {
      env_.unset(name);
    }
    env_.set("DROVI_NO_KEYCHAIN", "1");
    env_.set("DROVI_OLLAMA_URL", "http://127.0.0.1:9");
    env_.set("DROVI_PERPLEXITY_URL", server_.baseURL());
    env_.set("DROVI_GDELT_URL", server_.baseURL());
    context_.http.sleeper = &sleeper_;
    context_.gate = &gate_;
  }
  ~Scans() override { GDELTGate::use(0); }

  // Wraps a list in the object shape a scan reads. The text is made from the same JSON, so the two
  // forms of the answer agree.
  static LLMResponse stories(const JSONValue& list) {
    LLMResponse r;
    r.json = JSONValue::object({{"stories", list}});
    r.text = r.json->text();
    return r;
  }
  // Ordered by id because the tests address the stored rows by position.
  Rows signals() {
    return store().db().query(
        "SELECT source_kind, source_name, url, title, body, published_at FROM signal ORDER BY id");
  }
  void answerGDELT(const std::string& body) { server_.on("GET", "/api/v2/doc/doc", {StubReply::json(200, body)}); }

  // The order of these members matters: gate_ is built from sleeper_, so sleeper_ has to come
  // first.
  FakeSleeper sleeper_{&clock_};
  GDELTGate gate_{clock_, sleeper_};
  StubHttpServer server_;
  SearchContext context_;
  const std::string today_ = TimeUtil::isoDay(kNow);
};

// Of the seven entries three have a non-empty text as title and count as returned; the empty
// title, the number, the missing title and the bare string are passed over. "Port strike spreads!"
// makes the same slug as the first story and so the same address, which leaves two new rows.
TEST_F(Scans, ModelScanStoresTheStoriesOfASearchingModel) {
  const JSONValue answer = JSONValue::array({
      JSONValue::object({{"title", "Port strike spreads"},
                         {"summary", "Dockers walked out."},
                         {"reaction", "Split."},
                         {"source_url", "https://news.com/a"}}),
      JSONValue::object({{"title", "Port strike spreads!"}, {"summary", "Same slug."}}),
      JSONValue::object({{"title", "Bare"}, {"source_url", "news.com/b"}}),
      JSONValue::object({{"title", ""}, {"summary", "skipped"}}),
      JSONValue::object({{"title", 7}}),
      JSONValue::object({{"summary", "no title"}}),
      JSONValue("not an object"),
  });
  // The two providers differ in whether they can search X, which changes both the label before the
  // reaction and the end of the log line.
  struct Case {
    const char* provider;
    const char* key;
    std::string reaction;
    std::string searchLine;
  } cases[] = {
      {"grok", "XAI_API_KEY", " Reaction on X: ", " and X"},
      {"claude", "ANTHROPIC_API_KEY", " Reaction: ", " (no X search)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.provider);
    // Both rounds store the same addresses, so without this the second provider's stories would
    // count as known and the result would be 0 instead of 2.
    store().db().execute("DELETE FROM signal");
    log_.clear();
    ProviderConfig provider = builtIn(c.provider);
    // A name of its own shows which model is called: the request goes to the cheap model, while
    // the log line carries the provider's main one.
    provider.cheapModel = "cheap-model";
    script(c.provider).answer(stories(answer));
    EXPECT_EQ(modelScan(engine(), "ports", 3, provider), 2);
    EXPECT_EQ(script(c.provider).models().back(), "cheap-model");
    const Rows rows = signals();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].text("source_kind"), "scan");
    EXPECT_EQ(rows[0].text("source_name"), provider.name + " live scan");
    EXPECT_EQ(rows[0].text("url"), "scan://" + today_ + "/port-strike-spreads");
    EXPECT_EQ(rows[0].text("body"), "Dockers walked out." + c.reaction + "Split. Source: https://news.com/a");
    EXPECT_EQ(rows[0].real("published_at"), kNow);
    EXPECT_EQ(rows[1].text("title"), "Bare");
    // Without a summary or reaction the body stays empty, even though this entry gave "news.com/b"
    // as its source_url.
    EXPECT_EQ(rows[1].text("body"), "");
    EXPECT_EQ(logLines(), (std::vector<std::string>{"Live scan with " + provider.name + " (" + provider.model +
                                                        "), searching the web" + c.searchLine,
                                                    "Live scan returned 3 stories, 2 new"}));
  }
}

// The steps build on each other: the first call runs while no key is set and must throw before it
// logs anything, and the key set afterwards lets the same call find Grok.
TEST_F(Scans, ModelScanWithoutAProviderOrAnswer) {
  const auto error = llmErrorOf([&] { modelScan(engine(), "ports", 3); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind(), LLMError::Kind::NotConfigured);
  EXPECT_STREQ(error->what(),
               "A live scan needs a provider with search tools. Add a Grok, Claude or Gemini key in Settings.");
  EXPECT_TRUE(logLines().empty());

  // An answer without stories stores nothing and still closes its log; a failed call stores nothing.
  env_.set("XAI_API_KEY", "k");
  LLMResponse plain;
  plain.text = "no JSON";
  script("grok").answer(plain);
  EXPECT_EQ(modelScan(engine(), "ports", 3), 0);
  EXPECT_EQ(logLines().back(), "Live scan returned 0 stories, 0 new");
  script("grok").fail(LLMError::failed("down"));
  // A failed call reaches the caller as an error, unlike an answer without stories, which returns
  // 0.
  EXPECT_THROW(modelScan(engine(), "ports", 3), LLMError);
  EXPECT_TRUE(signals().empty());
}

// The search scan needs a sphere, no provider chosen by the caller, and a method other than
// "model". A method the code does not know, such as "searches", therefore counts as search.
TEST_F(Scans, ScanChoosesTheSearchScanOnlyForASphereWithoutAProvider) {
  env_.set("XAI_API_KEY", "k");
  answerGDELT(R"({"articles":[{"title":"Summit ends without deal","url":"https://a.com/1"}]})");
  const auto searchScans = [&] { return server_.requestsTo("GET", "/api/v2/doc/doc").size(); };
  struct Case {
    const char* name;
    bool sphere;
    bool provider;
    const char* method;
    bool searched;
  } cases[] = {
      {"sphere, search", true, false, "search", true},
      {"sphere, any other method", true, false, "searches", true},
      {"sphere, model method", true, false, "model", false},
      {"sphere, provider given", true, true, "search", false},
      {"free focus", false, false, "search", false},
  };
  for (const Case& c : cases) {
    editSettings([&](EngineSettings& s) { s.scanMethod = c.method; });
    // The server keeps its requests across the cases, so a search shows as growth of this count,
    // not as its value.
    const size_t before = searchScans();
    // Grok serves both routes, as the scanning model or as the writer of found stories, so each
    // case has an answer ready. The title carries the case name to keep the stories apart.
    script("grok").answer(
        stories(JSONValue::array({JSONValue::object({{"title", std::string("Written ") + c.name}})})));
    std::optional<Sphere> sphere;
    if (c.sphere) sphere = kGeopolitics;
    std::optional<ProviderConfig> provider;
    if (c.provider) provider = builtIn("grok");
    scan(engine(), "the focus text", 4, sphere, provider, context_);
    EXPECT_EQ(searchScans() > before, c.searched) << c.name;
    if (!c.searched) {
      // The model scan gets the focus text handed to scan, also when a sphere was given.
      EXPECT_NE(script("grok").calls().back().request.prompt.find("the focus text"), std::string::npos) << c.name;
    }
  }
}

// With no model key there is no writer, so the stories found are stored as they are. The two
// summit titles differ slightly but are grouped as one story, hence three results and two stories.
TEST_F(Scans, SearchScanKeepsHeadlinesWithoutAWriter) {
  // Two outlets carry one story; a second story has one outlet and no date.
  answerGDELT(R"({"articles":[
    {"title":"Summit ends without a deal","url":"https://www.a.com/summit","seendate":"20231114T200000Z"},
    {"title":"Summit ends without deal on trade","url":"https://b.com/summit","seendate":"20231114T210000Z"},
    {"title":"Border talks resume","url":"https://c.com/talks"}
  ]})");
  EXPECT_EQ(searchScan(engine(), kGeopolitics, 8, context_), 2);
  const Rows rows = signals();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].text("source_name"), "GDELT (free, no key) scan");
  EXPECT_EQ(rows[0].text("url"), "https://www.a.com/summit");
  EXPECT_EQ(rows[0].text("title"), "Summit ends without a deal");
  EXPECT_EQ(rows[0].text("body"), "Carried by a.com, b.com. Source: https://www.a.com/summit");
  // 20:00 UTC, the date of that same article and not the 21:00 of the second outlet. The undated
  // story below gets the time of the scan.
  EXPECT_EQ(rows[0].real("published_at"), 1'699'992'000);
  EXPECT_EQ(rows[1].real("published_at"), kNow);
  EXPECT_EQ(logLines(), (std::vector<std::string>{"Search scan of Geopolitics: 3 results, 2 stories kept as headlines",
                                                  "Search scan returned 2 stories, 2 new"}));
  // The GDELT query of the sphere, over 48 hours.
  const auto asked = server_.requestsTo("GET", "/api/v2/doc/doc");
  // GDELT is asked once, with the phrases joined by OR, where scanQueries would make three
  // separate queries. In the encoded query %28 is the opening parenthesis and %20 a space.
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_NE(asked[0].query.find("timespan=48h"), std::string::npos);
  EXPECT_NE(asked[0].query.find("query=%28alliances%20OR%20summits"), std::string::npos);
}

// A Perplexity key puts that service ahead of GDELT, and Grok's key provides the writer. The
// writer refers to a found story by its number, counted from 1, and through that number the stored
// signal gets its sources and date.
TEST_F(Scans, SearchScanHasTheDigestModelWriteUp) {
  env_.set("XAI_API_KEY", "k");
  env_.set("PERPLEXITY_API_KEY", "pk");
  // The first query gets the three results and the reply after it is empty, so further queries for
  // the sphere add nothing to the count.
  server_.on("POST", "/search",
             {StubReply::json(200, R"({"results":[
    {"title":"Summit ends without a deal","url":"https://a.com/1","snippet":"Leaders left.","date":"2023-11-14T10:00:00Z"},
    {"title":"Summit ends without deal","url":"https://b.com/2","snippet":"","date":"2023-11-14T12:00:00Z"},
    {"title":"Border talks resume quietly","url":"https://c.com/3","snippet":""}
  ]})"),
              StubReply::json(200, "{\"results\":[]}")});
  // Story 9 does not exist and "two" is no number; both entries are still stored, but without
  // sources. The empty title is dropped, which leaves five stories, and the second "Summit fails"
  // repeats a slug, which leaves four new.
  script("grok").answer(stories(JSONValue::array({
      JSONValue::object({{"story", 1}, {"title", "Summit fails"}, {"summary", "No deal."}, {"reaction", "Mixed."}}),
      JSONValue::object({{"story", 2}, {"title", "Talks resume"}, {"summary", "Quietly."}, {"reaction", "None."}}),
      JSONValue::object({{"story", 9}, {"title", "Out of range"}, {"summary", "Alone."}}),
      JSONValue::object({{"story", "two"}, {"title", "Not a number"}, {"summary", "Alone too."}}),
      JSONValue::object({{"story", 1}, {"title", "Summit fails!"}, {"summary", "Same slug."}}),
      JSONValue::object({{"story", 1}, {"title", ""}}),
  })));
  EXPECT_EQ(searchScan(engine(), kGeopolitics, 8, context_), 4);
  const Rows rows = signals();
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].text("source_name"), "Perplexity Search scan, Grok");
  EXPECT_EQ(rows[0].text("url"), "scan://" + today_ + "/summit-fails");
  // One snippet among the story's two results is enough for the reaction to be kept, and the
  // addresses of both results are listed.
  EXPECT_EQ(rows[0].text("body"), "No deal. Reaction: Mixed. Sources: https://a.com/1 https://b.com/2");
  // 12:00 UTC, the later of the story's two dates; a headline kept without a writer takes the date
  // of its own article instead.
  EXPECT_EQ(rows[0].real("published_at"), 1'699'963'200);
  // A story without snippets gets no reaction; without a date, now.
  EXPECT_EQ(rows[1].text("body"), "Quietly. Sources: https://c.com/3");
  EXPECT_EQ(rows[1].real("published_at"), kNow);
  EXPECT_EQ(rows[2].text("body"), "Alone.");
  EXPECT_EQ(rows[3].text("body"), "Alone too.");
  EXPECT_EQ(logLines(),
            (std::vector<std::string>{"Search scan of Geopolitics: 3 results, 2 stories, written up by Grok",
                                      "Search scan returned 5 stories, 4 new"}));
  const auto calls = script("grok").calls();
  // One request covers the found stories together, not one for each.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].request.purpose, "digest");
}

// A write-up that fails must not lose what the search found: the error stays inside the scan and
// the headline is stored. As the call never came back, no "written up by Grok" line is logged.
TEST_F(Scans, AFailedOrEmptyWriteUpFallsBackToHeadlines) {
  env_.set("XAI_API_KEY", "k");
  answerGDELT(R"({"articles":[{"title":"Summit ends without a deal","url":"https://a.com/1"}]})");
  script("grok").fail(LLMError::failed("down"));
  EXPECT_EQ(searchScan(engine(), kGeopolitics, 8, context_), 1);
  EXPECT_EQ(logLines(), (std::vector<std::string>{"Search scan of Geopolitics: 1 results, 1 stories kept as headlines",
                                                  "Search scan returned 1 stories, 1 new"}));
  log_.clear();
  // Removes the headline stored by the first half; the same address would otherwise count as known
  // and the second scan would return 0.
  store().db().execute("DELETE FROM signal");
  clock_.advance(400);
  // The call succeeds but its one entry has no title, so nothing can be stored from it. The log
  // then shows both steps, the write-up and the fall back to headlines.
  script("grok").answer(stories(JSONValue::array({JSONValue::object({{"title", ""}})})));
  EXPECT_EQ(searchScan(engine(), kGeopolitics, 8, context_), 1);
  EXPECT_EQ(logLines(),
            (std::vector<std::string>{"Search scan of Geopolitics: 1 results, 1 stories, written up by Grok",
                                      "Search scan of Geopolitics: 1 results, 1 stories kept as headlines",
                                      "Search scan returned 1 stories, 1 new"}));
}

// An empty list from the last search service leads to the model scan. Without a model the error
// has the same kind as in a direct model scan but a text of its own, which says that the search
// was tried first.
TEST_F(Scans, NothingFoundHandsOverToTheModelScanOrFails) {
  answerGDELT("{\"articles\":[]}");
  const auto error = llmErrorOf([&] { searchScan(engine(), kGeopolitics, 8, context_); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind(), LLMError::Kind::NotConfigured);
  EXPECT_STREQ(error->what(), "No search service answered, and no model with search is ready.");
  EXPECT_TRUE(signals().empty());

  env_.set("XAI_API_KEY", "k");
  log_.clear();
  clock_.advance(400);
  script("grok").answer(stories(JSONValue::array({JSONValue::object({{"title", "From the model"}})})));
  EXPECT_EQ(searchScan(engine(), kGeopolitics, 8, context_), 1);
  const std::vector<std::string> lines = logLines();
  // Guards the two lines read below; the model scan adds lines of its own after them, so the whole
  // log is not compared.
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "GDELT (free, no key) found nothing or did not answer; trying the next search service");
  EXPECT_EQ(lines[1], "No search service answered for Geopolitics; scanning with a model instead");
  // With no focus text from a caller, the prompt is built from the sphere's title, a colon and its
  // focus.
  EXPECT_NE(script("grok").calls().back().request.prompt.find("Geopolitics: relations between states"),
            std::string::npos);
  EXPECT_EQ(signals().front().text("url"), "scan://" + today_ + "/from-the-model");
}

// The steps add up, each keeping the keys and settings made before it. The answer names what a
// scan would use now: a search service with its writer, a model alone, or nothing when the method
// is "model" and no model has a key.
TEST_F(Scans, ScannerNamesTheServiceAndWriterOrTheScanModel) {
  EXPECT_EQ(scanner(engine()), "GDELT (free, no key), written up by no model (headlines only)");
  editSettings([](EngineSettings& s) { s.scanMethod = "model"; });
  EXPECT_EQ(scanner(engine()), std::nullopt);
  env_.set("XAI_API_KEY", "k");
  EXPECT_EQ(scanner(engine()), "Grok");
  // With GDELT switched off and no other service holding a key, the method "search" has nothing to
  // search with, so the model is named alone. The Brave key set next brings a service back, and
  // Grok becomes the writer again.
  editSettings([](EngineSettings& s) {
    s.scanMethod = "search";
    s.searchOff = {"gdelt"};
  });
  EXPECT_EQ(scanner(engine()), "Grok");
  env_.set("BRAVE_API_KEY", "bk");
  EXPECT_EQ(scanner(engine()), "Brave News, written up by Grok");
}

}  // namespace
}  // namespace drovi
