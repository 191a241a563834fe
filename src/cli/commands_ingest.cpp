// The ingest command: one pass of the ingest cycle.
#include <cstddef>
#include <string>

#include "cli_support.h"
#include "commands.h"
#include "drovi/ingest/ingest_cycle.h"
#include "drovi/platform/outside_text.h"

namespace drovi::cli {

void commandIngest(Context& context) {
  // The engine logs the pass's own summary; the failed sources and the writes that failed are
  // listed here. A pass whose every source failed, or that stored nothing new while a write
  // failed, ends with status 1. When the pass found the network unreachable and left sources
  // untried, the failure says that the sources it counts are those it tried, and how many it
  // skipped besides, so that the two add up to the sources of the pass.
  const IngestReport report = ingest(*context.engine);
  for (const std::string& failure : report.failures) printLine("  ! " + outside_text::inOneLine(failure));
  for (const std::string& failure : report.unstored) printLine("  ! not stored: " + outside_text::inOneLine(failure));
  if (report.added == 0 && !report.unstored.empty()) {
    fail("Failed: nothing new was stored (" + std::to_string(report.unstored.size()) + " writes failed)");
  }
  const std::size_t tried = static_cast<std::size_t>(report.sources);
  if (report.skipped > 0 && tried > 0 && report.failures.size() >= tried) {
    const std::string skipped = " (" + std::to_string(report.skipped) + " skipped)";
    if (tried == 1) fail("Failed: the one source tried failed" + skipped);
    fail("Failed: all " + std::to_string(tried) + " sources tried failed" + skipped);
  }
  failWhenEveryItemFailed(static_cast<std::size_t>(report.sources), report.failures.size(), "source", "sources");
}

}  // namespace drovi::cli
