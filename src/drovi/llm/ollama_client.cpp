/*
 * Turns a request into one non-streaming chat call and reads the single JSON reply back into a
 * response. The path through `complete` is `requestBody`, the POST, then `parseReply`;
 * `listModels` is a GET whose reply goes straight to `parseModels`. Error texts decide what
 * happens when the POST fails: one kind leads to a second request, others are reworded for the
 * user, the rest are rethrown as they came. The members are set in the constructor and only read
 * afterwards, so calls need no order among themselves.
 */
#include "drovi/llm/ollama_client.h"

#include <utility>

#include "drovi/llm/client_support.h"
#include "drovi/net/service_address.h"

namespace drovi {

namespace {

constexpr double kOllamaListTimeout = 5;

bool mentions(const std::string& text, const char* word) { return text.find(word) != std::string::npos; }

}  // namespace

OllamaClient::OllamaClient(std::string baseURL, int64_t contextLength, HTTPOptions http)
    : baseURL_(std::move(baseURL)), contextLength_(contextLength), http_(std::move(http)) {}

JSONValue OllamaClient::requestBody(const LLMRequest& request, const std::string& model) const {
  JSONValue body;
  body.set("model", model);
  body.set("stream", false);
  body.set("messages", JSONValue::array({JSONValue::object({{"role", "system"}, {"content", request.system}}),
                                         JSONValue::object({{"role", "user"}, {"content", request.prompt}})}));
  body.set("options", JSONValue::object({{"num_ctx", contextLength_}}));
  if (request.schema) body.set("format", *request.schema);
  // Low effort switches thinking off; for any other effort the key is left out, so the server's
  // own default applies.
  if (request.effort == Effort::Low) body.set("think", false);
  return body;
}

LLMResponse OllamaClient::parseReply(const JSONValue& reply, const LLMRequest& request, const std::string& model) {
  LLMResponse response;
  // Reasoning is stripped before the JSON is looked for below, so braces inside the model's
  // thinking cannot be taken for the answer.
  response.text = client_support::withoutReasoning(reply["message"]["content"].stringValue().value_or(""));
  response.inputTokens = client_support::tokenCount(reply["prompt_eval_count"]);
  response.outputTokens = client_support::tokenCount(reply["eval_count"]);
  response.costUSD = 0.0;
  response.model = reply["model"].stringValue().value_or(model);
  if (request.schema) response.json = client_support::requireJSON(response.text);
  return response;
}

std::vector<ModelInfo> OllamaClient::parseModels(const JSONValue& reply) {
  std::vector<ModelInfo> models;
  for (const JSONValue& entry : reply["models"].arrayValue()) {
    // An entry without a text name is skipped, since the name is the id a later call would need.
    if (auto name = entry["name"].stringValue()) {
      ModelInfo info;
      info.id = *name;
      info.priceIn = 0.0;
      info.priceOut = 0.0;
      models.push_back(std::move(info));
    }
  }
  return models;
}

LLMResponse OllamaClient::complete(const LLMRequest& request, const std::string& model) {
  const std::string url = baseURL_ + "/api/chat";
  JSONValue body = requestBody(request, model);
  JSONValue reply;
  try {
    reply = HTTP::postJSON(url, {}, body, client_support::answerRequest(http_));
  } catch (const LLMError& error) {
    if (error.kind() != LLMError::Kind::Http) throw;
    const std::string& message = error.message();
    if (error.status() == 400 && mentions(message, "think")) {
      // The server or model does not know the option: ask once more without it. Whatever
      // this second request gives is the answer or the error.
      JSONValue::Object members = *body.objectValue();
      members.erase("think");
      // This runs inside a catch handler, so the handlers of the same try do not see what it
      // throws: a connection refused here leaves as a plain TransportError, without the "Start
      // Ollama" text.
      reply = HTTP::postJSON(url, {}, JSONValue(std::move(members)), client_support::answerRequest(http_));
      return parseReply(reply, request, model);
    }
    // Both words must occur, so that an unrelated message holding just one of them keeps its own
    // text.
    if (mentions(message, "requires") && mentions(message, "available")) {
      throw LLMError::failed("The local model " + model + " does not fit in free memory (" + message + "). " +
                             "Quit some apps, pick a smaller local model in Settings, or add an API key to use a "
                             "cloud model.");
    }
    throw;
  } catch (const TransportError& error) {
    if (client_support::isConnectionRefused(error)) {
      throw LLMError::failed("The local model server at " + shownAddress(baseURL_) +
                             " is not running. Start Ollama and try again.");
    }
    throw;
  }
  return parseReply(reply, request, model);
}

std::vector<ModelInfo> OllamaClient::listModels() {
  return parseModels(HTTP::getJSON(baseURL_ + "/api/tags", {}, kOllamaListTimeout, http_));
}

}  // namespace drovi
