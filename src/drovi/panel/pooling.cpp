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

#include "drovi/database/forecast_store.h"
#include "drovi/database/settings_store.h"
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

// The fleet's relay answer joins as one more member when it arrived in time.
void joinRelayAnswer(Engine& engine, PanelTailInput& input, const PanelAgents& agents) {
  Store& store = engine.store();
  // The run's wait ends here, answered or not: it stops counting among the request's
  // waiters (once, even when the wait throws), so that an answer collected from now on is
  // folded in late.
  const std::optional<JSONValue> relay = [&] {
    struct Release {
      Store& store;
      const std::string& id;
      ~Release() { SettingsStore(store.db()).removeRelayWaiter(id); }
    } release{store, *input.relayActionID};
    return agents.awaitRelay(engine, *input.relayActionID, input.question);
  }();
  const std::optional<double> probability = relay ? relayProbability(*relay) : std::nullopt;
  if (!probability) {
    engine.log("Sentrel relay: no answer yet; it will be folded in when it arrives");
  } else {
    input.answers.push_back(relayMember(*relay, *probability));
    engine.log(fmt::sprintf("Sentrel's relay answer arrived in time: %.0f%%", *probability * 100));
  }
}

void addRunRow(ForecastStore::ForecastRun& record, std::string source, std::string model, double probability,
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
}

// The first stage's inputs: every answer's opinion at its weight, and the timelines.
struct WeighedAnswers {
  std::vector<Prob::Opinion> opinions;
  std::vector<Reasoning::MemberTimeline> timelines;
  double meanWeight = 0;
};

// Each answer: its weight, its row, its opinion and its timeline.
WeighedAnswers weighAnswers(const PanelTailInput& input, const SkillTable& skills, ForecastStore::ForecastRun& record) {
  std::map<std::string, double> roundOne;
  for (const PanelAnswer& answer : input.roundOneAnswers) roundOne.emplace(answer.provider.id, answer.probability);

  WeighedAnswers weighed;
  double answerWeights = 0;
  for (const PanelAnswer& answer : input.answers) {
    const double gap = pathwayGap(answer);
    const double weight = answerWeight(answer, skills);
    addRunRow(record, answer.provider.id, answer.model, answer.probability, baseRate(answer.json), answer.quality,
              judgement(answer.json), memberDetail(answer, input, roundOne, gap));
    weighed.opinions.push_back({answer.probability, weight});
    answerWeights += weight;
    std::vector<TimelinePoint> points = timelinePoints(answer.json);
    if (!points.empty()) weighed.timelines.push_back({std::move(points), weight});
  }
  const int n = static_cast<int>(input.answers.size());
  weighed.meanWeight = n > 0 ? answerWeights / n : 0;
  return weighed;
}

// Members heard within the last week but silent now, at half weight: their opinions join
// `opinions`.
std::vector<CarriedMember> carryAbsentMembers(Engine& engine, const PanelTailInput& input, const SkillTable& skills,
                                              std::vector<Prob::Opinion>& opinions) {
  std::set<std::string> answered;
  for (const PanelAnswer& answer : input.answers) answered.insert(answer.provider.id);
  std::vector<CarriedMember> carried =
      carriedMembers(absentMembers(engine, input.question.id, answered, kCarriedWindow), skills);
  for (const CarriedMember& member : carried) opinions.push_back({member.probability, member.weight});
  if (!carried.empty()) engine.log(carriedLogLine(carried));
  return carried;
}

// The second stage's result, and what joined it.
struct OutsidePooling {
  double probability = 0;
  std::vector<std::string> checks;
  bool market = false;
  bool research = false;
};

// The second stage: the panel's first-stage result as one voice (at the weight of all its
// opinions) pooled with the market's price and a researched estimate, each when present, with
// their rows; a check for each that lies far from the panel, and for a lone answer.
OutsidePooling poolWithOutsideViews(Engine& engine, const PanelTailInput& input, const PanelAgents& agents,
                                    const SkillTable& skills, double first, double totalWeight, double meanWeight,
                                    ForecastStore::ForecastRun& record) {
  const Question& question = input.question;
  const EngineSettings& settings = input.settings;
  std::vector<Prob::Opinion> second{{first, totalWeight}};
  OutsidePooling pooled;

  pooled.market = question.marketProb.has_value();
  if (pooled.market) {
    const double price = *question.marketProb;
    addRunRow(record, "market", question.origin, price, std::nullopt, std::nullopt, "", "");
    second.push_back({price, settings.marketWeight * skill(skills, "market")});
    if (reaches(std::abs(first - price), kDisagreement)) {
      pooled.checks.push_back(
          fmt::sprintf("The panel said %.0f%% but the prediction market says %.0f%%.", first * 100, price * 100));
    }
  }

  const std::optional<OutsideView> research = agents.outsideView(engine, question.id, kResearchMaxAge);
  pooled.research = research.has_value();
  if (research) {
    const std::string source = research->source == kSentrel ? "Sentrel" : research->source;
    const std::string day = TimeUtil::isoDay(research->date);
    addRunRow(record, "research", source, research->probability, std::nullopt, std::nullopt,
              "Researched estimate of " + day, "");
    second.push_back({research->probability, meanWeight * skill(skills, "research")});
    if (reaches(std::abs(first - research->probability), kDisagreement)) {
      pooled.checks.push_back(fmt::sprintf("The panel said %.0f%% but %s's research of %s put it at %.0f%%.",
                                           first * 100, source, day, research->probability * 100));
    }
  }

  if (input.answers.size() <= 1) pooled.checks.push_back("Only one panel member answered.");
  pooled.probability = second.size() == 1 ? first : Prob::pool(second, 1).value_or(first);
  for (const std::string& check : pooled.checks) engine.log("Check: " + check);
  return pooled;
}

// The distance between the lowest and the highest answer; 0 without answers.
double answerSpread(const std::vector<PanelAnswer>& answers) {
  if (answers.empty()) return 0;
  const auto [low, high] = std::minmax_element(
      answers.begin(), answers.end(), [](const auto& a, const auto& b) { return a.probability < b.probability; });
  return high->probability - low->probability;
}

JSONValue ensembleDetail(int rounds, double spread, double first, const std::vector<TimelinePoint>& timeline,
                         const std::vector<CarriedMember>& carried, const std::vector<std::string>& checks) {
  JSONValue carriedEntries{JSONValue::Array{}};
  for (const CarriedMember& member : carried) carriedEntries.push(toJSON(member));
  JSONValue checkTexts{JSONValue::Array{}};
  for (const std::string& check : checks) checkTexts.push(check);
  return JSONValue::object({
      {"rounds", rounds},
      {"spread", spread},
      {"panel", first},
      {"timeline", toJSON(timeline)},
      {"carried", carriedEntries},
      {"checks", checkTexts},
  });
}

// The ensemble row's model column: what the result was pooled from.
std::string ensembleLabel(int answers, std::size_t carried, int rounds, const OutsidePooling& pooled) {
  std::string label = std::to_string(answers) + " models";
  if (carried > 0) label += " + " + std::to_string(carried) + " carried";
  if (rounds == 2) label += ", two rounds";
  if (pooled.market) label += " + market";
  if (pooled.research) label += " + research";
  return label;
}

// A large move commissions a deep dive, unless one was commissioned in the last three days.
void commissionDeepDiveOnMove(Engine& engine, const PanelTailInput& input, const PanelAgents& agents, double m) {
  const Question& question = input.question;
  const EngineSettings& settings = input.settings;
  if (settings.autoDeepDiveMove > 0 && question.prob &&
      reaches(std::abs(m - *question.prob), settings.autoDeepDiveMove) &&
      !agents.recentDeepDive(engine, question.id, kDeepDiveWindow)) {
    const std::string target =
        modelTarget(engine.registry(), ModelTask::research, agents.fleetAddress).value_or(settings.autoDeepDiveTarget);
    const std::string reason = fmt::sprintf("the forecast moved from %.2f to %.2f", *question.prob, m);
    engine.log("Forecast moved " + reason.substr(19) + "; commissioning a deep dive from " + target);
    // On an engine background task, so that the commission is finished before the engine
    // (and with it the program) goes; a failure ends only that task, which logs it ("deep
    // dive failed: ..."): the forecast stands without the deep dive.
    const JSONValue fields = JSONValue::object({{"reason", reason}});
    engine.background().start("deep dive",
                              [&engine, dispatch = agents.dispatchDeepDive, target, fields, id = question.id](
                                  std::stop_token stop) { dispatch(engine, target, fields, id, std::move(stop)); });
  }
}

}  // namespace

ForecastOutcome finishForecast(Engine& engine, PanelTailInput input, const PanelAgents& agents) {
  if (input.relayActionID) joinRelayAnswer(engine, input, agents);

  for (const std::string& failure : input.failures) engine.log("Panel: " + failure);

  const SkillTable skills = skillTable(engine.store());

  // Everything the run stores is gathered first and written in one transaction at the end,
  // so that an interrupted run (a killed process) leaves all of it or nothing.
  ForecastStore::ForecastRun record;
  record.questionID = input.question.id;
  record.runID = input.runID;
  record.trace = input.dossierTrace;

  WeighedAnswers weighed = weighAnswers(input, skills, record);
  const int n = static_cast<int>(input.answers.size());
  const std::vector<CarriedMember> carried = carryAbsentMembers(engine, input, skills, weighed.opinions);
  double totalWeight = 0;
  for (const Prob::Opinion& opinion : weighed.opinions) totalWeight += opinion.weight;

  // First stage: the panel; second stage: the panel as one voice with the market and research.
  const double first = Prob::pool(weighed.opinions, n >= 2 ? input.settings.extremize : 1).value_or(0.5);
  const OutsidePooling pooled =
      poolWithOutsideViews(engine, input, agents, skills, first, totalWeight, weighed.meanWeight, record);
  const double m = pooled.probability;

  const TimePoint now = engine.clock().now();
  const std::vector<TimelinePoint> timeline =
      Reasoning::pooledTimeline(weighed.timelines, Reasoning::horizons(input.question.deadline, now), m);
  const double spread = answerSpread(input.answers);
  const JSONValue detail = ensembleDetail(input.rounds, spread, first, timeline, carried, pooled.checks);
  addRunRow(record, "ensemble", ensembleLabel(n, carried.size(), input.rounds, pooled), m, std::nullopt, std::nullopt,
            "", detail.text());
  // The rows, the trace, the question's probability and Celvar's restart from it (the
  // question is no longer flagged): one unit, or the run fails with nothing stored.
  record.probability = m;
  record.restartedAt = now;
  ForecastStore(engine.store().db(), engine.clock()).storeForecastRun(record);

  commissionDeepDiveOnMove(engine, input, agents, m);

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
