// Commissioning work: targets, and act KIND TARGET [TEXT] [QUESTION-ID].
#include <optional>
#include <string>
#include <vector>

#include "cli_support.h"
#include "commands.h"
#include "drovi/agents/dispatch.h"
#include "drovi/database/action_store.h"
#include "drovi/database/store.h"
#include "drovi/engine/engine.h"
#include "drovi/json/json_value.h"
#include "drovi/platform/outside_text.h"
#include "drovi/platform/text.h"

namespace drovi::cli {
namespace {

// The request field that carries the free text of `act`.
std::string textField(ActionKind kind) {
  switch (kind) {
    case ActionKind::Harvest:
      return "sphere";
    case ActionKind::Verify:
      return "claim";
    case ActionKind::Note:
      return "text";
    default:
      return "question";
  }
}

}  // namespace

std::string actNeeds() {
  std::vector<std::string> kinds;
  kinds.reserve(kAllActionKinds.size());
  for (ActionKind kind : kAllActionKinds) kinds.emplace_back(toText(kind));
  return "act needs a kind (" + text::joined(kinds, ", ") + ") and a target; see 'targets'";
}

void commandTargets(Context& context) {
  for (const ActionTarget& target : actionTargets(*context.engine)) {
    std::string line = "  " + target.id + "  " + outside_text::inOneLine(target.name);
    if (target.canSearch) line += ", can search";
    if (target.deferred) line += ", answers later by file";
    printLine(line);
  }
}

void commandAct(Context& context) {
  // Start-up has refused fewer than two operands; a fifth and later ones are ignored.
  const std::vector<std::string>& rest = context.rest;
  const std::optional<ActionKind> kind = actionKindFromText(rest[0]);
  if (!kind) namesNothing(context, "there is no kind of action " + rest[0]);
  const std::string& target = rest[1];
  const std::string text = rest.size() > 2 ? rest[2] : std::string();

  // A whole number as the text names the question; else the fourth word does when it is a
  // whole number; else there is none. A number too large for 64 bits is no number, so it
  // stays text.
  const std::optional<std::int64_t> textNumber = parseInteger(text);
  const std::optional<std::int64_t> questionID = textNumber ? textNumber : numberOperand(context, 3);
  if (questionID) existingQuestion(*context.engine, *questionID);

  JSONValue::Object fields;
  if (!text.empty() && !textNumber) fields[textField(*kind)] = JSONValue(text);

  const std::string id = dispatch(*context.engine, *kind, target, std::move(fields), questionID);
  const std::optional<ActionRecord> action = ActionStore(context.engine->store().db()).action(id);
  if (!action) return;
  printLine("  " + action->id + ": " + action->status);
  if (action->result.empty()) return;
  try {
    printLine(JSONValue::parse(action->result).text(true));
  } catch (const JSONParseError&) {
    printLine(action->result);
  }
}

}  // namespace drovi::cli
