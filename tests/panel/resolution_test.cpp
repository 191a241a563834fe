// The resolution check (provider choice, the answer read into a suggestion, nothing written),
// and the scores and calibration of forecast sources on a temporary database.

#include "drovi/panel/resolution.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "drovi/database/question_store.h"
#include "drovi/database/settings_store.h"
#include "drovi/probability/prob.h"
#include "engine/engine_fixture.h"
#include "support/forecast_rows.h"
#include "support/test_sql.h"

namespace drovi {
namespace {

using test::EngineFixture;

class ResolutionTest : public EngineFixture {
 protected:
  ResolutionTest() {
    // Only the providers a test gives a key are ready: no keychain, no installed tools.
    for (const char* name : {"XAI_API_KEY", "ANTHROPIC_API_KEY", "OPENAI_API_KEY", "GEMINI_API_KEY",
                             "OPENROUTER_API_KEY", "GROQ_API_KEY", "DROVI_OLLAMA_URL"}) {
      env_.unset(name);
    }
    env_.set("DROVI_NO_KEYCHAIN", "1");
    env_.set("DROVI_NO_SUBSCRIPTION", "1");
  }

  std::int64_t addQuestion(const std::string& text) {
    NewQuestion q;
    q.text = text;
    q.criteria = "As reported by the wire services.";
    q.origin = "user";
    return QuestionStore(store().db(), systemClock()).upsertQuestion(q).id;
  }

  // Marks the question resolved at `at` (NULL for open), as the command line does.
  void settle(std::int64_t id, QuestionStatus status, std::optional<TimePoint> at) {
    store().db().execute("UPDATE question SET status = ?, resolved_at = ? WHERE id = ?", {toText(status), at, id});
  }

  // A forecast of `source` made at `at`.
  void addForecast(std::int64_t questionID, const std::string& source, double probability, TimePoint at) {
    const std::int64_t id = test::insertForecast(store().db(), systemClock(), questionID, "run", source, "m",
                                                 probability, std::nullopt, std::nullopt, "", "");
    ASSERT_GT(id, 0);
    store().db().execute("UPDATE forecast SET created_at = ? WHERE id = ?", {at, id});
  }

  // The error checkResolution throws, or none.
  std::optional<LLMError> checkError(std::int64_t id) {
    return llmErrorOf([&] { checkResolution(engine(), id); });
  }

  static LLMResponse answer(std::optional<JSONValue> json, std::vector<std::string> citations) {
    LLMResponse r;
    r.text = json ? json->text() : "";
    r.json = std::move(json);
    r.citations = std::move(citations);
    return r;
  }
};

// ---- The check ------------------------------------------------------------------------------

TEST_F(ResolutionTest, AnUnknownQuestionFailsBeforeAProviderIsChosen) {
  // No provider is ready either: the question's message comes first.
  const auto error = checkError(404);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind(), LLMError::Kind::NotConfigured);
  EXPECT_EQ(error->description(), "That question no longer exists.");
  EXPECT_TRUE(script_.calls().empty());
}

TEST_F(ResolutionTest, WithoutAReadyProviderThatSearchesNothingIsAsked) {
  const std::int64_t id = addQuestion("Will the strait reopen by June?");
  const std::string message =
      "Checking an outcome needs a provider with search tools. Add a Grok, Claude or Gemini key.";
  // Nothing ready at all; then only a provider that cannot search, even when it is the one
  // assigned to the job.
  for (bool openAIReady : {false, true}) {
    SCOPED_TRACE(openAIReady);
    if (openAIReady) {
      env_.set("OPENAI_API_KEY", "key");
      editSettings([](EngineSettings& s) { s.taskModels["resolution"] = {"openai"}; });
    }
    const auto error = checkError(id);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), LLMError::Kind::NotConfigured);
    EXPECT_EQ(error->description(), message);
  }
  EXPECT_TRUE(script_.calls().empty());
}

TEST_F(ResolutionTest, TheAnswerBecomesASuggestion) {
  env_.set("XAI_API_KEY", "key");
  const std::int64_t id = addQuestion("Will the strait reopen by June?");
  const std::vector<std::string> cited = {"https://first.example/a", "https://second.example/b"};
  const JSONValue noStatus = JSONValue::object({{"evidence", "Nothing yet."}});
  struct Case {
    std::string name;
    std::optional<JSONValue> json;
    std::vector<std::string> citations;
    ResolutionSuggestion expected;
  } cases[] = {
      {"all members",
       JSONValue::object({{"status", "yes"}, {"evidence", "Ships passed."}, {"source_url", "https://s.example/1"}}),
       cited,
       {QuestionStatus::Yes, "Ships passed.", "https://s.example/1"}},
      {"an empty source_url wins over citations",
       JSONValue::object({{"status", "yes"}, {"evidence", "E"}, {"source_url", ""}}),
       cited,
       {QuestionStatus::Yes, "E", ""}},
      {"no source_url takes the first citation",
       JSONValue::object({{"status", "no"}, {"evidence", "E"}}),
       cited,
       {QuestionStatus::No, "E", "https://first.example/a"}},
      {"void is read although the schema does not offer it",
       JSONValue::object({{"status", "void"}}),
       {},
       {QuestionStatus::Void, "", ""}},
      {"capitals read as open", JSONValue::object({{"status", "YES"}}), {}, {QuestionStatus::Open, "", ""}},
      {"an unknown word reads as open",
       JSONValue::object({{"status", "resolved"}}),
       {},
       {QuestionStatus::Open, "", ""}},
      {"no status reads as open", noStatus, {}, {QuestionStatus::Open, "Nothing yet.", ""}},
      {"members of other types are absent",
       JSONValue::object({{"status", true}, {"evidence", JSONValue::array({"x"})}, {"source_url", 7}}),
       cited,
       {QuestionStatus::Open, "", "https://first.example/a"}},
      {"JSON that is no object",
       JSONValue::array({"yes"}),
       cited,
       {QuestionStatus::Open, "", "https://first.example/a"}},
      {"a JSON string is no object", JSONValue("yes"), {}, {QuestionStatus::Open, "", ""}},
      {"no JSON", std::nullopt, cited, {QuestionStatus::Open, "", "https://first.example/a"}},
      {"no JSON and no citations", std::nullopt, {}, {QuestionStatus::Open, "", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    script_.answer(answer(c.json, c.citations));
    EXPECT_EQ(checkResolution(engine(), id), c.expected);
  }

  // Every call went to the search provider's main model as the resolution job, and left the
  // question as it was.
  const std::vector<test::ScriptedClient::Call> calls = script_.calls();
  ASSERT_EQ(calls.size(), std::size(cases));
  for (const auto& call : calls) {
    EXPECT_EQ(call.model, builtIn("grok").model);
    EXPECT_EQ(call.request.purpose, "resolution");
  }
  const std::optional<Question> question = QuestionStore(store().db(), systemClock()).question(id);
  ASSERT_TRUE(question);
  EXPECT_EQ(question->status, QuestionStatus::Open);
  EXPECT_FALSE(question->resolvedAt);
  // The gateway's usage rows are the only writes.
  EXPECT_EQ(usageRows().size(), std::size(cases));
}

TEST_F(ResolutionTest, TheTaskAssignmentChoosesAmongSearchProviders) {
  env_.set("XAI_API_KEY", "key");
  env_.set("ANTHROPIC_API_KEY", "key");
  editSettings([](EngineSettings& s) { s.taskModels["resolution"] = {"claude"}; });
  const std::int64_t id = addQuestion("Will the strait reopen by June?");
  script_.answer(answer(JSONValue::object({{"status", "no"}}), {}));
  EXPECT_EQ(checkResolution(engine(), id).status, QuestionStatus::No);
  ASSERT_EQ(script_.models().size(), 1u);
  EXPECT_EQ(script_.models().front(), builtIn("claude").model);
}

TEST_F(ResolutionTest, FailuresOfTheCallPassThroughUnchanged) {
  env_.set("XAI_API_KEY", "key");
  const std::int64_t id = addQuestion("Will the strait reopen by June?");
  const LLMError failures[] = {LLMError::failed("the service is down"), LLMError::badAnswer("not JSON"),
                               LLMError::http("api.x.ai", 503, "busy")};
  for (const LLMError& failure : failures) {
    SCOPED_TRACE(failure.description());
    script_.fail(failure);
    const auto error = checkError(id);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), failure.kind());
    EXPECT_EQ(error->description(), failure.description());
  }
  // A rest period refuses the provider: the registry has no other, so the check says so.
  SettingsStore(store().db()).set("rest.grok", std::to_string(kNow + 3600));
  const auto resting = checkError(id);
  ASSERT_TRUE(resting);
  EXPECT_EQ(resting->kind(), LLMError::Kind::NotConfigured);
  EXPECT_EQ(script_.calls().size(), std::size(failures));
  EXPECT_TRUE(usageRows().empty());
}

// ---- Scores and calibration -------------------------------------------------------------------

TEST_F(ResolutionTest, NothingResolvedGivesEmptyTables) {
  const std::int64_t open = addQuestion("Still open?");
  addForecast(open, "ensemble", 0.4, kNow);
  const std::int64_t voided = addQuestion("Voided?");
  addForecast(voided, "ensemble", 0.4, kNow);
  settle(voided, QuestionStatus::Void, kNow + 10);
  EXPECT_TRUE(scores(engine()).empty());
  EXPECT_TRUE(calibration(engine(), "ensemble").empty());
}

class ScoresTest : public ResolutionTest {
 protected:
  // Four questions resolved at `resolvedAt`: yes, no, yes, no. Sources:
  //   ensemble: 0.9, 0.2, 0.7, 0.1 (good)
  //   grok:     0.6, 0.5, 0.4, 0.5 (middling)
  //   market:   0.2, 0.8, 0.3, 0.9 (bad)
  //   sentrel:  only the first question, 1.0 (perfect but alone)
  // plus an open and a voided question forecast by everybody, which must not count.
  void SetUp() override {
    const bool outcomes[] = {true, false, true, false};
    const double ensemble[] = {0.9, 0.2, 0.7, 0.1};
    const double grok[] = {0.6, 0.5, 0.4, 0.5};
    const double market[] = {0.2, 0.8, 0.3, 0.9};
    for (int i = 0; i < 4; ++i) {
      const std::int64_t id = addQuestion("Question " + std::to_string(i));
      addForecast(id, "ensemble", ensemble[i], kNow - 100);
      addForecast(id, "grok", grok[i], kNow - 100);
      addForecast(id, "market", market[i], kNow - 100);
      if (i == 0) addForecast(id, "sentrel", 1.0, kNow - 100);
      settle(id, outcomes[i] ? QuestionStatus::Yes : QuestionStatus::No, kResolvedAt);
      resolved_.push_back(id);
    }
    for (QuestionStatus status : {QuestionStatus::Open, QuestionStatus::Void}) {
      const std::int64_t id = addQuestion("Not scored");
      for (const char* source : {"ensemble", "grok", "market", "sentrel"}) addForecast(id, source, 0.99, kNow - 100);
      settle(id, status, status == QuestionStatus::Open ? std::nullopt : std::optional<TimePoint>(kResolvedAt));
    }
  }

  static constexpr TimePoint kResolvedAt = kNow;
  std::vector<std::int64_t> resolved_;  // the four resolved questions, in the order above
};

TEST_F(ScoresTest, SourcesRankByMeanBrierWithTheirCountsAndWeights) {
  const std::vector<Prob::Score> table = scores(engine());
  struct Expected {
    std::string source;
    std::int64_t resolved;
    double meanBrier;
    double meanLog;
  } expected[] = {
      {"sentrel", 1, 0.0, std::log(0.9999)},
      {"ensemble", 4, (0.01 + 0.04 + 0.09 + 0.01) / 4,
       (std::log(0.9) + std::log(0.8) + std::log(0.7) + std::log(0.9)) / 4},
      {"grok", 4, (0.16 + 0.25 + 0.36 + 0.25) / 4, (std::log(0.6) + std::log(0.5) + std::log(0.4) + std::log(0.5)) / 4},
      {"market", 4, (0.64 + 0.64 + 0.49 + 0.81) / 4,
       (std::log(0.2) + std::log(0.2) + std::log(0.3) + std::log(0.1)) / 4},
  };
  ASSERT_EQ(table.size(), std::size(expected));
  for (std::size_t i = 0; i < table.size(); ++i) {
    SCOPED_TRACE(expected[i].source);
    EXPECT_EQ(table[i].source, expected[i].source);
    EXPECT_EQ(table[i].resolved, expected[i].resolved);
    EXPECT_NEAR(table[i].meanBrier, expected[i].meanBrier, 1e-12);
    EXPECT_NEAR(table[i].meanLog, expected[i].meanLog, 1e-12);
    const double n = static_cast<double>(expected[i].resolved);
    EXPECT_NEAR(table[i].weight, (n * std::exp(-8 * (expected[i].meanBrier - 0.25)) + 10) / (n + 10), 1e-12);
  }
  // One lucky answer hardly moves a source's weight; four good ones move it more.
  EXPECT_LT(table[0].weight, table[1].weight);
  EXPECT_LT(table[3].weight, 1.0);
}

TEST_F(ScoresTest, OnlyTheLastForecastMadeByTheResolutionCounts) {
  // The first question (yes): grok's later forecast before the resolution replaces its 0.6; one after
  // the resolution does not. A source that only forecast after the resolution is not scored.
  addForecast(resolved_[0], "grok", 0.8, kResolvedAt - 10);
  addForecast(resolved_[0], "grok", 0.0, kResolvedAt + 10);
  addForecast(resolved_[0], "late", 1.0, kResolvedAt + 10);
  bool grokSeen = false;
  for (const Prob::Score& s : scores(engine())) {
    EXPECT_NE(s.source, "late");
    if (s.source != "grok") continue;
    grokSeen = true;
    EXPECT_EQ(s.resolved, 4);
    EXPECT_NEAR(s.meanBrier, (0.04 + 0.25 + 0.36 + 0.25) / 4, 1e-12);
  }
  EXPECT_TRUE(grokSeen);
}

TEST_F(ScoresTest, CalibrationListsTheFilledBinsOfOneSource) {
  // ensemble: 0.9 (yes) and 0.7 (yes) in bins 9 and 7; 0.2 (no) and 0.1 (no) in bins 2 and 1.
  // One more resolved question puts 0.95 (no) into bin 9 beside 0.9.
  const std::int64_t extra = addQuestion("Extra");
  addForecast(extra, "ensemble", 0.95, kNow - 100);
  settle(extra, QuestionStatus::No, kResolvedAt);
  const std::vector<Prob::CalibrationBin> bins = calibration(engine(), "ensemble");
  struct Expected {
    int id;
    std::int64_t count;
    double meanForecast;
    double observedRate;
  } expected[] = {{1, 1, 0.1, 0.0}, {2, 1, 0.2, 0.0}, {7, 1, 0.7, 1.0}, {9, 2, 0.925, 0.5}};
  ASSERT_EQ(bins.size(), std::size(expected));
  for (std::size_t i = 0; i < bins.size(); ++i) {
    SCOPED_TRACE(expected[i].id);
    EXPECT_EQ(bins[i].id, expected[i].id);
    EXPECT_DOUBLE_EQ(bins[i].lower, expected[i].id / 10.0);
    EXPECT_DOUBLE_EQ(bins[i].upper, (expected[i].id + 1) / 10.0);
    EXPECT_EQ(bins[i].count, expected[i].count);
    EXPECT_NEAR(bins[i].meanForecast, expected[i].meanForecast, 1e-12);
    EXPECT_DOUBLE_EQ(bins[i].observedRate, expected[i].observedRate);
  }
}

TEST_F(ScoresTest, CalibrationMatchesTheSourceExactly) {
  // grok's four forecasts all lie in 0.4 to 0.6: bins 4, 5 (twice) and 6.
  const std::vector<Prob::CalibrationBin> grok = calibration(engine(), "grok");
  ASSERT_EQ(grok.size(), 3u);
  EXPECT_EQ(grok[1].id, 5);
  EXPECT_EQ(grok[1].count, 2);
  // A source whose forecasts all fall in one tenth gets one bin; 1.0 falls in the last.
  const std::vector<Prob::CalibrationBin> sentrel = calibration(engine(), "sentrel");
  ASSERT_EQ(sentrel.size(), 1u);
  EXPECT_EQ(sentrel[0].id, 9);
  EXPECT_EQ(sentrel[0].count, 1);
  for (const char* other : {"Grok", "grok ", "gro", "nobody"}) {
    SCOPED_TRACE(other);
    EXPECT_TRUE(calibration(engine(), other).empty());
  }
}

}  // namespace
}  // namespace drovi
