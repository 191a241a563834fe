/*
 * Checks the helpers that add a schema to a prompt and turn a model's answer into usable values,
 * calling them directly with no server. The JSON search, citation merging and number reading
 * handle what comes back from a model. Failures of the JSON search are compared down to the full
 * error text.
 */
#include "drovi/llm/client_support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client_test_util.h"
#include "drovi/platform/text.h"

namespace drovi {
namespace {

TEST(ClientSupportTest, SchemaInstruction) {
  // 90 is 87 characters of visible text plus three line breaks, two before it and one after, as
  // the next check spells out. That check also shows the schema's keys sorted and 1.0 written as
  // 1.
  EXPECT_EQ(client_support::kSchemaInstruction.size(), 90u);
  EXPECT_EQ(client_support::promptWithSchema("Q", JSONValue::object({{"type", "object"}, {"a/b", 1.0}})),
            "Q\n\nReturn only one JSON value, with no prose and no code fence, matching this JSON Schema:\n"
            R"({"a/b":1,"type":"object"})");
}

TEST(ClientSupportTest, AnswerWithoutJSONQuotesTheFirst160Characters) {
  // 300 characters: "e" with a combining acute accent is one character of three bytes.
  std::string text;
  // Each round adds two characters in four bytes, so 150 rounds give 300 characters in 600 bytes.
  // The quoted 160 characters are 80 rounds, or 320 bytes; a cut at 160 bytes would stop after 40
  // rounds.
  for (int i = 0; i < 150; ++i) text += "e\u0301x";
  ASSERT_EQ(text::characterCount(text), 300u);
  std::string first160;
  for (int i = 0; i < 80; ++i) first160 += "e\u0301x";
  test::expectLLMError([&] { client_support::requireJSON(text); }, LLMError::Kind::BadAnswer,
                       "The model's answer could not be used: expected JSON, got: " + first160);

  test::expectLLMError([&] { client_support::requireJSON("short"); }, LLMError::Kind::BadAnswer,
                       "The model's answer could not be used: expected JSON, got: short");
  test::expectLLMError([&] { client_support::requireJSON(""); }, LLMError::Kind::BadAnswer,
                       "The model's answer could not be used: expected JSON, got: empty answer");
  // A bare number is no structured answer.
  EXPECT_THROW(client_support::requireJSON("42"), LLMError);
  // The first structured value wins, so [1] is returned and the later object is ignored.
  EXPECT_EQ(client_support::requireJSON("see [1] then {\"p\": 1}"), JSONValue::array({1}));
}

TEST(ClientSupportTest, CitationsKeepFirstPositions) {
  EXPECT_EQ(client_support::uniqueCitations({"b", "a", "b", "c", "a"}), (std::vector<std::string>{"b", "a", "c"}));
  EXPECT_TRUE(client_support::uniqueCitations({}).empty());
}

TEST(ClientSupportTest, NumbersFromReplies) {
  EXPECT_EQ(client_support::tokenCount(JSONValue(12.9)), 12);
  EXPECT_EQ(client_support::tokenCount(JSONValue("7")), 7);
  // 1e300 is finite but far beyond any 64-bit integer, so the count falls back to 0, as it does
  // for null.
  EXPECT_EQ(client_support::tokenCount(JSONValue("1e300")), 0);
  EXPECT_EQ(client_support::tokenCount(JSONValue()), 0);
  EXPECT_EQ(client_support::finiteNumber(JSONValue("0.5")), 0.5);
  EXPECT_FALSE(client_support::finiteNumber(JSONValue("inf")).has_value());
  EXPECT_FALSE(client_support::finiteNumber(JSONValue("nan")).has_value());
  EXPECT_FALSE(client_support::finiteNumber(JSONValue(true)).has_value());
}

}  // namespace
}  // namespace drovi
