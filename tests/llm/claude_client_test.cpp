#include "drovi/llm/claude_client.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client_test_util.h"

namespace drovi {
namespace {

using test::bodyOf;
using test::ok;
using test::StubReply;

JSONValue textReply(const std::string& text, const char* stopReason = "end_turn", int64_t in = 10, int64_t out = 5) {
  return JSONValue::object({{"model", "claude-sonnet-5-20260901"},
                            {"stop_reason", stopReason},
                            {"content", JSONValue::array({JSONValue::object({{"type", "text"}, {"text", text}})})},
                            {"usage", JSONValue::object({{"input_tokens", in}, {"output_tokens", out}})}});
}

class ClaudeClientTest : public ::testing::Test {
 protected:
  ClaudeClient client() { return ClaudeClient(server.baseURL(), "sk-ant-secret", http.options()); }

  // The body and the request that `request` sends to `model`.
  test::StubRequest sent(const LLMRequest& request, const std::string& model) {
    server.on("POST", "/messages", {ok(textReply("{\"p\": 0.5}"))});
    server.clearRequests();
    client().complete(request, model);
    const auto requests = server.requestsTo("POST", "/messages");
    EXPECT_EQ(requests.size(), 1u);
    return requests.back();
  }

  test::StubHttpServer server;
  test::NoWaitHTTP http;
};

TEST_F(ClaudeClientTest, HeadersAndFallbackModels) {
  struct Case {
    const char* model;
    bool fallback;
  };
  const Case cases[] = {
      {"claude-opus-5", true},           {"claude-fable-5-2", true}, {"claude-sonnet-5-5", true},
      {"claude-opus-5-20260301", false}, {"Claude-opus-5", false},   {"claude-sonnet-5", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model);
    const test::StubRequest request = sent(test::makeRequest(), c.model);
    EXPECT_EQ(request.header("x-api-key"), "sk-ant-secret");
    EXPECT_EQ(request.header("anthropic-version"), "2026-10-21");
    EXPECT_EQ(request.header("Content-Type"), "application/json");
    EXPECT_FALSE(request.header("Authorization").has_value());
    const JSONValue body = bodyOf(request);
    if (c.fallback) {
      EXPECT_EQ(request.header("anthropic-beta"), "server-side-fallback-2026-07-01");
      EXPECT_EQ(body["fallbacks"], JSONValue("default"));
    } else {
      EXPECT_FALSE(request.header("anthropic-beta").has_value());
      EXPECT_EQ(body.objectValue()->count("fallbacks"), 0u);
    }
  }
}

TEST_F(ClaudeClientTest, EffortSupport) {
  struct Case {
    const char* model;
    bool effort;
  };
  const Case cases[] = {
      {"claude-sonnet-5", true},           {"claude-opus-4-5", true},
      {"claude-haiku-4-5", false},         {"us.anthropic.claude-sonnet-4-5-20250929", false},
      {"claude-opus-4-1-20250805", false}, {"claude-3-7-sonnet-latest", false},
      {"claude-opus-4-2", false},          {"claude-Haiku-4-5", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model);
    EXPECT_EQ(ClaudeClient::supportsEffort(c.model), c.effort);
    LLMRequest request = test::makeRequest();
    request.effort = Effort::Low;
    const JSONValue body = bodyOf(sent(request, c.model));
    if (c.effort) {
      EXPECT_EQ(body["output_config"], JSONValue::object({{"effort", "low"}}));
    } else {
      // Nothing else asks for an output configuration here, so the key is left out.
      EXPECT_EQ(body.objectValue()->count("output_config"), 0u);
    }
  }
}

TEST_F(ClaudeClientTest, SchemaTravelsAsFormatOrInThePrompt) {
  LLMRequest request = test::makeRequest("sys", "Question?");
  request.schema = test::answerSchema();
  request.maxTokens = 2048;

  JSONValue body = bodyOf(sent(request, "claude-haiku-4-5"));
  EXPECT_EQ(body["model"], JSONValue("claude-haiku-4-5"));
  EXPECT_EQ(body["max_tokens"], JSONValue(2048));
  EXPECT_EQ(body["system"], JSONValue("sys"));
  EXPECT_EQ(
      body["output_config"],
      JSONValue::object({{"format", JSONValue::object({{"type", "json_schema"}, {"schema", test::answerSchema()}})}}));
  EXPECT_EQ(body["messages"], JSONValue::parse(R"([{"role":"user","content":"Question?"}])"));
  EXPECT_EQ(body.objectValue()->count("tools"), 0u);

  request.search = SearchMode::WebAndX;
  request.searchFrom = 1'700'000'000.0;
  body = bodyOf(sent(request, "claude-haiku-4-5"));
  EXPECT_EQ(body.objectValue()->count("output_config"), 0u);
  EXPECT_EQ(body["tools"], JSONValue::parse(R"([{"type":"web_search_20260209","name":"web_search","max_uses":6}])"));
  EXPECT_EQ(body["messages"][size_t{0}]["content"],
            JSONValue("Question?\n\nReturn only one JSON value, with no prose and no code fence, matching this JSON "
                      "Schema:\n" +
                      test::answerSchema().text()));
}

TEST_F(ClaudeClientTest, EmptySystemIsStillSent) {
  const JSONValue body = bodyOf(sent(test::makeRequest("", "hi"), "claude-sonnet-5"));
  EXPECT_EQ(body["system"], JSONValue(""));
}

TEST_F(ClaudeClientTest, PausedTurnsAreContinuedUpToFourTimes) {
  struct Case {
    int pauses;        // replies with "pause_turn" before an ordinary stop
    size_t requests;   // requests the call sends
    std::string text;  // the joined answer
  };
  const Case cases[] = {
      {1, 2, "r0r1"},
      {4, 5, "r0r1r2r3r4"},
      {5, 5, "r0r1r2r3r4"},  // a fifth pause ends the exchange like an ordinary stop
      {7, 5, "r0r1r2r3r4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pauses);
    std::vector<StubReply> replies;
    for (int i = 0; i < 8; ++i) {
      replies.push_back(ok(textReply("r" + std::to_string(i), i < c.pauses ? "pause_turn" : "end_turn", 100, 7)));
    }
    server.on("POST", "/messages", replies);
    server.clearRequests();
    const LLMResponse response = client().complete(test::makeRequest("sys", "Go."), "claude-opus-5");

    const auto requests = server.requestsTo("POST", "/messages");
    ASSERT_EQ(requests.size(), c.requests);
    const JSONValue first = bodyOf(requests[0]);
    for (size_t i = 0; i < requests.size(); ++i) {
      const JSONValue body = bodyOf(requests[i]);
      const auto& messages = body["messages"].arrayValue();
      ASSERT_EQ(messages.size(), i + 1);
      EXPECT_EQ(messages[0], first["messages"][size_t{0}]);
      for (size_t k = 1; k < messages.size(); ++k) {
        EXPECT_EQ(messages[k]["role"], JSONValue("assistant"));
        EXPECT_EQ(messages[k]["content"], textReply("r" + std::to_string(k - 1))["content"]);
      }
      // Everything but the messages is unchanged, headers included.
      JSONValue rest = body;
      rest.set("messages", nullptr);
      JSONValue firstRest = first;
      firstRest.set("messages", nullptr);
      EXPECT_EQ(rest, firstRest);
      EXPECT_EQ(requests[i].header("anthropic-beta"), "server-side-fallback-2026-07-01");
    }
    EXPECT_EQ(response.text, c.text);
    EXPECT_EQ(response.inputTokens, 100 * static_cast<int64_t>(c.requests));
    EXPECT_EQ(response.outputTokens, 7 * static_cast<int64_t>(c.requests));
    EXPECT_EQ(response.model, "claude-sonnet-5-20260901");
    EXPECT_FALSE(response.costUSD.has_value());
  }
}

TEST_F(ClaudeClientTest, PausedTurnWithoutContentSendsNull) {
  server.on("POST", "/messages", {ok(JSONValue::object({{"stop_reason", "pause_turn"}})), ok(textReply("done"))});
  const LLMResponse response = client().complete(test::makeRequest(), "claude-sonnet-5");
  const auto requests = server.requestsTo("POST", "/messages");
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(bodyOf(requests[1])["messages"][size_t{1}],
            JSONValue::object({{"role", "assistant"}, {"content", nullptr}}));
  EXPECT_EQ(response.text, "done");
  EXPECT_EQ(response.model, "claude-sonnet-5-20260901");
}

TEST_F(ClaudeClientTest, FailureOnAContinuationDropsWhatWasGathered) {
  server.on("POST", "/messages",
            {ok(textReply("part", "pause_turn")), StubReply::json(400, R"({"error":{"message":"too long"}})")});
  test::expectLLMError([&] { client().complete(test::makeRequest(), "claude-sonnet-5"); }, LLMError::Kind::Http,
                       "127.0.0.1 returned HTTP 400: too long");
}

TEST_F(ClaudeClientTest, RefusalsAndTokenLimit) {
  JSONValue refusal = textReply("partial text", "refusal");
  refusal.set("stop_details", JSONValue::object({{"category", "cyber"}}));
  server.on("POST", "/messages", {ok(refusal)});
  test::expectLLMError([&] { client().complete(test::makeRequest(), "claude-sonnet-5"); }, LLMError::Kind::Refused,
                       "The model declined the request: cyber");

  server.on("POST", "/messages", {ok(textReply("partial text", "refusal"))});
  test::expectLLMError([&] { client().complete(test::makeRequest(), "claude-sonnet-5"); }, LLMError::Kind::Refused,
                       "The model declined the request: no category given");

  server.on("POST", "/messages", {ok(textReply("{\"p\": 0.", "max_tokens"))});
  test::expectLLMError([&] { client().complete(test::schemaRequest(), "claude-sonnet-5"); }, LLMError::Kind::BadAnswer,
                       "The model's answer could not be used: the answer was cut off at the token limit");
  const LLMResponse cut = client().complete(test::makeRequest(), "claude-sonnet-5");
  EXPECT_EQ(cut.text, "{\"p\": 0.");
  EXPECT_FALSE(cut.json.has_value());
}

TEST_F(ClaudeClientTest, ReadsTextAndCitations) {
  server.on("POST", "/messages", {ok(JSONValue::parse(R"({
    "model": "claude-opus-5",
    "stop_reason": "end_turn",
    "content": [
      {"type": "server_tool_use", "name": "web_search"},
      {"type": "web_search_tool_result", "content": [{"url": "https://a.example/"}, {"url": "https://b.example/"}]},
      {"type": "text", "text": "Answer: ", "citations": [{"url": "https://b.example/"}, {"cited_text": "x"}]},
      {"type": "text", "text": "{\"p\": 0.25} done", "citations": [{"url": "https://c.example/"}, {"url": "https://a.example/"}]},
      {"text": "no type"}
    ],
    "usage": {"input_tokens": 900}
  })"))});
  LLMRequest request = test::schemaRequest();
  request.search = SearchMode::Web;
  const LLMResponse response = client().complete(request, "claude-opus-5");
  EXPECT_EQ(response.text, "Answer: {\"p\": 0.25} done");
  EXPECT_EQ(response.json, JSONValue::object({{"p", 0.25}}));
  EXPECT_EQ(response.citations,
            (std::vector<std::string>{"https://a.example/", "https://b.example/", "https://c.example/"}));
  EXPECT_EQ(response.inputTokens, 900);
  EXPECT_EQ(response.outputTokens, 0);
}

TEST_F(ClaudeClientTest, ReplyThatIsNoObjectGivesAnEmptyAnswer) {
  server.on("POST", "/messages", {ok(JSONValue::array({1, 2}))});
  const LLMResponse response = client().complete(test::makeRequest(), "claude-sonnet-5");
  EXPECT_EQ(response.text, "");
  EXPECT_EQ(response.inputTokens, 0);
  EXPECT_EQ(response.model, "claude-sonnet-5");
  test::expectLLMError([&] { client().complete(test::schemaRequest(), "claude-sonnet-5"); }, LLMError::Kind::BadAnswer,
                       "The model's answer could not be used: expected JSON, got: empty answer");
}

TEST_F(ClaudeClientTest, ListsOnePageOfModelsWithoutPrices) {
  server.on("GET", "/models",
            {ok(JSONValue::parse(
                R"({"data": [{"id": "claude-opus-5"}, {"type": "model"}, {"id": "claude-haiku-4-5"}],
                                      "has_more": true})"))});
  const std::vector<ModelInfo> expected = {{"claude-opus-5", std::nullopt, std::nullopt},
                                           {"claude-haiku-4-5", std::nullopt, std::nullopt}};
  EXPECT_EQ(client().listModels(), expected);
  const auto requests = server.requestsTo("GET", "/models");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].query, "limit=100");
  EXPECT_EQ(requests[0].header("x-api-key"), "sk-ant-secret");
  EXPECT_EQ(requests[0].header("anthropic-version"), "2026-10-21");
  EXPECT_FALSE(requests[0].header("anthropic-beta").has_value());
}

}  // namespace
}  // namespace drovi
