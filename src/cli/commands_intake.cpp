// The question-intake commands: ask, import-markets and propose.
#include <cstdint>
#include <string>

#include "cli_support.h"
#include "commands.h"
#include "drovi/panel/question_intake.h"
#include "drovi/platform/text.h"
#include "drovi/records/time_util.h"

namespace drovi::cli {

void commandAsk(Context& context) {
  // A text of blanks asks nothing; a date that does not read would silently drop the deadline.
  // Start-up has refused a missing text.
  if (text::trimmed(context.rest[0]).empty()) operandError(context);
  // A text the store would not keep as typed (too long, or holding a character that breaks or
  // turns the line it is listed on) is refused before anything is stored, as the webhook does.
  try {
    checkAskedText(context.rest[0]);
  } catch (const QuestionTextError& error) {
    operandError(context, error.what());
  }
  NewQuestion question;
  question.text = context.rest[0];  // as typed
  if (context.rest.size() > 1) {
    question.deadline = TimeUtil::parseDate(context.rest[1]);
    if (!question.deadline)
      operandError(context, "ask cannot read the date \"" + context.rest[1] + "\"; give it as YYYY-MM-DD");
  }
  question.origin = "user";
  const std::int64_t id = addQuestion(*context.engine, question);
  printLine("  Question " + std::to_string(id) + " added");
}

// The engine logs the counts; the command prints nothing of its own.
void commandImportMarkets(Context& context) { importMarketQuestions(*context.engine); }

void commandPropose(Context& context) {
  // Without a count, or with one that is no number, the default 8; 0 or below asks nothing.
  const std::int64_t added = proposeQuestions(*context.engine, countOperand(context, 0, 8));
  printLine("  " + std::to_string(added) + " questions added");
}

}  // namespace drovi::cli
