/*
 * Turns an LLMRequest into a generateContent call and the reply back into an LLMResponse.
 * complete() strips the model id, posts the result of requestBody and hands the reply to
 * parseReply; listModels() does the same with parseModels. The body and the parsing are static
 * functions without network access, so they can be run on JSON values alone.
 */
#include "drovi/llm/gemini_client.h"

#include <utility>

#include "drovi/llm/client_support.h"

namespace drovi {

namespace {

constexpr std::string_view kModelPrefix = "models/";
// In seconds; it applies to the model listing, while a request for an answer takes its settings
// from http_.
constexpr double kGeminiListTimeout = 30;

// The model id as one path segment: characters outside the unreserved set (and ":") are
// percent-encoded, so an odd id can never add a path, a query or a fragment to the address.
std::string pathSegment(const std::string& id) { return HTTP::percentEncoded(id, ":"); }

}  // namespace

GeminiClient::GeminiClient(std::string baseURL, std::string apiKey, HTTPOptions http)
    : baseURL_(std::move(baseURL)), apiKey_(std::move(apiKey)), http_(std::move(http)) {}

HTTPHeaders GeminiClient::headers() const { return {{"x-goog-api-key", apiKey_}}; }

// Lets both forms of an id be used: "models/abc" and "abc" both give "abc". Without this,
// complete() would build an address with "models/models/".
std::string GeminiClient::bareModelID(const std::string& model) {
  if (model.rfind(kModelPrefix, 0) == 0) return model.substr(kModelPrefix.size());
  return model;
}

JSONValue GeminiClient::requestBody(const LLMRequest& request) {
  const bool search = request.search != SearchMode::None;
  const std::string text =
      request.schema ? client_support::promptWithSchema(request.prompt, *request.schema) : request.prompt;
  JSONValue body;
  body.set("systemInstruction",
           JSONValue::object({{"parts", JSONValue::array({JSONValue::object({{"text", request.system}})})}}));
  body.set("contents", JSONValue::array({JSONValue::object(
                           {{"role", "user"}, {"parts", JSONValue::array({JSONValue::object({{"text", text}})})}})}));
  JSONValue generationConfig = JSONValue::object({{"maxOutputTokens", request.maxTokens}});
  // With search on, the JSON reply type is not asked for, and the instruction that
  // promptWithSchema put into the prompt is then the one request for JSON. That is why requireJSON
  // has to find the value within the text.
  if (request.schema && !search) generationConfig.set("responseMimeType", "application/json");
  body.set("generationConfig", std::move(generationConfig));
  if (search) {
    body.set("tools", JSONValue::array({JSONValue::object({{"google_search", JSONValue::Object{}}})}));
  }
  return body;
}

LLMResponse GeminiClient::parseReply(const JSONValue& reply, const LLMRequest& request, const std::string& model) {
  const JSONValue& candidate = reply["candidates"][size_t{0}];
  std::string text;
  for (const JSONValue& part : candidate["content"]["parts"].arrayValue()) {
    // Parts marked as thought are the model's reasoning and stay out of the answer. A part without
    // the flag gives an empty optional, which does not equal true, so it is kept.
    if (part["thought"].boolValue() == true) continue;
    if (auto piece = part["text"].stringValue()) text += *piece;
  }
  // Checked before requireJSON: a blocked prompt that brought no text would otherwise be reported
  // as a bad answer instead of a refusal.
  if (auto reason = reply["promptFeedback"]["blockReason"].stringValue()) throw LLMError::refused(*reason);

  std::vector<std::string> citations;
  for (const JSONValue& chunk : candidate["groundingMetadata"]["groundingChunks"].arrayValue()) {
    if (auto uri = chunk["web"]["uri"].stringValue()) citations.push_back(*uri);
  }

  LLMResponse response;
  const JSONValue& usage = reply["usageMetadata"];
  response.inputTokens = client_support::tokenCount(usage["promptTokenCount"]);
  // Thinking is reported apart from the answer, so the two are added: 120 candidate tokens and 30
  // thought tokens give 150. A count that is absent adds 0.
  response.outputTokens = client_support::tokenCount(usage["candidatesTokenCount"]) +
                          client_support::tokenCount(usage["thoughtsTokenCount"]);
  response.citations = client_support::uniqueCitations(citations);
  response.model = model;
  // Must come before the move in the next statement, which takes the content out of text.
  if (request.schema) response.json = client_support::requireJSON(text);
  response.text = std::move(text);
  return response;
}

std::vector<ModelInfo> GeminiClient::parseModels(const JSONValue& reply) {
  std::vector<ModelInfo> models;
  for (const JSONValue& entry : reply["models"].arrayValue()) {
    auto name = entry["name"].stringValue();
    if (!name) continue;
    bool generates = false;
    for (const JSONValue& method : entry["supportedGenerationMethods"].arrayValue()) {
      // One matching method is enough, whatever else is listed. An entry with no methods, or with
      // others such as embedding alone, is left out.
      if (method.stringValue() == "generateContent") generates = true;
    }
    if (!generates) continue;
    ModelInfo info;
    info.id = bareModelID(*name);
    models.push_back(std::move(info));
  }
  return models;
}

LLMResponse GeminiClient::complete(const LLMRequest& request, const std::string& model) {
  // The bare id serves both the address and the response, so response.model has no "models/" even
  // when the caller's name had it.
  const std::string id = bareModelID(model);
  const JSONValue reply = HTTP::postJSON(baseURL_ + "/models/" + pathSegment(id) + ":generateContent", headers(),
                                         requestBody(request), client_support::answerRequest(http_));
  return parseReply(reply, request, id);
}

std::vector<ModelInfo> GeminiClient::listModels() {
  // The listing uses http_ as it was given; the resend rule of answerRequest is for requests that
  // produce an answer.
  return parseModels(HTTP::getJSON(baseURL_ + "/models?pageSize=200", headers(), kGeminiListTimeout, http_));
}

}  // namespace drovi
