// The rule-base commands that ask models: distil (new rules and endorsements from models on
// one topic of an expert module) and consolidate (merging rules that say the same thing).
#include <cstdint>
#include <string>
#include <vector>

#include "cli_support.h"
#include "commands.h"
#include "drovi/engine/engine.h"
#include "drovi/modules/rule_consolidation.h"
#include "drovi/panel/rule_distilling.h"
#include "drovi/records/expert_modules.h"

namespace drovi::cli {

namespace {
constexpr std::int64_t kDistilCount = 8;
}  // namespace

std::string distilNeeds() { return "distil needs a module: " + moduleIDs(); }

void commandDistil(Context& context) {
  // Start-up has refused a missing module; one that names none fails with the module ids.
  const ExpertModule* module = Modules::module(context.rest[0]);
  if (!module) namesNothing(context, "there is no module " + context.rest[0]);
  if (context.rest.size() < 2) {
    for (const std::string& topic : module->topics) printLine("  " + topic);
    return;
  }
  // Targets name ready providers; those that name none are left out, and only a list that
  // leaves nobody fails ("No model is ready to distil from.").
  const std::vector<std::string> targets(context.rest.begin() + 2, context.rest.end());
  const DistilCounts counts = distil(*context.engine, module->id, context.rest[1], targets, kDistilCount);
  std::string line =
      "  " + std::to_string(counts.added) + " new rules, " + std::to_string(counts.endorsed) + " endorsements";
  if (counts.unstored > 0) line += ", " + std::to_string(counts.unstored) + " not stored";
  printLine(line);
  if (counts.added + counts.endorsed == 0 && counts.unstored > 0) fail("Failed: nothing was stored");
}

void commandConsolidate(Context& context) {
  std::vector<const ExpertModule*> modules;
  if (!context.rest.empty()) {
    if (const ExpertModule* one = Modules::module(context.rest[0])) {
      modules.push_back(one);
    } else {
      namesNothingHere("there is no module " + context.rest[0] + ", so every module is consolidated; the modules are " +
                       moduleIDs());
    }
  }
  // No operand, or one that names no module: every module.
  if (modules.empty()) {
    for (const ExpertModule& module : Modules::all()) modules.push_back(&module);
  }
  for (const ExpertModule* module : modules) {
    const RuleCounts counts = consolidate(*context.engine, module->id);
    printLine("  " + module->title + ": " + std::to_string(counts.before) + " -> " + std::to_string(counts.after));
  }
}

}  // namespace drovi::cli
