#pragma once
// OllamaClient: the model client of a local Ollama server's native chat interface. Answers
// cost nothing (cost 0, present) and listed models are priced 0. Reasoning text the model
// wrote into its answer is removed as for the OpenAI-compatible client.
//
// Requests go through the shared HTTP helper (POST baseURL + "/api/chat", GET baseURL +
// "/api/tags"); the client sends no headers of its own and logs nothing.
//
// Failures of `complete`: a server that refuses the "think" option gets the request once
// more without it (whatever that second request gives passes through unchanged); a model
// too large for free memory and a server that is not running throw LLMError failed with
// texts that say what to do; a schema request answered without JSON throws LLMError
// badAnswer; everything else passes through unchanged. `listModels` maps nothing.
//
// Thread safety: the client is an immutable value; any number of calls may run at once.

#include <cstdint>
#include <string>
#include <vector>

#include "drovi/json/json_value.h"
#include "drovi/llm/llm.h"
#include "drovi/net/http.h"

namespace drovi {

class OllamaClient final : public LLMClient {
 public:
  // `baseURL` is the server's root without a path ("http://127.0.0.1:11434");
  // `contextLength` is the context window asked for every request.
  OllamaClient(std::string baseURL, int64_t contextLength, HTTPOptions http = {});

  LLMResponse complete(const LLMRequest& request, const std::string& model) override;
  std::vector<ModelInfo> listModels() override;

  // The body POSTed for `request` to `model`.
  JSONValue requestBody(const LLMRequest& request, const std::string& model) const;

  // The answer read from a reply body. Throws LLMError badAnswer for a schema request
  // without JSON.
  static LLMResponse parseReply(const JSONValue& reply, const LLMRequest& request, const std::string& model);

  // The installed models of a listing reply, priced 0.
  static std::vector<ModelInfo> parseModels(const JSONValue& reply);

 private:
  std::string baseURL_;
  int64_t contextLength_;
  HTTPOptions http_;
};

}  // namespace drovi
