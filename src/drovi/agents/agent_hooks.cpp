// The hooks of the ingest cycle whose bodies belong to the outside agents (declared in
// intake/ingest_hooks.h, defined here because the agents lie above the intake).
#include "drovi/agents/finishing.h"
#include "drovi/intake/ingest_hooks.h"

namespace drovi::hooks {

std::int64_t collectResponses(Engine& engine) { return drovi::collectResponses(engine); }

}  // namespace drovi::hooks
