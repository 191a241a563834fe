// Question commands: the list of questions with their probabilities (questions) and the
// recording of an outcome (resolve).
#include <optional>
#include <stdexcept>
#include <string>

#include "cli_support.h"
#include "commands.h"
#include "drovi/database/question_store.h"
#include "drovi/database/store.h"
#include "drovi/engine/engine.h"
#include "drovi/platform/outside_text.h"
#include "drovi/platform/text.h"

namespace drovi::cli {

void commandQuestions(Context& context) {
  for (const Question& q :
       QuestionStore(context.engine->store().db(), context.engine->clock()).questions(std::nullopt, "", 1000)) {
    printLine("  #" + std::to_string(q.id) + " [" + std::string(toText(q.status)) + "] ours " + percent(q.prob) +
              "  market " + percent(q.marketProb) + "  sim " + percent(q.simProb) + "  " + cutToColumn(q.text, 90));
  }
}

std::string resolveNeeds() { return "resolve needs a question id and yes, no or void"; }

void commandResolve(Context& context) {
  // Exactly two operands: a third (as "resolve 6 yes now") is refused like a missing one.
  std::optional<std::int64_t> id;
  std::optional<QuestionStatus> status;
  if (context.rest.size() == 2) {
    id = parseInteger(context.rest[0]);
    status = questionStatusFromText(context.rest[1]);
  }
  if (!id || !status) operandError(context);

  // A write that fails throws (and the command fails); an id without a question changes nothing.
  QuestionStore questions(context.engine->store().db(), context.engine->clock());
  if (!questions.resolveQuestion(*id, *status)) throw std::runtime_error(noQuestion(*id));
  printLine("  Question " + std::to_string(*id) + " resolved " + std::string(toText(*status)));
}

}  // namespace drovi::cli
