#include "drovi/intake/ingest_hooks.h"

namespace drovi {

namespace hooks {

std::int64_t collectResponses(Engine&) { return 0; }
// settleHarvestRequests: agents/settling_hooks.cpp.

}  // namespace hooks

}  // namespace drovi
