/*
 * Speaks one chat protocol to many hosts, with the differences between them settled in
 * `requestBody` from the base URL and the `nativeSchema_` flag. `complete` posts that body with
 * `headers` and hands the reply to `parseReply`; `listModels` fetches with the same headers and
 * hands its reply to `parseModels`. The two parsers are static and depend on their arguments
 * alone, so they work the same for every host. Nothing changes in the client after construction.
 */
#include "drovi/llm/openai_client.h"

#include <optional>
#include <utility>

#include "drovi/llm/client_support.h"
#include "drovi/net/service_address.h"

namespace drovi {

OpenAICompatibleClient::OpenAICompatibleClient(std::string baseURL, std::string apiKey, bool nativeSchema,
                                               double listTimeout, HTTPOptions http)
    : baseURL_(std::move(baseURL)),
      apiKey_(std::move(apiKey)),
      nativeSchema_(nativeSchema),
      listTimeout_(listTimeout),
      http_(std::move(http)) {}

HTTPHeaders OpenAICompatibleClient::headers() const {
  if (apiKey_.empty()) return {};
  return {{"Authorization", "Bearer " + apiKey_}};
}

JSONValue OpenAICompatibleClient::requestBody(const LLMRequest& request, const std::string& model) const {
  // A schema travels by exactly one route: in "response_format" when this is true, otherwise
  // written into the prompt. Without a schema it is false and the prompt goes out untouched.
  const bool native = nativeSchema_ && request.schema.has_value();
  const std::string text =
      request.schema && !native ? client_support::promptWithSchema(request.prompt, *request.schema) : request.prompt;
  JSONValue body;
  body.set("model", model);
  body.set("messages", JSONValue::array({JSONValue::object({{"role", "system"}, {"content", request.system}}),
                                         JSONValue::object({{"role", "user"}, {"content", text}})}));
  const bool openAI = baseURL_.find(kOpenAIHost) != std::string::npos;
  // The same limit goes out under one of two names: OpenAI's own host gets the newer
  // "max_completion_tokens", other hosts the older "max_tokens" that compatible servers commonly
  // know.
  body.set(openAI ? "max_completion_tokens" : "max_tokens", request.maxTokens);
  if (native) {
    body.set("response_format",
             JSONValue::object(
                 {{"type", "json_schema"},
                  {"json_schema",
                   JSONValue::object({{"name", request.schemaName}, {"strict", true}, {"schema", *request.schema}})}}));
  }
  // Asks OpenRouter to include usage details in the reply; `parseReply` looks for the cost under
  // the same "usage" key.
  if (baseURL_.find(kOpenRouterHost) != std::string::npos) {
    body.set("usage", JSONValue::object({{"include", true}}));
  }
  return body;
}

LLMResponse OpenAICompatibleClient::parseReply(const JSONValue& reply, const LLMRequest& request,
                                               const std::string& model) {
  const std::string raw = reply["choices"][size_t{0}]["message"]["content"].stringValue().value_or("");
  LLMResponse response;
  response.text = client_support::withoutReasoning(raw);
  const JSONValue& usage = reply["usage"];
  response.inputTokens = client_support::tokenCount(usage["prompt_tokens"]);
  response.outputTokens = client_support::tokenCount(usage["completion_tokens"]);
  // Stays absent when the host reports no cost, which differs from 0: absent leaves the pricing to
  // the gateway.
  response.costUSD = client_support::finiteNumber(usage["cost"]);
  response.model = reply["model"].stringValue().value_or(model);
  // Reads the text already freed of reasoning, not `raw`.
  if (request.schema) response.json = client_support::requireJSON(response.text);
  return response;
}

std::vector<ModelInfo> OpenAICompatibleClient::parseModels(const JSONValue& reply) {
  // Converts a price per token: 0.0000025 becomes 2.5. A missing price stays absent rather than
  // turning into 0, which would mean free.
  const auto perMillion = [](const JSONValue& entry, const char* key) -> std::optional<double> {
    if (auto price = client_support::finiteNumber(entry["pricing"][key])) return *price * 1'000'000.0;
    return std::nullopt;
  };
  std::vector<ModelInfo> models;
  for (const JSONValue& entry : reply["data"].arrayValue()) {
    auto id = entry["id"].stringValue();
    if (!id) continue;
    ModelInfo info;
    info.id = *id;
    info.priceIn = perMillion(entry, "prompt");
    info.priceOut = perMillion(entry, "completion");
    models.push_back(std::move(info));
  }
  return models;
}

LLMResponse OpenAICompatibleClient::complete(const LLMRequest& request, const std::string& model) {
  JSONValue reply;
  try {
    reply = HTTP::postJSON(baseURL_ + "/chat/completions", headers(), requestBody(request, model),
                           client_support::answerRequest(http_));
  } catch (const TransportError& error) {
    // Only a refused connection is reworded; time-outs and other transport errors are rethrown
    // below unchanged.
    if (client_support::isConnectionRefused(error)) {
      throw LLMError::failed("Nothing is answering at " + shownAddress(baseURL_) +
                             ". Start the model server and try again.");
    }
    throw;
  }
  return parseReply(reply, request, model);
}

std::vector<ModelInfo> OpenAICompatibleClient::listModels() {
  // A refused connection is not reworded here, so callers of the listing get the TransportError
  // itself.
  return parseModels(HTTP::getJSON(baseURL_ + "/models", headers(), listTimeout_, http_));
}

}  // namespace drovi
