#pragma once
// The outside agents' own side of the hooks that folders below them take: the panel run's
// (panel/panel_hooks.h) and the commissioned work of the findings' fleet documents
// (findings/findings_hooks.h). The programs' commands and servers, and the tournament round,
// hand these to the operations that take them.
//
// Thread safety: every function may be called from any thread; so may the hooks, as
// panel_hooks.h and findings_hooks.h say.

#include "drovi/findings/findings_hooks.h"
#include "drovi/panel/panel_hooks.h"

namespace drovi {

// The panel run's hooks:
// - requestRelayForecast and awaitRelay: the fleet's relay seat (relay.h);
// - outsideView and recentDeepDive: the research context (panel/research_context.h);
// - fleetAddress: the fleet's webhook address, "" when not set up (SentrelLink::url);
// - dispatchDeepDive: the dispatch (dispatch.h) of a deep dive with the default network
//   options; `stop` is not passed on, so a commission begun is finished before the engine
//   goes. Throws what the dispatch throws.
PanelHooks agentPanelHooks();

// The fleet documents' hooks: dispatch, the dispatch (dispatch.h) with the default network
// options; action, the row through Store::action.
ActionHooks agentActionHooks();

}  // namespace drovi
