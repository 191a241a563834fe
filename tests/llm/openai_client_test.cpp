/*
 * Runs the OpenAI-compatible client against a stub HTTP server on the loopback address and checks
 * both directions: the headers and JSON body it sends, and how replies become text, JSON, usage,
 * cost and model lists. A test registers a reply for a path, makes the call, then reads the
 * recorded request or the response. Two parts need no server: the fields chosen by host name,
 * which are read from the built body, and the table of cases for stripping a model's reasoning
 * from its answer.
 */
#include "drovi/llm/openai_client.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client_test_util.h"
#include "drovi/llm/client_support.h"

namespace drovi {
namespace {

using test::bodyOf;
using test::ok;
using test::StubReply;

JSONValue chatReply(const std::string& content) {
  return JSONValue::object(
      {{"choices", JSONValue::array({JSONValue::object({{"message", JSONValue::object({{"content", content}})}})})}});
}

class OpenAIClientTest : public ::testing::Test {
 protected:
  OpenAICompatibleClient client(const std::string& key = "sk-secret", bool nativeSchema = true) {
    return OpenAICompatibleClient(server.baseURL(), key, nativeSchema, 30, http.options());
  }
  // Sends one request and returns what the server received. The content {"p": 1} is valid JSON, so
  // requests with and without a schema both complete. Earlier requests are cleared first so that
  // the count of one holds however often a test calls this. The call is made on a copy, which lets
  // callers pass a temporary or const client.
  test::StubRequest sent(const OpenAICompatibleClient& c, const LLMRequest& request) {
    server.on("POST", "/chat/completions", {ok(chatReply("{\"p\": 1}"))});
    server.clearRequests();
    OpenAICompatibleClient(c).complete(request, "m-1");
    const auto requests = server.requestsTo("POST", "/chat/completions");
    EXPECT_EQ(requests.size(), 1u);
    return requests.back();
  }

  test::StubHttpServer server;
  test::NoWaitHTTP http;
};

TEST_F(OpenAIClientTest, KeyHeaderOnlyWithAKey) {
  EXPECT_EQ(sent(client("sk-secret"), test::makeRequest()).header("Authorization"), "Bearer sk-secret");
  // With an empty key the header is left out altogether, not sent as a bare "Bearer".
  EXPECT_FALSE(sent(client(""), test::makeRequest()).header("Authorization").has_value());
}

TEST_F(OpenAIClientTest, NativeSchemaBody) {
  LLMRequest request = test::makeRequest("sys", "Q");
  request.schema = test::answerSchema();
  request.search = SearchMode::WebAndX;
  request.searchFrom = 1'700'000'000.0;
  request.effort = Effort::High;
  request.maxTokens = 777;
  // The whole body is compared, not single fields, so an extra field would fail the test as surely
  // as a missing one.
  const JSONValue body = bodyOf(sent(client(), request));
  const JSONValue expected = JSONValue::object(
      {{"model", "m-1"},
       {"messages", JSONValue::parse(R"([{"role":"system","content":"sys"},{"role":"user","content":"Q"}])")},
       {"max_tokens", 777},
       {"response_format",
        JSONValue::object(
            {{"type", "json_schema"},
             {"json_schema",
              JSONValue::object({{"name", "answer"}, {"strict", true}, {"schema", test::answerSchema()}})}})}});
  // Nothing else: search, its date and the effort are not sent.
  EXPECT_EQ(body, expected);
}

TEST_F(OpenAIClientTest, SchemaInThePromptWithoutNativeSupport) {
  server.on("POST", "/chat/completions", {ok(chatReply("Sure: {\"p\": 0.4} hope that helps"))});
  LLMRequest request = test::makeRequest("sys", "Q");
  request.schema = test::answerSchema();
  // Without native schema support the schema moves from response_format into the user message, and
  // the answer may then come with prose around it, from which {"p": 0.4} is still read.
  const LLMResponse response = client("", false).complete(request, "m-1");
  const JSONValue body = bodyOf(server.requestsTo("POST", "/chat/completions").back());
  EXPECT_EQ(body.objectValue()->count("response_format"), 0u);
  // Index 0 holds the system message, so the instruction is expected at the end of the user's
  // message at index 1.
  EXPECT_EQ(body["messages"][size_t{1}]["content"],
            JSONValue("Q\n\nReturn only one JSON value, with no prose and no code fence, matching this JSON Schema:\n" +
                      test::answerSchema().text()));
  EXPECT_EQ(response.json, JSONValue::object({{"p", 0.4}}));
}

TEST_F(OpenAIClientTest, HostSpecificFields) {
  const LLMRequest request = test::makeRequest();
  // requestBody builds the JSON without sending it, so real host names can be used here with no
  // network. The host decides the name of the token limit field and whether usage details are
  // asked for.
  const JSONValue openAI = OpenAICompatibleClient("https://api.openai.com/v1", "k").requestBody(request, "gpt-5");
  EXPECT_EQ(openAI["max_completion_tokens"], JSONValue(1000));
  EXPECT_EQ(openAI.objectValue()->count("max_tokens"), 0u);
  EXPECT_EQ(openAI.objectValue()->count("usage"), 0u);

  const JSONValue router = OpenAICompatibleClient("https://openrouter.ai/api/v1", "k").requestBody(request, "x/y");
  EXPECT_EQ(router["max_tokens"], JSONValue(1000));
  EXPECT_EQ(router["usage"], JSONValue::object({{"include", true}}));
}

TEST_F(OpenAIClientTest, ReadsAnswerUsageAndCost) {
  // The reasoning holds a JSON object of its own, {"p": 0}, so it has to be stripped before the
  // answer is searched, or the wrong value would be read. The fractional count 8.7 is cut to 8,
  // the second choice is ignored, and the reply's model name wins over the requested one.
  server.on("POST", "/chat/completions", {ok(JSONValue::parse(R"({
    "model": "vendor/m-1-2026",
    "choices": [{"message": {"content": "<think>a {\"p\": 0} b</think>\n\n{\"p\": 0.9}"}},
                {"message": {"content": "second choice"}}],
    "usage": {"prompt_tokens": 50, "completion_tokens": 8.7, "cost": 0.0125}
  })"))});
  const LLMResponse response = client().complete(test::schemaRequest(), "m-1");
  EXPECT_EQ(response.text, "{\"p\": 0.9}");
  EXPECT_EQ(response.json, JSONValue::object({{"p", 0.9}}));
  EXPECT_EQ(response.inputTokens, 50);
  EXPECT_EQ(response.outputTokens, 8);
  EXPECT_EQ(response.costUSD, 0.0125);
  EXPECT_TRUE(response.citations.empty());
  EXPECT_EQ(response.model, "vendor/m-1-2026");
}

TEST_F(OpenAIClientTest, ReplyWithoutChoices) {
  // An empty list of choices is an empty answer: fine for a plain request, an error once a schema
  // asks for JSON. The cost stays empty, meaning unknown and not free, and the model falls back to
  // the requested name.
  server.on("POST", "/chat/completions", {ok(JSONValue::object({{"choices", JSONValue::Array{}}}))});
  const LLMResponse response = client().complete(test::makeRequest(), "m-1");
  EXPECT_EQ(response.text, "");
  EXPECT_FALSE(response.costUSD.has_value());
  EXPECT_EQ(response.model, "m-1");
  test::expectLLMError([&] { client().complete(test::schemaRequest(), "m-1"); }, LLMError::Kind::BadAnswer,
                       "The model's answer could not be used: expected JSON, got: empty answer");
}

TEST_F(OpenAIClientTest, NothingAnswering) {
  const std::string dead = test::deadBaseURL();
  OpenAICompatibleClient offline(dead, "", true, 5, http.options());
  // A completion turns the failed connection into an LLMError with advice for the user, while
  // listModels lets the TransportError through, so callers of the two must catch different types.
  test::expectLLMError([&] { offline.complete(test::makeRequest(), "m-1"); }, LLMError::Kind::Failed,
                       "Nothing is answering at " + dead + ". Start the model server and try again.");
  EXPECT_THROW(offline.listModels(), TransportError);
}

TEST_F(OpenAIClientTest, HTTPErrorsPassThrough) {
  server.on("POST", "/chat/completions", {StubReply::json(404, R"({"error": {"message": "no such model"}})")});
  test::expectLLMError([&] { client().complete(test::makeRequest(), "m-1"); }, LLMError::Kind::Http,
                       "127.0.0.1 returned HTTP 404: no such model");
}

TEST_F(OpenAIClientTest, ListsModelsWithPricesPerMillion) {
  // Prices arrive per token, as strings or numbers, and are stored per million: 0.000002 becomes
  // 2.0. "0" is a real price of zero, while "-" is no number and leaves the price empty. The entry
  // without an id is dropped, so four entries give three models.
  server.on("GET", "/models", {ok(JSONValue::parse(R"({"data": [
    {"id": "a", "pricing": {"prompt": "0.000002", "completion": 0.00001}},
    {"id": "embed-1"},
    {"name": "no id"},
    {"id": "free", "pricing": {"prompt": "0", "completion": "-"}}
  ]})"))});
  const std::vector<ModelInfo> models = client().listModels();
  ASSERT_EQ(models.size(), 3u);
  EXPECT_EQ(models[0].id, "a");
  // The -1 makes a missing price fail the comparison instead of reading an empty optional.
  EXPECT_DOUBLE_EQ(models[0].priceIn.value_or(-1), 2.0);
  EXPECT_DOUBLE_EQ(models[0].priceOut.value_or(-1), 10.0);
  EXPECT_EQ(models[1], (ModelInfo{"embed-1", std::nullopt, std::nullopt}));
  EXPECT_EQ(models[2], (ModelInfo{"free", 0.0, std::nullopt}));
  EXPECT_EQ(server.requestsTo("GET", "/models").back().header("Authorization"), "Bearer sk-secret");
}

TEST(ReasoningCleaningTest, RemovesReasoningText) {
  struct Case {
    const char* name;
    const char* input;
    const char* output;
  };
  // An unclosed block swallows everything when it opens the answer, but is kept when text stands
  // before it, even text left after a closed block was removed. One leading message marker is
  // dropped, and this happens before trimming, so a marker behind a space stays.
  const Case cases[] = {
      {"think block", "<think>\nweighing {it}\n</think>\n\nThe answer.", "The answer."},
      {"two blocks", "<think>a</think>Yes<think>b</think> and no", "Yes and no"},
      {"thinking block", "  <thinking>x</thinking>\tDone\n", "Done"},
      {"unclosed at start", "<think>still going and {\"p\": 1}", ""},
      {"unclosed after text", " Answer first <think>then musing ", "Answer first <think>then musing"},
      {"closed then unclosed", "<think>a</think>keep <think>b", "keep <think>b"},
      {"close before open", "</think>x<think>", "</think>x<think>"},
      {"channel markers", "<|channel|>analysis reasoning<|channel|>final<|message|>The answer", "The answer"},
      {"unclosed channel at start", "<|channel|>analysis thinking", ""},
      {"marker only once", "<|message|><|message|>x", "<|message|>x"},
      {"marker after trim is kept", " <|message|>x", "<|message|>x"},
      {"case matters", "<THINK>a</THINK>b", "<THINK>a</THINK>b"},
      {"plain", "plain", "plain"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(client_support::withoutReasoning(c.input), c.output) << c.name;
  }
}

}  // namespace
}  // namespace drovi
