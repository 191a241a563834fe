// The hooks of the engine's start-up and of the market tape whose bodies belong to the expert
// modules (declared in engine/engine_hooks.h and markets/market_hooks.h, defined here because
// the expert modules lie above both).
#include "drovi/engine/engine.h"
#include "drovi/engine/engine_hooks.h"
#include "drovi/markets/market_hooks.h"
#include "drovi/modules/expert_modules.h"
#include "drovi/modules/rule_base.h"

namespace drovi {

namespace hooks {

void seedModules(Engine& engine) { drovi::seedModules(engine.store()); }
void seedOwnerPrinciples(Engine& engine) { drovi::seedOwnerPrinciples(engine.store()); }
void embedRules(Engine& engine) { drovi::embedRules(engine); }

}  // namespace hooks

namespace market_hooks {

std::vector<WatchItem> moduleInstruments(Engine&) {
  std::vector<WatchItem> out;
  for (const ExpertModule& module : Modules::all()) {
    for (const ModuleProxy& proxy : module.proxies) out.push_back({proxy.symbol, proxy.name});
  }
  return out;
}

}  // namespace market_hooks
}  // namespace drovi
