/*
 * Asks a reasoning model, one anchor question at a time, how other open questions depend on it,
 * and stores the usable replies as directed pairs. A provider and two questions are required
 * before anything else happens; then the questions are embedded, and after that the vectors and
 * known pairs are read once for the whole run. Candidates are numbered for the prompt, and
 * readItem turns the numbers in the answer back into question ids. Pairs are written as each
 * answer is read, so a run cut short keeps the earlier ones.
 */
#include "drovi/panel/cross_impact_estimation.h"

#include <algorithm>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "drovi/database/forecast_store.h"
#include "drovi/database/question_store.h"
#include "drovi/database/store.h"
#include "drovi/engine/engine.h"
#include "drovi/estimation/simulation_run.h"
#include "drovi/json/json_value.h"
#include "drovi/llm/llm.h"
#include "drovi/net/http.h"
#include "drovi/net/llm_error.h"
#include "drovi/panel/prompts.h"
#include "drovi/platform/text.h"
#include "drovi/probability/prob.h"
#include "drovi/providers/provider_registry.h"
#include "drovi/records/vector.h"

namespace drovi {

namespace {

constexpr std::size_t kAnchorTextCharacters = 60;
constexpr double kDefaultQuality = 0.5;

// The stored pair an answer item gives, or none when the item is not usable.
std::optional<CrossImpact> readItem(const JSONValue& item, const std::vector<CrossImpactOther>& entries,
                                    std::int64_t anchor, const std::string& provenance) {
  if (item.kind() != JSONValue::Kind::Object) return std::nullopt;
  const std::optional<std::int64_t> index = item["index"].intValue();
  const std::optional<double> yes = item["p_if_yes"].doubleValue();
  const std::optional<double> no = item["p_if_no"].doubleValue();
  // The index counts from 1, as the prompt entries do: with 5 entries, 1 to 5 are accepted and 5
  // reads entries[4]. The range is tested before the cast, so 0 or a negative number cannot wrap
  // into a huge position.
  if (!index || *index < 1 || *index > static_cast<std::int64_t>(entries.size()) || !yes || !no) return std::nullopt;
  CrossImpact pair;
  pair.a = anchor;
  pair.b = entries[static_cast<std::size_t>(*index - 1)].question.id;
  pair.pGivenA = Prob::clamp(*yes, Prob::kAnswerEpsilon);
  pair.pGivenNotA = Prob::clamp(*no, Prob::kAnswerEpsilon);
  // A quality outside the range is pulled to its edge, so 1.4 is stored as 1.0; it does not make
  // the item unusable.
  pair.confidence = std::clamp(item["quality"].doubleValue().value_or(kDefaultQuality), 0.0, 1.0);
  pair.provenance = provenance;
  pair.rationale = item["mechanism"].stringValue().value_or("");
  return pair;
}

}  // namespace

std::int64_t estimateCrossImpacts(Engine& engine, std::int64_t perQuestion) {
  // Without the test, -1 would turn into the largest size and let every candidate through. With k
  // at 0 the lists are cut to nothing, no request goes out and the result is 0.
  const std::size_t k = perQuestion < 0 ? 0 : static_cast<std::size_t>(perQuestion);
  const std::optional<ProviderConfig> provider = engine.registry().providerFor(ModelTask::reasoning);
  if (!provider) throw LLMError::notConfigured("No model is available. Start Ollama or add an API key in Settings.");
  const std::vector<std::pair<Question, double>> questions = crossImpactQuestions(engine.store());
  if (questions.size() < 2) {
    throw LLMError::notConfigured("Cross-impact needs at least two open questions that have a probability.");
  }

  // This has to come before the vectors are read below, or questions embedded just now would be
  // passed over as having none.
  engine.embedQuestions();
  Store& store = engine.store();
  const std::unordered_map<std::int64_t, std::vector<float>> vectors =
      QuestionStore(store.db(), engine.clock()).questionEmbeddings(true);
  // The key keeps its direction: a stored (3, 7) stops anchor 3 from asking about 7, but anchor 7
  // may still ask about 3.
  std::set<std::pair<std::int64_t, std::int64_t>> existing;
  for (const CrossImpact& pair : ForecastStore(store.db(), engine.clock()).crossImpacts(true))
    existing.emplace(pair.a, pair.b);

  std::int64_t written = 0;
  std::optional<SQLiteError> unstored;  // the first write that failed
  std::int64_t unstoredCells = 0;
  for (const auto& [anchor, anchorProbability] : questions) {
    const auto anchorVector = vectors.find(anchor.id);
    if (anchorVector == vectors.end()) continue;

    // Candidates with their similarity, in question order, then the k most similar.
    std::vector<std::pair<float, std::size_t>> scored;
    for (std::size_t q = 0; q < questions.size(); ++q) {
      const Question& other = questions[q].first;
      if (other.id == anchor.id || existing.count({anchor.id, other.id})) continue;
      const auto otherVector = vectors.find(other.id);
      if (otherVector == vectors.end()) continue;
      const std::vector<float>& a = anchorVector->second;
      const std::vector<float>& b = otherVector->second;
      // Vectors that cannot be compared score 0 and stay in the list, so such a question can still
      // be chosen when fewer than k others score higher.
      const float score = !a.empty() && a.size() == b.size() ? Vector::dot(a, b) : 0.0f;
      scored.emplace_back(score, q);
    }
    // The stable sort leaves equal scores in question order, so ties at the cut are settled the
    // same way for the same input.
    std::stable_sort(scored.begin(), scored.end(), [](const auto& x, const auto& y) { return x.first > y.first; });
    if (scored.size() > k) scored.resize(k);
    if (scored.empty()) continue;

    std::vector<CrossImpactOther> entries;
    for (std::size_t e = 0; e < scored.size(); ++e) {
      const auto& [question, probability] = questions[scored[e].second];
      // The number given here is the one readItem looks up, so entries must keep this order until
      // the answer is read.
      entries.push_back({static_cast<std::int64_t>(e + 1), question, probability});
    }
    engine.log("Cross-impact of \"" + text::prefixCharacters(anchor.text, kAnchorTextCharacters) + "\" on " +
               std::to_string(entries.size()) + " questions");
    LLMResponse response;
    try {
      response = engine.call(*provider, provider->model,
                             Prompts::crossImpact(anchor, anchorProbability, entries, engine.clock()));
    } catch (const LLMError& error) {
      if (error.kind() == LLMError::Kind::OverBudget) throw;
      engine.log(std::string("Cross-impact failed for one question: ") + error.what());
      continue;
    } catch (const TransportError& error) {
      engine.log(std::string("Cross-impact failed for one question: ") + error.what());
      continue;
    }

    const std::string provenance = provider->id + "/" + response.model;
    const JSONValue answer = response.json.value_or(JSONValue());
    for (const JSONValue& item : answer["impacts"].arrayValue()) {
      const std::optional<CrossImpact> pair = readItem(item, entries, anchor.id, provenance);
      if (!pair) continue;
      // Only cells that landed count; a cell that cannot be stored is logged below, and the
      // others go on.
      try {
        if (ForecastStore(store.db(), engine.clock()).upsertCrossImpact(*pair)) ++written;
      } catch (const SQLiteError& error) {
        // Only the first error is kept, for the log line and a possible throw; later ones just
        // raise the count.
        if (!unstored) unstored = error;
        ++unstoredCells;
      }
    }
  }
  if (unstored) {
    engine.log("Cross-impact matrix: " + std::to_string(unstoredCells) +
               " cells could not be stored (first: " + unstored->what() + ")");
    // A partial success is still a result: with 3 cells stored and 2 refused the function returns
    // 3.
    if (written == 0) throw *unstored;
  }
  engine.log("Cross-impact matrix: " + std::to_string(written) + " cells written");
  return written;
}

}  // namespace drovi
