#pragma once
// A panel run: the forecast of one question by the panel of language models, from the
// question's row to the hand-over to the end of the run (pooling.h). Also the asking step
// that every round uses, and the requests of the rounds.
//
// The run: the question; the panel members, less those at rest (each logged as sitting out);
// one settings snapshot; the dossier (dossier.h), with the question's search block when it
// gets one (question_search.h); one seat per member, rotated by the question's id; the
// "Forecasting" log line; the fleet's relay request (PanelAgents); round one; then at most
// one of the re-ask of a lone specialist as generalist and the second round, in which every
// member that answered sees the whole dossier and the panel's first answers; then the end
// of the run, which weighs, pools and stores the answers.
//
// Asking: cloud members are asked all at once, each on a thread of its own (a TaskGroup), and
// their results are gathered in the order the calls finish; members on this machine or the owner's network
// (ProviderConfig::isLocal) are asked after them, one at a time, in request order, so that a
// local model server never has to run two forecasts at once.
//
// Thread safety: a run blocks its caller's thread and uses the engine, which serialises its
// own state; several runs may go on at once and share nothing but the engine.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "drovi/estimation/seat.h"
#include "drovi/llm/llm.h"
#include "drovi/panel/panel_agents.h"
#include "drovi/panel/panel_answer.h"
#include "drovi/platform/clock.h"
#include "drovi/providers/provider_config.h"
#include "drovi/records/engine_settings.h"
#include "drovi/records/question.h"

namespace drovi {

class Engine;

// One member's request in one asking.
struct MemberRequest {
  ProviderConfig provider;
  LLMRequest request;
};

// Round one: one request per member, in member order (`seats[i]` is the seat of
// `members[i]`; the two lists have the same length). Each is the forecast request of the
// question with the member's slice of `dossier`, the setting `showMarketToModels`, the
// member's seat and no peers, at the effort `forecastEffort`. With `search` on, every seat
// but the historian's gets the search variant (question_search.h), which changes the request
// only for members that search the web themselves.
std::vector<MemberRequest> roundOneRequests(const Question& question, const std::string& dossier,
                                            const std::vector<ProviderConfig>& members, const std::vector<Seat>& seats,
                                            bool search, const EngineSettings& settings, const Clock& clock);

// Asks every member its request through the engine's gateway, with the member's main model,
// and returns exactly one result per request: first the cloud members in the order their
// calls finished, then the local members in request order. A failed call (LLMError, or a
// TransportError reaching the model) is that member's result (its exception); anything else
// is no failure of a member and is thrown. No time limit, no retry:
// those of the gateway and the clients apply.
std::vector<MemberResult> askPanel(Engine& engine, const std::vector<MemberRequest>& requests);

// The first-round answers as the second round shows them: for the k-th answer (from 1) the
// block "Member k (seat title): P%, base rate B%", a line break, two spaces and its
// judgement, a line break and a line for each of its first four drivers (four spaces,
// direction, " — ", factor, ": ", note); blocks joined by an empty line. A member without a
// seat in `seats` shows as "Generalist"; a missing base rate as 0%.
std::string peersText(const std::vector<PanelAnswer>& answers, const std::map<std::string, Seat>& seats);

// What the rounds hand to the end of the run.
struct PanelRounds {
  // The usable round-one answers in their order, each replaced by the same member's later
  // answer where there is one. Never empty.
  std::vector<PanelAnswer> answers;
  std::vector<PanelAnswer> roundOneAnswers;
  // One line per member without a usable answer in round one (and a failed re-ask).
  std::vector<std::string> failures;
  // 2 after a usable re-ask or a second round, else 1.
  int rounds = 1;
};

// Round one from `roundOne`, then the re-ask of a lone specialist (one usable answer whose
// member sits in a seat other than generalist: asked once more as generalist with the whole
// `dossier`), or else the second round (setting `deliberationRounds` 2 or more and at least
// two usable answers). Throws LLMError::failed "No panel member answered. " and the first
// failure line when round one gives no usable answer, after logging "Panel: " and each line.
PanelRounds runRounds(Engine& engine, const Question& question, const std::string& dossier,
                      const std::vector<MemberRequest>& roundOne, const std::map<std::string, Seat>& seats,
                      const EngineSettings& settings);

// The panel's forecast of the question with this id (see the top of this file). Throws
// LLMError::notConfigured "That question no longer exists." or "No model is ready to
// forecast. Add an API key in Settings, or start Ollama for a local model.", what the
// dossier's assembly throws, and the failure of runRounds (the run first leaves its relay request's waiters).
// `agents`: the outside agents' own (agents/agent_services.h, panelAgents()) or a test's.
ForecastOutcome forecast(Engine& engine, std::int64_t questionID, const PanelAgents& agents);

}  // namespace drovi
