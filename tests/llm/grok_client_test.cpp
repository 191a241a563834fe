/*
 * Exercises the Grok client against a stub server: the body it builds for different models, search
 * modes and schemas, and how it reads replies, errors and model lists. Tests of the body go
 * through one fixture helper that scripts a valid reply, clears the log, sends the request and
 * hands back the parsed body. Tests of replies script their own JSON and check the response or the
 * error instead. Rules that depend on the model id or on the tools are laid out as tables of
 * cases.
 */
#include "drovi/llm/grok_client.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "client_test_util.h"

namespace drovi {
namespace {

using test::bodyOf;
using test::ok;
using test::StubReply;

class GrokClientTest : public ::testing::Test {
 protected:
  GrokClient client(bool codeInterpreter = false) {
    return GrokClient(server.baseURL(), "xai-secret", codeInterpreter, http.options());
  }
  // The body that `request` sends to `model`.
  JSONValue sentBody(const LLMRequest& request, const std::string& model, bool codeInterpreter = false) {
    // The reply text is JSON so that requests with a schema complete too; without a JSON value in
    // it, complete would throw before the body could be returned.
    server.on("POST", "/responses", {ok(textReply("{\"p\": 1}"))});
    // Clearing before the call, not after it, leaves the request in the log for tests that go on
    // to check its headers.
    server.clearRequests();
    client(codeInterpreter).complete(request, model);
    const auto requests = server.requestsTo("POST", "/responses");
    // An ASSERT macro cannot be used here, since it returns without a value and this function must
    // return one.
    EXPECT_EQ(requests.size(), 1u);
    return bodyOf(requests.back());
  }
  // Builds a reply with one message item holding one output_text part. Its model name differs from
  // the ids the tests ask for.
  static JSONValue textReply(const std::string& text) {
    return JSONValue::object(
        {{"model", "grok-4-0709"},
         {"output",
          JSONValue::array({JSONValue::object(
              {{"type", "message"},
               {"content", JSONValue::array({JSONValue::object({{"type", "output_text"}, {"text", text}})})}})})}});
  }

  test::StubHttpServer server;
  test::NoWaitHTTP http;
};

TEST_F(GrokClientTest, SendsTheFixedFieldsAndTheKeyHeader) {
  LLMRequest request = test::makeRequest("sys", "prompt text");
  request.schema = test::answerSchema();
  const JSONValue body = sentBody(request, "grok-3");

  const auto sent = server.requestsTo("POST", "/responses").back();
  EXPECT_EQ(sent.header("Authorization"), "Bearer xai-secret");
  EXPECT_EQ(sent.header("Content-Type"), "application/json");
  EXPECT_EQ(sent.query, "");

  EXPECT_EQ(body["model"], JSONValue("grok-3"));
  EXPECT_EQ(body["input"],
            JSONValue::parse(R"([{"role":"system","content":"sys"},{"role":"user","content":"prompt text"}])"));
  EXPECT_EQ(body["store"], JSONValue(false));
  // The format's name is the request's schemaName. The schema travels in this field, not in the
  // prompt as the Gemini client sends it.
  EXPECT_EQ(body["text"]["format"],
            JSONValue::object(
                {{"type", "json_schema"}, {"name", "answer"}, {"schema", test::answerSchema()}, {"strict", true}}));
  // The prompt is never changed, even with a schema.
  EXPECT_EQ(body["input"][size_t{1}]["content"], JSONValue("prompt text"));
}

TEST_F(GrokClientTest, OutputFloorAndReasoningModels) {
  struct Case {
    const char* model;
    int64_t maxTokens;
    double sentTokens;
    bool reasoning;
  };
  // The limit sent is the larger of maxTokens and 16000: 4000 and 100 are raised, 20000 passes
  // unchanged. Reasoning effort goes to the grok-4 ids except the non-reasoning and multi-agent
  // ones. The last two rows show that the match is case-sensitive and must begin at the start of
  // the id.
  const Case cases[] = {
      {"grok-4", 4000, 16000, true},
      {"grok-4-fast-reasoning", 20000, 20000, true},
      {"grok-4-fast-non-reasoning", 16000, 16000, false},
      {"grok-4-multi-agent", 100, 16000, false},
      {"grok-3-mini", 4000, 16000, false},
      {"xgrok-4", 4000, 16000, false},
      {"Grok-4", 4000, 16000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model);
    LLMRequest request = test::makeRequest();
    request.maxTokens = c.maxTokens;
    request.effort = Effort::High;
    const JSONValue body = sentBody(request, c.model);
    EXPECT_EQ(body["max_output_tokens"], JSONValue(c.sentTokens));
    if (c.reasoning) {
      EXPECT_EQ(body["reasoning"], JSONValue::object({{"effort", "high"}}));
    } else {
      EXPECT_TRUE(body["reasoning"].isNull());
    }
  }
}

TEST_F(GrokClientTest, ToolsAndIncludeList) {
  struct Case {
    const char* name;
    SearchMode search;
    // nullopt means that no date was asked for, while NaN is a date that is set but falls on no
    // day. Both leave from_date out.
    std::optional<TimePoint> from;
    bool interpreter;
    const char* tools;  // nullptr: no "tools" and no "include"
  };
  // 2026-03-04 23:59:59 UTC: the day is taken in UTC.
  const TimePoint lateEvening = 1772668799;
  // One second after lateEvening is already 2026-03-05 in UTC, so a day taken in a zone ahead of
  // UTC would show up as a wrong from_date. The date belongs to x_search: web_search goes out
  // without it, and with search off a date adds no tool.
  const Case cases[] = {
      {"web", SearchMode::Web, std::nullopt, false, R"([{"type":"web_search"}])"},
      {"web ignores the date", SearchMode::Web, lateEvening, false, R"([{"type":"web_search"}])"},
      {"web and X from a day", SearchMode::WebAndX, lateEvening, false,
       R"([{"type":"web_search"},{"type":"x_search","from_date":"2026-03-04"}])"},
      {"web and X from no day", SearchMode::WebAndX, std::numeric_limits<double>::quiet_NaN(), false,
       R"([{"type":"web_search"},{"type":"x_search"}])"},
      {"web and X", SearchMode::WebAndX, std::nullopt, true,
       R"([{"type":"web_search"},{"type":"x_search"},{"type":"code_interpreter"}])"},
      {"interpreter only", SearchMode::None, std::nullopt, true, R"([{"type":"code_interpreter"}])"},
      {"nothing", SearchMode::None, lateEvening, false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LLMRequest request = test::makeRequest();
    request.search = c.search;
    request.searchFrom = c.from;
    const JSONValue body = sentBody(request, "grok-4", c.interpreter);
    if (c.tools) {
      EXPECT_EQ(body["tools"], JSONValue::parse(c.tools));
      // The include entry accompanies the tools in each case that has them, even when the code
      // interpreter is the only one.
      EXPECT_EQ(body["include"], JSONValue::array({"no_inline_citations"}));
    } else {
      // Counting keys proves that they are absent; a null check could not tell a missing key from
      // a null that was sent.
      EXPECT_EQ(body.objectValue()->count("tools"), 0u);
      EXPECT_EQ(body.objectValue()->count("include"), 0u);
    }
  }
}

TEST_F(GrokClientTest, SchemaWithSearchSendsToolsAndFormat) {
  LLMRequest request = test::schemaRequest();
  request.search = SearchMode::Web;
  // Search does not displace the format field here, whereas the Gemini client drops its JSON
  // response type when it searches.
  const JSONValue body = sentBody(request, "grok-4");
  EXPECT_FALSE(body["tools"].isNull());
  EXPECT_FALSE(body["text"]["format"].isNull());
}

TEST_F(GrokClientTest, ReadsTextCitationsUsageAndCost) {
  // The null error must not count as a failure. The other entries mix usable items with ones to be
  // skipped: a source without a url, a reasoning item, a refusal and an item without a type.
  const JSONValue reply = JSONValue::parse(R"({
    "error": null,
    "model": "grok-4-0709",
    "output": [
      {"type": "web_search_call", "action": {"sources": [{"url": "https://a.example/1"}, {"title": "no url"}]}},
      {"type": "reasoning", "content": [{"type": "output_text", "text": "hidden"}]},
      {"type": "message", "content": [
        {"type": "output_text", "text": "Rain is ",
         "annotations": [{"url": "https://b.example/2"}, {"url": "https://a.example/1"}]},
        {"type": "refusal", "text": "skipped"},
        {"type": "output_text", "text": "likely. {\"p\": 0.7}"}
      ]},
      {"content": "no type"}
    ],
    "usage": {"input_tokens": 120, "output_tokens": 30,
              "output_tokens_details": {"reasoning_tokens": 200},
              "cost_in_usd_ticks": 10000000000}
  })");
  server.on("POST", "/responses", {ok(reply)});
  const LLMResponse response = client().complete(test::schemaRequest(), "grok-4");

  // Text comes from the output_text parts of message items, joined as they stand. The reasoning
  // item also has an output_text part, so checking the part's type without the item's would let
  // "hidden" in.
  EXPECT_EQ(response.text, "Rain is likely. {\"p\": 0.7}");
  EXPECT_EQ(response.json, JSONValue::object({{"p", 0.7}}));
  // The first address comes from the search call's sources and the second from an annotation; the
  // annotation that repeats the first is dropped.
  EXPECT_EQ(response.citations, (std::vector<std::string>{"https://a.example/1", "https://b.example/2"}));
  EXPECT_EQ(response.inputTokens, 120);
  // Reasoning tokens are added to the output: 30 + 200 = 230.
  EXPECT_EQ(response.outputTokens, 230);
  ASSERT_TRUE(response.costUSD.has_value());
  // 10,000,000,000 ticks make one dollar.
  EXPECT_DOUBLE_EQ(*response.costUSD, 1.0);
  EXPECT_EQ(response.model, "grok-4-0709");
}

TEST_F(GrokClientTest, SparseReplyKeepsTextAsIsAndHasNoCost) {
  const JSONValue reply = JSONValue::parse(R"({
    "output": [{"type": "message", "content": [{"type": "output_text", "text": "  plain \n"}]}],
    "usage": {"input_tokens": "12", "cost_in_usd_ticks": "nan"}
  })");
  server.on("POST", "/responses", {ok(reply)});
  const LLMResponse response = client().complete(test::makeRequest(), "grok-3");
  EXPECT_EQ(response.text, "  plain \n");
  EXPECT_FALSE(response.json.has_value());
  // A count sent as a string is still read, and the missing output count becomes 0.
  EXPECT_EQ(response.inputTokens, 12);
  EXPECT_EQ(response.outputTokens, 0);
  // The text "nan" gives no finite number, so the cost stays unknown and is not reported as 0.
  EXPECT_FALSE(response.costUSD.has_value());
  // The reply names no model, so the requested id is used.
  EXPECT_EQ(response.model, "grok-3");
}

TEST_F(GrokClientTest, ErrorsOfTheReply) {
  // Status 200 is not enough: an error object in the body makes the call fail, with its message as
  // the reason.
  server.on("POST", "/responses", {ok(JSONValue::parse(R"({"error": {"message": "model not found"}, "output": []})"))});
  test::expectLLMError([&] { client().complete(test::makeRequest(), "grok-9"); }, LLMError::Kind::BadAnswer,
                       "The model's answer could not be used: model not found");

  server.on("POST", "/responses", {ok(textReply(""))});
  test::expectLLMError([&] { client().complete(test::schemaRequest(), "grok-4"); }, LLMError::Kind::BadAnswer,
                       "The model's answer could not be used: expected JSON, got: empty answer");

  server.on("POST", "/responses", {StubReply::json(401, R"({"error": {"message": "bad key"}})")});
  test::expectLLMError([&] { client().complete(test::makeRequest(), "grok-4"); }, LLMError::Kind::Http,
                       "127.0.0.1 returned HTTP 401: bad key");
  // Registering the route again replaced its replies but kept the log, so the three calls add up
  // to one request each.
  EXPECT_EQ(server.requestsTo("POST", "/responses").size(), 3u);  // 401 is not retried
}

TEST_F(GrokClientTest, ListsModelsWithPrices) {
  server.on("GET", "/models", {ok(JSONValue::parse(R"({"data": [
    {"id": "grok-4", "prompt_text_token_price": 30000, "completion_text_token_price": "150000"},
    {"id": "grok-free"},
    {"object": "model"},
    {"id": "grok-odd", "prompt_text_token_price": "n/a", "completion_text_token_price": 5}
  ]})"))});
  const std::vector<ModelInfo> models = client().listModels();
  // Prices are divided by 10,000: 30000 becomes 3.0 and 5 becomes 0.0005. A number sent as text
  // counts, "n/a" leaves just that one price unknown, and the entry without an id is dropped.
  const std::vector<ModelInfo> expected = {
      {"grok-4", 3.0, 15.0}, {"grok-free", std::nullopt, std::nullopt}, {"grok-odd", std::nullopt, 0.0005}};
  EXPECT_EQ(models, expected);
  EXPECT_EQ(server.requestsTo("GET", "/models").back().header("Authorization"), "Bearer xai-secret");

  // A reply without a data list gives no models and no error.
  server.on("GET", "/models", {ok(JSONValue::object({{"object", "list"}}))});
  EXPECT_TRUE(client().listModels().empty());
}

}  // namespace
}  // namespace drovi
