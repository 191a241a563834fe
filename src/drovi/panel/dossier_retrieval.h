#pragma once
// The dossier's four ranked lists drawn from the knowledge graph: the current events most
// relevant to a question, historical analogues, the recurring patterns and the human factors
// behind it. They combine vector similarity to the question, keyword matches, the question
// profile, each event's weight and the graph's typed edges, spreading activation from the
// best current events to the patterns and factors they instantiate, and from the patterns to
// historical events that share them.
//
// Relations read: "involves" (event -> entity), "instance_of" (event -> pattern),
// "expresses" (event -> factor), "driven_by" (pattern -> factor).
//
// Nothing here throws: a failed database read counts as empty, and a search on an empty index
// or with a vector of another dimension finds nothing. Everything is computed afresh on each
// call (no state); callable from any thread, the indexes and the store guard themselves.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace drovi {

class Engine;
class Store;
class VectorIndex;
class Lexicon;
struct QuestionProfile;

// A node and its score in one ranking.
struct RankedNode {
  std::int64_t id = 0;
  double score = 0;
  bool operator==(const RankedNode&) const = default;
};

// The four lists, best first (equal scores by id).
struct DossierRankings {
  std::vector<RankedNode> topEvents;  // at most 10 current events, activation (may exceed 1)
  std::vector<RankedNode> analogues;  // at most 8 historical events, analogue score
  std::vector<RankedNode> patterns;   // at most 7 pattern nodes, activation
  std::vector<RankedNode> factors;    // at most 10 factor nodes, activation
};

// The rankings for a question's query vector and query text, with its profile when it has
// one (null: ranked from the wording alone), over the engine's store and indexes.
DossierRankings dossierRankings(Engine& engine, std::span<const float> queryVector, const std::string& queryText,
                                const QuestionProfile* profile);
// The same over the given store and indexes.
DossierRankings dossierRankings(Store& store, const VectorIndex& index, const Lexicon& lexicon,
                                std::span<const float> queryVector, const std::string& queryText,
                                const QuestionProfile* profile);

}  // namespace drovi
