/*
 * Works out how much each voice counts in a panel run's pool and finds the voices to carry over
 * from earlier runs. The skill table is built first from resolved forecasts, and both fresh and
 * carried weights look their source up in it. A fresh answer's weight also depends on its quality
 * and on how well its pathways add up. For silent members, absentMembers picks the stored rows,
 * carriedMembers weighs them, and the last two functions render the result as JSON and as a log
 * line. Nothing is kept between calls.
 */
#include "drovi/panel/member_weights.h"

#include <fmt/printf.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <utility>

#include "drovi/database/forecast_store.h"
#include "drovi/database/store.h"
#include "drovi/engine/engine.h"
#include "drovi/platform/text.h"
#include "drovi/providers/model_tasks.h"
#include "drovi/providers/provider_registry.h"
#include "drovi/records/time_util.h"

namespace drovi {

namespace {

constexpr double kPathwayGapLimit = 0.2;
// Slack for comparing a gap with its bound in binary floating point.
constexpr double kSlack = 1e-9;
constexpr double kPathwayMarkDown = 0.7;
constexpr double kCarriedShare = 0.5;
// Equals qualityFactor(0.5), so a row without a stored confidence counts like one of middling
// quality.
constexpr double kCarriedQualityFactor = 0.75;
// Bounds the scan: a member whose latest row lies beyond this many newer rows of the question is
// treated as having none.
constexpr std::int64_t kAbsentRowsRead = 300;

// Maps a quality from 0 to 1 onto 0.5 to 1, so even the poorest answer keeps half its skill
// weight.
double qualityFactor(double quality) { return 0.5 + 0.5 * quality; }

// Built by hand rather than taken from the registry. The id must stay the name absentMembers adds
// for the relay, as skills and answered members are matched by it.
ProviderConfig relayProvider() {
  ProviderConfig c;
  c.id = std::string(kSentrel);
  c.name = "Sentrel (relay)";
  c.kind = ProviderKind::grokCLI;
  c.baseURL = "";
  c.model = std::string(kSentrel);
  c.cheapModel = std::string(kSentrel);
  c.enabled = true;
  c.inPanel = true;
  c.needsKey = false;
  c.nativeSchema = false;
  c.keyEnvironmentVariable = "";
  c.dailyCap = std::nullopt;
  return c;
}

}  // namespace

SkillTable skillTable(Store& store) {
  std::vector<Prob::ScoreInput> inputs;
  for (const ResolvedForecast& f : ForecastStore(store.db(), systemClock()).resolvedForecasts())
    inputs.push_back({f.source, f.probability, f.outcome});
  SkillTable table;
  for (Prob::Score& score : Prob::scores(inputs)) {
    // Copied before the score is moved away, so the stored score keeps its own source name.
    std::string source = score.source;
    table.emplace(std::move(source), std::move(score));
  }
  return table;
}

double skill(const SkillTable& skills, std::string_view source) {
  const auto it = skills.find(source);
  return it == skills.end() ? 1.0 : it->second.weight;
}

double pathwayGap(const PanelAnswer& answer) {
  const JSONValue& pathways = answer.json["pathways"];
  if (pathways.kind() != JSONValue::Kind::Array) return 0;
  double sum = 0;
  // Tells "no readable pathway" from a sum of 0. Without it, an answer of 0.6 with no pathways
  // would show a gap of 0.6 and be marked down.
  bool any = false;
  for (const JSONValue& pathway : pathways.arrayValue()) {
    if (!pathway.objectValue()) continue;
    const std::optional<double> p = pathway["probability"].doubleValue();
    if (!p || !std::isfinite(*p)) continue;
    // Scaled one by one before summing: pathways of 30 and 20 give 0.5, which against a
    // probability of 0.6 is a gap of 0.1.
    sum += percentScaled(*p);
    any = true;
  }
  return any ? std::abs(sum - answer.probability) : 0;
}

bool largePathwayGap(double gap) { return gap > kPathwayGapLimit + kSlack; }

// With skill 1.2 and quality 0.6 the weight is 1.2 × 0.8 = 0.96; a large pathway gap lowers it to
// 0.672.
double answerWeight(const PanelAnswer& answer, const SkillTable& skills) {
  double weight = skill(skills, answer.provider.id) * qualityFactor(answer.quality);
  if (largePathwayGap(pathwayGap(answer))) weight *= kPathwayMarkDown;
  return weight;
}

std::optional<double> relayProbability(const JSONValue& answer) {
  if (!answer.objectValue()) return std::nullopt;
  const JSONValue& drivers = answer["drivers"];
  if (drivers.kind() != JSONValue::Kind::Array || drivers.arrayValue().empty()) return std::nullopt;
  const std::optional<double> probability = answer["probability"].doubleValue();
  if (!probability) return std::nullopt;
  // The percentage reading and the clamp happen here, so a stated 100 ends as 0.995.
  return answerProbability(*probability);
}

std::string relayModel(const JSONValue& answer) {
  const std::string model = text::trimmed(answer["model"].stringValue().value_or(""));
  if (model.empty()) return std::string(kSentrel);
  return "sentrel (" + text::prefixCharacters(model, 40) + ")";
}

PanelAnswer relayMember(const JSONValue& answer, double probability) {
  PanelAnswer member;
  member.provider = relayProvider();
  member.model = relayModel(answer);
  member.probability = probability;
  const std::optional<double> quality = answer.objectValue() ? answer["quality"].doubleValue() : std::nullopt;
  // NaN is ruled out first because clamp would let it through into the weight. Infinite values
  // clamp to 0 or 1.
  member.quality = quality && !std::isnan(*quality) ? std::clamp(*quality, 0.0, 1.0) : 0.5;
  member.json = answer;
  return member;
}

std::vector<Forecast> absentMembers(Engine& engine, std::int64_t questionID, const std::set<std::string>& answered,
                                    double withinSeconds) {
  std::set<std::string, std::less<>> members;
  for (const ProviderConfig& c : engine.registry().providers()) {
    if (c.enabled && c.inPanel) members.insert(c.id);
  }
  if (engine.registry().settings().relayForecasts) members.insert(std::string(kSentrel));
  const TimePoint now = engine.clock().now();
  std::map<std::string, Forecast, std::less<>> newest;  // by source, ascending
  // The question's newest rows as ForecastStore::forecasts reads them, walked in place: only the few
  // rows taken become records.
  const auto wanted = [&](std::string_view source, TimePoint createdAt) {
    // Rows come newest first, so the first one accepted for a source is its latest and older ones
    // are refused.
    if (!members.contains(source) || newest.contains(source)) return false;
    if (now - createdAt > withinSeconds) return false;
    return !answered.contains(std::string(source));
  };
  const bool read = ForecastStore(engine.store().db(), engine.clock())
                        .scanNewest(questionID, kAbsentRowsRead, wanted, [&](Forecast&& f) {
                          std::string source = f.source;
                          newest.emplace(std::move(source), std::move(f));
                        });
  // A failed read also discards the rows already gathered, so a partial list is never carried.
  if (!read) return {};  // as no rows
  std::vector<Forecast> result;
  result.reserve(newest.size());
  for (auto& [source, row] : newest) result.push_back(std::move(row));
  return result;
}

std::vector<CarriedMember> carriedMembers(const std::vector<Forecast>& rows, const SkillTable& skills) {
  std::vector<CarriedMember> carried;
  for (const Forecast& row : rows) {
    // Tests whether a confidence is stored, not its value: a stored 0 gives 0.5, a missing one
    // 0.75. With skill 1 and confidence 0.8 the weight is 1 × 0.5 × 0.9 = 0.45.
    const double factor = row.confidence ? qualityFactor(*row.confidence) : kCarriedQualityFactor;
    carried.push_back({row.source, row.probability, row.createdAt, skill(skills, row.source) * kCarriedShare * factor});
  }
  return carried;
}

JSONValue toJSON(const CarriedMember& member) {
  return JSONValue::object(
      {{"source", member.source}, {"probability", member.probability}, {"from", TimeUtil::isoDay(member.from)}});
}

std::string carriedLogLine(const std::vector<CarriedMember>& members) {
  if (members.empty()) return "";
  std::string line = "Panel: ";
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (i > 0) line += "; ";
    // "Half weight" is fixed wording for kCarriedShare and must change along with it; skill and
    // confidence alter the actual weight further.
    line += fmt::sprintf("%s did not answer; its %.0f%% from %s is carried at half weight", members[i].source,
                         members[i].probability * 100, TimeUtil::isoDay(members[i].from));
  }
  return line;
}

}  // namespace drovi
