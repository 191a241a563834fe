// The tournament round on a temporary database against a loopback stand-in of the site: what
// each marker makes the round do, the yes/no forecast with its posted body, clamping and
// comment, retries after a refused forecast or comment, the comment texts, reading outcomes
// back, and the token staying out of every failure text, log line and row.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "drovi/database/forecast_store.h"
#include "drovi/database/question_store.h"
#include "drovi/database/settings_store.h"
#include "drovi/database/store.h"
#include "drovi/json/json_value.h"
#include "drovi/metaculus/metaculus_client.h"
#include "drovi/metaculus/metaculus_round.h"
#include "drovi/platform/text.h"
#include "drovi/records/engine_settings.h"
#include "panel/panel_run_fixture.h"
#include "support/forecast_rows.h"
#include "support/stub_http_server.h"
#include "support/test_sql.h"

namespace drovi {
namespace {

using test::StubHttpServer;
using test::StubReply;
using test::StubRequest;

// Tests of metaculusRound, readMetaculusOutcomes and metaculusComment, run through the real engine
// with a scripted panel member and a stub HTTP server in place of the site. RoundSite holds the
// canned replies and records what it is sent; the fixture points the environment at it before a
// test body runs. A test lists posts, may set markers in the settings store or queue refusals,
// runs a round and then compares the recorded requests, the markers, the stored rows and the log
// lines. Markers, rows, reply queues and recorded requests outlive a round, so tests with a second
// round clear the requests or compare against counts taken earlier.
const std::string kRoundToken = "round-token-5f1e0c9a7b3d";

// A plain substring search that goes by length, so it also works on raw file bytes with zero bytes
// in them, as the token test needs.
bool roundMentions(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Rounds to a whole percent without the sign: 0.644 gives "64". Used to build the log line
// expected for a pooled value that the test reads from the database.
std::string roundPercent(double probability) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.0f", probability * 100);
  return buffer;
}

// One post of the site's listing: a question of `type`, open, resolving in 2030.
JSONValue roundPost(std::int64_t postID, std::int64_t questionID, const std::string& title,
                    const std::string& type = "binary") {
  // The outer id is the post's and the inner one the question's, and the two are kept different on
  // purpose: forecasts and markers go by the question id, comments and outcome reads by the post
  // id. There is no "my_forecasts" here, so the account counts as not having forecast yet; tests
  // that need one add it to a copy.
  return JSONValue::object(
      {{"id", JSONValue(postID)},
       {"title", JSONValue(title)},
       {"question", JSONValue::object({{"id", JSONValue(questionID)},
                                       {"title", JSONValue(title)},
                                       {"type", JSONValue(type)},
                                       {"status", JSONValue("open")},
                                       {"resolution_criteria", JSONValue("Resolves yes if it happens.")},
                                       {"scheduled_resolve_time", JSONValue("2030-01-01T00:00:00Z")}})}});
}

// The site as the round sees it: listings by tournament, outcomes by post, and the answers
// to forecasts and comments (a queue each, the last repeating); every request that does not
// carry "Token " and the token is refused with 401.
class RoundSite {
 public:
  // The handlers capture this and refer to the members, so the object has to stay where it was
  // built.
  RoundSite() {
    // One handler serves both the listing at "/posts/" and the single posts below it; answerGet
    // tells them apart by path.
    server_.onRequest(
        "GET", "/posts/", [this](const StubRequest& request) { return answerGet(request); }, true);
    // The queue is handed on by reference, so that next takes replies off the member itself and a
    // later forecastReplies call replaces what is still waiting.
    server_.onRequest("POST", "/questions/forecast/",
                      [this](const StubRequest& request) { return next(request, forecastReplies_); });
    server_.onRequest("POST", "/comments/create/",
                      [this](const StubRequest& request) { return next(request, commentReplies_); });
  }

  std::string baseURL() const { return server_.baseURL(); }

  // Replaces the tournament's earlier listing and leaves the others alone, which lets a loop list
  // a new question under the same name. The text is made here, so later changes to the caller's
  // values have no effect on the reply.
  void list(const std::string& tournament, std::vector<JSONValue> posts) {
    std::lock_guard<std::mutex> guard(lock_);
    // Starts as an array so that a tournament without posts still answers with "results": [] and
    // counts as a good, empty listing. A tournament that was never listed gets a 404 instead.
    JSONValue results = JSONValue::Array{};
    for (JSONValue& post : posts) results.push(std::move(post));
    listings_[tournament] = JSONValue::object({{"results", results}}).text();
  }
  // The value goes under "question" as given, whatever its type, so a test can also send a
  // malformed reply such as a bare string there.
  void outcome(std::int64_t postID, JSONValue question) {
    std::lock_guard<std::mutex> guard(lock_);
    outcomes_[postID] = JSONValue::object({{"question", std::move(question)}}).text();
  }
  // Sets the whole queue anew, dropping replies not yet used. With {400, 201} the first forecast
  // is refused and the later ones are taken; with {400} alone each one is refused.
  void forecastReplies(std::vector<StubReply> replies) {
    std::lock_guard<std::mutex> guard(lock_);
    forecastReplies_ = std::move(replies);
  }
  void commentReplies(std::vector<StubReply> replies) {
    std::lock_guard<std::mutex> guard(lock_);
    commentReplies_ = std::move(replies);
  }

  std::vector<StubRequest> requests() const { return server_.requests(); }
  std::size_t requestCount() const { return server_.requestCount(); }
  // Includes the requests that were answered with an error, so the size counts attempts and not
  // successes: one forecast answered with 502 still gives one body.
  std::vector<JSONValue> bodiesPostedTo(const std::string& path) const {
    std::vector<JSONValue> bodies;
    for (const StubRequest& request : server_.requestsTo("POST", path))
      bodies.push_back(JSONValue::parse(request.body));
    return bodies;
  }
  // The outcome reads, by path.
  std::vector<std::string> outcomeReads() const {
    std::vector<std::string> paths;
    for (const StubRequest& request : server_.requests()) {
      // The listing is a GET under the same prefix, so it has to be left out by its exact path;
      // its query is held apart from the path and does not matter here.
      if (request.method == "GET" && request.path != "/posts/") paths.push_back(request.path);
    }
    return paths;
  }
  // Forgets the recorded requests but keeps listings, outcomes and reply queues, so a following
  // round meets the site in the same state while its requests are counted from zero.
  void clear() { server_.clearRequests(); }

 private:
  // Compares the whole header value, so a missing prefix or a changed token is refused just like a
  // missing header.
  bool authorised(const StubRequest& request) const {
    return request.header("Authorization") == "Token " + kRoundToken;
  }

  StubReply answerGet(const StubRequest& request) {
    // Checked before anything is looked up, so a request without the token shows up as a failed
    // round even where the path is known.
    if (!authorised(request))
      return StubReply::json(401, R"({"detail":"Authentication credentials were not provided."})");
    // The server answers while the test's thread waits in the round, so the maps are read under
    // the same lock the setters take.
    std::lock_guard<std::mutex> guard(lock_);
    if (request.path == "/posts/") {
      for (const auto& entry : listings_) {
        // The "&" closes the name: without it a listing for "T" would also answer a request for
        // "T2". It also means that the request must carry a further parameter after the
        // tournament.
        if (roundMentions(request.query, "tournaments=" + entry.first + "&")) return StubReply::json(200, entry.second);
      }
      return StubReply::json(404, R"({"detail":"No such tournament."})");
    }
    for (const auto& entry : outcomes_) {
      // The path is compared whole, with its closing slash, so post 70 does not answer for
      // "/posts/700/".
      if (request.path == "/posts/" + std::to_string(entry.first) + "/") return StubReply::json(200, entry.second);
    }
    return StubReply::json(404, R"({"detail":"Not found."})");
  }

  // Takes the next reply of a queue. The authorisation check comes first, so a request without the
  // token does not use up a reply meant for a later one.
  StubReply next(const StubRequest& request, std::vector<StubReply>& replies) {
    if (!authorised(request))
      return StubReply::json(401, R"({"detail":"Authentication credentials were not provided."})");
    std::lock_guard<std::mutex> guard(lock_);
    // A test that queues nothing gets a site that accepts every authorised post.
    if (replies.empty()) return StubReply::json(201, "{}");
    // Copied before the erase, which would leave a reference to the front pointing at the wrong
    // element. The last reply is not erased, so the queue cannot run empty once it has been
    // filled.
    StubReply reply = replies.front();
    if (replies.size() > 1) replies.erase(replies.begin());
    return reply;
  }

  StubHttpServer server_;
  // Guards the four containers below, which the tests fill and the server's handlers read or
  // shorten.
  mutable std::mutex lock_;
  std::map<std::string, std::string> listings_;
  std::map<std::int64_t, std::string> outcomes_;
  std::vector<StubReply> forecastReplies_;
  std::vector<StubReply> commentReplies_;
};

// Joins the panel fixture's engine and temporary database to a RoundSite. GoogleTest builds a new
// instance for each test, so markers, rows, log lines and scripted answers do not carry over from
// one test to the next.
class MetaculusRoundTest : public test::PanelRunFixture {
 protected:
  MetaculusRoundTest() {
    // The site_ member is already built when this body runs, so its address is known here. Both
    // variables have to be set before the first round reads them.
    env_.set("METACULUS_TOKEN", kRoundToken);
    env_.set("DROVI_METACULUS_URL", site_.baseURL());
    // The search services are pointed at a loopback address, so building the dossier sends nothing
    // off the machine and the forecast does not depend on what is found.
    for (const char* service : {"DROVI_GDELT_URL", "DROVI_PERPLEXITY_URL", "DROVI_BRAVE_URL", "DROVI_EXA_URL"}) {
      env_.set(service, "http://127.0.0.1:9");
    }
    // One cloud member, a generalist, one round: a run asks it for the profile and the forecast.
    setProviders({cloudMember("a", "Alpha")});
    engine().registry().updateSettings([](EngineSettings& s) {
      s.memberSearch = "off";
      s.deliberationRounds = 1;
      s.panelSeats = false;
    });
    // Enough answers are scripted up front for a test with several rounds. Each one reads
    // probability_ when it is called and not when it is scripted, so answerWith also changes the
    // answers that are still waiting.
    for (int i = 0; i < 40; ++i) {
      script("a").respond([this](const LLMRequest& request, const std::string&) {
        // The panel may ask from another thread than the test's, so the counter and the
        // probability are touched under the lock.
        std::lock_guard<std::mutex> guard(answerLock_);
        // Requests for anything but a forecast, such as the profile, get an empty answer and are
        // not counted, so forecastCalls tells whether the panel was asked to forecast.
        if (request.schemaName != "forecast") return emptyAnswer();
        ++forecastCalls_;
        return forecastAnswer(probability_, "Alpha's reasoning");
      });
    }
  }

  // The count runs on through the whole test. To show that a round left the panel alone, a test
  // keeps the value from before the round and compares.
  int forecastCalls() {
    std::lock_guard<std::mutex> guard(answerLock_);
    return forecastCalls_;
  }
  void answerWith(double probability) {
    std::lock_guard<std::mutex> guard(answerLock_);
    probability_ = probability;
  }

  // Takes a plain list, so it cannot express "none given"; tests of the settings' tournaments call
  // metaculusRound directly.
  MetaculusReport round(const std::vector<std::string>& tournaments = {"T"}) {
    return metaculusRound(engine(), tournaments);
  }

  // The markers are keyed by the site's question id, not by the post id or the local id. Empty
  // when the marker was never set, which is different from a marker with empty text.
  std::optional<std::string> marker(const std::string& prefix, std::int64_t questionID) {
    return SettingsStore(store().db()).get(prefix + std::to_string(questionID));
  }

  // Keeps the log's order, so back() is the latest match. The prefix matters: "Metaculus" also
  // matches the lines naming a tournament, "Metaculus: " leaves those out.
  std::vector<std::string> linesStartingWith(const std::string& prefix) {
    std::vector<std::string> out;
    for (const std::string& line : logLines()) {
      if (line.rfind(prefix, 0) == 0) out.push_back(line);
    }
    return out;
  }

  // A stored question of origin "metaculus" for the site question `questionID` on post `postID`.
  std::int64_t localQuestion(std::int64_t questionID, std::int64_t postID, std::optional<TimePoint> deadline = {}) {
    // The site's question id goes into the external id, while the post id is kept only inside the
    // page address, where reading outcomes has to find it. Without a deadline the question is
    // never due for such a read.
    NewQuestion q;
    q.text = "Local " + std::to_string(questionID);
    q.origin = "metaculus";
    q.externalID = std::to_string(questionID);
    q.externalURL = "https://www.metaculus.com/questions/" + std::to_string(postID) + "/";
    q.deadline = deadline;
    return QuestionStore(store().db(), systemClock()).upsertQuestion(q).id;
  }

  // Serves the site for the whole test, including any second round; its queues and request record
  // carry over between them.
  RoundSite site_;
  std::mutex answerLock_;
  double probability_ = 0.7;  // guarded by answerLock_
  int forecastCalls_ = 0;     // guarded by answerLock_
};

TEST_F(MetaculusRoundTest, NoTournamentOrNoTokenSendsNothing) {
  // A question is on offer, so the absence of requests below comes from the missing tournament or
  // token and not from an empty site.
  site_.list("T", {roundPost(10, 110, "Will it rain?")});
  struct Case {
    const char* name;
    // No value makes the round fall back on the settings' tournaments, while an empty list means
    // none at all; both have to end without a request.
    std::optional<std::vector<std::string>> tournaments;
    bool token;
  };
  const std::vector<Case> cases = {
      {"no tournament given, the setting empty", std::nullopt, true},
      {"an empty list", std::vector<std::string>{}, true},
      {"no token", std::vector<std::string>{"T"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.token) {
      env_.set("METACULUS_TOKEN", kRoundToken);
    } else {
      // Taking the variable away is followed by a second setting, so that the round does not pick
      // up a token kept in the keychain of the machine running the test.
      env_.unset("METACULUS_TOKEN");
      env_.set("DROVI_NO_KEYCHAIN", "1");
    }
    const MetaculusReport report = metaculusRound(engine(), c.tournaments);
    EXPECT_EQ(report.open, 0);
    EXPECT_EQ(report.forecast, 0);
    EXPECT_EQ(report.resolved, 0);
    EXPECT_TRUE(report.skipped.empty());
    EXPECT_TRUE(report.failures.empty());
    // Neither the requests nor the log are cleared between the cases, so a request or line from an
    // earlier case would show up here as well.
    EXPECT_EQ(site_.requestCount(), 0u);
    EXPECT_TRUE(logLines().empty());
  }
}

TEST_F(MetaculusRoundTest, TheSettingsTournamentsServeWhenNoneIsGiven) {
  // A date question is enough to prove that the listing was read: it is counted as open and
  // reported as skipped without asking the panel or posting anything.
  site_.list("S", {roundPost(10, 110, "Will it rain?", "date")});
  engine().registry().updateSettings([](EngineSettings& s) { s.metaculusTournaments = {"S"}; });
  const MetaculusReport report = metaculusRound(engine());
  EXPECT_EQ(report.open, 1);
  EXPECT_EQ(report.skipped, (std::vector<std::string>{"Will it rain? (date)"}));
}

TEST_F(MetaculusRoundTest, AYesNoQuestionIsForecastPostedAndCommentedOnce) {
  site_.list("T", {roundPost(31, 131, "Will the strait close before July?")});
  const MetaculusReport report = round();
  EXPECT_EQ(report.open, 1);
  EXPECT_EQ(report.forecast, 1);
  EXPECT_TRUE(report.failures.empty());

  // The local question, with its page on the site ending in the post id.
  const std::optional<std::int64_t> localID = QuestionStore(store().db(), systemClock()).questionID("metaculus", "131");
  ASSERT_TRUE(localID);
  const std::optional<Question> local = QuestionStore(store().db(), systemClock()).question(*localID);
  ASSERT_TRUE(local);
  EXPECT_EQ(local->text, "Will the strait close before July?");
  EXPECT_EQ(local->externalURL, "https://www.metaculus.com/questions/31/");
  // The address has to survive this round trip, as the post id is not stored elsewhere in the
  // question and reading its outcome depends on it.
  EXPECT_EQ(Metaculus::postIDFromPage(local->externalURL), 31);
  EXPECT_EQ(local->criteria, "Resolution criteria: Resolves yes if it happens.");
  ASSERT_TRUE(local->deadline);

  // The forecast: exactly the five members, the pooled probability of the run.
  const std::vector<JSONValue> forecasts = site_.bodiesPostedTo("/questions/forecast/");
  ASSERT_EQ(forecasts.size(), 1u);
  // The report does not give the run's id, so it is taken from a stored row. Any row will do, as
  // the question has had one run so far.
  const std::vector<Forecast> rows = ForecastStore(store().db(), systemClock()).forecasts(*localID, 10);
  ASSERT_FALSE(rows.empty());
  const std::string runID = rows.front().runID;
  const std::optional<Forecast> ensemble =
      ForecastStore(store().db(), systemClock()).runForecast(*localID, runID, "ensemble");
  ASSERT_TRUE(ensemble);
  // Built from the stored ensemble row and not from the scripted 0.7, so it holds however the pool
  // weighs the answer. The body is an array with one entry, and the two members that a yes/no
  // question does not use must be there as nulls. The stored value can be compared directly
  // because it lies inside the clamp's limits.
  const JSONValue expected = JSONValue::array({JSONValue::object({{"question", JSONValue(131)},
                                                                  {"source", JSONValue("api")},
                                                                  {"probability_yes", JSONValue(ensemble->probability)},
                                                                  {"probability_yes_per_category", JSONValue()},
                                                                  {"continuous_cdf", JSONValue()}})});
  EXPECT_EQ(forecasts[0], expected) << forecasts[0].text();

  // The comment: private, on the post, the run's rows.
  const std::vector<JSONValue> comments = site_.bodiesPostedTo("/comments/create/");
  ASSERT_EQ(comments.size(), 1u);
  EXPECT_EQ(comments[0]["on_post"], JSONValue(31));
  EXPECT_EQ(comments[0]["is_private"], JSONValue(true));
  EXPECT_EQ(comments[0]["included_forecast"], JSONValue(true));
  EXPECT_TRUE(comments[0]["parent"].isNull());
  // The text can be built again after the round because it depends on the run's stored rows, which
  // have not changed since.
  EXPECT_EQ(comments[0]["text"].stringValue(), metaculusComment(engine(), *localID, runID));
  EXPECT_TRUE(roundMentions(*comments[0]["text"].stringValue(), "- Alpha (a-model): 70%. Alpha's reasoning\n"))
      << comments[0].text();

  // The end state of a question: the forecast is on the site and no comment is owed.
  EXPECT_EQ(marker("metaculus.done.", 131), "commented");
  // Comparing the whole list also shows the order, the tournament's line before the summary, and
  // that no other line of the round was logged.
  EXPECT_EQ(linesStartingWith("Metaculus"),
            (std::vector<std::string>{"Metaculus (T): forecast " + roundPercent(ensemble->probability) +
                                          "% on \"Will the strait close before July?\"",
                                      "Metaculus: 1 forecast, 0 resolved, 1 open"}));
  for (const StubRequest& request : site_.requests()) {
    EXPECT_EQ(request.header("Authorization"), "Token " + kRoundToken) << request.path;
  }

  // The next round touches nothing and says nothing.
  site_.clear();
  // Taken after the first round, so the checks below measure what the second one adds.
  const int calls = forecastCalls();
  const std::size_t lines = logLines().size();
  const MetaculusReport again = round();
  EXPECT_EQ(again.open, 1);
  EXPECT_EQ(again.forecast, 0);
  EXPECT_EQ(site_.requestCount(), 1u);  // the listing
  EXPECT_EQ(forecastCalls(), calls);
  EXPECT_EQ(logLines().size(), lines);
}

TEST_F(MetaculusRoundTest, TheProbabilityIsClampedBeforeItIsPostedAndLogged) {
  struct Case {
    double answer;
    double posted;
    const char* logged;
  };
  // The limits are 0.01 and 0.99, and the log shows the posted value, not the panel's: an answer
  // of 0.995 is posted as 0.99 and logged as 99%, one of 0.005 is posted as 0.01 and logged as 1%.
  const std::vector<Case> cases = {{0.995, 0.99, "99%"}, {0.005, 0.01, "1%"}};
  std::int64_t id = 200;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    // A question already marked as commented would not be forecast again, so each case needs a new
    // one: the first is post 201 with question 1201.
    ++id;
    answerWith(c.answer);
    site_.list("T", {roundPost(id, id + 1000, "Question " + std::to_string(id))});
    site_.clear();
    ASSERT_EQ(round().forecast, 1);
    const std::vector<JSONValue> forecasts = site_.bodiesPostedTo("/questions/forecast/");
    ASSERT_EQ(forecasts.size(), 1u);
    EXPECT_EQ(forecasts[0][0]["probability_yes"], JSONValue(c.posted));
    // The log still holds the line of the case before, so the latest match is the one to compare.
    EXPECT_EQ(linesStartingWith("Metaculus (T): forecast ").back(),
              std::string("Metaculus (T): forecast ") + c.logged + " on \"Question " + std::to_string(id) + "\"");
  }
}

TEST_F(MetaculusRoundTest, MarkersDecideWhatARoundTouches) {
  // The listing itself says that the account has a forecast here, though no marker does. The
  // question is copied out, changed and put back, as the change is made on the copy.
  JSONValue before = roundPost(3, 103, "Forecast by hand");
  JSONValue question = before["question"];
  question.set("my_forecasts", JSONValue::object({{"latest", JSONValue::object({{"probability_yes", 0.4}})}}));
  before.set("question", question);
  site_.list("T", {roundPost(1, 101, "Already commented"), roundPost(2, 102, "Marked before"), before,
                   roundPost(4, 104, "A date question", "date"),
                   roundPost(5, 105, "A numeric question without a scale", "numeric")});
  // Two questions start with a marker, so the round has to leave them alone on its strength; the
  // listing shows no forecast of the account for them.
  SettingsStore(store().db()).set("metaculus.done.101", "commented");
  SettingsStore(store().db()).set("metaculus.done.102", "before");

  const MetaculusReport first = round();
  EXPECT_EQ(first.open, 5);
  EXPECT_EQ(first.forecast, 0);
  // Only the types the round cannot forecast are reported. The three questions with a forecast or
  // a marker are passed over without a word, though they count as open.
  EXPECT_EQ(first.skipped,
            (std::vector<std::string>{"A date question (date)", "A numeric question without a scale (numeric)"}));
  // The forecast found in the listing is written down as a marker, in the same form as the one
  // preset for question 102.
  EXPECT_EQ(marker("metaculus.done.", 103), "before");
  // The skip has a prefix of its own with the type as its value, and the done marker stays unset.
  // It lets the next round leave the question out of its report.
  EXPECT_EQ(marker("metaculus.skipped.", 104), "date");
  EXPECT_EQ(marker("metaculus.skipped.", 105), "numeric");
  EXPECT_FALSE(marker("metaculus.done.", 104));
  EXPECT_EQ(site_.requestCount(), 1u);  // the listing alone
  EXPECT_EQ(forecastCalls(), 0);
  EXPECT_EQ(linesStartingWith("Metaculus: "),
            (std::vector<std::string>{"Metaculus: 0 forecast, 0 resolved, 5 open, 2 skipped (not yes/no)"}));

  // Seen again: nothing new to report, so no summary line.
  const MetaculusReport second = round();
  EXPECT_EQ(second.open, 5);
  EXPECT_TRUE(second.skipped.empty());
  EXPECT_EQ(linesStartingWith("Metaculus: ").size(), 1u);
}

TEST_F(MetaculusRoundTest, AFailedListingOrForecastIsAFailureEntryAndNoMarker) {
  // 97 characters, longer than the 60 that a failure entry keeps of a title: "Will the " and 51 of
  // the x's remain.
  const std::string longTitle = "Will the " + std::string(80, 'x') + " happen?";
  site_.list("T", {roundPost(7, 107, longTitle)});
  site_.forecastReplies({StubReply::json(400, R"({"detail":"The question is closed."})"), StubReply::json(201, "{}")});

  // The unknown tournament comes first to show that its 404 does not stop the round from reading
  // the next one. The failures keep that order, which the indexes below rely on.
  const MetaculusReport first = round({"missing", "T"});
  EXPECT_EQ(first.open, 1);
  EXPECT_EQ(first.forecast, 0);
  ASSERT_EQ(first.failures.size(), 2u);
  EXPECT_EQ(first.failures[0].rfind("missing: ", 0), 0u) << first.failures[0];
  EXPECT_TRUE(roundMentions(first.failures[0], "404")) << first.failures[0];
  EXPECT_EQ(first.failures[1].rfind(text::prefixCharacters(longTitle, 60) + ": ", 0), 0u) << first.failures[1];
  EXPECT_TRUE(roundMentions(first.failures[1], "400")) << first.failures[1];
  // The site refused it: as good as no mark.
  EXPECT_EQ(marker("metaculus.done.", 107), "not posted");
  EXPECT_TRUE(site_.bodiesPostedTo("/comments/create/").empty());
  // The summary carries the failures in full, joined by semicolons, so a round that forecast
  // nothing still logs a line when something went wrong.
  EXPECT_EQ(linesStartingWith("Metaculus: ").back(),
            "Metaculus: 0 forecast, 0 resolved, 1 open; " + first.failures[0] + "; " + first.failures[1]);
  // The local question and its run stay.
  const std::optional<std::int64_t> localID = QuestionStore(store().db(), systemClock()).questionID("metaculus", "107");
  ASSERT_TRUE(localID);
  EXPECT_FALSE(ForecastStore(store().db(), systemClock()).forecasts(*localID, 10).empty());
  const int calls = forecastCalls();

  // The next round asks the panel again, reuses the local question and posts.
  const MetaculusReport second = round();
  EXPECT_EQ(second.forecast, 1);
  EXPECT_TRUE(second.failures.empty());
  EXPECT_GT(forecastCalls(), calls);
  // The external id finds the question stored in the first round, so the new run is added to it
  // and no duplicate is made.
  EXPECT_EQ(QuestionStore(store().db(), systemClock()).questionID("metaculus", "107"), localID);
  EXPECT_EQ(marker("metaculus.done.", 107), "commented");
}

TEST_F(MetaculusRoundTest, ARefusedCommentIsPostedInTheNextRoundWithoutThePanel) {
  site_.list("T", {roundPost(8, 108, "Will the talks resume?")});
  // The first comment is refused and the next is taken. The forecast queue stays empty, so the
  // forecast itself goes through.
  site_.commentReplies({StubReply::json(400, R"({"detail":"Comment rejected."})"), StubReply::json(201, "{}")});

  const MetaculusReport first = round();
  EXPECT_EQ(first.forecast, 1);
  // A refused comment does not undo the forecast: the question counts as forecast, and the refusal
  // goes to the log instead of the report's failures.
  EXPECT_TRUE(first.failures.empty());
  const std::optional<std::int64_t> localID = QuestionStore(store().db(), systemClock()).questionID("metaculus", "108");
  ASSERT_TRUE(localID);
  const std::string runID = ForecastStore(store().db(), systemClock()).forecasts(*localID, 1).front().runID;
  // This marker means that the forecast is on the site and its comment is owed. The run id in it
  // lets a later round rebuild the text from the stored rows without asking the panel.
  EXPECT_EQ(marker("metaculus.done.", 108), "forecast:" + runID);
  const std::vector<std::string> failed = linesStartingWith("Metaculus: the comment on ");
  ASSERT_EQ(failed.size(), 1u);
  // The line is checked in pieces, beginning, status and end, because the error text in the middle
  // comes from the client.
  EXPECT_EQ(failed[0].rfind("Metaculus: the comment on \"Will the talks resume?\" failed (", 0), 0u) << failed[0];
  EXPECT_TRUE(roundMentions(failed[0], "400")) << failed[0];
  EXPECT_TRUE(failed[0].ends_with("); trying again next round")) << failed[0];

  // Meanwhile Celvar writes many rows of its own; the comment still reads the run's rows.
  for (int i = 0; i < 150; ++i)
    test::insertForecast(store().db(), systemClock(), *localID, "fast-" + std::to_string(i), "fast", "", 0.5, {}, {},
                         "", "");
  site_.clear();
  const int calls = forecastCalls();
  const MetaculusReport second = round();
  EXPECT_EQ(second.forecast, 0);
  EXPECT_EQ(forecastCalls(), calls);
  EXPECT_TRUE(site_.bodiesPostedTo("/questions/forecast/").empty());
  const std::vector<JSONValue> comments = site_.bodiesPostedTo("/comments/create/");
  ASSERT_EQ(comments.size(), 1u);
  const std::string text = *comments[0]["text"].stringValue();
  // "one AI model" shows that the 150 other rows were not counted as members: they belong to other
  // runs.
  EXPECT_EQ(text.rfind("Drovi: one AI model forecasting", 0), 0u) << text;
  EXPECT_TRUE(roundMentions(text, "- Alpha (a-model): 70%. Alpha's reasoning")) << text;
  EXPECT_EQ(marker("metaculus.done.", 108), "commented");
}

TEST_F(MetaculusRoundTest, AnOwedCommentComesFromTheKeptTextOrTheLocalQuestion) {
  site_.list(
      "T", {roundPost(21, 121, "Kept"), roundPost(22, 122, "No local question"), roundPost(23, 123, "Kept and short")});
  // 9,491 characters in 9,492 bytes, as the accented letter takes two. Cut to 9,000 characters it
  // keeps the 8,990 a's, that letter and nine b's; a cut by bytes would keep one b fewer.
  const std::string longText = std::string(8990, 'a') + "\xC3\xA9" + std::string(500, 'b');
  // A marker without a run id leaves no rows to build a comment from, so the text has to come from
  // the kept comment. Question 122 is the opposite case: a run id, but neither a kept text nor a
  // local question.
  SettingsStore(store().db()).set("metaculus.done.121", "forecast:");
  SettingsStore(store().db()).set("metaculus.comment.121", longText);
  SettingsStore(store().db()).set("metaculus.done.122", "forecast:run-1");
  SettingsStore(store().db()).set("metaculus.done.123", "forecast:");
  SettingsStore(store().db()).set("metaculus.comment.123", "Pooled: yes 60%");

  const MetaculusReport report = round();
  EXPECT_EQ(report.forecast, 0);
  const std::vector<JSONValue> comments = site_.bodiesPostedTo("/comments/create/");
  // Two of the three are sent, in the order of the listing: post 21, then post 23.
  ASSERT_EQ(comments.size(), 2u);
  // A kept text is cut to 9,000 characters; a short one goes unchanged.
  EXPECT_EQ(comments[0]["text"].stringValue(), text::prefixCharacters(longText, 9000));
  EXPECT_EQ(text::characterCount(*comments[0]["text"].stringValue()), 9000u);
  EXPECT_EQ(comments[0]["on_post"], JSONValue(21));
  EXPECT_EQ(comments[1]["text"].stringValue(), "Pooled: yes 60%");
  EXPECT_EQ(marker("metaculus.done.", 121), "commented");
  EXPECT_EQ(marker("metaculus.done.", 123), "commented");
  // Without a local question nothing is posted or logged, and the marker stays.
  EXPECT_EQ(marker("metaculus.done.", 122), "forecast:run-1");
  EXPECT_TRUE(linesStartingWith("Metaculus: the comment").empty());
}

TEST_F(MetaculusRoundTest, TheTokenStaysOutOfFailuresLogLinesAndRows) {
  // A site that echoes the credentials it was sent in its refusals.
  site_.list("T", {roundPost(9, 109, "Echoed")});
  const std::string echo = R"({"detail":"Token )" + kRoundToken + R"( may not post here."})";
  site_.forecastReplies({StubReply::json(400, echo)});
  // The listed tournament comes first here, so failures[0] is the refused forecast that carries
  // the echo and failures[1] the unknown tournament.
  const MetaculusReport report = round({"T", "nowhere"});
  ASSERT_EQ(report.failures.size(), 2u);
  for (const std::string& failure : report.failures) EXPECT_FALSE(roundMentions(failure, kRoundToken)) << failure;
  for (const std::string& line : logLines()) EXPECT_FALSE(roundMentions(line, kRoundToken)) << line;
  // The rest of the site's message still has to come through. Without this check, dropping the
  // message altogether would pass as well.
  EXPECT_TRUE(roundMentions(report.failures[0], "may not post here")) << report.failures[0];

  // SQLite in write-ahead mode keeps recent changes in the "-wal" file until they are copied back,
  // so the main file alone might not show a row just written. Reading raw bytes covers every table
  // and column at once.
  for (const char* suffix : {"", "-wal"}) {
    std::ifstream file(dir_.file("drovi.sqlite").string() + suffix, std::ios::binary);
    // The extra parentheses around the first argument keep the line from being parsed as the
    // declaration of a function.
    const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    EXPECT_FALSE(roundMentions(bytes, kRoundToken)) << suffix;
  }
}

TEST_F(MetaculusRoundTest, OutcomesResolveTheSitesResolvedQuestions) {
  struct Case {
    const char* name;
    JSONValue question;  // the reply's "question"
    QuestionStatus status;
  };
  // Upper and lower case make no difference, and both "annulled" and "ambiguous" void a question.
  // Any other text, a null, a number or a reply without a question object leaves it open, to be
  // read again later.
  const std::vector<Case> cases = {
      {"Yes", JSONValue::object({{"resolution", JSONValue("Yes")}}), QuestionStatus::Yes},
      {"no", JSONValue::object({{"resolution", JSONValue("no")}}), QuestionStatus::No},
      {"annulled", JSONValue::object({{"resolution", JSONValue("annulled")}}), QuestionStatus::Void},
      {"AMBIGUOUS", JSONValue::object({{"resolution", JSONValue("AMBIGUOUS")}}), QuestionStatus::Void},
      {"another text", JSONValue::object({{"resolution", JSONValue("pending")}}), QuestionStatus::Open},
      {"null", JSONValue::object({{"resolution", JSONValue()}}), QuestionStatus::Open},
      {"a number", JSONValue::object({{"resolution", JSONValue(1)}}), QuestionStatus::Open},
      {"no question object", JSONValue("yes"), QuestionStatus::Open},
  };
  std::vector<std::int64_t> ids;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // Post and question ids are kept apart again: the third case is post 502 with question 1402.
    // The deadline an hour before kNow makes each of them due.
    const auto post = static_cast<std::int64_t>(500 + i);
    ids.push_back(localQuestion(900 + post, post, kNow - 3600));
    site_.outcome(post, cases[i].question);
  }
  // A question of the site whose post the site does not know, one whose page names no post,
  // one whose deadline has not come and one without a deadline: none resolves.
  const std::int64_t unknown = localQuestion(1, 999, kNow - 60);
  // Filled in by hand because localQuestion puts a post id into the address, and this question
  // must have none there.
  NewQuestion noPost;
  noPost.text = "no post";
  noPost.origin = "metaculus";
  noPost.externalID = "2";
  noPost.externalURL = "https://www.metaculus.com/questions/tournament/";
  noPost.deadline = kNow - 60;
  const std::int64_t withoutPost = QuestionStore(store().db(), systemClock()).upsertQuestion(noPost).id;
  // Post 600 does have an answer ready, so the two questions pointing at it stay open because of
  // their deadlines and not for want of an outcome.
  site_.outcome(600, JSONValue::object({{"resolution", JSONValue("yes")}}));
  const std::int64_t notYet = localQuestion(3, 600, kNow + 3600);
  const std::int64_t noDeadline = localQuestion(4, 600);

  const int resolved = readMetaculusOutcomes(engine());
  // The yes, the no and the two voided questions: voiding counts as resolving.
  EXPECT_EQ(resolved, 4);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(QuestionStore(store().db(), systemClock()).question(ids[i])->status, cases[i].status);
  }
  for (const std::int64_t id : {unknown, withoutPost, notYet, noDeadline}) {
    EXPECT_EQ(QuestionStore(store().db(), systemClock()).question(id)->status, QuestionStatus::Open) << id;
  }
  const std::vector<std::string> reads = site_.outcomeReads();
  // Eight cases and the unknown post make nine reads. The question whose address names no post
  // costs no request.
  EXPECT_EQ(reads.size(), cases.size() + 1);  // the unknown post too, but no read of post 600
  EXPECT_EQ(std::count(reads.begin(), reads.end(), "/posts/600/"), 0);
}

TEST_F(MetaculusRoundTest, OutcomesReadTheFirstTwentySiteQuestionsPastAThousandOthers) {
  // 1,001 open questions of another origin, all updated after the site's questions.
  store().db().execute("BEGIN");
  for (int i = 0; i < 1001; ++i) {
    store().db().execute(
        "INSERT INTO question(text, criteria, category, origin, external_id, external_url, status, created_at) "
        "VALUES('other', '', '', 'user', '', '', 'open', ?)",
        {kNow + 1000});
  }
  store().db().execute("COMMIT");
  for (int i = 0; i < 25; ++i) {
    const std::int64_t id = localQuestion(2000 + i, 700 + i, kNow - 60);
    // Storing the question sets its own time, so it is overwritten to fix the order: post 700 gets
    // kNow - 1000, post 724 gets kNow - 976, all older than the other origin's rows. Those must
    // not use up the limit before the site's questions are reached.
    store().db().execute("UPDATE question SET created_at = ? WHERE id = ?", {kNow - 1000 + i, id});
    site_.outcome(700 + i, JSONValue::object({{"resolution", JSONValue("no")}}));
  }
  // 25 are due and 20 are read, so posts 700 to 704 are left for a later call.
  EXPECT_EQ(readMetaculusOutcomes(engine()), 20);
  // Most recently updated first: posts 724 down to 705.
  const std::vector<std::string> reads = site_.outcomeReads();
  ASSERT_EQ(reads.size(), 20u);
  EXPECT_EQ(reads.front(), "/posts/724/");
  EXPECT_EQ(reads.back(), "/posts/705/");
}

TEST_F(MetaculusRoundTest, TheRoundCountsWhatOutcomesResolved) {
  const std::int64_t id = localQuestion(300, 30, kNow - 60);
  site_.outcome(30, JSONValue::object({{"resolution", JSONValue("yes")}}));
  // An empty listing, so that the round has nothing to forecast and what it reports comes from
  // reading outcomes alone.
  site_.list("T", {});
  const MetaculusReport report = round();
  EXPECT_EQ(report.resolved, 1);
  EXPECT_EQ(report.open, 0);
  EXPECT_EQ(QuestionStore(store().db(), systemClock()).question(id)->status, QuestionStatus::Yes);
  // One resolved question is enough for a summary line, even with no forecast and nothing open.
  EXPECT_EQ(linesStartingWith("Metaculus: "), (std::vector<std::string>{"Metaculus: 0 forecast, 1 resolved, 0 open"}));
}

// The comment of a run, from the rows stored under its id.
TEST_F(MetaculusRoundTest, CommentTexts) {
  // The names in the comment come from these providers: source "a" is shown as Alpha and "b" as
  // Beta, while a source without a provider is shown as stored.
  setProviders({cloudMember("a", "Alpha"), cloudMember("b", "Beta")});
  struct Row {
    std::string run;
    std::string source;
    std::string model;
    double probability;
    std::string rationale;
  };
  struct Case {
    const char* name;
    std::vector<Row> rows;  // stored in this order (the later is the newer)
    std::string expected;
  };
  // The opening used for any number of members other than one, with the count filled in; zero
  // takes this form too.
  const std::string panel2 =
      "Drovi: a panel of 2 AI models, each forecasting independently from a dossier (recent events, historical "
      "analogues, similar resolved questions, expert rules), then revising after seeing the others' reasoning; "
      "answers pooled by track record.\n\n";
  const std::string one =
      "Drovi: one AI model forecasting from a dossier (recent events, historical analogues, similar resolved "
      "questions, expert rules).\n\n";
  // The ensemble row is not a member: it gives the pooled line, 0.644 as 64%, and without it that
  // line is missing. Rows of another run are ignored, which leaves the opening with a count of 0.
  // Members come newest first, so Beta, stored after sentrel, precedes it, with 0.456 shown as
  // 46%. A market row counts as a member, an empty model leaves "()", and an empty rationale
  // leaves the space before the line's end.
  const std::vector<Case> cases = {
      {"one member and the ensemble",
       {{"r", "a", "a-model", 0.62, "Talks stalled."}, {"r", "ensemble", "", 0.644, ""}},
       one + "Pooled forecast: 64%\n\n- Alpha (a-model): 62%. Talks stalled.\n"},
      {"no rows of the run",
       {{"other", "a", "a-model", 0.5, "x"}, {"other", "ensemble", "", 0.5, ""}},
       "Drovi: a panel of 0 AI models, each forecasting independently from a dossier (recent events, historical "
       "analogues, similar resolved questions, expert rules), then revising after seeing the others' reasoning; "
       "answers pooled by track record.\n\n"},
      {"a source that is no provider, a market row, newest first",
       {{"r", "sentrel", "fleet", 0.3, "Fleet view."},
        {"r", "b", "b-model", 0.456, "Beta view."},
        {"r", "ensemble", "", 0.4, ""}},
       panel2 + "Pooled forecast: 40%\n\n- Beta (b-model): 46%. Beta view.\n- sentrel (fleet): 30%. Fleet view.\n"},
      {"members without an ensemble row",
       {{"r", "a", "m1", 0.1, ""}, {"r", "market", "", 0.2, "price"}},
       panel2 + "- market (): 20%. price\n- Alpha (m1): 10%. \n"},
      {"a long rationale is cut to 600 characters",
       {{"r", "a", "a-model", 0.5, std::string(700, 'r')}},
       one + "- Alpha (a-model): 50%. " + std::string(600, 'r') + "\n"},
  };
  std::int64_t question = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share the run id "r", so each is given a question of its own to keep their rows
    // apart.
    NewQuestion q;
    q.text = c.name;
    q.origin = "user";
    question = QuestionStore(store().db(), systemClock()).upsertQuestion(q).id;
    for (const Row& row : c.rows) {
      test::insertForecast(store().db(), systemClock(), question, row.run, row.source, row.model, row.probability, {},
                           {}, row.rationale, "");
    }
    EXPECT_EQ(metaculusComment(engine(), question, "r"), c.expected);
  }

  // Many members: the whole text is cut to 9,000 characters.
  NewQuestion q;
  q.text = "large panel";
  q.origin = "user";
  question = QuestionStore(store().db(), systemClock()).upsertQuestion(q).id;
  // Twenty rationales of 600 characters make 12,000 before any names are added, well past the
  // limit. The cut takes the end off, so the opening with its count of 20 stays whole.
  for (int i = 0; i < 20; ++i) {
    test::insertForecast(store().db(), systemClock(), question, "r", "m" + std::to_string(i), "model", 0.5, {}, {},
                         std::string(600, 'z'), "");
  }
  const std::string cut = metaculusComment(engine(), question, "r");
  EXPECT_EQ(text::characterCount(cut), 9000u);
  EXPECT_EQ(cut.rfind("Drovi: a panel of 20 AI models", 0), 0u);
}

// A forecast whose answer never came back (502, after the site may have taken it) keeps its
// mark "posting:": the next round's listing decides. Without the account's forecast in it,
// the question is forecast again; with it, only the comment is sent. Each request once.
TEST_F(MetaculusRoundTest, AForecastThatMayHaveArrivedIsLookedForInTheNextListing) {
  site_.list("T", {roundPost(8, 108, "Taken or not")});
  // The 502 leaves it open whether the forecast was taken, unlike the 400 in the test of a refused
  // one, which leaves the marker "not posted".
  site_.forecastReplies({StubReply::json(502, R"({"detail":"Bad gateway"})"), StubReply::json(201, "{}")});
  const MetaculusReport failed = round();
  ASSERT_EQ(failed.failures.size(), 1u);
  EXPECT_TRUE(roundMentions(failed.failures[0], "502")) << failed.failures[0];
  const std::optional<std::int64_t> localID = QuestionStore(store().db(), systemClock()).questionID("metaculus", "108");
  ASSERT_TRUE(localID);
  const std::string firstRun = ForecastStore(store().db(), systemClock()).forecasts(*localID, 1).front().runID;
  // The run id is kept with the mark, so that the comment can still be written from that run if
  // the forecast turns out to have arrived.
  EXPECT_EQ(marker("metaculus.done.", 108), "posting:" + firstRun);
  EXPECT_EQ(site_.bodiesPostedTo("/questions/forecast/").size(), 1u);
  EXPECT_TRUE(site_.bodiesPostedTo("/comments/create/").empty());

  // Not in the listing: it did not arrive, so the panel is asked again and it is posted.
  const int calls = forecastCalls();
  const MetaculusReport again = round();
  EXPECT_EQ(again.forecast, 1);
  EXPECT_GT(forecastCalls(), calls);
  // Both attempts, since the requests have not been cleared since the first round.
  EXPECT_EQ(site_.bodiesPostedTo("/questions/forecast/").size(), 2u);
  EXPECT_EQ(marker("metaculus.done.", 108), "commented");

  // The same, but the listing shows the account's forecast: the comment of the run that was
  // posted goes, nothing else.
  site_.clear();
  JSONValue taken = roundPost(9, 109, "Taken");
  JSONValue question = taken["question"];
  // The entry has no probability, so the presence of a latest forecast is what counts. Together
  // with the "posting:" marker it means that the round's own forecast arrived; without a marker
  // the same entry would be taken as a forecast made before.
  question.set("my_forecasts", JSONValue::object({{"latest", JSONValue::object({{"source", "api"}})}}));
  taken.set("question", question);
  // A tournament of its own, so that the round reads this post and not the one already finished
  // under "T".
  site_.list("U", {taken});
  SettingsStore(store().db()).set("metaculus.done.109", "posting:");
  SettingsStore(store().db()).set("metaculus.comment.109", "The kept comment.");
  const int before = forecastCalls();
  const MetaculusReport commented = round({"U"});
  EXPECT_EQ(commented.forecast, 0);
  EXPECT_EQ(forecastCalls(), before);
  EXPECT_TRUE(site_.bodiesPostedTo("/questions/forecast/").empty());
  const std::vector<JSONValue> comments = site_.bodiesPostedTo("/comments/create/");
  ASSERT_EQ(comments.size(), 1u);
  EXPECT_EQ(comments[0]["text"], JSONValue("The kept comment."));
  EXPECT_EQ(marker("metaculus.done.", 109), "commented");
}

// A comment the site took and then failed on (502) may be on the site: it is not sent again,
// and the log says so. One the site refused (400) is owed again.
TEST_F(MetaculusRoundTest, ACommentThatMayHaveArrivedIsNeverSentAgain) {
  site_.list("T", {roundPost(6, 106, "Refused first"), roundPost(7, 107, "Taken then failed")});
  // The replies are shared out in listing order: post 6 gets the 400, post 7 the 502, and the 201
  // is left for the second try on post 6.
  site_.commentReplies(
      {StubReply::json(400, R"({"detail":"No."})"), StubReply::json(502, "{}"), StubReply::json(201, "{}")});
  round();
  // value_or turns a missing marker into a failed check instead of reading an empty optional.
  EXPECT_TRUE(marker("metaculus.done.", 106).value_or("").starts_with("forecast:"));
  EXPECT_EQ(marker("metaculus.done.", 107), "comment unconfirmed");
  const std::vector<std::string> unsure = linesStartingWith("Metaculus: the comment on \"Taken then failed\" may not");
  ASSERT_EQ(unsure.size(), 1u);
  EXPECT_TRUE(roundMentions(unsure[0], "502")) << unsure[0];
  EXPECT_TRUE(unsure[0].ends_with("; it is not sent again")) << unsure[0];

  round();
  EXPECT_EQ(marker("metaculus.done.", 106), "commented");
  EXPECT_EQ(marker("metaculus.done.", 107), "comment unconfirmed");
  // Counts over both rounds, as the requests are not cleared in between; each match adds one. A
  // second try on post 7 would make it 2.
  std::size_t on107 = 0;
  for (const JSONValue& body : site_.bodiesPostedTo("/comments/create/")) on107 += body["on_post"] == JSONValue(7);
  EXPECT_EQ(on107, 1u);
}

}  // namespace
}  // namespace drovi
