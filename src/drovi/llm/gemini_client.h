#pragma once
// GeminiClient: the model client of Google's Gemini generateContent interface. Web search
// is offered as Google Search grounding; the schema always travels in the prompt. It lists
// the models that can generate content (without prices).
//
// Requests go through the shared HTTP helper (POST baseURL + "/models/<id>:generateContent",
// GET baseURL + "/models?pageSize=200"). The key travels only in the "x-goog-api-key"
// header, never in the address; the client logs nothing.
//
// Failures: a prompt the service blocked throws LLMError refused with the block reason; a
// schema request answered without JSON throws LLMError badAnswer; every failure of the HTTP
// helper passes through unchanged.
//
// Thread safety: the client is an immutable value; any number of calls may run at once.

#include <string>
#include <vector>

#include "drovi/json/json_value.h"
#include "drovi/llm/llm.h"
#include "drovi/net/http.h"

namespace drovi {

class GeminiClient final : public LLMClient {
 public:
  // `baseURL` is the interface's root with its version path
  // ("https://generativelanguage.googleapis.com/v1beta").
  GeminiClient(std::string baseURL, std::string apiKey, HTTPOptions http = {});

  LLMResponse complete(const LLMRequest& request, const std::string& model) override;
  std::vector<ModelInfo> listModels() override;

  // "x-goog-api-key: <key>".
  HTTPHeaders headers() const;

  // `model` without one leading "models/".
  static std::string bareModelID(const std::string& model);

  // The body POSTed for `request`.
  static JSONValue requestBody(const LLMRequest& request);

  // The answer read from a reply body; `model` is the bare model id. Throws LLMError
  // refused or badAnswer as described above.
  static LLMResponse parseReply(const JSONValue& reply, const LLMRequest& request, const std::string& model);

  // The content-generating models of a listing reply, ids without "models/".
  static std::vector<ModelInfo> parseModels(const JSONValue& reply);

 private:
  std::string baseURL_;
  std::string apiKey_;
  HTTPOptions http_;
};

}  // namespace drovi
