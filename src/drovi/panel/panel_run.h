#pragma once
// A panel run: the forecast of one question by the panel of language models, from the
// question's row to the hand-over to the end of the run (pooling.h). Also the asking step
// that every round uses, and the requests of the rounds.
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

#include "drovi/engine/provider_config.h"
#include "drovi/estimation/seat.h"
#include "drovi/llm/llm.h"
#include "drovi/panel/panel_answer.h"
#include "drovi/platform/clock.h"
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
// calls finished, then the local members in request order. A failed call is that member's
// result (its exception), so this never throws but std::bad_alloc. No time limit, no retry:
// those of the gateway and the clients apply.
std::vector<MemberResult> askPanel(Engine& engine, const std::vector<MemberRequest>& requests);

}  // namespace drovi
