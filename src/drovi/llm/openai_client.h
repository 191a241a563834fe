#pragma once
// OpenAICompatibleClient: the model client of the chat-completions interface that OpenAI,
// many hosts and local model servers offer. It removes reasoning text a model wrote into
// its answer, and lists the host's models with prices where the host reports them.
//
// Requests go through the shared HTTP helper (POST baseURL + "/chat/completions", GET
// baseURL + "/models"). A key, when there is one, travels only in the "Authorization"
// header; the client logs nothing.
//
// Failures: a refused connection throws LLMError failed "Nothing is answering at <baseURL>.
// Start the model server and try again."; a schema request answered without JSON throws
// LLMError badAnswer; every other failure of the HTTP helper passes through unchanged.
//
// Thread safety: the client is an immutable value; any number of calls may run at once.

#include <string>
#include <string_view>
#include <vector>

#include "drovi/json/json_value.h"
#include "drovi/llm/llm.h"
#include "drovi/net/http.h"

namespace drovi {

class OpenAICompatibleClient final : public LLMClient {
 public:
  // Matched as substrings of the base URL.
  static constexpr std::string_view kOpenAIHost = "api.openai.com";
  static constexpr std::string_view kOpenRouterHost = "openrouter.ai";

  // `baseURL` is the host's root with its version path ("https://api.openai.com/v1"); an
  // empty `apiKey` sends no "Authorization" header. `nativeSchema` false writes a schema
  // into the prompt instead of the structured-output request. `listTimeout` is the model
  // listing's time-out in seconds.
  OpenAICompatibleClient(std::string baseURL, std::string apiKey, bool nativeSchema = true, double listTimeout = 30,
                         HTTPOptions http = {});

  LLMResponse complete(const LLMRequest& request, const std::string& model) override;
  std::vector<ModelInfo> listModels() override;

  // No headers for an empty key, else "Authorization: Bearer <key>".
  HTTPHeaders headers() const;

  // The body POSTed for `request` to `model`.
  JSONValue requestBody(const LLMRequest& request, const std::string& model) const;

  // The answer read from a reply body (reasoning text removed). Throws LLMError badAnswer
  // for a schema request without JSON.
  static LLMResponse parseReply(const JSONValue& reply, const LLMRequest& request, const std::string& model);

  // The models of a listing reply; prices per token become prices per million tokens.
  static std::vector<ModelInfo> parseModels(const JSONValue& reply);

 private:
  std::string baseURL_;
  std::string apiKey_;
  bool nativeSchema_;
  double listTimeout_;
  HTTPOptions http_;
};

}  // namespace drovi
