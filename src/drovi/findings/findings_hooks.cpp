// ActionHooks::standard(): the outside agents' dispatch, and the action rows of the store.

#include "drovi/findings/findings_hooks.h"

#include "drovi/database/store.h"
#include "drovi/engine/engine.h"

namespace drovi {

ActionHooks ActionHooks::standard() {
  ActionHooks hooks;
  hooks.dispatch = findings_hooks::dispatch;
  hooks.action = [](Engine& engine, std::string_view id) { return engine.store().action(id); };
  return hooks;
}

}  // namespace drovi
