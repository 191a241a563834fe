// The expert-module commands: `modules [all]` (each module's rule counts and current readings)
// and `rules [MODULE]` (the rule base).
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "cli_support.h"
#include "commands.h"
#include "drovi/database/rule_store.h"
#include "drovi/database/store.h"
#include "drovi/engine/engine.h"
#include "drovi/modules/readings_seam.h"
#include "drovi/platform/outside_text.h"
#include "drovi/platform/text.h"
#include "drovi/records/expert_modules.h"

namespace drovi::cli {

namespace {
constexpr std::size_t kReadingCharacters = 150;
}  // namespace

void commandModules(Context& context) {
  Engine& engine = *context.engine;
  // Only the exact word "all" shows 40 readings a module ("ALL" shows 4).
  const bool all = !context.rest.empty() && context.rest[0] == "all";
  const std::size_t limit = all ? 40 : 4;
  const ModuleReadings readings = standardReadings();
  for (const ExpertModule& module : Modules::all()) {
    const std::vector<ExpertRule> rules = RuleStore(engine.store().db(), engine.clock()).rules(module.id, false);
    const auto endorsed = std::ranges::count_if(rules, [](const ExpertRule& rule) { return rule.votes > 1; });
    printLine("  " + module.id + ": " + std::to_string(rules.size()) + " rules (" + std::to_string(endorsed) +
              " with more than one source)");
    const std::vector<ModuleReading> current = readings.readings(engine, module.id);
    for (std::size_t i = 0; i < std::min(limit, current.size()); ++i) {
      printLine("      " + text::prefixCharacters(outside_text::inOneLine(current[i].text), kReadingCharacters));
    }
  }
}

void commandRules(Context& context) {
  const std::optional<std::string> module =
      context.rest.empty() ? std::nullopt : std::optional<std::string>(context.rest[0]);
  // A module that has no rules lists nothing; one that is none says so.
  if (module && !Modules::module(*module)) {
    namesNothingHere("there is no module " + *module + "; the modules are " + moduleIDs());
  }
  for (const ExpertRule& rule : RuleStore(context.engine->store().db(), context.engine->clock()).rules(module, false)) {
    printLine("  " + outside_text::inOneLine("[" + rule.module + "; " + rule.evidence + "; " +
                                             std::to_string(rule.votes) + "x; " + rule.provenance + "] " + rule.title));
    printLine("      when " + outside_text::inOneLine(rule.when) + " -> " + outside_text::inOneLine(rule.then));
  }
}

}  // namespace drovi::cli
