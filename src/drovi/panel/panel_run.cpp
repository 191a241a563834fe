// A panel run: requests, the asking step and the rounds.

#include "drovi/panel/panel_run.h"

#include <exception>
#include <optional>
#include <system_error>
#include <utility>

#include "drovi/engine/engine.h"
#include "drovi/estimation/question_search.h"
#include "drovi/panel/prompts.h"
#include "drovi/platform/task_group.h"

namespace drovi {

namespace {

// Asks one member; its error becomes its result.
MemberResult askMember(Engine& engine, const MemberRequest& request) {
  try {
    return {request.provider, engine.call(request.provider, request.provider.model, request.request)};
  } catch (...) {
    return {request.provider, std::current_exception()};
  }
}

}  // namespace

std::vector<MemberRequest> roundOneRequests(const Question& question, const std::string& dossier,
                                            const std::vector<ProviderConfig>& members, const std::vector<Seat>& seats,
                                            bool search, const EngineSettings& settings, const Clock& clock) {
  std::vector<MemberRequest> requests;
  requests.reserve(members.size());
  for (std::size_t i = 0; i < members.size() && i < seats.size(); ++i) {
    const Seat seat = seats[i];
    LLMRequest request =
        Prompts::forecast(question, slice(seat, dossier), settings.showMarketToModels, seat, "", clock);
    request.effort = settings.forecastEffort;
    if (search && seat != Seat::Historian) request = searching(request, members[i], clock.now());
    requests.push_back({members[i], std::move(request)});
  }
  return requests;
}

std::vector<MemberResult> askPanel(Engine& engine, const std::vector<MemberRequest>& requests) {
  std::vector<MemberResult> results;
  results.reserve(requests.size());
  std::size_t cloud = 0;
  for (const MemberRequest& request : requests) {
    if (!request.provider.isLocal()) ++cloud;
  }
  if (cloud > 0) {
    // Every cloud member on a thread of its own at once (the bound is their number), the
    // results taken as the calls finish. askMember never throws, so next() does not either.
    TaskGroup<MemberResult> group(cloud);
    for (const MemberRequest& request : requests) {
      if (request.provider.isLocal()) continue;
      try {
        group.add([&engine, &request] { return askMember(engine, request); });
      } catch (const std::system_error&) {
        // No thread for this member: its call could not be made, which is its result.
        results.push_back({request.provider, std::current_exception()});
      }
    }
    while (std::optional<TaskGroup<MemberResult>::Finished> finished = group.next()) {
      results.push_back(std::move(finished->value));
    }
  }
  // Local members, strictly one after another, once every cloud call is done.
  for (const MemberRequest& request : requests) {
    if (request.provider.isLocal()) results.push_back(askMember(engine, request));
  }
  return results;
}

}  // namespace drovi
