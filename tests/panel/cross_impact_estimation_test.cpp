// The estimation of cross impacts on an engine with a scripted reasoning model: which
// neighbours each anchor is asked about, failed requests, the budget, and a count of 0.
#include "drovi/panel/cross_impact_estimation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "drovi/database/forecast_store.h"
#include "drovi/database/question_store.h"
#include "drovi/database/store.h"
#include "drovi/json/json_value.h"
#include "drovi/providers/provider_registry.h"
#include "engine/engine_fixture.h"
#include "support/provider_lists.h"
#include "support/test_sql.h"

namespace drovi {
namespace {

class CrossImpactEstimationTest : public test::EngineFixture {
 protected:
  CrossImpactEstimationTest() {
    std::vector<ProviderConfig> list = ProviderConfig::defaults();
    for (ProviderConfig& c : list) {
      c.enabled = c.id == "ollama";
      if (c.id == "ollama") c.model = c.cheapModel = "llama3.1:8b";
    }
    test::saveProviders(engine().registry(), list);
  }

  // A question with a market price and a stored vector of 512 components, two of them set.
  std::int64_t add(const std::string& text, double x, double y) {
    NewQuestion q;
    q.text = text;
    q.origin = "user";
    q.marketProb = 0.5;
    const std::int64_t id = QuestionStore(store().db(), systemClock()).upsertQuestion(q).id;
    std::vector<float> v(512, 0.0f);
    v[0] = static_cast<float>(x);
    v[1] = static_cast<float>(y);
    QuestionStore(store().db(), systemClock()).setQuestionEmbedding(id, v);
    return id;
  }

  static LLMResponse firstEntry() {
    LLMResponse r;
    r.json = JSONValue::parse(R"({"impacts": [{"index": 1, "p_if_yes": 0.9, "p_if_no": 0.1, "quality": 0.8}]})");
    r.model = "llama3.1:8b";
    return r;
  }

  std::set<std::pair<std::int64_t, std::int64_t>> storedPairs() {
    std::set<std::pair<std::int64_t, std::int64_t>> out;
    for (const CrossImpact& c : ForecastStore(store().db(), systemClock()).crossImpacts(false)) out.emplace(c.a, c.b);
    return out;
  }

  int logged(const std::string& prefix) {
    const std::vector<std::string> lines = logLines();
    return static_cast<int>(
        std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
  }
};

TEST_F(CrossImpactEstimationTest, EachAnchorIsAskedAboutItsMostSimilarQuestions) {
  // 1 and 2 are close (0.8), 2 and 3 less so (0.6), 1 and 3 unrelated.
  const std::int64_t q1 = add("One", 1, 0);
  const std::int64_t q2 = add("Two", 0.8, 0.6);
  const std::int64_t q3 = add("Three", 0, 1);
  for (int i = 0; i < 3; ++i) script_.answer(firstEntry());
  EXPECT_EQ(estimateCrossImpacts(engine(), 1), 3);
  EXPECT_EQ(storedPairs(), (std::set<std::pair<std::int64_t, std::int64_t>>{{q1, q2}, {q2, q1}, {q3, q2}}));
  for (const test::ScriptedClient::Call& call : script_.calls()) {
    EXPECT_EQ(call.request.purpose, "cross-impact");
    EXPECT_NE(call.request.prompt.find("[1] "), std::string::npos);
    EXPECT_EQ(call.request.prompt.find("[2] "), std::string::npos);
  }
  EXPECT_EQ(logged("Cross-impact of \""), 3);
  EXPECT_EQ(logged("Cross-impact matrix: 3 cells written"), 1);

  // Only the directions not stored before are asked: 1 → 3, 2 → 3, 3 → 1.
  for (int i = 0; i < 3; ++i) script_.answer(firstEntry());
  EXPECT_EQ(estimateCrossImpacts(engine(), 5), 3);
  EXPECT_EQ(storedPairs().size(), 6u);
  EXPECT_EQ(script_.remaining(), 0u);
}

TEST_F(CrossImpactEstimationTest, AFailedRequestIsLoggedAndTheNextAnchorAsked) {
  add("One", 1, 0);
  add("Two", 0.8, 0.6);
  script_.fail(LLMError::failed("the model fell over"));
  script_.answer(firstEntry());
  EXPECT_EQ(estimateCrossImpacts(engine(), 1), 1);
  EXPECT_EQ(storedPairs().size(), 1u);
  EXPECT_EQ(logged("Cross-impact failed for one question: the model fell over"), 1);
}

TEST_F(CrossImpactEstimationTest, OnlyPairsThatLandAreCounted) {
  const std::int64_t q1 = add("One", 1, 0);
  const std::int64_t q2 = add("Two", 0.8, 0.6);
  // The database refuses every pair about question 2.
  store().db().execute("CREATE TRIGGER refuse_pair BEFORE INSERT ON cross_impact WHEN NEW.b = " + std::to_string(q2) +
                       " BEGIN SELECT RAISE(ABORT, 'refused by the test'); END");
  script_.answer(firstEntry());
  script_.answer(firstEntry());
  EXPECT_EQ(estimateCrossImpacts(engine(), 1), 1);
  EXPECT_EQ(storedPairs(), (std::set<std::pair<std::int64_t, std::int64_t>>{{q2, q1}}));
  EXPECT_EQ(logged("Cross-impact matrix: 1 cells written"), 1);
}

TEST_F(CrossImpactEstimationTest, ASpentBudgetStopsTheRunAndKeepsWhatWasStored) {
  add("One", 1, 0);
  add("Two", 0.8, 0.6);
  add("Three", 0, 1);
  script_.answer(firstEntry());
  script_.fail(LLMError::overBudget(30, 25));
  const std::optional<LLMError> error = llmErrorOf([&] { estimateCrossImpacts(engine(), 1); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind(), LLMError::Kind::OverBudget);
  EXPECT_EQ(storedPairs().size(), 1u);
  EXPECT_EQ(script_.calls().size(), 2u);
  EXPECT_EQ(logged("Cross-impact matrix:"), 0);
}

TEST_F(CrossImpactEstimationTest, NoNeighboursAskedForMeansNoRequests) {
  add("One", 1, 0);
  add("Two", 0.8, 0.6);
  for (const std::int64_t count : {0, -4}) {
    SCOPED_TRACE(count);
    EXPECT_EQ(estimateCrossImpacts(engine(), count), 0);
  }
  EXPECT_TRUE(script_.calls().empty());
  EXPECT_EQ(logged("Cross-impact matrix: 0 cells written"), 2);
}

}  // namespace
}  // namespace drovi
