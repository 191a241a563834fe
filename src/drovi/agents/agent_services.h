#pragma once
// The outside agents' own side of the interfaces that folders below them take: the panel
// run's (panel/panel_agents.h) and the commissioned work of the findings' fleet documents
// (findings/commissioning.h). The programs' commands and servers, and the tournament round,
// hand these to the operations that take them.
//
// Thread safety: every function may be called from any thread; so may the members of what
// they return, as panel_agents.h and commissioning.h say.

#include "drovi/findings/commissioning.h"
#include "drovi/panel/panel_agents.h"

namespace drovi {

// What the panel run takes from the outside agents:
// - requestRelayForecast and awaitRelay: the fleet's relay seat (relay.h);
// - outsideView and recentDeepDive: the research context (panel/research_context.h);
// - fleetAddress: the fleet's webhook address, "" when not set up (SentrelLink::url);
// - dispatchDeepDive: the dispatch (dispatch.h) of a deep dive with the default network
//   options; `stop` is not passed on, so a commission begun is finished before the engine
//   goes. Throws what the dispatch throws.
PanelAgents panelAgents();

// What the fleet documents take from the outside agents: dispatch, the dispatch (dispatch.h)
// with the default network options; action, the row through ActionStore::action.
Commissioning agentCommissioning();

}  // namespace drovi
