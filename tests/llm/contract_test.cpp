/*
 * Pins down the types that model clients share: the exact texts of effort and search values, the
 * optional parts of requests and responses, equality and hashing of model prices, and calls
 * through the client interface. A small in-memory client echoes the prompt back, so the interface
 * is tested without a network.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "drovi/llm/llm.h"

namespace drovi {
namespace {

TEST(EffortTest, TextsAreExact) {
  EXPECT_EQ(effortFromText("low"), Effort::Low);
  EXPECT_EQ(effortFromText("medium"), Effort::Medium);
  EXPECT_EQ(effortFromText("high"), Effort::High);
  // Matching is exact: a capital, a space at either end or an empty text gives nullopt, not a
  // default effort.
  for (const char* bad : {"High", " high", "high ", "", "HIGH", "max"})
    EXPECT_EQ(effortFromText(bad), std::nullopt) << bad;
  for (Effort e : kAllEfforts) EXPECT_EQ(effortFromText(toText(e)), e);
  EXPECT_EQ(kAllEfforts[0], Effort::Low);
  EXPECT_EQ(kAllEfforts[2], Effort::High);
  EXPECT_EQ(toText(SearchMode::None), "none");
  EXPECT_EQ(toText(SearchMode::Web), "web");
  EXPECT_EQ(toText(SearchMode::WebAndX), "webAndX");
}

TEST(LLMRequestTest, SchemaAndSearchFromAreOptional) {
  LLMRequest r{.system = "s",
               .prompt = "p",
               .schemaName = "answer",
               .search = SearchMode::Web,
               .effort = Effort::High,
               .maxTokens = 4000,
               .purpose = "forecast"};
  EXPECT_FALSE(r.schema.has_value());
  EXPECT_FALSE(r.searchFrom.has_value());
  r.schema = JSONValue::object({{"type", "object"}});
  EXPECT_TRUE(r.schema.has_value());
  // The copy owns its schema, so clearing the original's must leave this one readable.
  const LLMRequest copy = r;
  r.schema.reset();
  EXPECT_EQ((*copy.schema)["type"].stringValue(), "object");
  const LLMResponse response;
  EXPECT_FALSE(response.costUSD.has_value());
  EXPECT_FALSE(response.json.has_value());
  EXPECT_EQ(response.inputTokens, 0);
}

TEST(ModelInfoTest, AbsentPriceDiffersFromZero) {
  const ModelInfo absent{"m", std::nullopt, 1.0};
  const ModelInfo zero{"m", 0.0, 1.0};
  EXPECT_NE(absent, zero);
  EXPECT_EQ(zero, (ModelInfo{"m", 0.0, 1.0}));
  EXPECT_NE(zero, (ModelInfo{"n", 0.0, 1.0}));
  EXPECT_NE(zero, (ModelInfo{"m", 0.0, std::nullopt}));
  // The third element equals the second, so the set keeps two. An unknown price and a price of 0
  // stay apart.
  const std::unordered_set<ModelInfo> set = {absent, zero, ModelInfo{"m", 0.0, 1.0}};
  EXPECT_EQ(set.size(), 2u);
  // 0.0 and -0.0 compare equal though their bits differ, so hashing the raw bits would break the
  // rule that equal keys hash alike.
  EXPECT_EQ(std::hash<ModelInfo>{}(ModelInfo{"m", 0.0, 1.0}), std::hash<ModelInfo>{}(ModelInfo{"m", -0.0, 1.0}));
}

// A client is used through the interface only.
class EchoClient final : public LLMClient {
 public:
  LLMResponse complete(const LLMRequest& request, const std::string& model) override {
    if (model.empty()) throw LLMError::notConfigured("no model");
    LLMResponse r;
    r.text = request.prompt;
    r.model = model;
    // The presence of a schema is enough to fill json, whatever it contains; the test below passes
    // an empty object.
    if (request.schema) r.json = JSONValue::object({{"echo", request.prompt}});
    return r;
  }
  std::vector<ModelInfo> listModels() override { return {{"echo-1", 0.0, 0.0}}; }
};

TEST(LLMClientTest, WorksThroughTheInterface) {
  std::unique_ptr<LLMClient> client = std::make_unique<EchoClient>();
  LLMRequest r{.prompt = "hi", .schema = JSONValue::object({}), .purpose = "test"};
  const auto response = client->complete(r, "echo-1");
  EXPECT_EQ(response.text, "hi");
  ASSERT_TRUE(response.json.has_value());
  EXPECT_EQ((*response.json)["echo"].stringValue(), "hi");
  EXPECT_THROW(client->complete(r, ""), LLMError);
  EXPECT_EQ(client->listModels().front().id, "echo-1");
}

}  // namespace
}  // namespace drovi
