/*
 * Runs the Gemini client against a local stub server and checks both directions: the address,
 * headers and body it sends, and the text, JSON, citations, token counts and errors it makes of a
 * reply. A test scripts the reply for a route first, then calls the client, then looks at the
 * response, the error or the recorded requests. The fixture owns the server and the fake sleeper,
 * and clients are short-lived objects built from them. A scripted reply keeps answering later
 * calls, so one route can serve several.
 */
#include "drovi/llm/gemini_client.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client_test_util.h"

namespace drovi {
namespace {

using test::bodyOf;
using test::ok;
using test::StubReply;

const char* const kPath = "/models/gemini-2.5-pro:generateContent";

// Splices raw JSON text into the single candidate of a reply, so the argument must itself be valid
// JSON. The closing brackets added here end the content, the candidate, the list and the root.
JSONValue partsReply(const char* parts) {
  return JSONValue::parse(std::string(R"({"candidates": [{"content": {"parts": )") + parts + "}}]}");
}

class GeminiClientTest : public ::testing::Test {
 protected:
  // The options hold a pointer to the sleeper inside http, so a client must not be used after the
  // fixture is gone.
  GeminiClient client() { return GeminiClient(server.baseURL(), "AIza-secret", http.options()); }

  test::StubHttpServer server;
  test::NoWaitHTTP http;
};

TEST_F(GeminiClientTest, AddressAndKeyHeaderWithOrWithoutPrefix) {
  server.on("POST", kPath, {ok(partsReply(R"([{"text": "hi"}])"))});
  for (const char* model : {"gemini-2.5-pro", "models/gemini-2.5-pro"}) {
    SCOPED_TRACE(model);
    // The log would otherwise grow across rounds and the count of one request would fail in the
    // second.
    server.clearRequests();
    const LLMResponse response = client().complete(test::makeRequest(), model);
    // The reply names no model, so this is the requested id with any models/ prefix removed.
    EXPECT_EQ(response.model, "gemini-2.5-pro");
    EXPECT_EQ(response.text, "hi");
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, kPath);
    // The key travels in its header only, never in the address.
    EXPECT_EQ(requests[0].query, "");
    EXPECT_EQ(requests[0].header("x-goog-api-key"), "AIza-secret");
    EXPECT_FALSE(requests[0].header("Authorization").has_value());
  }
}

TEST_F(GeminiClientTest, ModelIdCannotReshapeTheAddress) {
  // A prefix route answers whatever path arrives below /models/, so the odd id still gets a reply
  // and the checks can look at the address itself.
  server.onPrefix("POST", "/models/", {ok(partsReply(R"([{"text": "hi"}])"))});
  client().complete(test::makeRequest(), "models/odd?x=1#f/../y");
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  // The stub reports the path decoded: the whole id arrived inside the one path segment,
  // with no query, fragment or dot segment taking effect.
  EXPECT_EQ(requests[0].query, "");
  EXPECT_EQ(requests[0].path, "/models/odd?x=1#f/../y:generateContent");
}

TEST_F(GeminiClientTest, BodyWithSchemaAndSearch) {
  server.on("POST", kPath, {ok(partsReply(R"([{"text": "{\"p\": 0.5}"}])"))});
  LLMRequest request = test::makeRequest("sys", "Q");
  request.schema = test::answerSchema();
  request.maxTokens = 4096;
  request.effort = Effort::High;
  // Effort and the search date are set but have no place in the expected body, so the whole-body
  // comparison fails if either is sent.
  request.searchFrom = 1'700'000'000.0;
  const std::string prompt =
      "Q\n\nReturn only one JSON value, with no prose and no code fence, matching this JSON Schema:\n" +
      test::answerSchema().text();

  client().complete(request, "gemini-2.5-pro");
  JSONValue body = bodyOf(server.requests().back());
  const JSONValue expected = JSONValue::object(
      {{"systemInstruction", JSONValue::parse(R"({"parts":[{"text":"sys"}]})")},
       {"contents", JSONValue::array({JSONValue::object(
                        {{"role", "user"}, {"parts", JSONValue::array({JSONValue::object({{"text", prompt}})})}})})},
       {"generationConfig", JSONValue::object({{"maxOutputTokens", 4096}, {"responseMimeType", "application/json"}})}});
  EXPECT_EQ(body, expected);

  // With search on, responseMimeType is no longer sent although the schema is still set; the
  // instruction in the prompt is then what asks for JSON.
  request.search = SearchMode::Web;
  client().complete(request, "gemini-2.5-pro");
  body = bodyOf(server.requests().back());
  EXPECT_EQ(body["generationConfig"], JSONValue::object({{"maxOutputTokens", 4096}}));
  EXPECT_EQ(body["tools"], JSONValue::parse(R"([{"google_search": {}}])"));
  EXPECT_EQ(body["contents"][size_t{0}]["parts"][size_t{0}]["text"], JSONValue(prompt));

  // Search stays on here, so the change in the prompt comes from dropping the schema alone.
  request.schema.reset();
  client().complete(request, "gemini-2.5-pro");
  body = bodyOf(server.requests().back());
  EXPECT_EQ(body["contents"][size_t{0}]["parts"][size_t{0}]["text"], JSONValue("Q"));
}

TEST_F(GeminiClientTest, ReadsTextSkippingThoughtsWithCitationsAndUsage) {
  server.on("POST", kPath, {ok(JSONValue::parse(R"({
    "candidates": [
      {"content": {"parts": [
         {"text": "thinking about {\"p\": 0}", "thought": true},
         {"text": "The answer ", "thought": false},
         {"inlineData": {}},
         {"text": "{\"p\": 0.6}"}
       ]},
       "groundingMetadata": {"groundingChunks": [
         {"web": {"uri": "https://x.example/a"}}, {"retrievedContext": {"uri": "no"}},
         {"web": {"uri": "https://x.example/b"}}, {"web": {"uri": "https://x.example/a"}}]}},
      {"content": {"parts": [{"text": "second candidate"}]}}
    ],
    "usageMetadata": {"promptTokenCount": 40, "candidatesTokenCount": 12, "thoughtsTokenCount": 300}
  })"))});
  const LLMResponse response = client().complete(test::schemaRequest(), "gemini-2.5-pro");
  // The first candidate's parts are joined without a separator, and the part without text adds
  // nothing. If the thought were included, its {"p": 0} would stand ahead of the real answer and
  // could be taken for it.
  EXPECT_EQ(response.text, "The answer {\"p\": 0.6}");
  EXPECT_EQ(response.json, JSONValue::object({{"p", 0.6}}));
  // The chunk without a web entry is skipped, and the repeated address keeps its first place.
  EXPECT_EQ(response.citations, (std::vector<std::string>{"https://x.example/a", "https://x.example/b"}));
  EXPECT_EQ(response.inputTokens, 40);
  // Thought tokens count as output: 12 + 300 = 312.
  EXPECT_EQ(response.outputTokens, 312);
  EXPECT_FALSE(response.costUSD.has_value());
}

TEST_F(GeminiClientTest, BlockedPromptIsRefusedEvenWithText) {
  // This text alone would satisfy the schema, so the block reason has to take precedence over a
  // usable answer.
  JSONValue reply = partsReply(R"([{"text": "{\"p\": 0.5}"}])");
  reply.set("promptFeedback", JSONValue::object({{"blockReason", "SAFETY"}}));
  server.on("POST", kPath, {ok(reply)});
  test::expectLLMError([&] { client().complete(test::schemaRequest(), "gemini-2.5-pro"); }, LLMError::Kind::Refused,
                       "The model declined the request: SAFETY");
}

TEST_F(GeminiClientTest, NoCandidates) {
  server.on("POST", kPath, {ok(JSONValue::object({{"usageMetadata", JSONValue::object({{"promptTokenCount", 3}})}}))});
  // Without a schema, a reply with no candidates is an empty answer and its usage is still read.
  // The same reply becomes an error once a schema asks for JSON.
  const LLMResponse response = client().complete(test::makeRequest(), "gemini-2.5-pro");
  EXPECT_EQ(response.text, "");
  EXPECT_EQ(response.inputTokens, 3);
  test::expectLLMError([&] { client().complete(test::schemaRequest(), "gemini-2.5-pro"); }, LLMError::Kind::BadAnswer,
                       "The model's answer could not be used: expected JSON, got: empty answer");
}

TEST_F(GeminiClientTest, ListsContentModels) {
  server.on("GET", "/models", {ok(JSONValue::parse(R"({"models": [
    {"name": "models/gemini-2.5-pro", "supportedGenerationMethods": ["generateContent", "countTokens"]},
    {"name": "models/embedding-001", "supportedGenerationMethods": ["embedContent"]},
    {"name": "tuned", "supportedGenerationMethods": [7, "generateContent"]},
    {"name": "models/no-methods"},
    {"displayName": "no name", "supportedGenerationMethods": ["generateContent"]}
  ], "nextPageToken": "abc"})"))});
  // An entry is kept if it has a name and its methods include generateContent; the number 7 in a
  // method list is passed over. Prices stay unknown because the reply has none.
  const std::vector<ModelInfo> expected = {{"gemini-2.5-pro", std::nullopt, std::nullopt},
                                           {"tuned", std::nullopt, std::nullopt}};
  EXPECT_EQ(client().listModels(), expected);
  const auto requests = server.requestsTo("GET", "/models");
  // The page token in the reply leads to no second request.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].query, "pageSize=200");
  EXPECT_EQ(requests[0].header("x-goog-api-key"), "AIza-secret");
}

}  // namespace
}  // namespace drovi
