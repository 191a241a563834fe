// End-to-end `metaculus` of drovi-cli over a tournament of distribution questions: a numeric
// question on a log scale with an open upper bound, a discrete one of 11 outcomes and a
// multiple-choice one, asked of three local members on loopback stubs (one failing, one whose
// percentiles make no CDF, one sound) and posted to the stub site, which takes a distribution
// only when the site's rules do.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cli_fixture.h"
#include "drovi/database/settings_store.h"
#include "drovi/database/store.h"
#include "drovi/engine/engine.h"
#include "drovi/json/json_value.h"
#include "drovi/metaculus/cdf.h"
#include "drovi/metaculus/distribution_answers.h"
#include "drovi/providers/provider_config.h"
#include "drovi/records/engine_settings.h"
#include "support/model_replies.h"
#include "support/provider_lists.h"
#include "support/site_distribution_check.h"
#include "support/stub_http_server.h"
#include "support/stub_metaculus.h"
#include "support/test_sql.h"
#include "support/text_search.h"

namespace {

using drovi::JSONValue;
using drovi::NumericSpec;
using drovi::ProviderConfig;
using drovi::SettingsStore;
using drovi::Store;
using drovi::test::CliResult;
using drovi::test::CliSandbox;
using drovi::test::StubHttpServer;
using drovi::test::StubMetaculus;
using drovi::test::StubReply;
using drovi::test::StubRequest;
using DistLines = std::vector<std::string>;

const std::string kDistToken = "dist-site-token-5d0c8e31a2";
const std::string kSolarTitle = "How many gigawatts of solar will be installed by 2027?";
const std::string kStormTitle = "How many named storms will make landfall?";
const std::string kPartyTitle = "Which party will lead the next government?";
// The axis the test computes with. It must match the scaling and bounds of the solar post the
// fixture publishes, because the command builds its own axis from that post. 201 is the number of
// CDF points the site should receive for this question.
const NumericSpec kSolarSpec{1, 1000, 0.0, false, true, 201};
// Eleven outcomes, 0 to 10, each a bin of width 1 centred on its integer: (10.5 - -0.5) / 11 = 1.
// A CDF needs a point at both edges of each bin, hence 12 points for 11 outcomes.
const NumericSpec kStormSpec{-0.5, 10.5, std::nullopt, false, false, 12};

const std::string kSolarPercentiles =
    R"({"reasoning": "Installations keep growing.", "p1": 2, "p5": 4, "p10": 6, "p20": 10, "p30": 15, "p40": 22,
        "p50": 30, "p60": 42, "p70": 60, "p80": 90, "p90": 150, "p95": 250, "p99": 600})";
const std::string kStormPercentiles =
    R"({"reasoning": "An average season.", "p1": 0, "p5": 1, "p10": 1.5, "p20": 2, "p30": 2.5, "p40": 3, "p50": 3.5,
        "p60": 4, "p70": 4.5, "p80": 5, "p90": 6, "p95": 7, "p99": 9})";
// Well-formed JSON, so the reply itself parses. "NaN" is no usable value, 1e400 is beyond the
// range of a double, and the p50 left over is not enough for a CDF.
const std::string kUnusablePercentiles = R"({"reasoning": "Hard to say.", "p1": "NaN", "p10": "1e400", "p50": 3})";
const std::string kPartyShares =
    R"({"reasoning": "A coalition.", "probabilities": [{"option": "Red", "probability": 0.5},
        {"option": "green", "probability": "40%"}, {"option": "Blue", "probability": 0.1}]})";

using drovi::test::contains;

// Builds an open post with the fields shared by the question types, then sets those of the one
// type from `extra`. Post and question IDs differ on purpose: comments are addressed to the post,
// while the stored markers use the question ID.
JSONValue distPost(std::int64_t postID, std::int64_t questionID, const std::string& title, const std::string& type,
                   const std::map<std::string, JSONValue>& extra) {
  JSONValue question = JSONValue::object({{"id", JSONValue(questionID)},
                                          {"title", JSONValue(title)},
                                          {"type", JSONValue(type)},
                                          {"status", JSONValue("open")},
                                          {"resolution_criteria", JSONValue("As the official count says.")},
                                          {"scheduled_resolve_time", JSONValue("2030-06-30T00:00:00Z")}});
  for (const auto& entry : extra) question.set(entry.first, entry.second);
  return JSONValue::object({{"id", JSONValue(postID)}, {"question", question}});
}

// A local model's chat reply holding `content`.
StubReply distChat(const std::string& content) { return drovi::test::ollamaChatReply(content, 300, 60, "m"); }

// The summary of a numeric question whose one usable answer is `percentiles`.
std::string distSummary(const std::string& percentiles, const NumericSpec& axis) {
  // Runs the library's own steps from percentiles to CDF, so the test checks that the command
  // joins them up rightly, not the arithmetic itself. A step that yields nothing returns a short
  // text instead of dereferencing an empty optional.
  const auto raw = drovi::CDF::raw(drovi::answerPercentiles(JSONValue::parse(percentiles)), axis);
  if (!raw) return "(no CDF)";
  // A pool of one member with weight 1.0, since only m3 gives usable percentiles.
  const auto pooled = drovi::CDF::pooled({{*raw, 1.0}}, axis);
  if (!pooled) return "(no pool)";
  const auto number = [&](double q) { return drovi::Engine::number(drovi::CDF::quantile(*pooled, q, axis)); };
  // Two members, not three: m1 fails and gives no answer, m2 answers without usable percentiles,
  // and m3 is the one that counts. The wording must match the log exactly, as logged() compares
  // whole lines.
  return "median " + number(0.5) + ", 80% range " + number(0.1) + " to " + number(0.9) +
         " (1 of 2 members gave usable percentiles)";
}

class CliMetaculusDistributions : public CliSandbox {
 protected:
  CliMetaculusDistributions() {
    useFirstRunDb();
    // Three local members and no other provider: the first fails, the second gives
    // percentiles that make no CDF, the third is sound.
    std::vector<ProviderConfig> list = drovi::test::noProviders();
    // The stubs are fields of the fixture, so they are constructed before this body runs and
    // already have a base URL to give.
    const std::vector<std::pair<std::string, StubHttpServer*>> members = {
        {"m1", &failing_}, {"m2", &unusable_}, {"m3", &sound_}};
    for (const auto& member : members) {
      ProviderConfig local =
          drovi::test::localModelServer(member.first, "Member " + member.first, member.second->baseURL());
      local.inPanel = true;
      list.push_back(local);
      // The model list offers "m", the same name distChat puts in its replies.
      member.second->on("GET", "/api/tags", {StubReply::json(200, R"({"models":[{"name":"m"}]})")});
    }
    saveProviders(list);
    // This store is local to the constructor, so it is gone before a test starts the command on
    // the same database.
    Store store(dbPath());
    drovi::EngineSettings settings;
    settings.memberSearch = "off";
    SettingsStore(store.db()).set("settings", settings.text());

    failing_.on("POST", "/api/chat", {StubReply::json(400, R"({"error":"model not loaded"})")});
    // The stub tells the questions apart by the request body. Quotes inside a JSON string are
    // escaped, so "p99" with bare quotes matches only where it is a JSON string of its own, not
    // where prompt text quotes it. The multiple-choice reply is sound here too, which is why both
    // answering members count for that question.
    unusable_.onRequest("POST", "/api/chat", [](const StubRequest& request) {
      return distChat(contains(request.body, "The option, exactly as listed.") ? kPartyShares
                      : contains(request.body, "\"p99\"")                      ? kUnusablePercentiles
                                                                               : "{}");
    });
    // Percentile requests are split by title: the solar one gets its own reply and every other
    // gets the storm reply. A further numeric question would need its own branch here.
    sound_.onRequest("POST", "/api/chat", [](const StubRequest& request) {
      if (contains(request.body, "The option, exactly as listed.")) return distChat(kPartyShares);
      if (!contains(request.body, "\"p99\"")) return distChat("{}");
      return distChat(contains(request.body, kSolarTitle) ? kSolarPercentiles : kStormPercentiles);
    });

    // The storm post names no open bounds, and kStormSpec treats both as closed. The order of the
    // posts matters, because the tests index forecasts and comments by it.
    site_.setPosts(
        "T",
        {distPost(61, 161, kSolarTitle, "numeric",
                  {{"scaling", JSONValue::object({{"range_min", 1}, {"range_max", 1000}, {"zero_point", 0}})},
                   {"open_lower_bound", false},
                   {"open_upper_bound", true},
                   {"unit", "GW"}}),
         distPost(62, 162, kStormTitle, "discrete",
                  {{"scaling",
                    JSONValue::object({{"range_min", -0.5}, {"range_max", 10.5}, {"inbound_outcome_count", 11}})}}),
         distPost(63, 163, kPartyTitle, "multiple_choice", {{"options", JSONValue::array({"Red", "Green", "Blue"})}})});
    // Makes the stub site judge each distribution by the site's rules, so that an empty refusals()
    // means something.
    site_.checkDistributionsWith(drovi::test::siteDistributionCheck());
  }

  // Each call is one full round on the same database, so a second call sees the markers the first
  // one left. The token must equal the one site_ was built with.
  CliResult metaculus() const {
    return runOnDb({"metaculus", "T"}, {{"DROVI_METACULUS_URL", site_.baseURL()}, {"METACULUS_TOKEN", kDistToken}});
  }
  // Opens the database afresh to read what the command wrote. The temporary Store lives until the
  // end of the full expression, so keep the lookup in one statement.
  std::optional<std::string> kv(const std::string& key) const { return SettingsStore(Store(dbPath()).db()).get(key); }
  std::int64_t count(const std::string& sql) const { return Store(dbPath()).db().scalarInt(sql); }
  std::int64_t rowsOfQuestionsForecastsAndTraces() const {
    return count(
        "SELECT (SELECT count(*) FROM question) + (SELECT count(*) FROM forecast) + "
        "(SELECT count(*) FROM trace)");
  }
  // Counts requests to all three members, failed ones included. Nothing resets these logs between
  // rounds, so tests compare the count before and after.
  std::size_t chats() const {
    return failing_.requestsTo("POST", "/api/chat").size() + unusable_.requestsTo("POST", "/api/chat").size() +
           sound_.requestsTo("POST", "/api/chat").size();
  }
  std::size_t sitePosts() const {
    return site_.requestsTo("POST", "/questions/forecast/").size() +
           site_.requestsTo("POST", "/comments/create/").size();
  }
  static bool logged(const CliResult& r, const std::string& line) {
    const DistLines lines = logLines(r.out);
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }

  StubHttpServer failing_;
  StubHttpServer unusable_;
  StubHttpServer sound_;
  StubMetaculus site_{kDistToken};
};

TEST_F(CliMetaculusDistributions, ForecastsEachQuestionOnceAndStoresOnlyMarkers) {
  // Taken as a baseline, so the check does not depend on the first-run database being empty.
  const std::int64_t rowsBefore = rowsOfQuestionsForecastsAndTraces();
  const CliResult r = metaculus();
  ASSERT_EQ(r.exitStatus, 0) << r.err << r.out;
  EXPECT_EQ(reportLines(r.out), (DistLines{"  3 open, 3 forecast, 0 resolved, 0 skipped"})) << r.out;

  EXPECT_TRUE(logged(
      r, "Metaculus (T): forecast numeric \"" + kSolarTitle + "\": " + distSummary(kSolarPercentiles, kSolarSpec)))
      << r.out;
  EXPECT_TRUE(logged(
      r, "Metaculus (T): forecast discrete \"" + kStormTitle + "\": " + distSummary(kStormPercentiles, kStormSpec)))
      << r.out;
  // Both members: Red 0.5, Green 0.4, Blue 0.1.
  EXPECT_TRUE(
      logged(r, "Metaculus (T): forecast multiple_choice \"" + kPartyTitle + "\": Red 50%, Green 40%, Blue 10%"))
      << r.out;

  // The site took all three forecasts and their comments, and refused nothing.
  EXPECT_TRUE(site_.refusals().empty()) << site_.refusals().front();
  const std::vector<JSONValue> forecasts = site_.forecasts();
  ASSERT_EQ(forecasts.size(), 3u);
  EXPECT_EQ(forecasts[0]["continuous_cdf"].arrayValue().size(), 201u);
  EXPECT_EQ(forecasts[1]["continuous_cdf"].arrayValue().size(), 12u);
  // The reply said "green" and "40%"; a missing category would read as 0 and fail.
  EXPECT_NEAR(forecasts[2]["probability_yes_per_category"]["Green"].doubleValue().value_or(0), 0.4, 1e-12);
  const std::vector<JSONValue> comments = site_.comments();
  ASSERT_EQ(comments.size(), 3u);
  EXPECT_TRUE(comments[0]["text"].stringValue().value_or("").starts_with("Drovi: a panel of 2 AI models"));
  EXPECT_TRUE(contains(comments[0]["text"].stringValue().value_or(""), "- Member m3: Installations keep growing.\n"));
  const char* ids[] = {"161", "162", "163"};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(kv(std::string("metaculus.done.") + ids[i]), "commented") << ids[i];
    // Kept before the forecast left, in case the run ended before the comment went.
    EXPECT_EQ(kv(std::string("metaculus.comment.") + ids[i]), comments[i]["text"].stringValue()) << ids[i];
  }

  // No question, forecast or trace rows; a usage row per answer (two members a question).
  EXPECT_EQ(rowsOfQuestionsForecastsAndTraces(), rowsBefore);
  // Two answering members times three questions is 6. m2's unusable percentiles still have their
  // usage row, while m1's failed calls leave none.
  EXPECT_EQ(count("SELECT count(*) FROM usage WHERE purpose = 'forecast'"), 6);
  EXPECT_EQ(count("SELECT count(*) FROM usage WHERE purpose = 'forecast' AND provider = 'm1'"), 0);

  // The next round asks no member and posts nothing.
  site_.clearRequests();
  const std::size_t chatsBefore = chats();
  const CliResult again = metaculus();
  ASSERT_EQ(again.exitStatus, 0) << again.err;
  EXPECT_EQ(reportLines(again.out), (DistLines{"  3 open, 0 forecast, 0 resolved, 0 skipped"}));
  EXPECT_EQ(sitePosts(), 0u);
  EXPECT_EQ(chats(), chatsBefore);
}

TEST_F(CliMetaculusDistributions, ARefusedCommentIsKeptAndPostedByTheNextRound) {
  // Has to be set before the round. It hits the solar question, whose comment is the first to be
  // posted.
  site_.refuseNextComment();
  const CliResult r = metaculus();
  ASSERT_EQ(r.exitStatus, 0) << r.err << r.out;
  EXPECT_EQ(reportLines(r.out), (DistLines{"  3 open, 3 forecast, 0 resolved, 0 skipped"})) << r.out;
  EXPECT_TRUE(logged(r, "Metaculus: the comment on \"" + kSolarTitle + "\" failed; trying again next round")) << r.out;
  // The state between the two posts: the forecast has gone out but its comment has not. It lets
  // the next round send the comment without forecasting again.
  EXPECT_EQ(kv("metaculus.done.161"), "forecast:");
  const std::optional<std::string> kept = kv("metaculus.comment.161");
  ASSERT_TRUE(kept);
  EXPECT_TRUE(kept->starts_with("Drovi: a panel of 2 AI models")) << *kept;
  EXPECT_EQ(site_.comments().size(), 2u);

  // The next round posts the kept comment, asks no member and forecasts nothing again.
  site_.clearRequests();
  const std::size_t chatsBefore = chats();
  const CliResult again = metaculus();
  ASSERT_EQ(again.exitStatus, 0) << again.err;
  EXPECT_EQ(site_.requestsTo("POST", "/questions/forecast/").size(), 0u);
  EXPECT_EQ(site_.requestsTo("POST", "/comments/create/").size(), 1u);
  const std::vector<JSONValue> comments = site_.comments();
  // Two comments from the first round plus the kept one. Clearing the request log leaves the
  // comments the site has taken in place.
  ASSERT_EQ(comments.size(), 3u);
  // The text must be the stored one word for word, as no member is asked again.
  EXPECT_EQ(comments.back()["text"].stringValue(), *kept);
  EXPECT_EQ(comments.back()["on_post"], JSONValue(61));
  EXPECT_EQ(kv("metaculus.done.161"), "commented");
  EXPECT_EQ(chats(), chatsBefore);
}

}  // namespace
