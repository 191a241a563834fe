/*
 * Checks the client for Apple's on-device model against a fake model whose availability, answer or
 * error a test sets beforehand. A completion needs the model to be available; then the system text
 * and prompt are handed over, and the fake records them for the test to read back. The outcome is
 * a response with estimated tokens, zero cost and a fixed model name, or an LLMError. The first
 * test uses no fake and relies on running where the system has no such model.
 */
#include "drovi/llm/on_device_client.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "client_test_util.h"
#include "support/fake_on_device_model.h"

namespace drovi {
namespace {

using test::FakeOnDeviceModel;

TEST(OnDeviceClientTest, UnavailableOnThisSystem) {
  EXPECT_FALSE(AppleOnDevice::isAvailable());
  EXPECT_EQ(AppleOnDevice::unavailableReason(), "needs macOS 26 or later");
  AppleOnDeviceClient client;
  EXPECT_TRUE(client.listModels().empty());
  test::expectLLMError([&] { client.complete(test::makeRequest(), "anything"); }, LLMError::Kind::NotConfigured,
                       "Apple's on-device model needs macOS 26 or later with Apple Intelligence turned on.");
}

TEST(OnDeviceClientTest, AvailabilityReasons) {
  struct Case {
    OnDeviceAvailability availability;
    const char* reason;
  };
  const Case cases[] = {
      {OnDeviceAvailability::deviceNotEligible, "this Mac cannot run Apple Intelligence"},
      {OnDeviceAvailability::intelligenceDisabled, "Apple Intelligence is turned off"},
      {OnDeviceAvailability::modelNotReady, "the model is still downloading"},
      {OnDeviceAvailability::otherReason, "not available on this Mac"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    // A fresh fake for each case, so maxTokens_ still holds its untouched -1 unless this case's
    // own call reached the model.
    FakeOnDeviceModel model;
    model.availability_ = c.availability;
    EXPECT_FALSE(AppleOnDevice::isAvailable(model));
    EXPECT_EQ(AppleOnDevice::unavailableReason(model), c.reason);
    AppleOnDeviceClient client(model);
    EXPECT_TRUE(client.listModels().empty());
    test::expectLLMError([&] { client.complete(test::makeRequest(), ""); }, LLMError::Kind::NotConfigured,
                         std::string("Apple's on-device model is not available: ") + c.reason + ".");
    EXPECT_EQ(model.maxTokens_, -1);  // never asked
  }

  FakeOnDeviceModel available;
  EXPECT_EQ(AppleOnDevice::unavailableReason(available), "");
  // A price of 0.0 is a known price of nothing, which differs from an empty price.
  EXPECT_EQ(AppleOnDeviceClient(available).listModels(), (std::vector<ModelInfo>{{"apple-on-device", 0.0, 0.0}}));
}

TEST(OnDeviceClientTest, AnswersWithEstimatedTokensAtNoCost) {
  FakeOnDeviceModel model;
  // Tokens are estimated as characters divided by four, rounded down: the 41 answer characters
  // give 10, and the 100 system plus 300 prompt characters give 400 / 4 = 100.
  model.answer_ = std::string(41, 'a');
  AppleOnDeviceClient client(model);
  LLMRequest request = test::makeRequest(std::string(100, 's'), std::string(300, 'p'));
  // The limit is capped: 8000 asked becomes 3000, while the 500 set further down is under the cap
  // and passes unchanged.
  request.maxTokens = 8000;
  const LLMResponse response = client.complete(request, "some-other-model");
  EXPECT_EQ(model.instructions_, request.system);
  EXPECT_EQ(model.prompt_, request.prompt);
  EXPECT_EQ(model.maxTokens_, 3000);
  EXPECT_EQ(response.text, model.answer_);
  EXPECT_FALSE(response.json.has_value());
  EXPECT_EQ(response.inputTokens, 100);
  EXPECT_EQ(response.outputTokens, 10);
  EXPECT_EQ(response.costUSD, 0.0);
  EXPECT_EQ(response.model, "apple-on-device");

  request.maxTokens = 500;
  client.complete(request, "");
  EXPECT_EQ(model.maxTokens_, 500);
}

TEST(OnDeviceClientTest, TokensCountCharactersNotBytes) {
  FakeOnDeviceModel model;
  // Five characters over four round down to 1, where fifteen bytes would give 3; the prompt's four
  // characters give 1, where its eight bytes would give 2.
  model.answer_ = "日本語です";  // five characters, fifteen bytes
  const LLMResponse response = AppleOnDeviceClient(model).complete(test::makeRequest("", "éééé"), "");
  EXPECT_EQ(response.inputTokens, 1);
  EXPECT_EQ(response.outputTokens, 1);
}

TEST(OnDeviceClientTest, StructuredAnswers) {
  FakeOnDeviceModel model;
  AppleOnDeviceClient client(model);
  const LLMRequest request = test::schemaRequest();

  // The JSON is picked out of the prose around it, while response.text keeps the whole answer as
  // the model gave it.
  model.answer_ = "Here you go: {\"p\": 0.8} as asked.";
  LLMResponse response = client.complete(request, "");
  EXPECT_EQ(model.prompt_, request.prompt +
                               "\n\nReturn only one JSON value, with no prose and no code fence, "
                               "matching this JSON Schema:\n" +
                               test::answerSchema().text());
  EXPECT_EQ(response.json, JSONValue::object({{"p", 0.8}}));
  EXPECT_EQ(response.text, model.answer_);

  model.answer_ = "\n 0.8 \n";  // the whole trimmed answer is JSON, even when no object
  response = client.complete(request, "");
  EXPECT_EQ(response.json, JSONValue(0.8));
  EXPECT_EQ(response.text, "\n 0.8 \n");

  // With a schema in the request, an answer holding no JSON is an error, not a response with an
  // empty json field.
  model.answer_ = "I think it is likely.";
  test::expectLLMError([&] { client.complete(request, ""); }, LLMError::Kind::BadAnswer,
                       "The model's answer could not be used: Apple's on-device model did not answer in JSON");
}

TEST(OnDeviceClientTest, ErrorsOfTheModel) {
  struct Case {
    OnDeviceGenerationError::Kind kind;
    LLMError::Kind errorKind;
    const char* description;
  };
  const Case cases[] = {
      {OnDeviceGenerationError::Kind::exceededContextWindow, LLMError::Kind::BadAnswer,
       "The model's answer could not be used: the request is too long for Apple's on-device model (about 4,000 "
       "tokens)"},
      {OnDeviceGenerationError::Kind::guardrailViolation, LLMError::Kind::Refused,
       "The model declined the request: Apple's on-device model declined: its safety guardrails were triggered"},
      {OnDeviceGenerationError::Kind::other, LLMError::Kind::Failed,
       "Apple's on-device model: the session was interrupted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    FakeOnDeviceModel model;
    // The same text goes into every case, so the differing messages come from the kind alone: the
    // first two kinds put their own words in its place and other passes it on.
    model.error_ = OnDeviceGenerationError(c.kind, "the session was interrupted");
    AppleOnDeviceClient client(model);
    test::expectLLMError([&] { client.complete(test::makeRequest(), ""); }, c.errorKind, c.description);
  }
}

}  // namespace
}  // namespace drovi
