#pragma once
// ClaudeClient: the model client of Anthropic's Messages interface. It continues a turn
// the service paused (up to four times), asks the service for server-side model fallback
// for the models that offer it, and lists the service's models (without prices).
//
// Requests go through the shared HTTP helper (POST baseURL + "/messages", GET baseURL +
// "/models?limit=100"). The key travels only in the "x-api-key" header; the client logs
// nothing.
//
// Failures: a refusal throws LLMError refused with the service's category; a schema request
// cut off at the token limit, or answered without JSON, throws LLMError badAnswer; every
// failure of the HTTP helper passes through unchanged, also on a continuation (what was
// gathered before is dropped).
//
// Thread safety: the client is an immutable value; any number of calls may run at once.
// The requests of one call are strictly sequential.

#include <string>
#include <string_view>
#include <vector>

#include "drovi/json/json_value.h"
#include "drovi/llm/llm.h"
#include "drovi/net/http.h"

namespace drovi {

class ClaudeClient final : public LLMClient {
 public:
  static constexpr std::string_view kAPIVersion = "2026-10-21";
  static constexpr std::string_view kFallbackBeta = "server-side-fallback-2026-07-01";
  // Continuations of a paused turn per call (so at most five requests).
  static constexpr int kMaxContinuations = 4;

  // `baseURL` is the interface's root with its version path ("https://api.anthropic.com/v1").
  ClaudeClient(std::string baseURL, std::string apiKey, HTTPOptions http = {});

  LLMResponse complete(const LLMRequest& request, const std::string& model) override;
  std::vector<ModelInfo> listModels() override;

  // True for the five models that take server-side fallback (exact, case-sensitive match).
  static bool isFallbackModel(const std::string& model);
  // False for the model ids holding one of the older families' names that take no effort.
  static bool supportsEffort(const std::string& model);

  // The headers of a message request to `model`: key, version, and the fallback beta for
  // the fallback models.
  HTTPHeaders headers(const std::string& model) const;

  // The first body POSTed for `request` to `model` (continuations grow its "messages").
  static JSONValue requestBody(const LLMRequest& request, const std::string& model);

  // The models of a listing reply.
  static std::vector<ModelInfo> parseModels(const JSONValue& reply);

 private:
  std::string baseURL_;
  std::string apiKey_;
  HTTPOptions http_;
};

}  // namespace drovi
