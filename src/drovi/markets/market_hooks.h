#pragma once
// What the market tape needs of subsystems that have not landed, gathered in one place.
// Each hook here does the least the tape needs until the owning code exists; when it lands,
// the hook's body in market_hooks.cpp calls it instead.
//
// Every hook may be called from any thread and never throws.

#include <vector>

#include "drovi/records/engine_settings.h"

namespace drovi {

class Engine;

namespace market_hooks {

// The instruments the expert modules watch, module by module in their fixed order, each
// module's in its own order (repeats allowed; the tracked list drops them). Stand-in: none
// (expert modules).
std::vector<WatchItem> moduleInstruments(Engine& engine);

}  // namespace market_hooks
}  // namespace drovi
