#include "drovi/database/embedding_store.h"

#include "drovi/database/database_errors.h"
#include "drovi/database/statements.h"

namespace drovi {

namespace {

DROVI_SQL(kForgetNodeVectors, "UPDATE node SET embedding = NULL");
DROVI_SQL(kForgetQuestionVectors, "UPDATE question SET embedding = NULL");
DROVI_SQL(kForgetRuleVectors, "UPDATE rule SET embedding = NULL");
DROVI_SQL(kForgetCaseVectors, "UPDATE reference_case SET embedding = NULL");
DROVI_SQL(kUnembeddedQuestionTexts, "SELECT id, text, criteria FROM question WHERE embedding IS NULL");
DROVI_SQL(kNodeRowCount, "SELECT count(*) FROM node");
DROVI_SQL(kEmbeddedNodeVectors, "SELECT id, kind, subkind, embedding FROM node WHERE embedding IS NOT NULL");

}  // namespace

void EmbeddingStore::forgetAllVectors() {
  for (const std::string_view statement :
       {kForgetNodeVectors, kForgetQuestionVectors, kForgetRuleVectors, kForgetCaseVectors}) {
    orEmpty([&] { db_.execute(statement); });
  }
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

std::int64_t EmbeddingStore::nodeRowCount() { return db_.scalarInt(kNodeRowCount); }

void EmbeddingStore::forEachNodeVector(const NodeVectorVisitor& visit) {
  db_.forEachRow(kEmbeddedNodeVectors, {}, [&](const Row& row) {
    // A row whose vector is not a blob (a hand-edited file) has none.
    if (const auto blob = row.blobView(3)) visit(row.int64(0), row.textView(1), row.textView(2), *blob);
  });
}

}  // namespace drovi
