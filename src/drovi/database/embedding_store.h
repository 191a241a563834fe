#pragma once
// The stored vectors as the engine's start-up work keeps them (engine_prepare.cpp): forgetting
// every vector when the embedding backend changes, and the questions still to be embedded;
// and the node vectors as the vector index loads them (graph/vector_index.h). The vectors
// themselves are written through Store::setEmbedding and Store::setQuestionEmbedding.
//
// Failure: forgetAllVectors and unembeddedQuestions throw no SQLiteError: a failing statement
// changes nothing or reads as no rows. nodeRowCount and forEachNodeVector throw theirs, so
// that a load failing part way can be dropped whole by its caller. A damaged database file's
// DatabaseDamagedError passes through every operation, as from every store operation.
//
// Thread safety: every operation may be called from any thread; each statement takes the
// database's lock for its own duration. Lifetime: the store keeps a reference to the
// database, which must outlive it; it is cheap to make one where it is needed.

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "drovi/database/sqlite_db.h"

namespace drovi {

class EmbeddingStore {
 public:
  explicit EmbeddingStore(SQLiteDB& db) : db_(db) {}

  // Removes the vector of every node, question, rule and reference case, one table after
  // another, so that each is embedded again; a table whose statement fails keeps its vectors
  // and the others are still cleared.
  void forgetAllVectors();

  // A question without a vector: its id and the texts it is embedded by.
  struct UnembeddedQuestion {
    std::int64_t id = 0;
    std::string text;
    std::string criteria;
  };
  // Every question without a vector, in the table's order.
  std::vector<UnembeddedQuestion> unembeddedQuestions();

  // The number of node rows: at most as many vectors as that, to size a matrix once.
  std::int64_t nodeRowCount();

  // Calls `visit` with every node that has a vector, in the table's order: its id, its kind
  // and subkind as stored, and the vector's blob. The views are read in place and valid only
  // during the call; the database's lock is held throughout.
  using NodeVectorVisitor = std::function<void(std::int64_t id, std::string_view kind, std::string_view subkind,
                                               std::span<const std::uint8_t> blob)>;
  void forEachNodeVector(const NodeVectorVisitor& visit);

 private:
  SQLiteDB& db_;
};

}  // namespace drovi
