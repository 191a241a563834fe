// The hooks of PanelHooks::standard(): the stand-ins, and the outside agents' own (their
// bodies in agents/).

#include "drovi/panel/panel_hooks.h"

namespace drovi {

PanelHooks PanelHooks::standard() {
  PanelHooks hooks;
  hooks.requestRelayForecast = panel_hooks::requestRelayForecast;
  hooks.awaitRelay = panel_hooks::awaitRelay;
  hooks.outsideView = panel_hooks::outsideView;
  hooks.fleetAddress = panel_hooks::fleetAddress;
  hooks.recentDeepDive = panel_hooks::recentDeepDive;
  hooks.dispatchDeepDive = panel_hooks::dispatchDeepDive;
  return hooks;
}

}  // namespace drovi
