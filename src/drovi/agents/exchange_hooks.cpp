// The engine's exchange-folder hooks (declared in engine/engine_hooks.h), defined here because
// the exchange folder's code lies above the engine.
#include "drovi/agents/exchange.h"
#include "drovi/engine/engine_hooks.h"

namespace drovi::hooks {

void adoptLegacyExchange(Engine& engine) { drovi::adoptLegacyExchange(engine); }

bool ExchangeFolder::exists() const { return Exchange::anythingAt(harvest); }

ExchangeFolder exchangeFolder(Engine& engine) {
  const Exchange folder = exchange(engine);
  return ExchangeFolder{folder.root, folder.harvest};
}

}  // namespace drovi::hooks
