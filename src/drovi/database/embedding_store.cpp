#include "drovi/database/embedding_store.h"

#include "drovi/database/database_errors.h"
#include "drovi/database/statements.h"

namespace drovi {

namespace {

DROVI_SQL(kForgetNodeVectors, "UPDATE node_vector SET embedding = NULL WHERE embedding IS NOT NULL");
DROVI_SQL(kForgetQuestionVectors, "UPDATE question SET embedding = NULL");
DROVI_SQL(kForgetRuleVectors, "UPDATE rule SET embedding = NULL");
DROVI_SQL(kForgetCaseVectors, "UPDATE reference_case SET embedding = NULL");
DROVI_SQL(kNodesWithoutVector, "SELECT count(*) FROM node_vector WHERE embedding IS NULL");
DROVI_SQL(kQuestionsWithoutVector, "SELECT count(*) FROM question WHERE embedding IS NULL");
DROVI_SQL(kRulesWithoutVector, "SELECT count(*) FROM rule WHERE embedding IS NULL");
DROVI_SQL(kUnembeddedQuestionTexts, "SELECT id, text, criteria FROM question WHERE embedding IS NULL");

}  // namespace

void EmbeddingStore::forgetAllVectors() {
  db_.transaction([&] {
    for (const Statement statement :
         {kForgetNodeVectors, kForgetQuestionVectors, kForgetRuleVectors, kForgetCaseVectors}) {
      db_.execute(statement);
    }
  });
}

void EmbeddingStore::forgetAllVectorsChecked() {
  for (const Statement statement :
       {kForgetNodeVectors, kForgetQuestionVectors, kForgetRuleVectors, kForgetCaseVectors}) {
    db_.execute(statement);
  }
}

EmbeddingStore::MissingVectors EmbeddingStore::missingVectors() {
  return {.nodes = db_.scalarInt(kNodesWithoutVector),
          .questions = db_.scalarInt(kQuestionsWithoutVector),
          .rules = db_.scalarInt(kRulesWithoutVector)};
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
