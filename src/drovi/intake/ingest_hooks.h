#pragma once
// The steps of the ingest cycle that other subsystems own, gathered in one place. Their
// bodies are defined in the owners' folders, which lie above the intake.
//
// Every hook is called on the caller's thread and never throws.

#include <cstdint>
#include <string>
#include <vector>

#include "drovi/records/usage.h"

namespace drovi {

class Engine;

namespace hooks {

// Step 13: answers collected from commissioned agents, and harvest requests settled. The
// bodies are in agents/ (agent_hooks.cpp: agents/finishing.h; settling_hooks.cpp:
// agents/relay_health.h), since the outside agents lie above the intake. collectResponses
// returns how many answers it finished.
std::int64_t collectResponses(Engine& engine);
std::int64_t settleHarvestRequests(Engine& engine);

}  // namespace hooks

}  // namespace drovi
