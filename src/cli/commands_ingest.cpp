// The ingest command: one pass of the ingest cycle.
#include <cstddef>
#include <string>

#include "cli_support.h"
#include "commands.h"
#include "drovi/ingest/ingest_cycle.h"

namespace drovi::cli {

void commandIngest(Context& context) {
  // The engine logs the pass's own summary; the failed sources are listed here, and a pass
  // whose every source failed ends with status 1.
  const IngestReport report = ingest(*context.engine);
  for (const std::string& failure : report.failures) printLine("  ! " + failure);
  failWhenEveryItemFailed(static_cast<std::size_t>(report.sources), report.failures.size(), "source", "sources");
}

}  // namespace drovi::cli
