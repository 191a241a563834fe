// The hooks of PanelHooks::standard(): the stand-ins, and the outside agents' own (their
// bodies in agents/).

#include "drovi/panel/panel_hooks.h"

namespace drovi {

PanelHooks PanelHooks::standard() {
  PanelHooks hooks;
  hooks.requestRelayForecast = panel_hooks::requestRelayForecast;
  hooks.awaitRelay = panel_hooks::awaitRelay;
  hooks.outsideView = [](Engine&, std::int64_t, double) -> std::optional<OutsideView> { return std::nullopt; };
  hooks.fleetAddress = panel_hooks::fleetAddress;
  hooks.recentDeepDive = [](Engine&, std::int64_t, double) { return false; };
  hooks.dispatchDeepDive = panel_hooks::dispatchDeepDive;
  return hooks;
}

}  // namespace drovi
