// The body of the ingest cycle's hook that settles the fleet's harvest requests (declared in
// intake/ingest_hooks.h, defined here because the outside agents lie above the intake).
#include "drovi/agents/relay_health.h"
#include "drovi/intake/ingest_hooks.h"

namespace drovi::hooks {

std::int64_t settleHarvestRequests(Engine& engine) { return settleHarvestRequestsNow(engine); }

}  // namespace drovi::hooks
