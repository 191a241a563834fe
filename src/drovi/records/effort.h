#pragma once
// The reasoning effort a model request asks for: a field of every model request and the
// setting forecastEffort.
//
// Thread safety: a plain value and pure functions; nothing throws.

#include <array>
#include <optional>
#include <string_view>

namespace drovi {

// The reasoning effort a client passes to its service.
enum class Effort { Low, Medium, High };

// Every Effort in case order.
inline constexpr std::array<Effort, 3> kAllEfforts = {Effort::Low, Effort::Medium, Effort::High};

// "low", "medium", "high".
std::string_view toText(Effort effort);
// The Effort whose text is exactly `text` (case-sensitive, no trimming); nothing otherwise.
std::optional<Effort> effortFromText(std::string_view text);

}  // namespace drovi
