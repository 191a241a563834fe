#include "drovi/panel/pooling.h"

#include <fmt/printf.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "drovi/database/store.h"
#include "drovi/engine/engine.h"
#include "drovi/estimation/horizons.h"
#include "drovi/panel/member_weights.h"
#include "drovi/probability/prob.h"
#include "drovi/providers/model_tasks.h"
#include "drovi/providers/provider_registry.h"
#include "drovi/records/time_util.h"

namespace drovi {

namespace {

// How old a researched estimate may be: 7 days.
constexpr double kResearchMaxAge = 604'800;
// One automatic deep dive per question within 3 days.
constexpr double kDeepDiveWindow = 259'200;
// A market price or researched estimate this far from the panel, or farther, makes a check.
constexpr double kDisagreement = 0.25;
// Differences are compared with this much slack, so that a difference meant to equal a bound
// (0.7 against 0.45 is 0.2499999... in binary) counts as reaching it.
constexpr double kPoolingSlack = 1e-9;
// The seat named on the fleet's relay row.
constexpr std::string_view kRelaySeat = "Current events (Sentrel relay)";

bool reaches(double difference, double bound) { return difference >= bound - kPoolingSlack; }

std::string seatTitle(const PanelTailInput& input, const std::string& providerID) {
  if (providerID == kSentrel) return std::string(kRelaySeat);
  const auto it = input.seats.find(providerID);
  return std::string(it == input.seats.end() ? title(Seat::Generalist) : title(it->second));
}

// Every member of the answer's JSON object, with the seat, the round-one estimate (in a
// two-round run) and a large pathway gap set over it; compact text.
std::string memberDetail(const PanelAnswer& answer, const PanelTailInput& input,
                         const std::map<std::string, double>& roundOne, double gap) {
  JSONValue detail{JSONValue::Object{}};
  if (const JSONValue::Object* object = answer.json.objectValue()) detail = JSONValue(*object);
  detail.set("seat", seatTitle(input, answer.provider.id));
  if (input.rounds == 2) {
    if (const auto it = roundOne.find(answer.provider.id); it != roundOne.end()) {
      detail.set("first_estimate", it->second);
    }
  }
  if (largePathwayGap(gap)) detail.set("pathway_gap", gap);
  return detail.text();
}

std::optional<double> baseRate(const JSONValue& answer) { return answer["base_rate"].doubleValue(); }

std::string judgement(const JSONValue& answer) { return answer["judgement"].stringValue().value_or(""); }

}  // namespace

ForecastOutcome finishForecast(Engine& engine, PanelTailInput input, const PanelAgents& agents) {
  Store& store = engine.store();
  const Question& question = input.question;
  const EngineSettings& settings = input.settings;
  std::vector<PanelAnswer>& answers = input.answers;

  // The fleet's relay answer joins as one more member when it arrived in time.
  if (input.relayActionID) {
    // The run's wait ends here, answered or not: it stops counting among the request's
    // waiters (once, even when the wait throws), so that an answer collected from now on is
    // folded in late.
    const std::optional<JSONValue> relay = [&] {
      struct Release {
        Store& store;
        const std::string& id;
        ~Release() { store.removeRelayWaiter(id); }
      } release{store, *input.relayActionID};
      return agents.awaitRelay(engine, *input.relayActionID, question);
    }();
    const std::optional<double> probability = relay ? relayProbability(*relay) : std::nullopt;
    if (!probability) {
      engine.log("Sentrel relay: no answer yet; it will be folded in when it arrives");
    } else {
      answers.push_back(relayMember(*relay, *probability));
      engine.log(fmt::sprintf("Sentrel's relay answer arrived in time: %.0f%%", *probability * 100));
    }
  }

  for (const std::string& failure : input.failures) engine.log("Panel: " + failure);

  const SkillTable skills = skillTable(store);
  std::map<std::string, double> roundOne;
  for (const PanelAnswer& answer : input.roundOneAnswers) roundOne.emplace(answer.provider.id, answer.probability);

  // Everything the run stores is gathered first and written in one transaction at the end,
  // so that an interrupted run (a killed process) leaves all of it or nothing.
  Store::ForecastRun record;
  record.questionID = question.id;
  record.runID = input.runID;
  record.trace = input.dossierTrace;
  const auto addRow = [&record](std::string source, std::string model, double probability,
                                std::optional<double> base, std::optional<double> confidence, std::string rationale,
                                std::string detail) {
    Forecast row;
    row.source = std::move(source);
    row.model = std::move(model);
    row.probability = probability;
    row.baseRate = base;
    row.confidence = confidence;
    row.rationale = std::move(rationale);
    row.detail = std::move(detail);
    record.rows.push_back(std::move(row));
  };

  // Each answer: its weight, its row, its opinion and its timeline.
  std::vector<Prob::Opinion> opinions;
  std::vector<Reasoning::MemberTimeline> timelines;
  double answerWeights = 0;
  for (const PanelAnswer& answer : answers) {
    const double gap = pathwayGap(answer);
    const double weight = answerWeight(answer, skills);
    addRow(answer.provider.id, answer.model, answer.probability, baseRate(answer.json), answer.quality,
           judgement(answer.json), memberDetail(answer, input, roundOne, gap));
    opinions.push_back({answer.probability, weight});
    answerWeights += weight;
    std::vector<TimelinePoint> points = timelinePoints(answer.json);
    if (!points.empty()) timelines.push_back({std::move(points), weight});
  }
  const int n = static_cast<int>(answers.size());
  const double meanWeight = n > 0 ? answerWeights / n : 0;

  // Members heard within the last week but silent now, at half weight.
  std::set<std::string> answered;
  for (const PanelAnswer& answer : answers) answered.insert(answer.provider.id);
  const std::vector<CarriedMember> carried =
      carriedMembers(absentMembers(engine, question.id, answered, kCarriedWindow), skills);
  for (const CarriedMember& member : carried) opinions.push_back({member.probability, member.weight});
  if (!carried.empty()) engine.log(carriedLogLine(carried));
  double totalWeight = 0;
  for (const Prob::Opinion& opinion : opinions) totalWeight += opinion.weight;

  // First stage: the panel; second stage: the panel as one voice with the market and research.
  const double first = Prob::pool(opinions, n >= 2 ? settings.extremize : 1).value_or(0.5);
  std::vector<Prob::Opinion> second{{first, totalWeight}};
  std::vector<std::string> checks;

  const bool market = question.marketProb.has_value();
  if (market) {
    const double price = *question.marketProb;
    addRow("market", question.origin, price, std::nullopt, std::nullopt, "", "");
    second.push_back({price, settings.marketWeight * skill(skills, "market")});
    if (reaches(std::abs(first - price), kDisagreement)) {
      checks.push_back(
          fmt::sprintf("The panel said %.0f%% but the prediction market says %.0f%%.", first * 100, price * 100));
    }
  }

  const std::optional<OutsideView> research = agents.outsideView(engine, question.id, kResearchMaxAge);
  if (research) {
    const std::string source = research->source == kSentrel ? "Sentrel" : research->source;
    const std::string day = TimeUtil::isoDay(research->date);
    addRow("research", source, research->probability, std::nullopt, std::nullopt, "Researched estimate of " + day, "");
    second.push_back({research->probability, meanWeight * skill(skills, "research")});
    if (reaches(std::abs(first - research->probability), kDisagreement)) {
      checks.push_back(fmt::sprintf("The panel said %.0f%% but %s's research of %s put it at %.0f%%.", first * 100,
                                    source, day, research->probability * 100));
    }
  }

  if (n <= 1) checks.push_back("Only one panel member answered.");
  const double m = second.size() == 1 ? first : Prob::pool(second, 1).value_or(first);
  for (const std::string& check : checks) engine.log("Check: " + check);

  const TimePoint now = engine.clock().now();
  const std::vector<TimelinePoint> timeline =
      Reasoning::pooledTimeline(timelines, Reasoning::horizons(question.deadline, now), m);

  double spread = 0;
  if (!answers.empty()) {
    const auto [low, high] = std::minmax_element(
        answers.begin(), answers.end(), [](const auto& a, const auto& b) { return a.probability < b.probability; });
    spread = high->probability - low->probability;
  }

  JSONValue carriedEntries{JSONValue::Array{}};
  for (const CarriedMember& member : carried) carriedEntries.push(toJSON(member));
  JSONValue checkTexts{JSONValue::Array{}};
  for (const std::string& check : checks) checkTexts.push(check);
  const JSONValue detail = JSONValue::object({
      {"rounds", input.rounds},
      {"spread", spread},
      {"panel", first},
      {"timeline", toJSON(timeline)},
      {"carried", carriedEntries},
      {"checks", checkTexts},
  });
  std::string label = std::to_string(n) + " models";
  if (!carried.empty()) label += " + " + std::to_string(carried.size()) + " carried";
  if (input.rounds == 2) label += ", two rounds";
  if (market) label += " + market";
  if (research) label += " + research";

  addRow("ensemble", label, m, std::nullopt, std::nullopt, "", detail.text());
  // The rows, the trace, the question's probability and Celvar's restart from it (the
  // question is no longer flagged): one unit, or the run fails with nothing stored.
  record.probability = m;
  record.restartedAt = now;
  store.storeForecastRun(record);

  // A large move commissions a deep dive, unless one was commissioned in the last three days.
  if (settings.autoDeepDiveMove > 0 && question.prob &&
      reaches(std::abs(m - *question.prob), settings.autoDeepDiveMove) &&
      !agents.recentDeepDive(engine, question.id, kDeepDiveWindow)) {
    const std::string target =
        modelTarget(engine.registry(), ModelTask::research, agents.fleetAddress).value_or(settings.autoDeepDiveTarget);
    const std::string reason = fmt::sprintf("the forecast moved from %.2f to %.2f", *question.prob, m);
    engine.log("Forecast moved " + reason.substr(19) + "; commissioning a deep dive from " + target);
    // On an engine background task, so that the commission is finished before the engine
    // (and with it the program) goes; its failure is ignored.
    const JSONValue fields = JSONValue::object({{"reason", reason}});
    engine.background().start("deep dive", [&engine, dispatch = agents.dispatchDeepDive, target, fields,
                                            id = question.id](std::stop_token stop) {
      try {
        dispatch(engine, target, fields, id, stop);
      } catch (...) {
        // Ignored: the forecast stands without the deep dive.
      }
    });
  }

  engine.log(fmt::sprintf("Ensemble: %.0f%% from %d answers over %d round%s, spread %.0f points", m * 100, n,
                          input.rounds, input.rounds == 1 ? "" : "s", spread * 100));

  ForecastOutcome outcome;
  outcome.probability = m;
  outcome.answers = n;
  outcome.failures = std::move(input.failures);
  outcome.runID = input.runID;
  return outcome;
}

}  // namespace drovi
