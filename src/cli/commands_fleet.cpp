// The fleet's commands: `sentrel` (the link's health and the panel's patience), `relay ID`
// (asks the fleet alone for a late forecast) and `canon-check [MODULE ...]` (asks the fleet
// to check the canon's sources).
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/printf.h>

#include "cli_support.h"
#include "commands.h"
#include "drovi/agents/canon_check.h"
#include "drovi/agents/finishing.h"
#include "drovi/agents/relay.h"
#include "drovi/agents/relay_health.h"
#include "drovi/engine/engine.h"
#include "drovi/records/expert_modules.h"

namespace drovi::cli {

namespace {

// A question id operand: "6" or "q6".
std::optional<std::int64_t> questionOperand(std::string_view word) {
  if (word.starts_with("q")) word.remove_prefix(1);
  return parseInteger(word);
}

}  // namespace

void commandSentrel(Context& context) {
  Engine& engine = *context.engine;
  collectResponses(engine);
  const std::int64_t closed = settleHarvestRequestsNow(engine.store(), engine.clock(),
                                                       [&engine](const std::string& line) { engine.log(line); });
  const RelayHealth health = relayHealth(engine.store(), engine.clock(), 14);
  printLine("  Link, last 14 days: " + health.summary());
  if (health.lastAnswer) printLine("  Last answer: " + listingDateTime(*health.lastAnswer));
  printLine(fmt::sprintf("  The panel waits up to %.0f min for a relay answer (%.0f for tournament questions)",
                         relayPatienceMinutes(engine, false), relayPatienceMinutes(engine, true)));
  if (closed > 0) {
    printLine("  " + std::to_string(closed) + " harvest request(s) closed as answered through the harvest folder");
  }
}

std::string relayNeeds() { return "relay needs a question id, e.g. relay q6"; }

void commandRelay(Context& context) {
  const std::optional<std::int64_t> id = context.rest.empty() ? std::nullopt : questionOperand(context.rest[0]);
  if (!id) operandError(context);
  // An id that names no question fails rather than read as "not sent: the relay is off".
  existingQuestion(*context.engine, *id);
  if (const std::optional<std::string> action = relayOnly(*context.engine, *id)) {
    printLine("  sent " + *action + "; the answer is folded in when responses/" + *action + ".json arrives");
  } else {
    printLine("  not sent: the relay is off, Sentrel's webhook is not set up, or today's requests are used");
  }
}

void commandCanonCheck(Context& context) {
  std::vector<std::string> modules = context.rest;
  // Every module named is checked before any request goes out.
  for (const std::string& id : modules) {
    const ExpertModule* module = Modules::module(id);
    if (!module || !module->canon) throw std::runtime_error(id + " is not one of the canon's modules");
  }
  if (modules.empty()) {
    for (const ExpertModule& module : Modules::all()) {
      if (module.canon) modules.push_back(module.id);
    }
  }
  for (const std::string& module : modules) {
    const std::optional<std::string> id = requestSourceCheck(*context.engine, module);
    printLine("  " + module + (id ? ": sent as " + *id : std::string(": nothing left to check")));
  }
}

}  // namespace drovi::cli
