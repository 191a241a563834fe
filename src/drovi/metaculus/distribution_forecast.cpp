// The distribution path of the forecasting site's bot: a dossier for an unsaved question, the
// panel's members asked one at a time, their answers pooled with equal weights, the pooled
// forecast checked as the site would check it, posted, marked and commented.
//
// Nothing is stored for these questions but the bot's markers, the log lines and the usage
// rows the gateway writes: the question is never saved, so no forecast or trace row can
// point at it.

#include "drovi/metaculus/distribution_forecast.h"

#include <cmath>
#include <exception>
#include <map>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/printf.h>

#include "drovi/database/settings_store.h"
#include "drovi/database/sqlite_db.h"
#include "drovi/database/store.h"
#include "drovi/engine/engine.h"
#include "drovi/estimation/question_search.h"
#include "drovi/json/json_value.h"
#include "drovi/llm/llm.h"
#include "drovi/metaculus/cdf.h"
#include "drovi/metaculus/distribution_answers.h"
#include "drovi/metaculus/metaculus_client.h"
#include "drovi/metaculus/metaculus_prompts.h"
#include "drovi/metaculus/metaculus_round.h"
#include "drovi/net/http.h"
#include "drovi/net/llm_error.h"
#include "drovi/panel/dossier.h"
#include "drovi/platform/text.h"
#include "drovi/providers/provider_registry.h"

namespace drovi {

namespace {

constexpr std::size_t kCriteriaCharacters = 1500;
constexpr std::size_t kDetailsCharacters = 4000;
constexpr std::size_t kTitleCharacters = 60;
constexpr std::size_t kReasoningCharacters = 700;
// How far the pooled option probabilities may sum away from 1 and still be posted.
constexpr double kChoiceSumTolerance = 1e-9;

const std::string kDossierWords =
    "a dossier (recent events, historical analogues, similar resolved questions, expert rules)";

// One member's answer: the provider's display name and the answer's JSON.
struct MemberAnswer {
  std::string name;
  JSONValue json;
};

// What goes into the post and the texts.
struct Pooled {
  JSONValue cdf;         // the "continuous_cdf" value, or null on the choice path
  JSONValue categories;  // the "probability_yes_per_category" value, or null on the numeric path
  std::string summary;
};

// The question the dossier and the search decision see; never written to the database.
Question unsavedQuestion(const Metaculus::OpenQuestion& question, TimePoint now) {
  Question local;
  local.id = 0;
  local.text = question.title;
  local.criteria = text::prefixCharacters(question.text, kCriteriaCharacters);
  local.deadline = question.resolves;
  local.status = QuestionStatus::Open;
  local.origin = "metaculus";
  local.externalID = std::to_string(question.questionID);
  local.createdAt = now;
  return local;
}

// The dossier text, empty when the assembly fails.
std::string dossierText(Engine& engine, const Question& question) {
  try {
    return assembleDossier(engine, question).text;
  } catch (const ServiceError&) {  // the embedder failed
    return {};
  }
}

// The answers of the members that answered with JSON, in the members' order. A member whose
// call fails is left out.
std::vector<MemberAnswer> askMembers(Engine& engine, const std::vector<ProviderConfig>& members,
                                     const LLMRequest& request, bool search) {
  std::vector<MemberAnswer> answers;
  for (const ProviderConfig& member : members) {
    LLMRequest copy = request;
    copy.effort = engine.registry().settings().forecastEffort;
    if (search) copy = searching(copy, member, engine.clock().now());
    try {
      LLMResponse response = engine.call(member, member.model, copy);
      if (response.json) answers.push_back({member.name, std::move(*response.json)});
    } catch (const LLMError&) {
      // Budget, cap, rest or refusal: this member sits this question out.
    } catch (const TransportError&) {
      // So does a member that cannot be reached.
    }
  }
  return answers;
}

Pooled poolNumeric(const std::vector<MemberAnswer>& answers, const NumericSpec& axis) {
  std::vector<WeightedCDF> usable;
  for (const MemberAnswer& answer : answers) {
    if (std::optional<std::vector<double>> cdf = CDF::raw(answerPercentiles(answer.json), axis)) {
      usable.push_back({std::move(*cdf), 1.0});
    }
  }
  const std::optional<std::vector<double>> pooled = CDF::pooled(usable, axis);
  if (!pooled || !CDF::acceptable(*pooled, axis)) throw LLMError::badAnswer(CDF::kRefused);

  JSONValue::Array points(pooled->begin(), pooled->end());
  const std::string summary =
      fmt::sprintf("median %s, 80%% range %s to %s", Engine::number(CDF::quantile(*pooled, 0.5, axis)),
                   Engine::number(CDF::quantile(*pooled, 0.1, axis)),
                   Engine::number(CDF::quantile(*pooled, 0.9, axis))) +
      " (" + std::to_string(usable.size()) + " of " + std::to_string(answers.size()) +
      " members gave usable percentiles)";
  return {JSONValue(std::move(points)), JSONValue(), summary};
}

// Whether the site takes these option probabilities: exactly the listed options, each finite
// and above 0, summing to 1.
bool acceptableChoice(const std::map<std::string, double>& probabilities, const std::vector<std::string>& options) {
  double sum = 0;
  for (const std::string& option : options) {
    const auto it = probabilities.find(option);
    if (it == probabilities.end() || !std::isfinite(it->second) || it->second <= 0) return false;
  }
  for (const auto& entry : probabilities) {
    bool listed = false;
    for (const std::string& option : options) listed = listed || option == entry.first;
    if (!listed) return false;
    sum += entry.second;
  }
  return std::fabs(sum - 1) <= kChoiceSumTolerance;
}

Pooled poolChoice(const std::vector<MemberAnswer>& answers, const std::vector<std::string>& options) {
  std::vector<WeightedChoice> members;
  members.reserve(answers.size());
  for (const MemberAnswer& answer : answers) {
    members.push_back({answerOptionProbabilities(answer.json, options), 1.0});
  }
  const std::optional<std::map<std::string, double>> pooled = Choice::pooled(members, options);
  if (!pooled || !acceptableChoice(*pooled, options)) throw LLMError::badAnswer(Choice::kRefused);

  JSONValue::Object categories;
  for (const auto& entry : *pooled) categories.emplace(entry.first, JSONValue(entry.second));
  std::vector<std::string> parts;
  parts.reserve(options.size());
  for (const std::string& option : options) {
    const auto it = pooled->find(option);
    parts.push_back(fmt::sprintf("%s %.0f%%", option, (it == pooled->end() ? 0.0 : it->second) * 100));
  }
  return {JSONValue(), JSONValue(std::move(categories)), text::joined(parts, ", ")};
}

std::string commentText(const std::vector<MemberAnswer>& answers, const std::string& summary) {
  std::string comment = answers.size() == 1 ? "Drovi: one AI model forecasting from " + kDossierWords + "."
                                            : "Drovi: a panel of " + std::to_string(answers.size()) +
                                                  " AI models, each forecasting alone from " + kDossierWords +
                                                  "; pooled with equal weights.";
  comment += "\n\nPooled: " + summary + "\n\n";
  for (const MemberAnswer& answer : answers) {
    const std::string reasoning = answer.json["reasoning"].stringValue().value_or("");
    comment += "- " + answer.name + ": " + text::prefixCharacters(reasoning, kReasoningCharacters) + "\n";
  }
  return comment;
}

}  // namespace

void forecastDistributionOnMetaculus(Engine& engine, const Metaculus::OpenQuestion& question,
                                     const std::string& tournament) {
  const Question local = unsavedQuestion(question, engine.clock().now());
  const bool search = searchesFor(engine, local);
  std::string dossier = dossierText(engine, local);
  if (search) dossier += questionSearchSection(engine, local);
  const std::string details = text::prefixCharacters(question.text, kDetailsCharacters);

  std::vector<ProviderConfig> members;
  for (ProviderConfig& provider : engine.registry().panel()) {
    if (!engine.restingUntil(provider, engine.clock().now())) members.push_back(std::move(provider));
  }
  if (members.empty()) throw LLMError::notConfigured("No model is ready to forecast.");

  const bool numeric = question.scale && question.type != "multiple_choice";
  const LLMRequest request =
      numeric
          ? Prompts::numericForecast(question.title, details, question.unit, *question.scale, dossier, engine.clock())
          : Prompts::choiceForecast(question.title, details, question.options, dossier, engine.clock());

  const std::vector<MemberAnswer> answers = askMembers(engine, members, request, search);
  if (answers.empty()) throw LLMError::failed("No panel member answered.");

  const Pooled pooled = numeric ? poolNumeric(answers, *question.scale) : poolChoice(answers, question.options);

  const JSONValue body = JSONValue::array({JSONValue::object({
      {"question", JSONValue(question.questionID)},
      {"source", JSONValue("api")},
      {"probability_yes", JSONValue()},
      {"probability_yes_per_category", pooled.categories},
      {"continuous_cdf", pooled.cdf},
  })});
  const std::string id = std::to_string(question.questionID);
  const std::string title = text::prefixCharacters(question.title, kTitleCharacters);
  // The comment is kept before the forecast leaves: should the run end before it is sent,
  // the round that finds the forecast on the site sends this text (nothing else holds it).
  const std::string comment = commentText(answers, pooled.summary);
  SettingsStore(engine.store().db()).set("metaculus.comment." + id, comment);
  postMetaculusForecast(engine, question, body, "");
  engine.log("Metaculus (" + tournament + "): forecast " + question.type + " \"" + title + "\": " + pooled.summary);

  // Its text is kept (above) for the next round.
  const auto commentFailed = [&] {
    engine.log("Metaculus: the comment on \"" + title + "\" failed; trying again next round");
  };
  try {
    sendMetaculusComment(engine, question, comment, "forecast:");
  } catch (const ServiceError&) {  // not reached, or an error status
    commentFailed();
  } catch (const SQLiteError&) {  // its mark could not be stored: nothing was sent
    commentFailed();
  }
}

}  // namespace drovi
