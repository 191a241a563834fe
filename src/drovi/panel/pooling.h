#pragma once
// The end of a panel run: everything between the panel's last answers and the
// ForecastOutcome the run returns.
//
// finishForecast, in this order: joins the fleet's relay answer when the run asked for one
// (the run's wait then ends: it leaves the request's waiters, SettingsStore::removeRelayWaiter);
// logs the failure lines; weighs every answer (member_weights.h) and makes one forecast
// row per answer; carries absent members at half weight; pools the weighted opinions in
// log-odds (extremized with the setting `extremize` when two or more answers came); pools
// that result again with the prediction market's price and a researched estimate, each
// when present, and notes a check when either lies 0.25 or more from the panel; makes the
// "market", "research" and "ensemble" rows (the ensemble's detail holds the rounds, the
// spread, the first-stage result, the pooled timeline, the carried members and the checks);
// then stores, in one transaction, those rows, the dossier's trace, the question's
// probability and Celvar's restart from it; commissions a deep dive on a move of at least
// `autoDeepDiveMove` (as an engine background task, so the engine waits for it before it
// goes); logs the "Ensemble:" line.
//
// Failure: a run whose record cannot be stored throws the database's error and leaves none
// of it (no row, no trace, the question's probability unchanged); a process killed at any
// moment leaves the whole record or nothing of it. Nothing else here fails the run.
// Thread safety: runs on the caller's thread, one step after another; the database
// serialises itself. Several runs may finish at once; each stores rows under its own run id.

#include "drovi/panel/panel_agents.h"
#include "drovi/panel/panel_answer.h"

namespace drovi {

class Engine;

// Weighs, pools, stores and reports the answers of a panel run, and returns its outcome
// (the final probability, the number of answers including the fleet's, the failures as
// given and the run id). `input.answers` must not be empty. `agents`: the outside agents' own
// (agents/agent_services.h, panelAgents()) or a test's.
ForecastOutcome finishForecast(Engine& engine, PanelTailInput input, const PanelAgents& agents);

}  // namespace drovi
