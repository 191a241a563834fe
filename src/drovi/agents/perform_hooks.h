#pragma once
// What the outside agents need from subsystems that lie above them, gathered in one place.
// Each hook's body is defined in the folder of the code it calls.
//
// Thread safety: as the code each hook calls.

#include <cstdint>
#include <string>

namespace drovi {

class Engine;
struct ProviderConfig;

namespace perform_hooks {

// The live scan of `provider` on `focus`, keeping at most `count` stories as signals; returns
// how many it stored. Errors pass through. Defined in scans/perform_scan_hook.cpp (the model
// scan of scans/scans.h).
std::int64_t modelScan(Engine& engine, const std::string& focus, std::int64_t count, const ProviderConfig& provider);

}  // namespace perform_hooks
}  // namespace drovi
