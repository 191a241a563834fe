#include "drovi/intake/ingest_hooks.h"

namespace drovi {

namespace hooks {

// collectResponses: agents/agent_hooks.cpp; settleHarvestRequests: agents/settling_hooks.cpp.

}  // namespace hooks

}  // namespace drovi
