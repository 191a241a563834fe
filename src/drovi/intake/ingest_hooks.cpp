#include "drovi/intake/ingest_hooks.h"

namespace drovi {

namespace hooks {

std::int64_t settleHarvestRequests(Engine&) { return 0; }

}  // namespace hooks

}  // namespace drovi
