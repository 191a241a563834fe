#pragma once
// The operating system's own language model as a model provider. Linux has no such model:
// the platform model here always reports itself unavailable, and the client fails every
// call with LLMError notConfigured and lists no models. The client's rules (prompt with the
// schema instruction, the 3,000-token answer cap, token estimates from character counts,
// the reading of JSON, the translation of the model's errors) sit behind the small
// `OnDeviceModel` seam, so a platform that has a model only supplies that seam.
//
// Thread safety: the client keeps no state; any number of calls may run at once, each
// with its own session of the model.

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "drovi/llm/llm.h"

namespace drovi {

// Why the on-device model cannot be used.
enum class OnDeviceAvailability {
  available,
  systemTooOld,          // the operating system has no on-device model (every Linux system)
  deviceNotEligible,     // this machine cannot run it
  intelligenceDisabled,  // the system's intelligence features are turned off
  modelNotReady,         // the model is still downloading
  otherReason,
};

// Thrown by an OnDeviceModel's `respond` for the model's own failures.
class OnDeviceGenerationError : public std::runtime_error {
 public:
  enum class Kind { exceededContextWindow, guardrailViolation, other };
  OnDeviceGenerationError(Kind kind, const std::string& description) : std::runtime_error(description), kind_(kind) {}
  Kind kind() const noexcept { return kind_; }

 private:
  Kind kind_;
};

// The platform's language model. Implementations must be safe to use from many threads.
class OnDeviceModel {
 public:
  virtual ~OnDeviceModel() = default;
  // Asked afresh at every use.
  virtual OnDeviceAvailability availability() const = 0;
  // Answers `prompt` in a new session whose instructions are `instructions`, writing at
  // most `maxTokens` tokens. Throws OnDeviceGenerationError for the model's failures.
  virtual std::string respond(const std::string& instructions, const std::string& prompt, int64_t maxTokens) = 0;
};

// This platform's model: always `systemTooOld` on Linux; `respond` is never reached.
OnDeviceModel& platformOnDeviceModel();

namespace AppleOnDevice {

// The model name of every answer and the one entry of the model list.
inline constexpr std::string_view kModelID = "apple-on-device";
// The most answer tokens ever asked of the model.
inline constexpr int64_t kMaxAnswerTokens = 3000;

bool isAvailable(const OnDeviceModel& model = platformOnDeviceModel());
// Empty when available; otherwise why not, such as "needs macOS 26 or later".
std::string unavailableReason(const OnDeviceModel& model = platformOnDeviceModel());

}  // namespace AppleOnDevice

class AppleOnDeviceClient final : public LLMClient {
 public:
  // `model` is not owned and must outlive the client.
  explicit AppleOnDeviceClient(OnDeviceModel& model = platformOnDeviceModel()) : model_(&model) {}

  // The `model` argument is ignored. Fails with LLMError notConfigured when the model is
  // unavailable, badAnswer for a request too long or a schema answer without JSON, refused
  // for a guardrail refusal and failed for the model's other errors.
  LLMResponse complete(const LLMRequest& request, const std::string& model) override;
  // One free entry "apple-on-device" when available, else empty. Never fails.
  std::vector<ModelInfo> listModels() override;

 private:
  OnDeviceModel* model_;
};

}  // namespace drovi
