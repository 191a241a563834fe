#pragma once
// Lexicon: the keyword index over the graph's nodes. For any free text it gives every node
// that shares at least one keyword with the text a match score between 0 and 1, each
// keyword weighted by how rare it is among the indexed nodes (idf = ln(N / df + 1)). It
// lives in memory only: the engine's start-up fills it from the node table, and every writer
// of a node adds that node.
//
// Keywords (`tokens`): the text lower-cased, split at every code point that is not a letter,
// mark or number; pieces of fewer than 3 characters, stopwords and pieces without a letter
// dropped; a piece of 5 or more characters ending in "s" but not "ss" loses the "s".
//
// Thread safety: every member may be called from any thread; `load`, `add`, `scores` and
// `count` each hold the index's one lock for their whole run. Never fails (beyond memory).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

namespace drovi {

class Store;

class Lexicon {
 public:
  Lexicon();
  ~Lexicon();
  Lexicon(const Lexicon&) = delete;
  Lexicon& operator=(const Lexicon&) = delete;

  // The keywords of `text` (see above), without duplicates.
  static std::unordered_set<std::string> tokens(std::string_view text);

  // Empties the index, then indexes each (node id, text) in list order; a repeated id keeps
  // the text of its last entry.
  void load(const std::vector<std::pair<std::int64_t, std::string>>& nodes);

  // The engine's start-up load: one document per node row, in the order read, with the node's
  // id and as its text the title, one space and the summary (an id that is not a number reads
  // as 0, a title or summary that is not text as empty; database/node_store.h). The rows are
  // indexed as they are read, without this index's lock, and replace the old entries at
  // once at the end; a database error loads no document (the index is emptied), and a
  // damaged file throws DatabaseDamagedError with the index left as it was. Holds the
  // database's lock for the walk.
  void load(Store& store);

  // Replaces the entry of node `id` with the keywords of `text`. A keyword no node holds any
  // more still counts as held by one node when scoring.
  void add(std::int64_t id, std::string_view text);

  // For every node holding at least one keyword of `text`: the sum of the idf weights of the
  // keywords it holds over the sum for all the text's keywords (1 for a node holding them
  // all). Nodes holding none are absent; the empty map when the text has no keyword.
  std::unordered_map<std::int64_t, double> scores(std::string_view text) const;

  // The number of indexed nodes (a node whose text has no keyword counts).
  size_t count() const;

 private:
  using TokenID = std::uint32_t;
  using Slot = std::uint32_t;

  void insert(std::int64_t id, std::string_view text);  // lock held
  void clear();                                         // lock held
  void swapEntries(Lexicon& other);                     // lock held, other private

  // Looks keywords up by std::string_view without making a std::string.
  struct WordHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };

  mutable std::mutex lock_;
  std::unordered_map<std::string, TokenID, WordHash, std::equal_to<>> tokenIndex_;  // keyword -> its posting list
  std::vector<std::vector<Slot>> postings_;                                         // per keyword: the slots holding it
  std::unordered_map<std::int64_t, Slot> documents_;                                // node id -> slot
  std::vector<std::int64_t> slotIDs_;                                               // slot -> node id
  std::vector<std::vector<TokenID>> slotTokens_;                                    // slot -> its keywords
  mutable std::vector<double> accumulator_;                                         // per slot, scratch for `scores`
  mutable std::vector<Slot> touched_;                                               // slots with a score, scratch
  mutable std::string scratch_;                                                     // lower-cased text, scratch
};

}  // namespace drovi
