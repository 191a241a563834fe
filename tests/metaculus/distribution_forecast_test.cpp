// The distribution path on an engine: a numeric question on a log scale with an open upper
// bound, a discrete one of 11 outcomes and a multiple-choice one, each asked of three panel
// members (one failing, one whose answer is unusable, one sound) and posted to a loopback
// stub of the site that takes only what the site would take.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "drovi/database/settings_store.h"
#include "drovi/database/store.h"
#include "drovi/engine/engine.h"
#include "drovi/json/json_value.h"
#include "drovi/metaculus/cdf.h"
#include "drovi/metaculus/distribution_answers.h"
#include "drovi/metaculus/distribution_forecast.h"
#include "drovi/metaculus/metaculus_client.h"
#include "drovi/platform/text.h"
#include "drovi/providers/provider_registry.h"
#include "panel/panel_run_fixture.h"
#include "support/site_distribution_check.h"
#include "support/stub_metaculus.h"
#include "support/test_sql.h"

namespace drovi::test {
namespace {

using Lines = std::vector<std::string>;

// The markers in the settings store are keyed by these question ids, not by the post ids, which
// are used for comments.
constexpr std::int64_t kNumericID = 101;
constexpr std::int64_t kDiscreteID = 102;
constexpr std::int64_t kChoiceID = 103;

Metaculus::OpenQuestion numericQuestion() {
  Metaculus::OpenQuestion q;
  q.questionID = kNumericID;
  q.postID = 9101;
  q.title = "How many gigawatts of solar capacity will the country have installed by the end of 2027?";
  q.type = "numeric";
  q.text = "Resolution criteria: the national grid operator's figure.";
  q.unit = "GW";
  // In field order: range 1 to 1000, zero point 0, closed below, open above, 201 points. The
  // distance to 0 grows a thousandfold, so the middle of the scale is about 31.6.
  q.scale = NumericSpec{1, 1000, 0.0, false, true, 201};
  return q;
}

Metaculus::OpenQuestion discreteQuestion() {
  Metaculus::OpenQuestion q;
  q.questionID = kDiscreteID;
  q.postID = 9102;
  q.title = "How many named storms will make landfall?";
  q.type = "discrete";
  q.text = "Resolution criteria: the weather service's count.";
  // Eleven outcomes need 12 points, one at each edge. The bounds lie half a unit outside 0 and 10,
  // so each whole number has a step of width 1 around it.
  q.scale = NumericSpec{-0.5, 10.5, std::nullopt, false, false, 12};
  return q;
}

Metaculus::OpenQuestion choiceQuestion() {
  Metaculus::OpenQuestion q;
  q.questionID = kChoiceID;
  q.postID = 9103;
  q.title = "Which party will lead the next government?";
  q.type = "multiple_choice";
  q.text = "Resolution criteria: the party of the prime minister.";
  // A multiple-choice question has options and no scale. The order here is also the order in which
  // the summary names them.
  q.options = {"Red", "Green", "Blue"};
  return q;
}

// Both the text and the parsed JSON are filled in. A response with text alone counts as no answer,
// which the failure cases make use of.
LLMResponse jsonAnswer(const std::string& json) {
  LLMResponse r;
  r.text = json;
  r.json = JSONValue::parse(json);
  r.inputTokens = 100;
  r.outputTokens = 50;
  r.costUSD = 0;
  return r;
}

// Sound percentiles on the log scale of the numeric question; some as text, one as a
// percentage (4200% reads as 42).
const std::string kNumericSound =
    R"({"reasoning": "Installations keep growing.", "p1": 2, "p5": 4, "p10": "6", "p20": 10, "p30": 15,
        "p40": 22, "p50": 30, "p60": "4200%", "p70": 60, "p80": 90, "p90": 150, "p95": 250, "p99": 600})";
// Sound percentiles of the discrete question.
const std::string kDiscreteSound =
    R"({"reasoning": "An average season.", "p1": 0, "p5": 1, "p10": 1.5, "p20": 2, "p30": 2.5, "p40": 3,
        "p50": 3.5, "p60": 4, "p70": 4.5, "p80": 5, "p90": 6, "p95": 7, "p99": 9})";
// One readable percentile among words and objects: no CDF.
const std::string kNoCDF =
    R"({"reasoning": "Hard to say.", "p1": "NaN", "p5": "inf", "p10": "1e400", "p20": {"value": 3}, "p50": 30})";
// Option answers: percentages, case and blanks, an unknown option, a repeat and a negative.
const std::string kChoiceBeta =
    R"({"reasoning": "Polls lean red.", "probabilities": [{"option": " red ", "probability": "35%"},
        {"option": "GREEN", "probability": 65}, {"option": "Purple", "probability": 0.5}]})";
const std::string kChoiceGamma =
    R"({"reasoning": "A coalition.", "probabilities": [{"option": "Red", "probability": 0.3},
        {"option": "Red", "probability": 0.2}, {"option": "Green", "probability": 0.5},
        {"option": "Blue", "probability": -0.2}]})";

// The posts of the three questions as the stub site lists them.
std::vector<JSONValue> listedPosts() {
  // These posts repeat by hand the scales and options of the question functions above, so a change
  // to one has to be made in the other.
  JSONValue numeric = sitePost(9101, kNumericID, numericQuestion().title, "numeric");
  // withQuestionMember hands back the changed post, so the result must be assigned again or the
  // change is lost.
  numeric = withQuestionMember(numeric, "scaling",
                               JSONValue::object({{"range_min", 1}, {"range_max", 1000}, {"zero_point", 0}}));
  numeric = withQuestionMember(numeric, "open_lower_bound", false);
  numeric = withQuestionMember(numeric, "open_upper_bound", true);
  JSONValue discrete = sitePost(9102, kDiscreteID, discreteQuestion().title, "discrete");
  // The site gives the number of outcomes, 11, where the question's scale holds the number of
  // points, 12.
  discrete =
      withQuestionMember(discrete, "scaling",
                         JSONValue::object({{"range_min", -0.5}, {"range_max", 10.5}, {"inbound_outcome_count", 11}}));
  JSONValue choice = sitePost(9103, kChoiceID, choiceQuestion().title, "multiple_choice");
  choice = withQuestionMember(choice, "options", JSONValue::array({"Red", "Green", "Blue"}));
  return {numeric, discrete, choice};
}

class DistributionForecast : public PanelRunFixture {
 protected:
  // The stub site is already running here, since members are constructed before the body. Its
  // address and token go into the environment, so that the client under test talks to the stub.
  // The stub then gets its posts and the check by which it refuses distributions.
  DistributionForecast() {
    env_.set("DROVI_METACULUS_URL", site_.baseURL());
    env_.set("METACULUS_TOKEN", site_.token());
    // The members get no live search here (the question's origin would ask for it).
    engine().registry().updateSettings([](EngineSettings& s) { s.memberSearch = "off"; });
    setProviders({cloudMember("alpha", "Alpha"), cloudMember("beta", "Beta"), cloudMember("gamma", "Gamma")});
    site_.setPosts("T", listedPosts());
    site_.checkDistributionsWith(siteDistributionCheck());
  }

  // The member answers a forecast request with `forecast()` (which may throw); any other
  // request (the question's profile) gets an answer without JSON.
  // Replaces whatever the member's script held.
  void member(const std::string& id, std::function<LLMResponse()> forecast) {
    {
      // The lock covers only the swap of the script. It is released at the end of the block,
      // before script(id) is called below.
      std::lock_guard<std::mutex> guard(scriptsLock_);
      scripts_[id] = std::make_unique<ScriptedClient>();
    }
    // All four replies are the same and decide by the purpose of the request, so it does not
    // matter in which order forecast and profile requests arrive.
    for (int i = 0; i < 4; ++i) {
      // The function is captured by value because the reply runs long after member() has returned.
      script(id).respond([forecast](const LLMRequest& request, const std::string&) {
        if (request.purpose == "forecast") return forecast();
        LLMResponse none;
        none.text = "no profile";
        none.costUSD = 0;
        return none;
      });
    }
  }
  // Alpha fails, beta answers `unusable`, gamma answers `sound`.
  void threeMembers(const std::string& unusable, const std::string& sound) {
    // The return type must be written out. A lambda that only throws would be deduced to return
    // void and could not become a function returning LLMResponse.
    member("alpha", []() -> LLMResponse { throw LLMError::http("alpha.example.com", 500, "down"); });
    member("beta", [unusable] { return jsonAnswer(unusable); });
    member("gamma", [sound] { return jsonAnswer(sound); });
  }

  // The forecasts the site took (the one object of each body) and the comments it was sent.
  std::vector<JSONValue> forecastsTaken() const { return site_.forecasts(); }
  // Taken from the requests received, so a comment that the site refused is included.
  // clearRequests empties this list but not the forecasts the site took.
  std::vector<JSONValue> commentsSent() const {
    std::vector<JSONValue> sent;
    for (const SiteRequest& r : site_.requestsTo("POST", "/comments/create/")) sent.push_back(JSONValue::parse(r.body));
    return sent;
  }
  // The log lines of the bot.
  Lines botLines() {
    Lines lines;
    for (const std::string& line : logLines()) {
      // rfind with position 0 can match only at the start, which makes it a prefix test.
      if (line.rfind("Metaculus", 0) == 0) lines.push_back(line);
    }
    return lines;
  }
  std::optional<std::string> kv(const std::string& key) { return SettingsStore(store().db()).get(key); }
  // The table name is joined into the SQL because a placeholder can stand for a value but not for
  // a table. Callers pass fixed names.
  std::int64_t rows(const std::string& table) { return store().db().scalarInt("SELECT count(*) FROM " + table); }
  std::int64_t usage(const std::string& purpose) {
    return store().db().scalarInt("SELECT count(*) FROM usage WHERE purpose = ?", {purpose});
  }

  // The forecast that pooling the one sound answer gives, and its summary.
  static std::vector<double> pooledFromSound(const std::string& sound, const NumericSpec& axis) {
    // The expected points come from the same functions the forecast uses. The tests here therefore
    // show that the right answers reach them and that the result is posted unchanged; the
    // arithmetic is covered by the CDF tests.
    const std::optional<std::vector<double>> raw = CDF::raw(answerPercentiles(JSONValue::parse(sound)), axis);
    EXPECT_TRUE(raw);
    // The fatal gtest assertions need a function returning void, so this one records a failure and
    // returns an empty CDF instead of dereferencing nothing.
    if (!raw) return {};
    const std::optional<std::vector<double>> pooled = CDF::pooled({{*raw, 1.0}}, axis);
    EXPECT_TRUE(pooled);
    return pooled.value_or(std::vector<double>{});
  }
  // The counts are usable members of those that answered. With alpha failing and beta unusable
  // that is "1 of 2", not "1 of 3".
  static std::string numericSummary(const std::vector<double>& cdf, const NumericSpec& axis,
                                    const std::string& counts) {
    return "median " + Engine::number(CDF::quantile(cdf, 0.5, axis)) + ", 80% range " +
           Engine::number(CDF::quantile(cdf, 0.1, axis)) + " to " + Engine::number(CDF::quantile(cdf, 0.9, axis)) +
           " (" + counts + " members gave usable percentiles)";
  }

  void run(const Metaculus::OpenQuestion& question) { forecastDistributionOnMetaculus(engine(), question, "T"); }

  StubMetaculus site_;
};

// The 2 stands for beta and gamma. Alpha failed and is not counted, while beta is, although its
// percentiles could not be used.
const std::string kPanelOfTwo =
    "Drovi: a panel of 2 AI models, each forecasting alone from a dossier (recent events, historical analogues, "
    "similar resolved questions, expert rules); pooled with equal weights.";

struct NumericCase {
  const char* name;
  Metaculus::OpenQuestion question;
  std::string sound;
  std::string soundReasoning;
};

TEST_F(DistributionForecast, NumericAndDiscreteQuestionsPoolTheUsableMembers) {
  const std::vector<NumericCase> cases = {
      {"numeric, log scale, open upper bound", numericQuestion(), kNumericSound, "Installations keep growing."},
      {"discrete, 11 outcomes", discreteQuestion(), kDiscreteSound, "An average season."},
  };
  // Counted before the runs and compared at the end, so rows that the fixture itself may have
  // stored do not disturb the result.
  const std::int64_t questions = rows("question");
  const std::int64_t forecasts = rows("forecast");
  const std::int64_t traces = rows("trace");
  // Grows by 2 in each round, one for each member that answered. Half of it is the number of
  // forecasts the site took in earlier rounds, and the final value is the number of usage rows
  // expected: 4 after two questions.
  std::size_t posted = 0;
  for (const NumericCase& c : cases) {
    SCOPED_TRACE(c.name);
    threeMembers(kNoCDF, c.sound);
    // Without this the second round would also see the comment of the first, and the check for
    // exactly one comment would fail.
    site_.clearRequests();
    const std::size_t linesBefore = botLines().size();
    run(c.question);

    const NumericSpec& axis = *c.question.scale;
    const std::vector<double> expected = pooledFromSound(c.sound, axis);
    // The site keeps every forecast it took: this question's is the last.
    const std::vector<JSONValue> taken = forecastsTaken();
    ASSERT_EQ(taken.size(), posted / 2 + 1);
    const JSONValue& item = taken.back();
    EXPECT_EQ(item["question"].intValue(), c.question.questionID);
    EXPECT_TRUE(item["probability_yes_per_category"].isNull());
    // Fatal, since the loop below indexes the array: 201 points for the numeric question and 12
    // for the discrete one.
    ASSERT_EQ(item["continuous_cdf"].arrayValue().size(), static_cast<std::size_t>(axis.size));
    for (std::size_t k = 0; k < expected.size(); ++k) {
      // Compared exactly: the numbers must survive being written as JSON and read back without
      // losing a digit.
      EXPECT_EQ(item["continuous_cdf"][k].doubleValue(), expected[k]) << "point " << k;
    }

    const std::string summary = numericSummary(expected, axis, "1 of 2");
    const Lines lines = botLines();
    ASSERT_EQ(lines.size(), linesBefore + 1);
    EXPECT_EQ(lines.back(), "Metaculus (T): forecast " + c.question.type + " \"" +
                                text::prefixCharacters(c.question.title, 60) + "\": " + summary);

    const std::vector<JSONValue> comments = commentsSent();
    ASSERT_EQ(comments.size(), 1u);
    // Beta's reasoning appears although its percentiles were left out of the pool; alpha has no
    // line because it gave no answer.
    EXPECT_EQ(comments[0]["text"].stringValue(),
              kPanelOfTwo + "\n\nPooled: " + summary + "\n\n- Beta: Hard to say.\n- Gamma: " + c.soundReasoning + "\n");
    EXPECT_EQ(comments[0]["on_post"].intValue(), c.question.postID);
    EXPECT_EQ(kv("metaculus.done." + std::to_string(c.question.questionID)), "commented");
    // Kept before the forecast left, for a run that ends before the comment goes.
    EXPECT_EQ(kv("metaculus.comment." + std::to_string(c.question.questionID)), comments[0]["text"].stringValue());
    posted += 2;
  }
  // Nothing stored for the questions but their markers and the usage rows of the answers.
  EXPECT_EQ(rows("question"), questions);
  EXPECT_EQ(rows("forecast"), forecasts);
  EXPECT_EQ(rows("trace"), traces);
  EXPECT_EQ(usage("forecast"), static_cast<std::int64_t>(posted));
}

TEST_F(DistributionForecast, MembersAreAskedForTheQuestionWithTheSettingsEffort) {
  engine().registry().updateSettings([](EngineSettings& s) { s.forecastEffort = Effort::Medium; });
  threeMembers(kNoCDF, kNumericSound);
  Metaculus::OpenQuestion question = numericQuestion();
  // Longer than the limit, and made of one repeated letter, so that the length of the run in the
  // prompt shows where the text was cut.
  question.text = std::string(5000, 'x');
  run(question);
  for (const char* id : {"alpha", "beta", "gamma"}) {
    SCOPED_TRACE(id);
    std::vector<ScriptedClient::Call> asked;
    // The member may also have been asked for the question's profile, so only forecast requests
    // are counted. Exactly one must remain, for the failing alpha too.
    for (const ScriptedClient::Call& call : script(id).calls()) {
      if (call.request.purpose == "forecast") asked.push_back(call);
    }
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].model, std::string(id) + "-model");
    EXPECT_EQ(asked[0].request.effort, Effort::Medium);
    EXPECT_EQ(asked[0].request.schemaName, "numeric_forecast");
    // The details are the first 4,000 characters of the question's text.
    EXPECT_NE(asked[0].request.prompt.find(question.title), std::string::npos);
    // The two searches together fix the cut: a run of 4,000 is there and a run of 4,001 is not.
    EXPECT_NE(asked[0].request.prompt.find(std::string(4000, 'x')), std::string::npos);
    EXPECT_EQ(asked[0].request.prompt.find(std::string(4001, 'x')), std::string::npos);
  }
}

TEST_F(DistributionForecast, SiteQuestionsGiveSearchingMembersLiveSearch) {
  // The default setting searches for the site's questions; no search service is asked here.
  engine().registry().updateSettings([](EngineSettings& s) {
    s.memberSearch = "tournament";
    s.searchOff = {"perplexity", "brave", "exa", "gdelt"};
  });
  // The two members differ in kind: the first can search live by itself and the second cannot.
  // Under the same setting only the first may be told to search.
  setProviders({memberOfKind("searcher", ProviderKind::grok), cloudMember("plain", "Plain")});
  member("searcher", [] { return jsonAnswer(kChoiceGamma); });
  member("plain", [] { return jsonAnswer(kChoiceBeta); });
  run(choiceQuestion());
  // Gives an empty string if the member was never asked for a forecast.
  const auto forecastPrompt = [this](const std::string& id) {
    for (const ScriptedClient::Call& call : script(id).calls()) {
      if (call.request.purpose == "forecast") return call.request.prompt;
    }
    return std::string();
  };
  EXPECT_NE(forecastPrompt("searcher").find("BEFORE YOU ANSWER"), std::string::npos);
  EXPECT_EQ(forecastPrompt("plain").find("BEFORE YOU ANSWER"), std::string::npos);
  // An empty prompt would pass the check above as well, so this makes sure that the plain member
  // was really asked.
  EXPECT_FALSE(forecastPrompt("plain").empty());
  EXPECT_EQ(forecastsTaken().size(), 1u);
}

TEST_F(DistributionForecast, MultipleChoiceQuestionPoolsOptionShares) {
  threeMembers(kChoiceBeta, kChoiceGamma);
  const std::int64_t questions = rows("question");
  run(choiceQuestion());

  // Beta: Red 0.35, Green 0.65 (Purple is not listed); gamma: Red 0.5, Green 0.5, Blue 0.
  // Mean Red 0.425, Green 0.575, Blue 0 raised to 0.005, then divided by 1.005.
  const std::vector<JSONValue> taken = forecastsTaken();
  ASSERT_EQ(taken.size(), 1u);
  const JSONValue& categories = taken[0]["probability_yes_per_category"];
  ASSERT_NE(categories.objectValue(), nullptr);
  // Three entries: Purple from beta's answer must not reach the site.
  ASSERT_EQ(categories.objectValue()->size(), 3u);
  EXPECT_NEAR(*categories["Red"].doubleValue(), 0.425 / 1.005, 1e-12);
  EXPECT_NEAR(*categories["Green"].doubleValue(), 0.575 / 1.005, 1e-12);
  EXPECT_NEAR(*categories["Blue"].doubleValue(), 0.005 / 1.005, 1e-12);
  EXPECT_TRUE(taken[0]["continuous_cdf"].isNull());

  // Whole percentages of the values after flooring: 42.3, 57.2 and 0.5 less a little. Each is
  // rounded by itself, so they add up to 99 here.
  const std::string summary = "Red 42%, Green 57%, Blue 0%";
  EXPECT_EQ(
      botLines(),
      Lines{"Metaculus (T): forecast multiple_choice \"Which party will lead the next government?\": " + summary});
  const std::vector<JSONValue> comments = commentsSent();
  ASSERT_EQ(comments.size(), 1u);
  EXPECT_EQ(comments[0]["text"].stringValue(),
            kPanelOfTwo + "\n\nPooled: " + summary + "\n\n- Beta: Polls lean red.\n- Gamma: A coalition.\n");
  EXPECT_EQ(kv("metaculus.done.103"), "commented");
  EXPECT_EQ(rows("question"), questions);
}

// With a single answer the opening sentence changes: no panel is mentioned and nothing is said
// about equal weights.
TEST_F(DistributionForecast, OneAnswerSpeaksOfOneModel) {
  setProviders({cloudMember("gamma", "Gamma")});
  member("gamma", [] { return jsonAnswer(kDiscreteSound); });
  run(discreteQuestion());
  const std::string summary =
      numericSummary(pooledFromSound(kDiscreteSound, *discreteQuestion().scale), *discreteQuestion().scale, "1 of 1");
  const std::vector<JSONValue> comments = commentsSent();
  ASSERT_EQ(comments.size(), 1u);
  EXPECT_EQ(comments[0]["text"].stringValue(),
            "Drovi: one AI model forecasting from a dossier (recent events, historical analogues, similar resolved "
            "questions, expert rules).\n\nPooled: " +
                summary + "\n\n- Gamma: An average season.\n");
}

TEST_F(DistributionForecast, RefusedCommentIsKeptWholeAndTheForecastCounts) {
  // Thirteen members whose reasoning fills the comment past 9,000 characters.
  std::vector<ProviderConfig> members;
  // Each member adds "- Member N: ", 700 characters and a line break. That is 713 or 714
  // characters, 9,272 for all thirteen, so the comment passes 9,000 even without its heading.
  for (int i = 0; i < 13; ++i) members.push_back(cloudMember("m" + std::to_string(i), "Member " + std::to_string(i)));
  setProviders(members);
  JSONValue answer = JSONValue::parse(kChoiceGamma);
  // Longer than the 700 characters kept for each member, so the cut shows as well.
  answer.set("reasoning", std::string(800, 'r'));
  const std::string longAnswer = answer.text();
  for (const ProviderConfig& m : members) member(m.id, [longAnswer] { return jsonAnswer(longAnswer); });

  // Only the comment is refused. The forecast goes out before it and must still count.
  site_.refuseNextComment();
  run(choiceQuestion());
  ASSERT_EQ(forecastsTaken().size(), 1u);
  const std::vector<JSONValue> comments = commentsSent();
  ASSERT_EQ(comments.size(), 1u);
  const std::string sent = comments[0]["text"].stringValue().value_or("");
  // The limit applies to the text sent; the refused request still shows what that was.
  EXPECT_EQ(text::characterCount(sent), 9000u);

  const std::optional<std::string> kept = kv("metaculus.comment.103");
  ASSERT_TRUE(kept);
  EXPECT_GT(text::characterCount(*kept), 9000u);
  // The text sent is the plain beginning of the text kept, with no mark added where it was cut.
  // The kept one stays whole.
  EXPECT_EQ(kept->substr(0, sent.size()), sent);
  // Each member's reasoning is cut to 700 characters.
  EXPECT_NE(kept->find("- Member 12: " + std::string(700, 'r') + "\n"), std::string::npos);
  // This differs from "commented", the marker after both steps, and from "not posted", the one for
  // a forecast that never got through. It records that the forecast was taken and the comment is
  // still owed.
  EXPECT_EQ(kv("metaculus.done.103"), "forecast:");
  const Lines lines = botLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1],
            "Metaculus: the comment on \"Which party will lead the next government?\" failed; trying again "
            "next round");
}

// An empty error text means that any exception will do, as long as the run does not return
// normally.
struct FailureCase {
  const char* name;
  std::function<void()> arrange;
  Metaculus::OpenQuestion question;
  std::string error;
  std::size_t forecastPosts;  // forecast requests the site received
  bool posting = false;       // it got as far as posting: "not posted" (as good as no mark) and the kept comment
};

TEST_F(DistributionForecast, FailuresPostNothingAndMarkNothingThatCounts) {
  const auto noMembers = [this] { setProviders({}); };
  // Writes a rest time of 3,600 past kNow for each member, so all three are configured but none
  // can be asked.
  const auto allResting = [this] {
    for (const char* id : {"alpha", "beta", "gamma"}) {
      SettingsStore(store().db()).set(std::string("rest.") + id, std::to_string(kNow + 3600));
    }
  };
  const auto allFail = [this] {
    for (const char* id : {"alpha", "beta", "gamma"}) {
      member(id, []() -> LLMResponse { throw LLMError::refused("no"); });
    }
  };
  // Each call succeeds here, yet text without JSON counts as no answer, so the error is the same
  // as when all calls fail.
  const auto noJSON = [this] {
    for (const char* id : {"alpha", "beta", "gamma"}) {
      member(id, [] {
        LLMResponse r;
        r.text = "I would rather not.";
        r.costUSD = 0;
        return r;
      });
    }
  };
  // Beta has one readable percentile and gamma none, and a CDF needs two. Both members did answer,
  // so the error speaks of their answers and not of missing ones.
  const auto noCDF = [this] { threeMembers(kNoCDF, R"({"p50": "x"})"); };
  const auto noOption = [this] {
    threeMembers(R"({"probabilities": [{"option": "Purple", "probability": 1}]})", R"({"probabilities": []})");
  };
  const auto siteRefuses = [this] {
    threeMembers(kChoiceBeta, kChoiceGamma);
    site_.refuseNextForecast();
  };
  // The token is removed only after the members are set up. Their answers are pooled as usual, and
  // the run stops when it comes to posting.
  const auto noToken = [this] {
    threeMembers(kChoiceBeta, kChoiceGamma);
    env_.unset("METACULUS_TOKEN");
  };
  // The two cases that reach posting must stay last. Their markers remain in the store under the
  // id of the choice question, and the other cases on that question expect to find none.
  const std::vector<FailureCase> cases = {
      {"no member in the panel", noMembers, numericQuestion(), "No model is ready to forecast.", 0},
      {"every member resting", allResting, numericQuestion(), "No model is ready to forecast.", 0},
      {"every call fails", allFail, choiceQuestion(), "No panel member answered.", 0},
      {"no answer has JSON", noJSON, numericQuestion(), "No panel member answered.", 0},
      {"no answer makes a CDF", noCDF, numericQuestion(),
       "The model's answer could not be used: the panel's percentiles did not make a distribution Metaculus would take",
       0},
      {"no listed option", noOption, choiceQuestion(),
       "The model's answer could not be used: the panel gave no usable option probabilities", 0},
      {"the site refuses the forecast", siteRefuses, choiceQuestion(), "", 1, true},
      {"no token", noToken, choiceQuestion(), std::string(Metaculus::kNoToken), 0, true},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case on a fresh provider list and site.
    setProviders({cloudMember("alpha", "Alpha"), cloudMember("beta", "Beta"), cloudMember("gamma", "Gamma")});
    // Undoes the resting case. A rest time of 0 has long passed, so the members can be asked
    // again.
    for (const char* id : {"alpha", "beta", "gamma"}) SettingsStore(store().db()).set(std::string("rest.") + id, "0");
    site_.clearRequests();
    // Runs after the reset, because a case may replace what was just set, as the one with no
    // members does.
    c.arrange();

    // Stands for a run that threw nothing, so a missing exception shows up as a readable
    // difference in the comparison below.
    std::string error = "(returned normally)";
    try {
      run(c.question);
    } catch (const std::exception& e) {
      error = e.what();
    }
    if (!c.error.empty()) {
      EXPECT_EQ(error, c.error);
    } else {
      EXPECT_NE(error, "(returned normally)");
    }
    // Counts requests received, not forecasts taken: the refused one counts as 1, while without a
    // token nothing is sent at all.
    EXPECT_EQ(site_.requestsTo("POST", "/questions/forecast/").size(), c.forecastPosts);
    EXPECT_TRUE(commentsSent().empty());
    const std::string id = std::to_string(c.question.questionID);
    if (c.posting) {
      // The comment is stored before the forecast is sent, so it is there even though the site
      // took nothing.
      EXPECT_EQ(kv("metaculus.done." + id), "not posted");
      EXPECT_TRUE(kv("metaculus.comment." + id));
    } else {
      EXPECT_FALSE(kv("metaculus.done." + id));
      EXPECT_FALSE(kv("metaculus.comment." + id));
    }
    // The log lines add up over the whole loop, so this also shows that no earlier case reported a
    // forecast.
    EXPECT_TRUE(botLines().empty());
    // Puts a token back after the case that removed it, so the next round does not fail for want
    // of one.
    env_.set("METACULUS_TOKEN", "secret-token");
  }
}

}  // namespace
}  // namespace drovi::test
