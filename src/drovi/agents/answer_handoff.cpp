// Where finished forecast and source-check answers go: the relay's late fold-in (unless a
// panel run still waits for the answer, which then takes it itself) and the canon source
// check.
#include "drovi/agents/answer_handoff.h"

#include "drovi/agents/canon_check.h"
#include "drovi/agents/relay.h"
#include "drovi/database/settings_store.h"
#include "drovi/database/store.h"
#include "drovi/engine/engine.h"

namespace drovi {

void handOnAnswer(Engine& engine, const ActionRecord& action, const JSONValue& answer) {
  if (action.kind == ActionKind::Forecast) {
    SettingsStore(engine.store().db()).set("relay.answered", "1");
    if (!relayAwaited(engine.store(), action.id)) absorbLateRelay(engine, action, answer);
  } else if (action.kind == ActionKind::CheckSources) {
    applySourceCheck(engine, answer);
  }
}

}  // namespace drovi
