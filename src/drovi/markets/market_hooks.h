#pragma once
// What the market tape needs of subsystems above the markets, gathered in one place. The
// owners define the bodies: moduleInstruments in modules/module_hooks.cpp.
//
// Every hook may be called from any thread and never throws.

#include <vector>

#include "drovi/records/engine_settings.h"

namespace drovi {

class Engine;

namespace market_hooks {

// The instruments the expert modules watch, module by module in their fixed order, each
// module's in its own order (repeats allowed; the tracked list drops them): the catalogue's
// proxies.
std::vector<WatchItem> moduleInstruments(Engine& engine);

}  // namespace market_hooks
}  // namespace drovi
