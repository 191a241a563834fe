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

void commandDistil(Context& context) {
  const ExpertModule* module = context.rest.empty() ? nullptr : Modules::module(context.rest[0]);
  if (!module) {
    std::string ids;
    for (const ExpertModule& each : Modules::all()) ids += (ids.empty() ? "" : ", ") + each.id;
    operandError(context, "distil needs a module: " + ids);
  }
  if (context.rest.size() < 2) {
    for (const std::string& topic : module->topics) printLine("  " + topic);
    return;
  }
  const std::vector<std::string> targets(context.rest.begin() + 2, context.rest.end());
  const DistilCounts counts = distil(*context.engine, module->id, context.rest[1], targets, kDistilCount);
  printLine("  " + std::to_string(counts.added) + " new rules, " + std::to_string(counts.endorsed) + " endorsements");
}

void commandConsolidate(Context& context) {
  std::vector<const ExpertModule*> modules;
  if (!context.rest.empty()) {
    if (const ExpertModule* one = Modules::module(context.rest[0])) modules.push_back(one);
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
