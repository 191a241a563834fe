#pragma once
// The setup scan: what the engine can use on this machine. One call surveys every
// configured model provider (a status word, capabilities, when it last answered, where a
// missing command-line tool was found instead, and the owner's steps to fix it), the local
// model server and the machine's memory, the agent fleet, the relay setting, the exchange
// folder and the embedding backend, and returns one plain value.
//
// The scan only reads: it changes no setting, no provider and no file. Every failure inside
// it degrades to a fixed outcome (no date, "not installed", no local server), so it never
// throws. It makes at most one network request (the local server's model list, 3 seconds)
// and at most one login-shell lookup per command-line tool missing at its configured path
// (5 seconds each); tools found at their path or in the fixed folders start no process.
//
// Thread safety: scanSetup may run beside any other engine work; it holds no lock of its
// own. locate, shellLocate and fixSteps keep no state.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "drovi/platform/clock.h"
#include "drovi/providers/provider_config.h"

namespace drovi {

class Engine;
class OnDeviceModel;

struct SetupScan {
  // One configured provider as the scan found it.
  struct Participant {
    std::string id;
    std::string name;
    ProviderKind kind = ProviderKind::openAICompatible;
    bool ready = false;  // exactly when status is "ready"
    // "ready", "switched off", "resting", "not ready", "no key", "no model", "not
    // installed", "found elsewhere", or the on-device model's reason for being unavailable.
    std::string status;
    Capabilities capabilities;
    std::optional<TimePoint> lastWorked;  // the provider's newest usage row
    std::optional<std::string> foundAt;   // where a tool missing at its path was found
    std::vector<std::string> fix;         // the owner's steps; empty when ready
  };

  // The local model server and the machine's memory.
  struct LocalModels {
    bool running = false;             // the server answered its model list
    std::vector<std::string> models;  // the names it lists, in its order
    bool hasEmbedding = false;        // some name contains "embed"
    double memoryGB = 0;              // physical memory / 2^30, not rounded
    // The size of local chat model that fits, to be followed by " parameters".
    std::string suggestedSize;

    // memoryGB rounded to the nearest whole number, halves away from zero (0 when not finite
    // or beyond the 64-bit range).
    std::int64_t roundedMemoryGB() const;
  };

  std::vector<Participant> participants;  // the registry's list order, switched-off ones included
  LocalModels local;
  bool sentrelConfigured = false;        // the fleet's webhook address begins with "http"
  bool relayOn = false;                  // the setting relayForecasts
  std::string exchangePath;              // the exchange folder's root
  bool exchangeExists = false;           // its harvest folder exists
  std::optional<TimePoint> lastHarvest;  // newest modification beneath the harvest folder
  std::string embedder;                  // the embedding backend's label
};

// What a test may put in place of the machine's own answers.
struct SetupScanOptions {
  // Finds a command-line tool that is missing at its configured path; empty: locate().
  std::function<std::optional<std::string>(std::string_view tool)> locate;
  // The on-device language model; null: the platform's (never available on Linux).
  const OnDeviceModel* onDeviceModel = nullptr;
};

// Surveys the machine and the engine's configuration. Never throws.
SetupScan scanSetup(Engine& engine, const SetupScanOptions& options = {});

// The full path of an executable file named `tool` in the fixed folders where the vendors'
// installers put their tools (and the node version manager's bin folders, newest name
// first), else what shellLocate(tool) reports; none when neither has it.
std::optional<std::string> locate(std::string_view tool);

// The path the owner's login shell reports for `tool` ($SHELL, else /bin/sh, started with
// the arguments "-ilc" and "command -v TOOL"): the last output line that begins with "/",
// when an executable file is there. None for a tool name that holds anything but letters,
// numbers and "-" (no process is started then), a shell that cannot start or is still
// running after `deadlineSeconds`, or output without such a line. The shell gets this
// process's environment without the services' key variables.
std::optional<std::string> shellLocate(std::string_view tool, double deadlineSeconds = 5);

// The owner's steps for `provider` in `status` (compared exactly): none for "ready", one
// for "switched off" and for "resting", else the steps of the provider's kind.
std::vector<std::string> fixSteps(const ProviderConfig& provider, std::string_view status);

// The command name of a command-line tool kind ("claude", "grok", "codex"); "" for others.
std::string_view toolCommand(ProviderKind kind);

// The size of local chat model that fits `memoryGB` gigabytes, such as "about 7 to 9 billion".
std::string suggestedModelSize(double memoryGB);

}  // namespace drovi
