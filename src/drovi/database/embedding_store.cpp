#include "drovi/database/embedding_store.h"

#include "drovi/database/database_errors.h"
#include "drovi/database/node_store.h"
#include "drovi/database/question_store.h"
#include "drovi/database/reference_case_store.h"
#include "drovi/database/rule_store.h"
#include "drovi/database/statements.h"
#include "drovi/records/vector.h"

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

// The vectors of a rebuild. Each reader of what is still to be staged finds the rows without
// a staged row of the backend through the table's primary key.
DROVI_SQL(kUnstagedNodes,
          "SELECT n.id, n.title, n.summary FROM node AS n WHERE n.id > ?1 AND NOT EXISTS (SELECT 1 FROM "
          "staged_vector AS s WHERE s.kind = 'node' AND s.item_id = n.id AND s.backend = ?2) ORDER BY n.id LIMIT ?3");
DROVI_SQL(kUnstagedQuestions,
          "SELECT q.id, q.text, q.criteria FROM question AS q WHERE NOT EXISTS (SELECT 1 FROM staged_vector AS s "
          "WHERE s.kind = 'question' AND s.item_id = q.id AND s.backend = ?) ORDER BY q.id");
DROVI_SQL(kUnstagedRules,
          "SELECT r.id, r.title, r.cond, r.implication FROM rule AS r WHERE NOT EXISTS (SELECT 1 FROM staged_vector "
          "AS s WHERE s.kind = 'rule' AND s.item_id = r.id AND s.backend = ?) ORDER BY r.id");
DROVI_SQL(kUnstagedCounts,
          "SELECT (SELECT count(*) FROM node AS n WHERE NOT EXISTS (SELECT 1 FROM staged_vector AS s WHERE "
          "s.kind = 'node' AND s.item_id = n.id AND s.backend = ?1)) AS nodes, "
          "(SELECT count(*) FROM question AS q WHERE NOT EXISTS (SELECT 1 FROM staged_vector AS s WHERE "
          "s.kind = 'question' AND s.item_id = q.id AND s.backend = ?1)) AS questions, "
          "(SELECT count(*) FROM rule AS r WHERE NOT EXISTS (SELECT 1 FROM staged_vector AS s WHERE "
          "s.kind = 'rule' AND s.item_id = r.id AND s.backend = ?1)) AS rules");
DROVI_SQL(kStageVector,
          "INSERT INTO staged_vector(kind, item_id, backend, embedding) VALUES(?, ?, ?, ?) "
          "ON CONFLICT(kind, item_id) DO UPDATE SET backend = excluded.backend, embedding = excluded.embedding");
DROVI_SQL(kDropStagedOfOthers, "DELETE FROM staged_vector WHERE backend <> ?");
DROVI_SQL(kStagedCount, "SELECT count(*) FROM staged_vector");
DROVI_SQL(kDropStaged, "DELETE FROM staged_vector");
DROVI_SQL(kStagedLengths,
          "SELECT DISTINCT length(embedding) AS bytes FROM staged_vector WHERE backend = ? ORDER BY bytes");

const char* stagedOwnerName(EmbeddingStore::Owner owner) {
  switch (owner) {
    case EmbeddingStore::Owner::node:
      return "node";
    case EmbeddingStore::Owner::question:
      return "question";
    case EmbeddingStore::Owner::rule:
      return "rule";
  }
  return "node";
}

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

std::vector<EmbeddingStore::UnstagedNode> EmbeddingStore::unstagedNodes(std::string_view backend, std::int64_t after,
                                                                        std::int64_t limit) {
  std::vector<UnstagedNode> nodes;
  for (const Row& row : db_.query(kUnstagedNodes, {after, backend, limit})) {
    nodes.push_back({row.int64("id"), row.text("title"), row.text("summary")});
  }
  return nodes;
}

std::vector<EmbeddingStore::UnembeddedQuestion> EmbeddingStore::unstagedQuestions(std::string_view backend) {
  std::vector<UnembeddedQuestion> questions;
  for (const Row& row : db_.query(kUnstagedQuestions, {backend})) {
    questions.push_back({row.int64("id"), row.text("text"), row.text("criteria")});
  }
  return questions;
}

std::vector<RuleStore::UnembeddedRule> EmbeddingStore::unstagedRules(std::string_view backend) {
  std::vector<RuleStore::UnembeddedRule> rules;
  for (const Row& row : db_.query(kUnstagedRules, {backend})) {
    rules.push_back({row.int64("id"), row.text("title"), row.text("cond"), row.text("implication")});
  }
  return rules;
}

EmbeddingStore::MissingVectors EmbeddingStore::unstaged(std::string_view backend) {
  const Row row = db_.query(kUnstagedCounts, {backend}).at(0);
  return {.nodes = row.int64("nodes"), .questions = row.int64("questions"), .rules = row.int64("rules")};
}

void EmbeddingStore::stage(Owner owner, std::string_view backend, std::span<const std::int64_t> ids,
                           std::span<const std::vector<float>> vectors) {
  const std::size_t n = std::min(ids.size(), vectors.size());
  db_.transaction([&] {
    for (std::size_t i = 0; i < n; ++i) {
      db_.execute(kStageVector, {stagedOwnerName(owner), ids[i], backend, SQLBlob(Vector::data(vectors[i]))});
    }
  });
}

std::int64_t EmbeddingStore::keepStagedOf(std::string_view backend) {
  return db_.transaction([&] {
    db_.execute(kDropStagedOfOthers, {backend});
    return db_.scalarInt(kStagedCount);
  });
}

std::int64_t EmbeddingStore::stagedCount() { return db_.scalarInt(kStagedCount); }

std::int64_t EmbeddingStore::dropStaged() {
  return db_.transaction([&] {
    const std::int64_t staged = db_.scalarInt(kStagedCount);
    if (staged > 0) db_.execute(kDropStaged);
    return staged;
  });
}

std::vector<std::int64_t> EmbeddingStore::stagedLengths(std::string_view backend) {
  std::vector<std::int64_t> lengths;
  for (const Row& row : db_.query(kStagedLengths, {backend})) lengths.push_back(row.int64("bytes"));
  return lengths;
}

void EmbeddingStore::putStagedInPlace(std::string_view backend) {
  db_.transaction([&] {
    NodeStore(db_).takeStagedVectors(backend);
    QuestionStore(db_).takeStagedVectors(backend);
    RuleStore(db_).takeStagedVectors(backend);
    ReferenceCaseStore(db_).forgetVectors();
    db_.execute(kDropStaged);
  });
}

}  // namespace drovi
