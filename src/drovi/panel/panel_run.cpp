// A panel run: requests, the asking step and the rounds.

#include "drovi/panel/panel_run.h"

#include <exception>
#include <optional>
#include <system_error>
#include <utility>

#include <fmt/printf.h>

#include "drovi/database/question_store.h"
#include "drovi/database/settings_store.h"
#include "drovi/database/store.h"
#include "drovi/engine/engine.h"
#include "drovi/estimation/question_search.h"
#include "drovi/net/http.h"
#include "drovi/net/llm_error.h"
#include "drovi/panel/dossier.h"
#include "drovi/panel/pooling.h"
#include "drovi/panel/prompts.h"
#include "drovi/platform/task_group.h"
#include "drovi/platform/text.h"
#include "drovi/platform/time.h"
#include "drovi/platform/uuid.h"
#include "drovi/providers/provider_registry.h"

namespace drovi {

namespace {

// Asks one member; the failure of its model (or of reaching it) becomes its result. Anything
// else is no failure of the member and ends the run.
MemberResult askMember(Engine& engine, const MemberRequest& request) {
  try {
    return {request.provider, engine.call(request.provider, request.provider.model, request.request)};
  } catch (const ServiceError&) {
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

namespace {

constexpr std::size_t kQuestionCharacters = 70;
constexpr std::size_t kPeerDrivers = 4;

Seat seatOf(const std::map<std::string, Seat>& seats, const std::string& providerID) {
  const auto it = seats.find(providerID);
  return it == seats.end() ? Seat::Generalist : it->second;
}

std::string stringMember(const JSONValue& object, std::string_view key) {
  return object[key].stringValue().value_or("");
}

// A request of the re-ask or the second round: the whole dossier, no search variant.
LLMRequest wholeDossierRequest(const Question& question, const std::string& dossier, const EngineSettings& settings,
                               Seat seat, const std::string& peers, const Clock& clock) {
  LLMRequest request = Prompts::forecast(question, dossier, settings.showMarketToModels, seat, peers, clock);
  request.effort = settings.forecastEffort;
  return request;
}

// Ends the run's wait for its fleet action, when it has one: the run no longer counts among
// the action's waiters.
void clearRelayMarker(Engine& engine, const std::optional<std::string>& relayActionID) {
  if (relayActionID) SettingsStore(engine.store().db()).removeRelayWaiter(*relayActionID);
}

}  // namespace

std::string peersText(const std::vector<PanelAnswer>& answers, const std::map<std::string, Seat>& seats) {
  std::string text;
  for (std::size_t k = 0; k < answers.size(); ++k) {
    const PanelAnswer& answer = answers[k];
    std::string drivers;
    const JSONValue::Array& list = answer.json["drivers"].arrayValue();
    for (std::size_t i = 0; i < list.size() && i < kPeerDrivers; ++i) {
      if (i > 0) drivers += "\n";
      drivers += "    " + stringMember(list[i], "direction") + " \u2014 " + stringMember(list[i], "factor") + ": " +
                 stringMember(list[i], "note");
    }
    if (k > 0) text += "\n\n";
    text += fmt::sprintf("Member %d (%s): %.0f%%, base rate %.0f%%\n  %s\n%s", static_cast<int>(k + 1),
                         std::string(title(seatOf(seats, answer.provider.id))), answer.probability * 100,
                         answer.json["base_rate"].doubleValue().value_or(0) * 100,
                         stringMember(answer.json, "judgement"), drivers);
  }
  return text;
}

PanelRounds runRounds(Engine& engine, const Question& question, const std::string& dossier,
                      const std::vector<MemberRequest>& roundOne, const std::map<std::string, Seat>& seats,
                      const EngineSettings& settings) {
  PanelRounds run;
  run.roundOneAnswers = usable(askPanel(engine, roundOne), run.failures);
  if (run.roundOneAnswers.empty()) {
    for (const std::string& line : run.failures) engine.log("Panel: " + line);
    throw LLMError::failed("No panel member answered. " +
                           (run.failures.empty() ? std::string() : run.failures.front()));
  }
  run.answers = run.roundOneAnswers;

  // A specialist who answered alone is asked again with the whole dossier, as generalist.
  if (run.roundOneAnswers.size() == 1) {
    const PanelAnswer& lone = run.roundOneAnswers.front();
    const auto seat = seats.find(lone.provider.id);
    if (seat != seats.end() && seat->second != Seat::Generalist) {
      engine.log("Only the " + text::lowercased(title(seat->second)) + " answered; asking " + lone.provider.name +
                 " again with the whole dossier");
      const MemberRequest again{lone.provider,
                                wholeDossierRequest(question, dossier, settings, Seat::Generalist, "", engine.clock())};
      std::vector<std::string> reaskFailures;
      std::vector<PanelAnswer> reask = usable(askPanel(engine, {again}), reaskFailures);
      if (!reask.empty()) {
        run.answers = {std::move(reask.front())};
        run.rounds = 2;
      } else {
        run.failures.insert(run.failures.end(), reaskFailures.begin(), reaskFailures.end());
      }
      return run;
    }
  }

  // The second round: every member that answered sees the whole dossier and the panel's
  // first answers, its own among them.
  if (settings.deliberationRounds >= 2 && run.roundOneAnswers.size() >= 2) {
    const std::string peers = peersText(run.roundOneAnswers, seats);
    std::string firsts;
    for (const PanelAnswer& answer : run.roundOneAnswers) {
      if (!firsts.empty()) firsts += ", ";
      firsts += fmt::sprintf("%.0f%%", answer.probability * 100);
    }
    engine.log("First round: " + firsts + ". Second round under way");
    std::vector<MemberRequest> roundTwo;
    for (const PanelAnswer& answer : run.roundOneAnswers) {
      roundTwo.push_back(
          {answer.provider,
           wholeDossierRequest(question, dossier, settings, seatOf(seats, answer.provider.id), peers, engine.clock())});
    }
    // Second-round failures cost nothing: the member keeps its first answer.
    std::vector<std::string> dropped;
    const std::vector<PanelAnswer> second = usable(askPanel(engine, roundTwo), dropped);
    for (PanelAnswer& answer : run.answers) {
      for (const PanelAnswer& later : second) {
        if (later.provider.id == answer.provider.id) {
          answer = later;
          break;
        }
      }
    }
    run.rounds = 2;
  }
  return run;
}

ForecastOutcome forecast(Engine& engine, std::int64_t questionID, const PanelAgents& agents) {
  const std::optional<Question> found = QuestionStore(engine.store().db(), engine.clock()).question(questionID);
  if (!found) throw LLMError::notConfigured("That question no longer exists.");
  const Question& question = *found;

  // Members at rest sit out. The registry's panel leaves resting providers out altogether,
  // so they are found among the members that would be ready but for their rest.
  ProviderRegistry& registry = engine.registry();
  std::vector<ProviderConfig> resting;
  for (ProviderConfig& provider : registry.panelIgnoringRest()) {
    if (engine.restingUntil(provider, engine.clock().now())) resting.push_back(std::move(provider));
  }
  for (const ProviderConfig& provider : resting) {
    const std::optional<TimePoint> until = engine.restingUntil(provider, engine.clock().now());
    engine.log(provider.name + " sits out: out of usage until " + (until ? dates::shortDateTime(*until) : "later"));
  }
  std::vector<ProviderConfig> members;
  for (ProviderConfig& provider : registry.panel()) {
    if (!engine.restingUntil(provider, engine.clock().now())) members.push_back(std::move(provider));
  }
  if (members.empty()) {
    throw LLMError::notConfigured(
        "No model is ready to forecast. Add an API key in Settings, or start Ollama for a local model.");
  }
  const EngineSettings settings = registry.settings();

  Dossier dossier = assembleDossier(engine, question);
  const bool search = searchesFor(engine, question);
  if (search) dossier.text += questionSearchSection(engine, question);

  const std::vector<Seat> seats =
      assignSeats(static_cast<std::int64_t>(members.size()), question.id % 5, settings.panelSeats);
  std::map<std::string, Seat> seatMap;
  std::string lineup;
  for (std::size_t i = 0; i < members.size(); ++i) {
    seatMap.emplace(members[i].id, seats[i]);
    if (i > 0) lineup += ", ";
    lineup += members[i].name + " as " + std::string(title(seats[i]));
  }
  const std::string runID = newUUID();
  engine.log("Forecasting \"" + text::prefixCharacters(question.text, kQuestionCharacters) + "\" with " + lineup);

  const std::optional<std::string> relayActionID = agents.requestRelayForecast(engine, question, dossier.text);
  PanelRounds rounds;
  try {
    rounds = runRounds(engine, question, dossier.text,
                       roundOneRequests(question, dossier.text, members, seats, search, settings, engine.clock()),
                       seatMap, settings);
  } catch (...) {
    clearRelayMarker(engine, relayActionID);
    throw;
  }

  PanelTailInput tail;
  tail.question = question;
  tail.settings = settings;
  tail.dossierTrace = std::move(dossier.trace);
  tail.seats = std::move(seatMap);
  tail.runID = runID;
  tail.relayActionID = relayActionID;
  tail.answers = std::move(rounds.answers);
  tail.roundOneAnswers = std::move(rounds.roundOneAnswers);
  tail.failures = std::move(rounds.failures);
  tail.rounds = rounds.rounds;
  return finishForecast(engine, std::move(tail), agents);
}

}  // namespace drovi
