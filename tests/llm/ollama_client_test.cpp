/*
 * Tests the Ollama client against a stub of the local server: the chat body it sends, how it
 * cleans answers, its single resend when the server rejects the think option, and the wording of
 * its errors. Scripted replies are used in order and the last one repeats, so the number of logged
 * requests shows how often the client tried. Errors fall into two groups: those the client
 * rewrites as advice to the user, and those it passes on with the server's own message.
 */
#include "drovi/llm/ollama_client.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client_test_util.h"

namespace drovi {
namespace {

using test::bodyOf;
using test::ok;
using test::StubReply;

// The model name is fixed whatever a test asks for, so a test can tell the reply's name from the
// requested one.
JSONValue chatReply(const std::string& content) {
  return JSONValue::object({{"model", "qwen3:8b"},
                            {"message", JSONValue::object({{"role", "assistant"}, {"content", content}})},
                            {"prompt_eval_count", 210},
                            {"eval_count", 42}});
}

// The x delimiter is needed because the text contains a closing parenthesis followed by a quote,
// which would end a plain raw string early.
const char* const kMemoryError =
    R"x({"error": "model requires more system memory (9.1 GiB) than is available (4.0 GiB)"})x";

class OllamaClientTest : public ::testing::Test {
 protected:
  // 8192 is the context size that the body test expects back as num_ctx.
  OllamaClient client() { return OllamaClient(server.baseURL(), 8192, http.options()); }
  std::vector<test::StubRequest> chats() const { return server.requestsTo("POST", "/api/chat"); }

  test::StubHttpServer server;
  test::NoWaitHTTP http;
};

TEST_F(OllamaClientTest, BodyByEffortAndSchema) {
  server.on("POST", "/api/chat", {ok(chatReply("{\"p\": 0.3}"))});
  struct Case {
    Effort effort;
    bool schema;
    bool think;  // "think": false is sent
  };
  // Low effort is the case that sends think as false; for medium and high the key is left out
  // altogether.
  const Case cases[] = {{Effort::Low, false, true}, {Effort::Medium, true, false}, {Effort::High, false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(toText(c.effort)));
    LLMRequest request = test::makeRequest("sys", "Q");
    request.effort = c.effort;
    // The search mode and maxTokens have no place in the expected body, so the whole-body
    // comparison fails if either is sent.
    request.search = SearchMode::Web;
    request.maxTokens = 5000;
    if (c.schema) request.schema = test::answerSchema();
    server.clearRequests();
    client().complete(request, "qwen3:8b");
    ASSERT_EQ(chats().size(), 1u);
    // chats() returns a new vector on each call, so the element is copied; a reference into it
    // would dangle after this statement.
    const test::StubRequest sent = chats()[0];
    EXPECT_FALSE(sent.header("Authorization").has_value());

    JSONValue expected = JSONValue::object(
        {{"model", "qwen3:8b"},
         {"stream", false},
         {"messages", JSONValue::parse(R"([{"role":"system","content":"sys"},{"role":"user","content":"Q"}])")},
         {"options", JSONValue::object({{"num_ctx", 8192}})}});
    // The schema travels in format and the user message stays "Q", with no instruction added to
    // the prompt.
    if (c.schema) expected.set("format", test::answerSchema());
    if (c.think) expected.set("think", false);
    EXPECT_EQ(bodyOf(sent), expected);
  }
}

TEST_F(OllamaClientTest, ReadsCleanedAnswerAtNoCost) {
  server.on("POST", "/api/chat", {ok(chatReply("<think>maybe {\"p\": 0}</think>\n{\"p\": 0.3}\n"))});
  const LLMResponse response = client().complete(test::schemaRequest(), "qwen3");
  // The thinking block and the line breaks around the answer are gone. The block holds JSON of its
  // own, {"p": 0}, which must not be taken for the answer.
  EXPECT_EQ(response.text, "{\"p\": 0.3}");
  EXPECT_EQ(response.json, JSONValue::object({{"p", 0.3}}));
  EXPECT_EQ(response.inputTokens, 210);
  EXPECT_EQ(response.outputTokens, 42);
  // The cost is a known 0, not an absent value as in a reply whose price cannot be told.
  EXPECT_EQ(response.costUSD, 0.0);
  EXPECT_TRUE(response.citations.empty());
  // The request asked for qwen3, so this name comes from the reply.
  EXPECT_EQ(response.model, "qwen3:8b");
}

TEST_F(OllamaClientTest, UnclosedThinkingGivesEmptyAnswer) {
  server.on("POST", "/api/chat", {ok(chatReply("<think>I should answer {\"p\": 0.2} but"))});
  // With no closing tag, everything after the opening one counts as thinking. That leaves nothing
  // to search, so the {"p": 0.2} inside it is not returned even when a schema is set.
  EXPECT_EQ(client().complete(test::makeRequest(), "qwen3").text, "");
  test::expectLLMError([&] { client().complete(test::schemaRequest(), "qwen3"); }, LLMError::Kind::BadAnswer,
                       "The model's answer could not be used: expected JSON, got: empty answer");
}

TEST_F(OllamaClientTest, RejectedThinkOptionIsSentOnceMoreWithoutIt) {
  server.on("POST", "/api/chat",
            {StubReply::json(400, R"({"error": "\"llama3\" does not support thinking; think option invalid"})"),
             ok(chatReply("plain answer"))});
  LLMRequest request = test::makeRequest();
  // Low effort puts think into the first body, which gives the resend something to remove.
  request.effort = Effort::Low;
  const LLMResponse response = client().complete(request, "llama3");
  EXPECT_EQ(response.text, "plain answer");
  const auto requests = chats();
  ASSERT_EQ(requests.size(), 2u);
  JSONValue first = bodyOf(requests[0]);
  const JSONValue second = bodyOf(requests[1]);
  EXPECT_EQ(first["think"], JSONValue(false));
  EXPECT_EQ(second.objectValue()->count("think"), 0u);
  // Removing the key from a copy of the first body and comparing the rest proves that the resend
  // changes nothing else.
  JSONValue::Object withoutThink = *first.objectValue();
  withoutThink.erase("think");
  EXPECT_EQ(second, JSONValue(withoutThink));
}

TEST_F(OllamaClientTest, ResendFailurePassesThroughUnchanged) {
  // Even without "think" in the body, a 400 naming it gets the single resend.
  server.on("POST", "/api/chat",
            {StubReply::json(400, R"({"error": "think is not supported"})"), StubReply::json(500, kMemoryError)});
  // On a first request this memory message would become advice of Kind::Failed, as the next test
  // shows. After a resend it stays a plain HTTP error.
  test::expectLLMError([&] { client().complete(test::makeRequest(), "big"); }, LLMError::Kind::Http,
                       "127.0.0.1 returned HTTP 500: model requires more system memory (9.1 GiB) than is available "
                       "(4.0 GiB)");
  // The resend is one postJSON call: the first request, then the resend with its two retries.
  EXPECT_EQ(chats().size(), 4u);
}

TEST_F(OllamaClientTest, ErrorMessagesOfTheServer) {
  server.on("POST", "/api/chat", {StubReply::json(500, kMemoryError)});
  // The advice names the requested model and quotes the server's message in parentheses, so the
  // sizes it reports reach the user.
  test::expectLLMError([&] { client().complete(test::makeRequest(), "big:70b"); }, LLMError::Kind::Failed,
                       "The local model big:70b does not fit in free memory (model requires more system memory "
                       "(9.1 GiB) than is available (4.0 GiB)). Quit some apps, pick a smaller local model in "
                       "Settings, or add an API key to use a cloud model.");

  // This message also begins with "model requires" but is not about memory, so those words alone
  // must not trigger the advice.
  server.on("POST", "/api/chat", {StubReply::json(500, R"({"error": "model requires a newer server"})")});
  test::expectLLMError([&] { client().complete(test::makeRequest(), "m"); }, LLMError::Kind::Http,
                       "127.0.0.1 returned HTTP 500: model requires a newer server");

  server.on("POST", "/api/chat", {StubReply::json(404, R"({"error": "model \"m\" not found, try pulling it first"})")});
  test::expectLLMError([&] { client().complete(test::makeRequest(), "m"); }, LLMError::Kind::Http,
                       "127.0.0.1 returned HTTP 404: model \"m\" not found, try pulling it first");
}

TEST_F(OllamaClientTest, ServerNotRunning) {
  const std::string dead = test::deadBaseURL();
  OllamaClient offline(dead, 4096, http.options());
  test::expectLLMError([&] { offline.complete(test::makeRequest(), "m"); }, LLMError::Kind::Failed,
                       "The local model server at " + dead + " is not running. Start Ollama and try again.");
  // complete turns the failed connection into advice that names the address, while listModels lets
  // the TransportError through.
  EXPECT_THROW(offline.listModels(), TransportError);
}

TEST_F(OllamaClientTest, ListsInstalledModelsAtNoCost) {
  server.on("GET", "/api/tags",
            {ok(JSONValue::parse(
                R"({"models": [{"name": "qwen3:8b", "size": 5}, {"model": "x"}, {"name": "llama3:latest"}]})"))});
  // The entry that has a model key but no name is skipped. Both prices are 0.0, which ModelInfo
  // keeps distinct from unknown.
  const std::vector<ModelInfo> expected = {{"qwen3:8b", 0.0, 0.0}, {"llama3:latest", 0.0, 0.0}};
  EXPECT_EQ(client().listModels(), expected);

  // A reply without a models list reads as nothing installed, not as an error.
  server.on("GET", "/api/tags", {ok(JSONValue::object({}))});
  EXPECT_TRUE(client().listModels().empty());
}

}  // namespace
}  // namespace drovi
