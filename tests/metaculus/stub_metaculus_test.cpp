// The stub site is what every test of the bot is judged against, so its rules are tested
// here: a body it takes that the site would refuse would let a wrong body pass everywhere.
#include "support/stub_metaculus.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "drovi/net/http.h"

namespace drovi {
namespace {

using test::StubMetaculus;

// Each test runs in a fixture object of its own, so the site starts with the same three posts and
// no forecasts, comments or refusals. The tests send raw bodies over HTTP and compare the status,
// then check what the site kept. Comments depend on forecasts: a post takes one only after its
// question has been forecast in the same test.
class StubSiteRules : public ::testing::Test {
 protected:
  // Post and question ids differ (10 and 11, 20 and 21, 30 and 31), so a body that mixes the two
  // up is caught. The order of the posts matters too: the listing checks at the end of the last
  // test go by position.
  StubSiteRules() {
    JSONValue numeric = test::sitePost(30, 31, "How many?", "numeric");
    site_.setPosts("t", {test::sitePost(10, 11, "Yes or no"), test::sitePost(20, 21, "Not yet forecast"), numeric});
  }

  // POSTs `body` as it is to the path under the base, with `token` ("" sends no header).
  int send(const std::string& path, const std::string& body, const std::string& token) {
    HTTPRequest request;
    request.method = "POST";
    request.url = site_.baseURL() + path;
    request.body = body;
    request.setHeader("Content-Type", "application/json");
    if (!token.empty()) request.setHeader("Authorization", "Token " + token);
    // Only the status is handed back, as the tests compare 400, 401 and 503 as plain numbers.
    return HTTP::exchange(request).status;
  }
  // Uses the site's own token, so a refusal in the body cases comes from the body and not from the
  // sign-in.
  int send(const std::string& path, const std::string& body) { return send(path, body, site_.token()); }

  // Both arguments are pasted in as raw JSON, not quoted or checked. That is what lets a case send
  // the id as text ("\"11\"") or as a fraction (11.5).
  static std::string yesNo(const std::string& question, const std::string& probability) {
    return R"([{"question": )" + question + R"(, "source": "api", "probability_yes": )" + probability +
           R"(, "probability_yes_per_category": null, "continuous_cdf": null}])";
  }
  // `text` is pasted in as raw JSON, so a caller brings its own quotes; a bare 5 sends a number
  // where text belongs.
  static std::string commentOn(const std::string& post, const std::string& text) {
    return R"({"text": )" + text + R"(, "parent": null, "included_forecast": true, "is_private": true, "on_post": )" +
           post + "}";
  }

  StubMetaculus site_;
};

// Most bodies differ from an accepted one in a single respect, so a wrong status points at one
// rule. The name of the case is printed with the failure.
TEST_F(StubSiteRules, TakesOnlyWellFormedYesNoForecasts) {
  struct Case {
    const char* name;
    std::string body;
    int status;
  };
  // In the two-forecast case, substr(1, size - 2) strips the square brackets from each one-element
  // array, which leaves two bare objects to join inside a new array. The accepted cases number
  // two, and the counts after the loop rely on that.
  const Case cases[] = {
      {"not JSON", "probability 0.4", 400},
      {"an object, not an array", R"({"question": 11, "source": "api", "probability_yes": 0.4,
          "probability_yes_per_category": null, "continuous_cdf": null})",
       400},
      {"two forecasts",
       "[" + yesNo("11", "0.4").substr(1, yesNo("11", "0.4").size() - 2) + "," +
           yesNo("11", "0.5").substr(1, yesNo("11", "0.5").size() - 2) + "]",
       400},
      {"a key missing", R"([{"question": 11, "source": "api", "probability_yes": 0.4, "continuous_cdf": null}])", 400},
      {"a key too many", R"([{"question": 11, "source": "api", "probability_yes": 0.4, "comment": "",
          "probability_yes_per_category": null, "continuous_cdf": null}])",
       400},
      {"a question not listed", yesNo("12", "0.4"), 400},
      {"the post id instead of the question id", yesNo("10", "0.4"), 400},
      {"the question id as text", yesNo("\"11\"", "0.4"), 400},
      {"the question id not whole", yesNo("11.5", "0.4"), 400},
      {"another source", R"([{"question": 11, "source": "bot", "probability_yes": 0.4,
          "probability_yes_per_category": null, "continuous_cdf": null}])",
       400},
      {"below 0.01", yesNo("11", "0.005"), 400},
      {"above 0.99", yesNo("11", "0.995"), 400},
      {"the probability as text", yesNo("11", "\"0.4\""), 400},
      {"with a distribution too", R"([{"question": 11, "source": "api", "probability_yes": 0.4,
          "probability_yes_per_category": null, "continuous_cdf": [0.1, 0.9]}])",
       400},
      {"yes/no on a numeric question", yesNo("31", "0.4"), 400},
      {"a distribution without a check", R"([{"question": 31, "source": "api", "probability_yes": null,
          "probability_yes_per_category": null, "continuous_cdf": [0.1, 0.9]}])",
       400},
      {"at 0.01", yesNo("11", "0.01"), 201},
      {"at 0.99", yesNo("11", "0.99"), 201},
  };
  for (const Case& c : cases) EXPECT_EQ(send("/questions/forecast/", c.body), c.status) << c.name;
  // Both accepted bodies are for question 11, so the list holds each forecast taken and not just
  // the latest for a question.
  EXPECT_EQ(site_.forecasts().size(), 2u);
  // Every refused body has to be recorded as well: 18 cases less the 2 taken leaves 16. The count
  // is read before the token checks below, which would otherwise have to be allowed for.
  EXPECT_EQ(site_.refusals().size(), std::size(cases) - 2);
  // The body is one the site takes with the right token, so only the missing header can lead to
  // 401.
  EXPECT_EQ(send("/questions/forecast/", yesNo("11", "0.4"), ""), 401);
  EXPECT_EQ(send("/questions/forecast/", yesNo("11", "0.4"), "other-token"), 401);
  // Still two: a well-formed forecast with a missing or wrong token is not stored.
  EXPECT_EQ(site_.forecasts().size(), 2u);
}

TEST_F(StubSiteRules, TakesOnlyWellFormedCommentsOnForecastPosts) {
  // Opens post 10 for comments, since question 11 belongs to it. ASSERT ends the test here on
  // failure, as the accepted cases below could not pass without this forecast.
  ASSERT_EQ(send("/questions/forecast/", yesNo("11", "0.4")), 201);
  struct Case {
    const char* name;
    std::string body;
    int status;
  };
  // The quotes are part of the JSON and do not count towards the length: 9,000 characters is the
  // longest text taken, and one more is refused.
  const std::string longest = "\"" + std::string(9000, 'x') + "\"";
  const std::string tooLong = "\"" + std::string(9001, 'x') + "\"";
  // 9,000 characters of two bytes each: characters are counted, not bytes.
  std::string wide = "\"";
  for (int i = 0; i < 9000; ++i) wide += "é";
  wide += "\"";
  // The first three cases are taken and the rest refused. Cases that alter a field which
  // commentOn() fixes, such as the parent or the privacy flag, are written out in full.
  const Case cases[] = {
      {"well formed", commentOn("10", "\"Pooled.\""), 201},
      {"9,000 characters", commentOn("10", longest), 201},
      {"9,000 two-byte characters", commentOn("10", wide), 201},
      {"9,001 characters", commentOn("10", tooLong), 400},
      {"empty text", commentOn("10", "\"\""), 400},
      {"text not text", commentOn("10", "5"), 400},
      {"on a post not forecast", commentOn("20", "\"Pooled.\""), 400},
      {"on the question id", commentOn("11", "\"Pooled.\""), 400},
      {"on a post unknown", commentOn("99", "\"Pooled.\""), 400},
      {"a parent", R"({"text": "x", "parent": 3, "included_forecast": true, "is_private": true, "on_post": 10})", 400},
      {"public", R"({"text": "x", "parent": null, "included_forecast": true, "is_private": false, "on_post": 10})",
       400},
      {"without the forecast",
       R"({"text": "x", "parent": null, "included_forecast": false, "is_private": true, "on_post": 10})", 400},
      {"a key missing", R"({"text": "x", "parent": null, "is_private": true, "on_post": 10})", 400},
      {"in an array", "[" + commentOn("10", "\"Pooled.\"") + "]", 400},
  };
  for (const Case& c : cases) EXPECT_EQ(send("/comments/create/", c.body), c.status) << c.name;
  // One post takes several comments: the three accepted ones are all on post 10, and all are kept.
  EXPECT_EQ(site_.comments().size(), 3u);
}

TEST_F(StubSiteRules, RefusalsOnRequestAndTheDistributionHook) {
  // The refusal holds for one forecast only: the same body gets 400 and then 201. Without an
  // argument the status is 400.
  site_.refuseNextForecast();
  EXPECT_EQ(send("/questions/forecast/", yesNo("11", "0.4")), 400);
  EXPECT_EQ(send("/questions/forecast/", yesNo("11", "0.4")), 201);
  // Here the caller chooses the status. The comment sent after the refused one can only be taken
  // because the forecast above has already gone through for post 10.
  site_.refuseNextComment(503);
  EXPECT_EQ(send("/comments/create/", commentOn("10", "\"x\"")), 503);
  EXPECT_EQ(send("/comments/create/", commentOn("10", "\"x\"")), 201);

  const std::string cdf = R"([{"question": 31, "source": "api", "probability_yes": null,
      "probability_yes_per_category": null, "continuous_cdf": [0, 0.5, 1]}])";
  std::vector<std::string> typesSeen;
  // With a check in place the site takes distributions, which it refuses without one. The check
  // gets the forecast and the question it is for, and an empty string lets the forecast through.
  // It holds `typesSeen` by reference, so no distribution may be sent once the test body has
  // ended.
  site_.checkDistributionsWith([&](const JSONValue& forecast, const JSONValue& question) {
    typesSeen.push_back(question["type"].stringValue().value_or(""));
    // [0, 0.5, 1] has three values, so the check returns "" and the forecast gets 201.
    return forecast["continuous_cdf"].arrayValue().size() == 3 ? "" : "wrong size";
  });
  EXPECT_EQ(send("/questions/forecast/", cdf), 201);
  // One entry shows that the check ran exactly once for the one distribution sent, and that it was
  // given the numeric question.
  EXPECT_EQ(typesSeen, std::vector<std::string>{"numeric"});

  // A forecast shows in the listing as this account's latest.
  const auto listed = JSONValue::parse(
      HTTP::get(site_.baseURL() + "/posts/?tournaments=t", {{"Authorization", "Token " + site_.token()}}, 30));
  // The positions follow the order of the fixture's posts: 0 was forecast with a probability, 1
  // not at all, and 2 with the distribution.
  EXPECT_FALSE(listed["results"][size_t{0}]["question"]["my_forecasts"]["latest"].isNull());
  EXPECT_TRUE(listed["results"][size_t{1}]["question"]["my_forecasts"]["latest"].isNull());
  EXPECT_FALSE(listed["results"][size_t{2}]["question"]["my_forecasts"]["latest"].isNull());
}

}  // namespace
}  // namespace drovi
