#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "drovi/llm/llm.h"
#include "support/comma_locale.h"

namespace drovi {
namespace {

struct ErrorCase {
  const char* name;
  LLMError error;
  LLMError::Kind kind;
  const char* description;
};

TEST(LLMErrorTest, Descriptions) {
  const std::vector<ErrorCase> cases = {
      {"http", LLMError::http("api.x.ai", 503, "Service Unavailable"), LLMError::Kind::Http,
       "api.x.ai returned HTTP 503: Service Unavailable"},
      {"http status 0", LLMError::http("localhost", 0, "not an HTTP reply"), LLMError::Kind::Http,
       "localhost returned HTTP 0: not an HTTP reply"},
      {"bad answer", LLMError::badAnswer("expected JSON, got: hi"), LLMError::Kind::BadAnswer,
       "The model's answer could not be used: expected JSON, got: hi"},
      {"bad answer empty", LLMError::badAnswer(""), LLMError::Kind::BadAnswer,
       "The model's answer could not be used: "},
      {"refused", LLMError::refused("policy"), LLMError::Kind::Refused,
       "The model declined the request: policy"},
      {"not configured", LLMError::notConfigured("No API key for xAI."),
       LLMError::Kind::NotConfigured, "No API key for xAI."},
      {"not configured empty", LLMError::notConfigured(""), LLMError::Kind::NotConfigured, ""},
      {"failed empty", LLMError::failed(""), LLMError::Kind::Failed, ""},
      {"out of usage empty", LLMError::outOfUsage(""), LLMError::Kind::OutOfUsage, ""},
      {"out of usage", LLMError::outOfUsage("limit until 5pm"), LLMError::Kind::OutOfUsage,
       "limit until 5pm"},
      {"over budget", LLMError::overBudget(10.5, 10), LLMError::Kind::OverBudget,
       "Monthly budget reached ($10.50 of $10.00). Raise it in Settings to continue."},
      {"over budget rounding", LLMError::overBudget(0.125, 1234.567), LLMError::Kind::OverBudget,
       "Monthly budget reached ($0.12 of $1234.57). Raise it in Settings to continue."},
      {"over budget zero budget", LLMError::overBudget(3, 0), LLMError::Kind::OverBudget,
       "Monthly budget reached ($3.00 of $0.00). Raise it in Settings to continue."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.kind(), c.kind) << c.name;
    EXPECT_STREQ(c.error.what(), c.description) << c.name;
    EXPECT_EQ(c.error.description(), c.description) << c.name;
  }
}

TEST(LLMErrorTest, CarriesItsValuesAndIsCaughtAsStdException) {
  const auto http = LLMError::http("h", 429, "slow down");
  EXPECT_EQ(http.host(), "h");
  EXPECT_EQ(http.status(), 429);
  EXPECT_EQ(http.message(), "slow down");
  EXPECT_EQ(http.text(), "");
  const auto budget = LLMError::overBudget(10.5, 10);
  EXPECT_EQ(budget.spent(), 10.5);
  EXPECT_EQ(budget.budget(), 10);
  EXPECT_EQ(LLMError::refused("r").text(), "r");
  try {
    throw LLMError::badAnswer("cut off");
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "The model's answer could not be used: cut off");
  }
}

TEST(LLMErrorTest, BudgetAmountsIgnoreTheProcessLocale) {
  test::CommaLocale comma;
  if (!comma.active()) GTEST_SKIP() << "no locale with a decimal comma available";
  EXPECT_STREQ(LLMError::overBudget(10.5, 10).what(),
               "Monthly budget reached ($10.50 of $10.00). Raise it in Settings to continue.");
}

TEST(EffortTest, TextsAreExact) {
  EXPECT_EQ(effortFromText("low"), Effort::Low);
  EXPECT_EQ(effortFromText("medium"), Effort::Medium);
  EXPECT_EQ(effortFromText("high"), Effort::High);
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
  const std::unordered_set<ModelInfo> set = {absent, zero, ModelInfo{"m", 0.0, 1.0}};
  EXPECT_EQ(set.size(), 2u);
  EXPECT_EQ(std::hash<ModelInfo>{}(ModelInfo{"m", 0.0, 1.0}),
            std::hash<ModelInfo>{}(ModelInfo{"m", -0.0, 1.0}));
}

// A client is used through the interface only.
class EchoClient final : public LLMClient {
 public:
  LLMResponse complete(const LLMRequest& request, const std::string& model) override {
    if (model.empty()) throw LLMError::notConfigured("no model");
    LLMResponse r;
    r.text = request.prompt;
    r.model = model;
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
