#pragma once
// The model-call contract: one LLMRequest handed to an LLMClient, answered by one
// LLMResponse or failed with one LLMError (net/llm_error.h, beside HTTP, which throws it too).
// Every model client implements LLMClient; the gateway and the provider registry only ever
// see this interface.
//
// The request, response and model-list records are plain values: copied freely, shared
// between threads freely, no validation, no defaults beyond those written here.

#include <array>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "drovi/json/json_value.h"
#include "drovi/net/llm_error.h"
#include "drovi/platform/clock.h"
#include "drovi/records/effort.h"

namespace drovi {

// Whether the model may search while answering.
enum class SearchMode {
  None,     // "none": answers from the request and its own knowledge
  Web,      // "web": may search the web
  WebAndX,  // "webAndX": may search the web and the posts of the X social network
};

// "none", "web", "webAndX".
std::string_view toText(SearchMode mode);

// One model call.
struct LLMRequest {
  std::string system;      // system instructions
  std::string prompt;      // the user message: material and question
  std::string schemaName;  // short name of the answer's schema, for services that name one
  // A JSON Schema the answer must follow. Present: the client must deliver the parsed answer
  // in LLMResponse::json or fail. Absent: free text.
  std::optional<JSONValue> schema;
  SearchMode search = SearchMode::None;
  // Earliest publication date wanted of search results, where the service takes a bound.
  std::optional<TimePoint> searchFrom;
  Effort effort = Effort::Low;
  int64_t maxTokens = 0;  // upper bound on the answer's tokens passed to the service
  // Label of the job ("forecast", "extract", "triage", ...): recorded in the usage ledger and
  // used for routing by the gateway; clients do not interpret it.
  std::string purpose;
};

// The result of one call.
struct LLMResponse {
  std::string text;               // the answer's text
  std::optional<JSONValue> json;  // the parsed structured answer; present iff the request
                                  // carried a schema and the call succeeded
  int64_t inputTokens = 0;        // tokens read (reported or estimated; 0 without a figure)
  int64_t outputTokens = 0;       // tokens written
  // Cost in US dollars: the service's figure, 0 for calls that cost nothing extra,
  // absent when the client has no figure (the gateway then prices the tokens).
  std::optional<double> costUSD;
  std::vector<std::string> citations;  // cited source addresses, in the order given
  std::string model;                   // the model that actually answered
  // What the service or tool said beside a good answer that the owner should see (an
  // update notice, say); the gateway writes each to the log after the provider's name.
  std::vector<std::string> notices;
};

// One entry of a provider's model list. Prices are US dollars per million tokens; absent
// means the provider gives no price, 0 means free (so absent and 0 are not equal).
struct ModelInfo {
  std::string id;
  std::optional<double> priceIn;
  std::optional<double> priceOut;

  friend bool operator==(const ModelInfo&, const ModelInfo&) = default;
};

// The interface of every model client. Both operations block the calling thread and may
// throw LLMError, or the transport and file errors of lower layers unchanged. An
// implementation must allow both operations to run concurrently with any other calls.
class LLMClient {
 public:
  virtual ~LLMClient() = default;

  // Asks `model` (the service's model id; empty lets the client or service choose) and
  // returns the answer. When `request.schema` is present, a returned response has `json`.
  // Both token counts are always filled (0 where there is no figure).
  virtual LLMResponse complete(const LLMRequest& request, const std::string& model) = 0;

  // The models the provider offers, with prices where known.
  virtual std::vector<ModelInfo> listModels() = 0;
};

}  // namespace drovi

// ModelInfo hashes over all three fields (equal entries hash equally).
template <>
struct std::hash<drovi::ModelInfo> {
  size_t operator()(const drovi::ModelInfo& m) const noexcept;
};
