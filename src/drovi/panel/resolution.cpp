/*
 * Asks a model whether a question has been settled, and measures how past forecasts fared against
 * known outcomes. checkResolution loads the question, picks a provider, makes the call and passes
 * the response to readResolution, which needs neither engine nor store. Separately, scores and
 * calibration each read the resolved forecasts afresh and reshape them into the inputs Prob
 * computes from.
 */
#include "drovi/panel/resolution.h"

#include <optional>
#include <utility>

#include "drovi/database/forecast_store.h"
#include "drovi/database/question_store.h"
#include "drovi/database/store.h"
#include "drovi/engine/engine.h"
#include "drovi/json/json_value.h"
#include "drovi/panel/prompts.h"
#include "drovi/providers/model_tasks.h"
#include "drovi/providers/provider_registry.h"

namespace drovi {

namespace {

// The number of equal bins of the reliability table.
constexpr int kCalibrationBins = 10;

}  // namespace

ResolutionSuggestion checkResolution(Engine& engine, std::int64_t questionID) {
  // Read first because the request is built from the whole question, not just its id.
  const std::optional<Question> question = QuestionStore(engine.store().db(), engine.clock()).question(questionID);
  if (!question) throw LLMError::notConfigured("That question no longer exists.");
  const std::optional<ProviderConfig> provider = engine.registry().providerFor(ModelTask::resolution);
  if (!provider) {
    throw LLMError::notConfigured(
        "Checking an outcome needs a provider with search tools. Add a Grok, Claude or Gemini key.");
  }
  const LLMResponse response = engine.call(*provider, provider->model, Prompts::resolution(*question, engine.clock()));
  return readResolution(response);
}

ResolutionSuggestion readResolution(const LLMResponse& response) {
  const std::string firstCitation = response.citations.empty() ? std::string() : response.citations.front();
  std::string status = "open";
  ResolutionSuggestion suggestion;
  // Set before the JSON is looked at, so the citation stands unless the answer gives its own
  // address.
  suggestion.source = firstCitation;
  if (response.json && response.json->objectValue()) {
    const JSONValue& answer = *response.json;
    if (auto text = answer["status"].stringValue()) status = std::move(*text);
    if (auto text = answer["evidence"].stringValue()) suggestion.evidence = std::move(*text);
    if (auto text = answer["source_url"].stringValue()) suggestion.source = std::move(*text);
  }
  // Unknown wording falls back to open, so an answer such as "settled" is never taken for an
  // outcome.
  suggestion.status = questionStatusFromText(status).value_or(QuestionStatus::Open);
  return suggestion;
}

std::vector<Prob::Score> scores(Engine& engine) {
  std::vector<Prob::ScoreInput> inputs;
  // The reference is not const so that the source text can be moved out; r.source must not be read
  // after the push.
  for (ResolvedForecast& r : ForecastStore(engine.store().db(), engine.clock()).resolvedForecasts()) {
    inputs.push_back({std::move(r.source), r.probability, r.outcome});
  }
  return Prob::scores(inputs);
}

std::vector<Prob::CalibrationBin> calibration(Engine& engine, std::string_view source) {
  std::vector<Prob::CalibrationInput> inputs;
  for (const ResolvedForecast& r : ForecastStore(engine.store().db(), engine.clock()).resolvedForecasts()) {
    // Filtering comes before binning, so the counts in a bin belong to this source alone.
    if (r.source == source) inputs.push_back({r.probability, r.outcome});
  }
  return Prob::calibration(inputs, kCalibrationBins);
}

}  // namespace drovi
