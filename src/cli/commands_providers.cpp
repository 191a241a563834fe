// Provider, allowance and model commands: who does the model work, and the owner's changes
// to it (providers, add-provider, remove-provider, claude, rest, use-local, use-embedding).
#include <fmt/printf.h>

#include <optional>
#include <string>
#include <vector>

#include "cli_support.h"
#include "commands.h"
#include "drovi/database/settings_store.h"
#include "drovi/database/store.h"
#include "drovi/engine/claude_routing.h"
#include "drovi/engine/engine.h"
#include "drovi/graph/embedder.h"
#include "drovi/llm/on_device_client.h"
#include "drovi/net/service_address.h"
#include "drovi/platform/text.h"
#include "drovi/providers/claude_allowances.h"
#include "drovi/providers/provider_registry.h"
#include "drovi/scans/scans.h"

namespace drovi::cli {

namespace {

// The readiness word of one provider, the first that applies.
std::string status(ProviderRegistry& registry, const ProviderConfig& provider) {
  if (registry.isReady(provider)) return "ready";
  if (!provider.enabled) return "off";
  if (provider.kind == ProviderKind::appleOnDevice) {
    return "not available (" + AppleOnDevice::unavailableReason() + ")";
  }
  if (const auto problem = ProviderRegistry::keyProblem(provider); problem && provider.needsKey) {
    return "unusable key (" + *problem + ")";
  }
  if (!ProviderRegistry::hasKey(provider)) return "no key";
  if (provider.model.empty()) return "no model chosen";
  return "not ready (not installed, resting or switched off for this run)";
}

}  // namespace

void commandProviders(Context& context) {
  ProviderRegistry& registry = context.engine->registry();
  for (const ProviderConfig& provider : registry.providers()) {
    std::string line = "  " + provider.name + ": " + status(registry, provider) + ", model " +
                       (provider.model.empty() ? std::string("\u2014") : provider.model);
    if (provider.inPanel) line += ", in panel";
    printLine(line);
  }
  // Records this build cannot read are kept as stored; the owner should know they exist.
  if (const auto problem = registry.storedListProblem()) {
    printLine("  The stored provider list cannot be read (" + *problem + "); it is kept as stored");
  }
  for (const StoredProvider& record : registry.unreadableProviders()) {
    printLine("  " + (record.id.empty() ? std::string("(no id)") : record.id) + ": cannot be read by this build (" +
              record.problem + "), kept as stored");
  }
  const auto extraction = registry.extractionProvider();
  printLine("  Extraction uses: " + (extraction ? extraction->name : std::string("nothing available")));
  const auto scanner = drovi::scanner(*context.engine);
  printLine("  Live scan uses: " + scanner.value_or("nothing available"));
  const auto triage = registry.providerFor(ModelTask::triage);
  printLine("  Celvar's reads (Type 1.5) use: " +
            (triage ? triage->name : std::string("no local model (arithmetic only)")));
}

void commandAddProvider(Context& context) {
  ProviderRegistry& registry = context.engine->registry();
  std::string presets;
  for (const ProviderPreset& candidate : ProviderPreset::catalog()) {
    presets += "\n    " + paddedOrCut(candidate.id(), 14) + " " + candidate.config.name + " (" +
               text::lowercased(toText(candidate.group)) + ")";
  }
  const ProviderPreset* preset = nullptr;
  for (const ProviderPreset& candidate : ProviderPreset::catalog()) {
    if (!context.rest.empty() && candidate.id() == context.rest.front()) {
      preset = &candidate;
      break;
    }
  }
  // Without an id, or with one that names no preset, the presets are the report.
  if (!preset) {
    if (!context.rest.empty()) namesNothingHere("there is no preset " + context.rest.front());
    printLine("  add-provider needs one of:" + presets);
    return;
  }
  const ProviderConfig added = registry.add(*preset);
  // A local server's model is filled in now rather than at the next start.
  registry.discoverLocalModels();
  const ProviderConfig provider = registry.provider(added.id).value_or(added);
  printLine("  Added " + provider.name + " as " + provider.id + " at " + shownAddress(provider.baseURL) +
            (provider.model.empty() ? std::string(", no model yet") : ", model " + provider.model));
}

std::string removeProviderNeeds() { return "remove-provider needs the id of a provider you added"; }

void commandRemoveProvider(Context& context) {
  ProviderRegistry& registry = context.engine->registry();
  // Start-up has refused a missing id.
  const std::string id = context.rest.front();
  if (ProviderRegistry::isBuiltIn(id)) namesNothing(context, id + " is built in");
  if (!registry.provider(id)) namesNothing(context, "there is no provider " + id);
  registry.remove(id);
  printLine("  Removed " + id);
}

void commandClaude(Context& context) {
  // The operand ("plan" or any other) changes nothing: the plan is always shown.
  Engine& engine = *context.engine;
  const TimePoint now = engine.clock().now();
  const ClaudePools pools = engine.claudePools(now);
  for (ClaudePool pool : kAllClaudePools) {
    const auto state = pools.find(pool);
    if (state == pools.end()) continue;
    const ClaudePoolState& s = state->second;
    const std::string closed = s.blockedUntil ? "  closed until " + listingDateTime(*s.blockedUntil) : std::string();
    printLine(fmt::sprintf("  %s: 5 h $%.2f of $%.2f \u00b7 week $%.2f of $%.2f%s", std::string(title(pool)), s.used5h,
                           s.ceiling5h, s.usedWeek, s.ceilingWeek, closed));
  }
  printLine(std::string("  routing ") + (engine.registry().settings().claudeRouting ? "on" : "off"));
  for (ClaudeTier tier : {ClaudeTier::Heavy, ClaudeTier::Standard, ClaudeTier::Light}) {
    const std::vector<std::string> plan = ClaudeBudget::plan(tier, pools, now);
    printLine("  " + std::string(toText(tier)) + ": " +
              (plan.empty() ? std::string("resting") : text::joined(plan, " \u2192 ")));
  }
}

void commandRest(Context& context) {
  Engine& engine = *context.engine;
  ProviderRegistry& registry = engine.registry();
  // A first word that names no provider changes nothing; the list below shows every rest.
  if (!context.rest.empty() && !registry.provider(context.rest.front())) {
    namesNothingHere("there is no provider " + context.rest.front() + "; see 'providers'");
  } else if (!context.rest.empty()) {
    const std::string& id = context.rest.front();
    const std::string phrase =
        text::joined(std::vector<std::string>(context.rest.begin() + 1, context.rest.end()), " ");
    if (phrase == "off") {
      SettingsStore(engine.store().db()).setChecked("rest." + id, "0");
    } else if (const auto until = ClaudeBudget::resetTime("resets " + phrase, engine.clock().now())) {
      SettingsStore(engine.store().db()).setChecked("rest." + id, storedTimeText(*until));
    } else {
      // Nothing is stored; the list below shows the rest as it stands.
      printLine("  Couldn't read \"" + phrase + "\"; try \"Nov 18 at 11:30pm\".");
    }
  }
  const TimePoint now = engine.clock().now();
  for (const ProviderConfig& provider : registry.providers()) {
    const auto until = engine.restingUntil(provider, now);
    printLine("  " + provider.id + ": " +
              (until ? "resting until " + listingDateTime(*until) : std::string("available")));
  }
}

void commandUseLocal(Context& context) {
  // Start-up has refused a missing model.
  const std::string& model = context.rest.front();
  bool found = false;
  context.engine->registry().update([&](std::vector<ProviderConfig>& list) {
    for (ProviderConfig& provider : list) {
      if (provider.kind != ProviderKind::ollama) continue;
      provider.model = model;
      provider.cheapModel = model;
      found = true;
      break;
    }
    return found;
  });
  if (!found) fail("No local provider configured");
  printLine("  Local model set to " + model);
}

void commandUseEmbedding(Context& context) {
  // Start-up has refused a missing model.
  // "apple" names the on-device sentence embedding, stored as no model.
  const std::string model = context.rest.front() == "apple" ? std::string() : context.rest.front();
  Engine& engine = *context.engine;
  // The new backend must answer first; a switch that fails on the way changes nothing (the
  // setting, the backend's id and every stored vector stay as they were).
  if (const std::optional<std::string> failure = engine.switchEmbedding(model)) fail("Failed: " + *failure);
  printLine("  Embeddings: " + engine.embedder().backendLabel());
}

}  // namespace drovi::cli
