#include "drovi/database/embedding_store.h"

#include "drovi/database/database_errors.h"
#include "drovi/database/node_store.h"
#include "drovi/database/question_store.h"
#include "drovi/database/reference_case_store.h"
#include "drovi/database/rule_store.h"
#include "drovi/database/statements.h"

namespace drovi {

namespace {

DROVI_SQL(kNodesWithoutVector, "SELECT count(*) FROM node_vector WHERE embedding IS NULL");
DROVI_SQL(kQuestionsWithoutVector, "SELECT count(*) FROM question WHERE embedding IS NULL");
DROVI_SQL(kRulesWithoutVector, "SELECT count(*) FROM rule WHERE embedding IS NULL");
DROVI_SQL(kUnembeddedQuestionTexts, "SELECT id, text, criteria FROM question WHERE embedding IS NULL");
// length() of a blob reads the row's header, not the vector.
DROVI_SQL(kVectorLengths,
          "SELECT length(embedding) AS bytes FROM node_vector WHERE length(embedding) > 0 "
          "UNION SELECT length(embedding) FROM question WHERE length(embedding) > 0 "
          "UNION SELECT length(embedding) FROM rule WHERE length(embedding) > 0 "
          "UNION SELECT length(embedding) FROM reference_case WHERE length(embedding) > 0 ORDER BY bytes");

}  // namespace

void EmbeddingStore::forgetAllVectors() {
  db_.transaction([&] { forgetAllVectorsChecked(); });
}

void EmbeddingStore::forgetAllVectorsChecked() {
  NodeStore(db_).forgetVectors();
  QuestionStore(db_).forgetVectors();
  RuleStore(db_).forgetVectors();
  ReferenceCaseStore(db_).forgetVectors();
}

EmbeddingStore::MissingVectors EmbeddingStore::missingVectors() {
  return {.nodes = db_.scalarInt(kNodesWithoutVector),
          .questions = db_.scalarInt(kQuestionsWithoutVector),
          .rules = db_.scalarInt(kRulesWithoutVector)};
}

std::vector<std::int64_t> EmbeddingStore::vectorLengths() {
  std::vector<std::int64_t> lengths;
  for (const Row& row : db_.query(kVectorLengths)) lengths.push_back(row.int64("bytes"));
  return lengths;
}

std::vector<EmbeddingStore::UnembeddedQuestion> EmbeddingStore::unembeddedQuestions() {
  return orEmpty([&] {
    std::vector<UnembeddedQuestion> questions;
    for (const Row& row : db_.query(kUnembeddedQuestionTexts)) {
      questions.push_back({row.int64("id"), row.text("text"), row.text("criteria")});
    }
    return questions;
  });
}

}  // namespace drovi
