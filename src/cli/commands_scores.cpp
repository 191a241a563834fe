// Resolution and score commands: the suggested outcome of one question (check) and the
// Brier and log scores of every forecast source (scores).
#include <fmt/printf.h>

#include <optional>
#include <string>

#include "cli_support.h"
#include "commands.h"
#include "drovi/database/store.h"
#include "drovi/database/trace_store.h"
#include "drovi/engine/engine.h"
#include "drovi/panel/resolution.h"
#include "drovi/platform/outside_text.h"

namespace drovi::cli {

namespace {

// Source names fill a column of this many characters, padded or cut.
constexpr size_t kSourceColumn = 12;

}  // namespace

void commandCheck(Context& context) {
  const std::optional<std::int64_t> id = numberOperand(context, 0);
  if (!id) operandError(context);
  // "That question no longer exists" is the check's word for a question deleted meanwhile.
  existingQuestion(*context.engine, *id);
  const ResolutionSuggestion suggestion = checkResolution(*context.engine, *id);
  printLine("  Suggested status: " + std::string(toText(suggestion.status)));
  printLine("  Evidence: " + outside_text::inOneLine(suggestion.evidence));
  if (!suggestion.source.empty()) printLine("  Source: " + outside_text::inOneLine(suggestion.source));
}

void commandScores(Context& context) {
  const std::vector<Prob::Score> table = scores(*context.engine);
  if (table.empty()) {
    printLine("  No resolved questions yet.");
    return;
  }
  for (const Prob::Score& score : table) {
    printLine("  " + paddedOrCut(score.source, kSourceColumn) +
              fmt::sprintf(" Brier %.3f  log %.3f  weight %.2f  (%d resolved)", score.meanBrier, score.meanLog,
                           score.weight, score.resolved));
  }
}

void commandCredits(Context& context) {
  constexpr std::size_t kShown = 30;
  const std::vector<Credit> credits = TraceStore(context.engine->store().db()).credits(1, std::nullopt);
  if (credits.empty()) {
    printLine("  Nothing to credit yet: no forecast question has been resolved.");
    return;
  }
  for (std::size_t i = 0; i < credits.size() && i < kShown; ++i) {
    const Credit& credit = credits[i];
    printLine(fmt::sprintf("  %+.3f  %dx  [%s] %s", credit.lift, credit.uses, credit.kind,
                           outside_text::inOneLine(credit.title)));
  }
}

}  // namespace drovi::cli
