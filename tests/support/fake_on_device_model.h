/*
 * Stands in for the on-device model: a test sets the public answer, error and availability fields,
 * then reads back the arguments of the last call.
 */
#pragma once
// A scripted on-device language model that records what it was asked. Not thread-safe.

#include <cstdint>
#include <optional>
#include <string>

#include "drovi/llm/on_device_client.h"

namespace drovi::test {

class FakeOnDeviceModel final : public OnDeviceModel {
 public:
  OnDeviceAvailability availability() const override { return availability_; }
  std::string respond(const std::string& instructions, const std::string& prompt, int64_t maxTokens) override {
    instructions_ = instructions;
    prompt_ = prompt;
    maxTokens_ = maxTokens;
    // Thrown after the arguments are recorded, so a failed call can be inspected too. The error
    // stays set and fails later calls until the test clears it.
    if (error_) throw *error_;
    return answer_;
  }

  OnDeviceAvailability availability_ = OnDeviceAvailability::available;
  std::string answer_;
  std::optional<OnDeviceGenerationError> error_;
  std::string instructions_;
  std::string prompt_;
  // Stays -1 until the first respond().
  int64_t maxTokens_ = -1;
};

}  // namespace drovi::test
