// ActionHooks::standard(): the dispatch's stand-in, and the action rows of the store.

#include "drovi/findings/findings_hooks.h"

#include <stdexcept>

#include "drovi/database/store.h"
#include "drovi/engine/engine.h"

namespace drovi {

ActionHooks ActionHooks::standard() {
  ActionHooks hooks;
  hooks.dispatch = [](Engine&, ActionKind, const std::string&, const JSONValue::Object&,
                      std::optional<std::int64_t>) -> std::string {
    throw std::runtime_error(
        "Commissioned work is not available in this build, so nothing can be sent to the fleet.");
  };
  hooks.action = [](Engine& engine, std::string_view id) { return engine.store().action(id); };
  return hooks;
}

}  // namespace drovi
