/*
 * Talks to a service with a Responses-style interface, using bearer authorization. complete()
 * builds the body from the request, the model id and the client's code interpreter setting, posts
 * it, and has parseReply gather text, citations, token counts and cost from the reply.
 * listModels() fetches the model list and parseModels converts its prices to the unit ModelInfo
 * uses. The body builder and both parsers are static, so they depend on their arguments and not on
 * the client's fields.
 */
#include "drovi/llm/grok_client.h"

#include <algorithm>
#include <utility>

#include "drovi/llm/client_support.h"
#include "drovi/records/time_util.h"

namespace drovi {

namespace {

// The reply's cost counts ten-billionths of a dollar.
constexpr double kTicksPerDollar = 10'000'000'000.0;
// Listed token prices divided by this give dollars per million tokens.
constexpr double kListingPriceDivisor = 10'000.0;
// In seconds, for the model listing alone.
constexpr double kGrokListTimeout = 30;

}  // namespace

GrokClient::GrokClient(std::string baseURL, std::string apiKey, bool codeInterpreter, HTTPOptions http)
    : baseURL_(std::move(baseURL)),
      apiKey_(std::move(apiKey)),
      codeInterpreter_(codeInterpreter),
      http_(std::move(http)) {}

HTTPHeaders GrokClient::headers() const { return {{"Authorization", "Bearer " + apiKey_}}; }

// Decides whether requestBody sends an effort. The id must begin with "grok-4" and hold neither
// excluded phrase: "grok-4-fast-reasoning" passes, "grok-4-fast-non-reasoning" and "grok-3" do
// not. The match is case-sensitive.
bool GrokClient::isReasoningModel(const std::string& model) {
  return model.rfind("grok-4", 0) == 0 && model.find("non-reasoning") == std::string::npos &&
         model.find("multi-agent") == std::string::npos;
}

JSONValue GrokClient::requestBody(const LLMRequest& request, const std::string& model, bool codeInterpreter) {
  JSONValue body;
  body.set("model", model);
  body.set("input", JSONValue::array({JSONValue::object({{"role", "system"}, {"content", request.system}}),
                                      JSONValue::object({{"role", "user"}, {"content", request.prompt}})}));
  // Asks the service not to keep the response for later retrieval; each request here carries its
  // whole input and refers to no earlier one.
  body.set("store", false);
  // The floor wins over a smaller maxTokens, so the service may be allowed more output than the
  // caller asked for; a larger value passes unchanged.
  body.set("max_output_tokens", std::max<int64_t>(request.maxTokens, kOutputFloor));
  if (isReasoningModel(model)) {
    body.set("reasoning", JSONValue::object({{"effort", toText(request.effort)}}));
  }

  // Gathers the tools first, since they depend on two separate choices: the search mode and the
  // code interpreter flag. WebAndX gives web_search followed by x_search, Web gives the first
  // alone, and the interpreter can be added to either or stand by itself.
  JSONValue tools = JSONValue::Array{};
  if (request.search == SearchMode::Web || request.search == SearchMode::WebAndX) {
    tools.push(JSONValue::object({{"type", "web_search"}}));
  }
  if (request.search == SearchMode::WebAndX) {
    JSONValue xSearch = JSONValue::object({{"type", "x_search"}});
    // A time that names no day (not finite) sets no bound.
    const std::string day = request.searchFrom ? TimeUtil::isoDay(*request.searchFrom) : std::string();
    if (!day.empty()) xSearch.set("from_date", day);
    tools.push(std::move(xSearch));
  }
  if (codeInterpreter) tools.push(JSONValue::object({{"type", "code_interpreter"}}));
  // With no tool chosen, both "tools" and "include" are left out of the body. The test has to
  // precede the move of the list.
  if (!tools.arrayValue().empty()) {
    body.set("tools", std::move(tools));
    body.set("include", JSONValue::array({"no_inline_citations"}));
  }

  if (request.schema) {
    // The schema goes to the service as a strict output format, so the prompt is sent as it is,
    // without the instruction that promptWithSchema adds.
    body.set("text", JSONValue::object({{"format", JSONValue::object({{"type", "json_schema"},
                                                                      {"name", request.schemaName},
                                                                      {"schema", *request.schema},
                                                                      {"strict", true}})}}));
  }
  return body;
}

LLMResponse GrokClient::parseReply(const JSONValue& reply, const LLMRequest& request, const std::string& model) {
  // An error can arrive inside a reply body that was read as normal JSON. It is thrown first, so
  // that any output beside it is not returned as an answer.
  if (auto message = reply["error"]["message"].stringValue()) throw LLMError::badAnswer(*message);

  std::string text;
  std::vector<std::string> citations;
  // The output list mixes messages with tool calls. Text comes from the messages, joined in order
  // with nothing between the pieces; links come from message annotations and from the sources of
  // web searches. Items of other types are passed over.
  for (const JSONValue& item : reply["output"].arrayValue()) {
    const auto type = item["type"].stringValue();
    if (!type) continue;
    if (*type == "message") {
      for (const JSONValue& content : item["content"].arrayValue()) {
        if (content["type"].stringValue() != "output_text") continue;
        if (auto piece = content["text"].stringValue()) text += *piece;
        for (const JSONValue& annotation : content["annotations"].arrayValue()) {
          if (auto url = annotation["url"].stringValue()) citations.push_back(*url);
        }
      }
    } else if (*type == "web_search_call") {
      for (const JSONValue& source : item["action"]["sources"].arrayValue()) {
        if (auto url = source["url"].stringValue()) citations.push_back(*url);
      }
    }
  }

  LLMResponse response;
  const JSONValue& usage = reply["usage"];
  response.inputTokens = client_support::tokenCount(usage["input_tokens"]);
  response.outputTokens = client_support::tokenCount(usage["output_tokens"]) +
                          client_support::tokenCount(usage["output_tokens_details"]["reasoning_tokens"]);
  // A reply without a finite cost leaves costUSD at its default. 25,000,000 ticks divided by
  // 10,000,000,000 give 0.0025 dollars.
  if (auto ticks = client_support::finiteNumber(usage["cost_in_usd_ticks"]))
    response.costUSD = *ticks / kTicksPerDollar;
  // The service may name a more exact model than the one asked for; its name is preferred, with
  // the requested id as the fallback.
  response.model = reply["model"].stringValue().value_or(model);
  response.citations = client_support::uniqueCitations(citations);
  // Reads text before the next statement moves it away. When the answer holds no JSON this throws,
  // and the counts and cost gathered above are lost with the response.
  if (request.schema) response.json = client_support::requireJSON(text);
  response.text = std::move(text);
  return response;
}

std::vector<ModelInfo> GrokClient::parseModels(const JSONValue& reply) {
  std::vector<ModelInfo> models;
  for (const JSONValue& entry : reply["data"].arrayValue()) {
    auto id = entry["id"].stringValue();
    if (!id) continue;
    ModelInfo info;
    info.id = *id;
    // A listed price of 30,000 becomes 30,000 / 10,000 = 3 dollars per million tokens. A model
    // without a usable price still goes into the list, with that price at its default.
    if (auto price = client_support::finiteNumber(entry["prompt_text_token_price"]))
      info.priceIn = *price / kListingPriceDivisor;
    if (auto price = client_support::finiteNumber(entry["completion_text_token_price"]))
      info.priceOut = *price / kListingPriceDivisor;
    models.push_back(std::move(info));
  }
  return models;
}

LLMResponse GrokClient::complete(const LLMRequest& request, const std::string& model) {
  // answerRequest sets the resend rule on a copy of http_, so the client's own options stay as
  // they were and listModels() is not affected.
  const JSONValue reply =
      HTTP::postJSON(baseURL_ + "/responses", headers(), requestBody(request, model, codeInterpreter_),
                     client_support::answerRequest(http_));
  return parseReply(reply, request, model);
}

std::vector<ModelInfo> GrokClient::listModels() {
  return parseModels(HTTP::getJSON(baseURL_ + "/models", headers(), kGrokListTimeout, http_));
}

}  // namespace drovi
