// The dossier's rankings: seeds from vector and keyword search, the profile's bodies and
// patterns, event weights, then activation spread along the graph's typed edges.
#include "drovi/panel/dossier_retrieval.h"
#include "drovi/database/weighing_store.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <optional>
#include <unordered_map>
#include <utility>

#include "drovi/database/graph_store.h"
#include "drovi/database/store.h"
#include "drovi/engine/engine.h"
#include "drovi/graph/lexicon.h"
#include "drovi/graph/vector_index.h"
#include "drovi/panel/question_profile.h"

namespace drovi {

namespace {

using Table = std::unordered_map<std::int64_t, double>;

// The list sizes.
constexpr std::size_t kEventSeeds = 40;
constexpr std::size_t kTopEvents = 10;
constexpr std::size_t kPatternHits = 6;
constexpr std::size_t kFactorHits = 6;
constexpr std::size_t kAnalogueHits = 12;
constexpr std::size_t kAnalogueHops = 5;
constexpr std::size_t kPatterns = 7;
constexpr std::size_t kAnalogues = 8;
constexpr std::size_t kFactors = 10;

// An event stays among the candidates from this activation on (the value itself stays).
constexpr double kEventCut = 0.4;
// The floor of the divisors: pattern total, pattern peak, shared peak.
constexpr double kFloor = 0.0001;

// Adds `amount` to the entry of `id`, making the entry (at 0) when it is new.
void add(Table& table, std::int64_t id, double amount) { table[id] += amount; }

double valueOr0(const Table& table, std::int64_t id) {
  const auto it = table.find(id);
  return it == table.end() ? 0 : it->second;
}

// The entries ranked by value, highest first (equal values by id), cut to `limit`.
std::vector<RankedNode> ranked(const Table& table, std::size_t limit) {
  std::vector<RankedNode> list;
  list.reserve(table.size());
  for (const auto& [id, value] : table) list.push_back({id, value});
  const auto better = [](const RankedNode& a, const RankedNode& b) {
    return a.score != b.score ? a.score > b.score : a.id < b.id;
  };
  const std::size_t keep = std::min(limit, list.size());
  std::partial_sort(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(keep), list.end(), better);
  list.resize(keep);
  return list;
}

std::vector<std::int64_t> ids(const std::vector<RankedNode>& list) {
  std::vector<std::int64_t> result;
  result.reserve(list.size());
  for (const RankedNode& node : list) result.push_back(node.id);
  return result;
}

// One search of the dossier: the query, no exclusions, a minimum score of -1 and the lexical
// boost; the kind, subkind, limit and minimum z-score vary.
class Searcher {
 public:
  Searcher(const VectorIndex& index, std::span<const float> query, Lexicon::Scores boost)
      : index_(index), query_(query) {
    options_.minScore = -1;
    options_.boost = std::move(boost);
  }

  std::vector<VectorIndex::Hit> operator()(NodeKind kind, std::optional<std::string> subkind, std::size_t limit,
                                           std::optional<double> minZ) {
    options_.kind = kind;
    options_.subkind = std::move(subkind);
    options_.limit = limit;
    options_.minZ = minZ;
    return index_.search(query_, options_);
  }

 private:
  const VectorIndex& index_;
  std::span<const float> query_;
  VectorIndex::SearchOptions options_;
};

std::vector<std::int64_t> keys(const Table& table) {
  std::vector<std::int64_t> result;
  result.reserve(table.size());
  for (const auto& [id, value] : table) result.push_back(id);
  return result;
}

std::string joined(const std::vector<std::string>& words) {
  std::string text;
  for (const std::string& word : words) {
    if (!text.empty()) text += ' ';
    text += word;
  }
  return text;
}

}  // namespace

DossierRankings dossierRankings(Engine& engine, std::span<const float> queryVector, const std::string& queryText,
                                const QuestionProfile* profile) {
  return dossierRankings(engine.store(), engine.index(), engine.lexicon(), queryVector, queryText, profile);
}

DossierRankings dossierRankings(Store& store, const VectorIndex& index, const Lexicon& lexicon,
                                std::span<const float> queryVector, const std::string& queryText,
                                const QuestionProfile* profile) {
  DossierRankings result;
  GraphStore graph(store.db());

  // Keywords: the profile's words, else the wording; the boost counts less without a profile.
  Lexicon::Scores boost = lexicon.scores(profile ? joined(profile->keywords) : queryText);
  const double boostScale = profile ? 0.6 : 0.35;
  for (auto& [id, score] : boost) score *= boostScale;
  // Handed over, not copied: a common keyword may boost every node of a large graph.
  Searcher search(index, queryVector, std::move(boost));

  // Current events: similarity, then the profile's bodies and patterns, then the weights.
  Table events;
  for (const VectorIndex::Hit& hit : search(NodeKind::Event, "current", kEventSeeds, std::nullopt)) {
    events[hit.id] = hit.relevance();
  }
  if (profile) {
    Table bodies;  // node -> how many of the profile's bodies it involves
    for (const GraphStore::NeighbourEdge& edge : graph.neighbours(profile->entities)) {
      if (edge.relation == "involves") add(bodies, edge.to, 1);
    }
    for (const auto& [id, count] : bodies) add(events, id, 0.6 * std::min(count, 2.0));

    double patternTotal = 0;
    for (const auto& [id, weight] : profile->patterns) patternTotal += weight;
    patternTotal = std::max(patternTotal, kFloor);
    // Only events linked to one of the profile's patterns can sum above 0: every other term
    // is min(w, 0).
    for (const auto& [event, targets] : graph.loadings("instance_of", "current", keys(profile->patterns))) {
      double overlap = 0;
      for (const auto& [target, w] : targets) overlap += std::min(w, valueOr0(profile->patterns, target));
      if (overlap > 0) add(events, event, 0.5 * overlap / patternTotal);
    }
  }
  if (!events.empty()) {
    const Table weights = WeighingStore(store.db()).effectiveWeights(keys(events));
    for (auto& [id, activation] : events) {
      const auto it = weights.find(id);
      if (it != weights.end()) activation *= 0.5 + std::min(it->second, 1.0);
    }
  }
  std::erase_if(events, [](const auto& entry) { return !(entry.second >= kEventCut); });
  result.topEvents = ranked(events, kTopEvents);
  Table frontier;
  for (const RankedNode& event : result.topEvents) frontier[event.id] = std::min(event.score, 1.0);

  // Patterns and factors: the profile's weights, similarity, and the hop from the frontier.
  Table patterns = profile ? profile->patterns : Table();
  Table factors = profile ? profile->factors : Table();
  for (const VectorIndex::Hit& hit : search(NodeKind::Pattern, std::nullopt, kPatternHits, 1.0)) {
    add(patterns, hit.id, 0.4 * hit.relevance());
  }
  for (const VectorIndex::Hit& hit : search(NodeKind::Factor, std::nullopt, kFactorHits, 1.2)) {
    add(factors, hit.id, 0.3 * hit.relevance());
  }
  for (const GraphStore::NeighbourEdge& edge : graph.neighbours(ids(result.topEvents))) {
    const double amount = 0.6 * edge.weight * valueOr0(frontier, edge.from);
    if (edge.relation == "instance_of") {
      add(patterns, edge.to, amount);
    } else if (edge.relation == "expresses") {
      add(factors, edge.to, amount);
    }
  }

  // Analogues by wording; without a profile their patterns join the pattern activation.
  Table analogues;
  const std::vector<VectorIndex::Hit> historical = search(NodeKind::Event, "historical", kAnalogueHits, 1.0);
  for (const VectorIndex::Hit& hit : historical) analogues[hit.id] = 0.5 * hit.relevance();
  if (!profile) {
    std::vector<std::int64_t> hops;
    for (std::size_t i = 0; i < historical.size() && i < kAnalogueHops; ++i) hops.push_back(historical[i].id);
    for (const GraphStore::NeighbourEdge& edge : graph.neighbours(hops)) {
      if (edge.relation == "instance_of") add(patterns, edge.to, edge.weight * valueOr0(analogues, edge.from));
    }
  }

  // The top patterns drive their factors.
  result.patterns = ranked(patterns, kPatterns);
  for (const GraphStore::NeighbourEdge& edge : graph.neighbours(ids(result.patterns))) {
    if (edge.relation == "driven_by") add(factors, edge.to, edge.weight * 0.5 * valueOr0(patterns, edge.from));
  }

  // Historical events that share the activated patterns, scaled so the best sharer gets 1.
  double patternPeak = kFloor;
  for (const auto& [id, activation] : patterns) patternPeak = std::max(patternPeak, activation);
  Table shared;
  // Only events linked to an activated pattern can sum above 0: every other term is 0.
  for (const auto& [event, targets] : graph.loadings("instance_of", "historical", keys(patterns))) {
    double sum = 0;
    for (const auto& [target, w] : targets) sum += w * valueOr0(patterns, target) / patternPeak;
    if (sum > 0) shared[event] = sum / std::sqrt(static_cast<double>(targets.size()));
  }
  double sharedPeak = kFloor;
  for (const auto& [id, score] : shared) sharedPeak = std::max(sharedPeak, score);
  for (const auto& [id, score] : shared) add(analogues, id, score / sharedPeak);

  result.analogues = ranked(analogues, kAnalogues);
  result.factors = ranked(factors, kFactors);
  return result;
}

}  // namespace drovi
