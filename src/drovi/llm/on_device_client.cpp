#include "drovi/llm/on_device_client.h"

#include <algorithm>
#include <optional>

#include "drovi/json/json_extract.h"
#include "drovi/json/json_value.h"
#include "drovi/llm/client_support.h"
#include "drovi/platform/text.h"

namespace drovi {

namespace {

// Linux offers no on-device language model.
class UnavailableModel final : public OnDeviceModel {
 public:
  OnDeviceAvailability availability() const override { return OnDeviceAvailability::systemTooOld; }
  std::string respond(const std::string&, const std::string&, int64_t) override {
    throw OnDeviceGenerationError(OnDeviceGenerationError::Kind::other, "no on-device model on this system");
  }
};

// Four characters count as one token, rounded down: 11 characters give 2, and 3 give 0.
int64_t estimatedTokens(size_t characters) { return static_cast<int64_t>(characters / 4); }

}  // namespace

OnDeviceModel& platformOnDeviceModel() {
  // A function-local static is built once, even with concurrent first calls, and lives until the
  // program ends, so clients holding its address by default keep a valid pointer.
  static UnavailableModel model;
  return model;
}

namespace AppleOnDevice {

bool isAvailable(const OnDeviceModel& model) { return model.availability() == OnDeviceAvailability::available; }

std::string unavailableReason(const OnDeviceModel& model) {
  switch (model.availability()) {
    case OnDeviceAvailability::available:
      return "";
    case OnDeviceAvailability::systemTooOld:
      return "needs macOS 26 or later";
    case OnDeviceAvailability::deviceNotEligible:
      return "this Mac cannot run Apple Intelligence";
    case OnDeviceAvailability::intelligenceDisabled:
      return "Apple Intelligence is turned off";
    case OnDeviceAvailability::modelNotReady:
      return "the model is still downloading";
    case OnDeviceAvailability::otherReason:
      break;
  }
  return "not available on this Mac";
}

}  // namespace AppleOnDevice

LLMResponse AppleOnDeviceClient::complete(const LLMRequest& request, const std::string& /*model*/) {
  const OnDeviceAvailability availability = model_->availability();
  if (availability == OnDeviceAvailability::systemTooOld) {
    throw LLMError::notConfigured("Apple's on-device model needs macOS 26 or later with Apple Intelligence turned on.");
  }
  if (availability != OnDeviceAvailability::available) {
    throw LLMError::notConfigured(
        "Apple's on-device model is not available: " + AppleOnDevice::unavailableReason(*model_) + ".");
  }

  const std::string prompt =
      request.schema ? client_support::promptWithSchema(request.prompt, *request.schema) : request.prompt;
  // A cap, not a default: 5000 becomes 3000, while 800 stays 800.
  const int64_t maxTokens = std::min<int64_t>(request.maxTokens, AppleOnDevice::kMaxAnswerTokens);

  std::string answer;
  try {
    answer = model_->respond(request.system, prompt, maxTokens);
  } catch (const OnDeviceGenerationError& error) {
    switch (error.kind()) {
      case OnDeviceGenerationError::Kind::exceededContextWindow:
        throw LLMError::badAnswer("the request is too long for Apple's on-device model (about 4,000 tokens)");
      case OnDeviceGenerationError::Kind::guardrailViolation:
        throw LLMError::refused("Apple's on-device model declined: its safety guardrails were triggered");
      case OnDeviceGenerationError::Kind::other:
        break;
    }
    // Reached for kind `other` alone; the two cases above have already thrown.
    throw LLMError::failed(std::string("Apple's on-device model: ") + error.what());
  }

  LLMResponse response;
  if (request.schema) {
    std::optional<JSONValue> json;
    // The whole trimmed answer is tried first; the search for JSON within surrounding prose is the
    // fallback when that parse fails.
    try {
      json = JSONValue::parse(text::trimmed(answer));
    } catch (const JSONParseError&) {
      json = JSONExtract::firstJSON(answer);
    }
    if (!json) throw LLMError::badAnswer("Apple's on-device model did not answer in JSON");
    response.json = std::move(json);
  }
  // Counts the prompt as sent, schema instruction included. The lengths are added before dividing,
  // so rounding happens once: 401 and 1002 characters give 1403 / 4 = 350.
  response.inputTokens = estimatedTokens(text::characterCount(request.system) + text::characterCount(prompt));
  response.outputTokens = estimatedTokens(text::characterCount(answer));
  response.costUSD = 0.0;
  response.model = std::string(AppleOnDevice::kModelID);
  // Moved last because the output estimate above still reads `answer`.
  response.text = std::move(answer);
  return response;
}

std::vector<ModelInfo> AppleOnDeviceClient::listModels() {
  if (!AppleOnDevice::isAvailable(*model_)) return {};
  ModelInfo info;
  info.id = std::string(AppleOnDevice::kModelID);
  info.priceIn = 0.0;
  info.priceOut = 0.0;
  return {info};
}

}  // namespace drovi
