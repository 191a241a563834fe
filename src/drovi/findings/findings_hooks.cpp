// The stand-ins of ActionHooks::standard(). When the outside agents' code lands, standard()
// calls it here instead.

#include "drovi/findings/findings_hooks.h"

#include <stdexcept>

namespace drovi {

ActionHooks ActionHooks::standard() {
  ActionHooks hooks;
  hooks.dispatch = [](Engine&, ActionKind, const std::string&, const JSONValue::Object&,
                      std::optional<std::int64_t>) -> std::string {
    throw std::runtime_error(
        "Commissioned work is not available in this build, so nothing can be sent to the fleet.");
  };
  hooks.action = [](Engine&, std::string_view) -> std::optional<ActionRecord> { return std::nullopt; };
  return hooks;
}

}  // namespace drovi
