#pragma once
// GrokClient: the model client of xAI's Responses interface. It offers the model web
// search, X search and, when enabled, a code interpreter as tools the service runs, and
// lists xAI's models with their token prices.
//
// Requests go through the shared HTTP helper (POST baseURL + "/responses", GET baseURL +
// "/models"). The key travels only in the "Authorization" header; the client logs nothing.
//
// Failures: an "error" object in an otherwise successful reply and a schema request
// answered without JSON throw LLMError badAnswer; every failure of the HTTP helper
// (LLMError http, its not-JSON error, TransportError) passes through unchanged.
//
// Thread safety: the client is an immutable value; any number of calls may run at once.

#include <string>
#include <vector>

#include "drovi/json/json_value.h"
#include "drovi/llm/llm.h"
#include "drovi/net/http.h"

namespace drovi {

class GrokClient final : public LLMClient {
 public:
  // Replies never ask for fewer than this many output tokens.
  static constexpr int64_t kOutputFloor = 16000;

  // `baseURL` is the interface's root with its version path ("https://api.x.ai/v1");
  // endpoint paths are appended as text. `http` carries the helper's per-call settings.
  GrokClient(std::string baseURL, std::string apiKey, bool codeInterpreter = false, HTTPOptions http = {});

  LLMResponse complete(const LLMRequest& request, const std::string& model) override;
  std::vector<ModelInfo> listModels() override;

  // "Authorization: Bearer <key>", sent even when the key is empty.
  HTTPHeaders headers() const;

  // True for the model ids that take a reasoning effort: those beginning with "grok-4"
  // that contain neither "non-reasoning" nor "multi-agent".
  static bool isReasoningModel(const std::string& model);

  // The body POSTed for `request` to `model`.
  static JSONValue requestBody(const LLMRequest& request, const std::string& model, bool codeInterpreter);

  // The answer read from a reply body. Throws LLMError badAnswer as described above.
  static LLMResponse parseReply(const JSONValue& reply, const LLMRequest& request, const std::string& model);

  // The models of a listing reply, prices converted to dollars per million tokens.
  static std::vector<ModelInfo> parseModels(const JSONValue& reply);

 private:
  std::string baseURL_;
  std::string apiKey_;
  bool codeInterpreter_;
  HTTPOptions http_;
};

}  // namespace drovi
