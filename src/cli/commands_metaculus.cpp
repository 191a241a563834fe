// `metaculus [TOURNAMENT ...]`: one round of the forecasting site's bot over the tournaments
// named, or over the tournaments of the settings when none is named.
#include <string>

#include "cli_support.h"
#include "commands.h"
#include "drovi/engine/engine.h"
#include "drovi/metaculus/metaculus_round.h"
#include "drovi/platform/outside_text.h"
#include "drovi/providers/provider_registry.h"

namespace drovi::cli {

void commandMetaculus(Context& context) {
  Engine& engine = *context.engine;
  engine.registry().discoverLocalModels();
  const MetaculusReport report = context.rest.empty() ? metaculusRound(engine) : metaculusRound(engine, context.rest);
  printLine("  " + std::to_string(report.open) + " open, " + std::to_string(report.forecast) + " forecast, " +
            std::to_string(report.resolved) + " resolved, " + std::to_string(report.skipped.size()) + " skipped");
  for (const std::string& failure : report.failures) printLine("  failed: " + outside_text::inOneLine(failure));
}

}  // namespace drovi::cli
