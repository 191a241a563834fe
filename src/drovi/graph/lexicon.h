#pragma once
// Lexicon: keyword matching over the graph's nodes. For any free text it gives every node
// that shares at least one keyword with the text a match score between 0 and 1, each
// keyword weighted by how rare it is among the nodes (idf = ln(N / df + 1), N the number of
// nodes, df the number holding the keyword, at least 1). It reads the keyword index the
// database keeps in step with every node's title and summary (database/keyword_store.h), so
// a search costs the blocks of its own keywords (a keyword every node holds is a bitmap per
// 65,536 nodes), and a node written by any process or transaction is matched by the next
// search once committed.
//
// Keywords (`tokens`): platform/words.h's keyword rule: the text lower-cased, split at every
// code point that is not a letter, mark or number; pieces of fewer than 3 characters,
// stopwords and pieces without a letter dropped; a piece of 5 or more characters ending in
// "s" but not "ss" loses the "s".
//
// Failure: `scores` and `count` throw SQLiteError when the index cannot be read
// (DatabaseDamagedError for a damaged file). Thread safety: every member may be called from
// any thread. Lifetime: keeps a reference to the database, which must outlive it.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

namespace drovi {

class SQLiteDB;

class Lexicon {
 public:
  explicit Lexicon(SQLiteDB& db) : db_(db) {}
  Lexicon(const Lexicon&) = delete;
  Lexicon& operator=(const Lexicon&) = delete;

  // The keywords of `text` (see above), without duplicates.
  static std::unordered_set<std::string> tokens(std::string_view text);

  // Node ids with their scores, in ascending ids, each id once.
  using Scores = std::vector<std::pair<std::int64_t, double>>;

  // For every node holding at least one keyword of `text`: the sum of the idf weights of the
  // keywords it holds over the sum for all the text's keywords (1 for a node holding them
  // all), read as one state of the database. Nodes holding none are absent; empty when the
  // text has no keyword.
  Scores scores(std::string_view text) const;

  // The number of nodes (a node whose text has no keyword counts).
  size_t count() const;

 private:
  SQLiteDB& db_;
};

}  // namespace drovi
