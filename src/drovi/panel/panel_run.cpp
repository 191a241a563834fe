// A panel run: requests, the asking step and the rounds.

#include "drovi/panel/panel_run.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>

#include "drovi/engine/engine.h"
#include "drovi/estimation/question_search.h"
#include "drovi/panel/prompts.h"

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
  {
    // Cloud members: one thread each, every result handed in as its call finishes.
    std::mutex lock;
    std::condition_variable handedIn;
    std::deque<MemberResult> finished;  // guarded by lock
    std::size_t cloud = 0;
    // Declared after what the threads use, so that they are joined before it goes.
    std::vector<std::jthread> threads;
    for (const MemberRequest& request : requests) {
      if (request.provider.isLocal()) continue;
      ++cloud;
      try {
        threads.emplace_back([&engine, &request, &lock, &handedIn, &finished] {
          MemberResult result = askMember(engine, request);
          {
            std::lock_guard<std::mutex> guard(lock);
            finished.push_back(std::move(result));
          }
          handedIn.notify_one();
        });
      } catch (...) {
        // No thread for this member: its call could not be made, which is its result.
        std::lock_guard<std::mutex> guard(lock);
        finished.push_back({request.provider, std::current_exception()});
      }
    }
    for (std::size_t taken = 0; taken < cloud; ++taken) {
      std::unique_lock<std::mutex> guard(lock);
      handedIn.wait(guard, [&finished] { return !finished.empty(); });
      results.push_back(std::move(finished.front()));
      finished.pop_front();
    }
  }
  // Local members, strictly one after another, once every cloud call is done.
  for (const MemberRequest& request : requests) {
    if (request.provider.isLocal()) results.push_back(askMember(engine, request));
  }
  return results;
}

}  // namespace drovi
