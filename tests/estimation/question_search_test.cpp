// The question searches: the queries made from a question's text, and the search block of
// the dossier as golden text against a stubbed search service.
#include "drovi/estimation/question_search.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "drovi/intake/gdelt.h"
#include "engine/engine_fixture.h"
#include "support/stub_http_server.h"

namespace drovi {
namespace {

using test::FakeSleeper;
using test::StubHttpServer;
using test::StubReply;

TEST(QuestionQueries, FromTheQuestionText) {
  // At 200 characters this one word passes the 180 allowed for the first query, so the cut falls
  // inside it. The second query and the GDELT one keep it whole.
  const std::string longCore(200, 'x');
  struct Case {
    const char* name;
    std::string text;
    // The expected value is the list of web queries, then the GDELT query. Key words of equal
    // length keep the question's order, as "russian exports" does, and GDELT gets the first three
    // where the web query takes up to five. With fewer than two key words the second web query is
    // left out and GDELT gets words from the text itself.
    QuestionQueries expected;
  } cases[] = {
      {"prefix and mark removed; never-key words dropped; longest first",
       "  Will Brent crude trade above $100 before more sanctions on Russian exports?\n",
       {{"Brent crude trade above $100 before more sanctions on Russian exports",
         "sanctions russian exports brent crude latest"},
        "sanctions russian exports"}},
      {"What will is removed whole",
       "What will the central bank decide?",
       {{"the central bank decide", "central decide bank latest"}, "central decide bank"}},
      {"lower-case will stays",
       "will the treaty hold.",
       {{"will the treaty hold", "treaty hold latest"}, "treaty hold"}},
      {"fewer than two key words", "How many ships?", {{"ships"}, "ships"}},
      {"the first four words for GDELT", "Which of EU or UK", {{"of EU or UK"}, "of EU or UK"}},
      {"a long core is cut for the first query only",
       "Will " + longCore + " and sanctions",
       {{longCore.substr(0, 180), longCore + " sanctions latest"}, longCore + " sanctions"}},
  };
  for (const Case& c : cases) EXPECT_EQ(questionQueries(c.text), c.expected) << c.name;
}

class QuestionSearchBlock : public test::EngineFixture {
 protected:
  QuestionSearchBlock() {
    // Keys set on the machine that runs the tests must not decide which service is asked, so the
    // other two are removed and only Perplexity gets one.
    for (const char* name : {"BRAVE_API_KEY", "EXA_API_KEY"}) env_.unset(name);
    env_.set("DROVI_NO_KEYCHAIN", "1");
    env_.set("PERPLEXITY_API_KEY", "pk");
    // Both services point at the stub server, so no request from these tests goes out to the
    // network.
    env_.set("DROVI_PERPLEXITY_URL", server_.baseURL());
    env_.set("DROVI_GDELT_URL", server_.baseURL());
    context_.http.sleeper = &sleeper_;
    context_.gate = &gate_;
    question_.text = "Will the Strait of Hormuz close to tankers?";
  }
  // use is a static call, so its effect outlives the fixture; setting 0 here keeps it from
  // carrying over into later tests in the same process.
  ~QuestionSearchBlock() override { GDELTGate::use(0); }

  // The order of these members matters: gate_ is built from sleeper_, and context_ holds pointers
  // to both, so they must be declared before it and are destroyed after it.
  FakeSleeper sleeper_{&clock_};
  GDELTGate gate_{clock_, sleeper_};
  StubHttpServer server_;
  SearchContext context_;
  Question question_;
};

TEST_F(QuestionSearchBlock, GoldenText) {
  // Twelve results: one repeated under another spelling of its address, two undated, one
  // snippet of 1,000 characters; the first query's results are the second's as well.
  const std::string longSnippet(1000, 's');
  std::string results = "{\"results\":[";
  const auto add = [&](const std::string& title, const std::string& url, const std::string& date,
                       const std::string& snippet) {
    // The text ends in '[' only before the first entry, so that one gets no comma. Values are
    // pasted in unescaped and must not contain quotes or backslashes.
    if (results.back() != '[') results += ",";
    results += "{\"title\":\"" + title + "\",\"url\":\"" + url + "\",\"snippet\":\"" + snippet + "\"" +
               (date.empty() ? "" : ",\"date\":\"" + date + "\"") + "}";
  };
  add("Undated first", "https://www.undated.org/a", "", "");
  add("Day 5", "https://news.com/5", "2023-11-05", "five");
  add("Long one", "https://long.com/x", "2023-11-10", longSnippet);
  for (int day = 1; day <= 4; ++day) {
    add("Day " + std::to_string(day), "https://news.com/" + std::to_string(day), "2023-11-0" + std::to_string(day), "");
  }
  // This differs from the earlier address in scheme, letter case and a closing slash, yet counts
  // as the same page. The first listing wins, although this one has the newer date.
  add("Day 5 again", "http://NEWS.com/5/", "2023-11-12", "repeat");
  add("Day 6", "https://news.com/6", "2023-11-06", "");
  add("Day 7", "https://news.com/7", "2023-11-07", "");
  // Eleven distinct results remain and the block holds ten. Undated ones sort last in the order
  // they came, so this one drops out. Day 8, added after it, stays, which shows that sorting comes
  // before the cut.
  add("Undated second", "https://undated.org/b", "", "");
  add("Day 8", "https://news.com/8", "2023-11-08", "");
  results += "]}";
  server_.on("POST", "/search", {StubReply::json(200, results), StubReply::json(200, "{\"results\":[]}")});

  const std::string block = questionSearchSection(engine(), question_, context_);
  EXPECT_EQ(block,
            "\nSEARCH RESULTS FOR THIS QUESTION (raw, from Perplexity Search, last 30 days, newest first; check them "
            "against the resolution criteria)\n"
            "- Long one (long.com, 2023-11-10): " +
                std::string(400, 's') +
                "\n"
                "- Day 8 (news.com, 2023-11-08)\n"
                "- Day 7 (news.com, 2023-11-07)\n"
                "- Day 6 (news.com, 2023-11-06)\n"
                "- Day 5 (news.com, 2023-11-05): five\n"
                "- Day 4 (news.com, 2023-11-04)\n"
                "- Day 3 (news.com, 2023-11-03)\n"
                "- Day 2 (news.com, 2023-11-02)\n"
                "- Day 1 (news.com, 2023-11-01)\n"
                "- Undated first (undated.org, undated)\n");
  // Both queries went out, for the last 30 days.
  const auto posts = server_.requestsTo("POST", "/search");
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(JSONValue::parse(posts[0].body)["query"], JSONValue("the Strait of Hormuz close to tankers"));
  EXPECT_EQ(JSONValue::parse(posts[1].body)["query"], JSONValue("tankers strait hormuz close latest"));
  // The date is written month first. Thirty days after it is 14 November 2023, the day on which
  // the test's clock stands.
  EXPECT_EQ(JSONValue::parse(posts[0].body)["search_after_date_filter"], JSONValue("10/15/2023"));
}

TEST_F(QuestionSearchBlock, NothingFoundGivesNoBlock) {
  // A failed search must not throw or leave a heading with nothing under it. GDELT is stubbed with
  // an empty list as well, so neither source has anything to offer and the section is an empty
  // string.
  server_.on("POST", "/search", {StubReply::json(500, "{}")});
  server_.on("GET", "/api/v2/doc/doc", {StubReply::json(200, "{\"articles\":[]}")});
  EXPECT_EQ(questionSearchSection(engine(), question_, context_), "");
}

}  // namespace
}  // namespace drovi
