// Database commands: the counts of what the engine keeps and this month's spend (stats).
#include <fmt/printf.h>

#include <string>

#include "cli_support.h"
#include "commands.h"
#include "drovi/database/stats_store.h"
#include "drovi/database/store.h"
#include "drovi/engine/engine.h"
#include "drovi/engine/starter_questions.h"
#include "drovi/graph/embedder.h"
#include "drovi/platform/text.h"
#include "drovi/providers/provider_registry.h"

namespace drovi::cli {

// Takes one snapshot of the stored counts and prints every count from it; the spend and the
// monthly budget are asked of the engine separately, at the end.
void commandStats(Context& context) {
  Engine& engine = *context.engine;
  const GraphStats stats = StatsStore(engine.store().db()).stats();
  printLine("Database: " + context.databasePath);
  // Goes through the fixed list of kinds rather than the map's entries, so a kind that has no
  // entry in the map still gets its line, with 0.
  for (NodeKind kind : kAllNodeKinds) {
    const auto count = stats.nodesByKind.find(kind);
    printLine("  " + std::string(label(kind)) + ": " +
              std::to_string(count == stats.nodesByKind.end() ? 0 : count->second));
  }
  printLine("  Weighted links: " + std::to_string(stats.edges));
  printLine("  Embedded nodes: " + std::to_string(stats.embedded) + " (" + engine.embedder().backendLabel() + ")");
  printLine("  Signals: " + std::to_string(stats.signals) + " (" + std::to_string(stats.newSignals) + " unread)");
  printLine("  Questions: " + std::to_string(stats.openQuestions) + " open, " +
            std::to_string(stats.resolvedQuestions) + " resolved");
  printLine("  Forecasts: " + std::to_string(stats.forecasts) +
            ", cross-impact cells: " + std::to_string(stats.crossImpacts));
  // Four decimals keep small model costs visible: a spend of 0.0042 prints as $0.0042, where two
  // would show $0.00.
  printLine(fmt::sprintf("  Spend this month: $%.4f of $%.2f", engine.spendThisMonth(),
                         engine.registry().settings().monthlyBudgetUSD));
}

void commandStarterQuestions(Context& context) {
  const std::int64_t added = addStarterQuestions(*context.engine, true);
  printLine("  " + std::to_string(added) + " added");
  // Lists the whole starter set, not just the questions added now, so a run that reports 0 added
  // still prints them all.
  for (const StarterQuestion& question : StarterQuestions::all()) {
    printLine("  " + question.deadline + "  " + text::joined(question.spheres, "+") + "  " + question.text);
  }
}

}  // namespace drovi::cli
