// The hooks of PanelHooks::standard(): the stand-ins, and the fleet's relay seat (its bodies
// in agents/relay.cpp).

#include "drovi/panel/panel_hooks.h"

namespace drovi {

PanelHooks PanelHooks::standard() {
  PanelHooks hooks;
  hooks.requestRelayForecast = [](Engine&, const Question&, const std::string&) -> std::optional<std::string> {
    return std::nullopt;
  };
  hooks.awaitRelay = [](Engine&, const std::string&, const Question&) -> std::optional<JSONValue> {
    return std::nullopt;
  };
  hooks.outsideView = [](Engine&, std::int64_t, double) -> std::optional<OutsideView> { return std::nullopt; };
  hooks.fleetAddress = panel_hooks::fleetAddress;
  hooks.recentDeepDive = [](Engine&, std::int64_t, double) { return false; };
  hooks.dispatchDeepDive = panel_hooks::dispatchDeepDive;
  return hooks;
}

}  // namespace drovi
