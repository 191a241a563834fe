#pragma once
// Helpers shared by the gateway (engine_call.cpp) and the Claude routing
// (claude_routing.cpp): the stored form of rest and block times. The routing itself is
// Engine::callClaude, Engine::claudePools and Engine::noteClaudeLimit (engine.h).
//
// Reading a stored time is ProviderRegistry::storedTime, which holds the one rule for
// values that are not a usable time.
//
// Thread safety: pure functions.

#include <optional>
#include <string>
#include <string_view>

#include "drovi/platform/clock.h"

namespace drovi {

class Store;

// The settings-table key of an allowance's block: "claude.block." + "shared" or "fable".
std::string claudeBlockKey(std::string_view pool);

// The message of a Claude call whose plan is empty.
inline constexpr std::string_view kClaudeRestingMessage =
    "Claude is resting: Drovi has used its share of every Claude allowance for now "
    "(Settings > Sweep > Claude allowances).";

// A time as the rest and block keys store it: the shortest decimal text that reads back as
// the same double, always with a fractional part ("1700000000.0", "1700000000.25").
std::string storedTimeText(TimePoint t);

}  // namespace drovi
