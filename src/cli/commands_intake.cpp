// The question-intake commands: ask and import-markets.
#include <cstdint>
#include <string>

#include "cli_support.h"
#include "commands.h"
#include "drovi/panel/question_intake.h"
#include "drovi/records/time_util.h"

namespace drovi::cli {

void commandAsk(Context& context) {
  if (context.rest.empty()) fail("ask needs the question text");
  NewQuestion question;
  // The text exactly as typed, even when empty; a date that does not read is left out quietly.
  question.text = context.rest[0];
  if (context.rest.size() > 1) question.deadline = TimeUtil::parseDate(context.rest[1]);
  question.origin = "user";
  const std::int64_t id = addQuestion(*context.engine, question);
  printLine("  Question " + std::to_string(id) + " added");
}

// The engine logs the counts; the command prints nothing of its own.
void commandImportMarkets(Context& context) { importMarketQuestions(*context.engine); }

}  // namespace drovi::cli
