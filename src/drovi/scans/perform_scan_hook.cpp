// The live scan that a model performs for commissioned harvest work (agents/perform_hooks.h),
// defined here because the scans lie above the outside agents.
#include "drovi/agents/perform_hooks.h"
#include "drovi/engine/provider_config.h"
#include "drovi/scans/scans.h"

namespace drovi::perform_hooks {

std::int64_t modelScan(Engine& engine, const std::string& focus, std::int64_t count, const ProviderConfig& provider) {
  return drovi::modelScan(engine, focus, count, provider);
}

}  // namespace drovi::perform_hooks
