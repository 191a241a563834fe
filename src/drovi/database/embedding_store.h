#pragma once
// The stored vectors as the engine's start-up work keeps them (engine_prepare.cpp): forgetting
// every vector when the embedding backend changes, and the questions still to be embedded.
// The vectors themselves are written (and forgotten) by the stores of their tables: NodeStore,
// QuestionStore, RuleStore and ReferenceCaseStore.
//
// Failure: forgetAllVectors throws SQLiteError (nothing is cleared then); a reader's failing
// statement reads as no rows. A damaged database file is the exception: its DatabaseDamagedError passes
// through, as from every store operation.
//
// Thread safety: every operation may be called from any thread; each statement takes the
// database's lock for its own duration. Lifetime: the store keeps a reference to the
// database, which must outlive it; it is cheap to make one where it is needed.

#include <cstdint>
#include <string>
#include <vector>

#include "drovi/database/sqlite_db.h"

namespace drovi {

class EmbeddingStore {
 public:
  explicit EmbeddingStore(SQLiteDB& db) : db_(db) {}

  // Removes the vector of every node, question, rule and reference case, in one transaction,
  // so that each is embedded again. Throws SQLiteError; every vector is kept then.
  void forgetAllVectors();
  // As forgetAllVectors, but a failing statement throws its SQLiteError: for a caller that
  // clears inside its own transaction and must not go on with some tables cleared.
  void forgetAllVectorsChecked();

  // How many rows still lack a vector. Throws SQLiteError.
  struct MissingVectors {
    std::int64_t nodes = 0;
    std::int64_t questions = 0;
    std::int64_t rules = 0;
  };
  MissingVectors missingVectors();

  // The lengths, in bytes and ascending, that the stored vectors of nodes, questions, rules and
  // reference cases have (the empty vector left out): one length when every vector came from
  // one backend. Throws SQLiteError.
  std::vector<std::int64_t> vectorLengths();

  // A question without a vector: its id and the texts it is embedded by.
  struct UnembeddedQuestion {
    std::int64_t id = 0;
    std::string text;
    std::string criteria;
  };
  // Every question without a vector, in the table's order.
  std::vector<UnembeddedQuestion> unembeddedQuestions();

 private:
  SQLiteDB& db_;
};

}  // namespace drovi
