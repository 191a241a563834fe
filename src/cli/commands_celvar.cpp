// Celvar's command (`fast`, also `celvar`): one pass over the open questions, then every open
// question with its panel and fast probabilities and, for flagged ones, why.
#include <fmt/printf.h>

#include <chrono>
#include <string>
#include <vector>

#include "cli_support.h"
#include "commands.h"
#include "drovi/database/question_store.h"
#include "drovi/database/store.h"
#include "drovi/engine/engine.h"
#include "drovi/estimation/celvar.h"
#include "drovi/platform/outside_text.h"
#include "drovi/platform/text.h"

namespace drovi::cli {

void commandFast(Context& context) {
  const auto started = std::chrono::steady_clock::now();
  const std::vector<Intuition> results = intuit(*context.engine);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  printLine(fmt::sprintf("  %d questions in %.3f s", results.size(), seconds));
  for (const Question& q : QuestionStore(context.engine->store().db(), context.engine->clock())
                               .questions(QuestionStatus::Open, "", kCelvarQuestions)) {
    printLine("  #" + std::to_string(q.id) + " panel " + percent(q.prob) + "  fast " + percent(q.fastProb) + "  " +
              text::prefixCharacters(outside_text::inOneLine(q.text), 72));
    if (!q.fastNote.empty()) printLine("        needs the panel: " + outside_text::inOneLine(q.fastNote));
  }
}

}  // namespace drovi::cli
