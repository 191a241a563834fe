// Commissioned work: the newest actions, after folding in the fleet's answers (actions).
#include <string>
#include <vector>

#include "cli_support.h"
#include "commands.h"
#include "drovi/agents/finishing.h"
#include "drovi/database/action_store.h"
#include "drovi/database/store.h"
#include "drovi/engine/engine.h"
#include "drovi/platform/outside_text.h"

namespace drovi::cli {

void commandActions(Context& context) {
  Engine& engine = *context.engine;
  collectResponses(engine);
  for (const ActionRecord& action : ActionStore(engine.store().db()).actions(30)) {
    printLine("  " + action.id + "  " + paddedOrCut(action.status, 8) + paddedOrCut(toText(action.kind), 10) + " " +
              outside_text::inOneLine(action.target));
  }
}

}  // namespace drovi::cli
