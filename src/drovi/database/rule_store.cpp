#include "drovi/database/rule_store.h"

#include <algorithm>

#include "drovi/database/database_errors.h"
#include "drovi/database/statements.h"
#include "drovi/records/vector.h"

namespace drovi {

namespace {

DROVI_SQL(kRuleStoreInsertSeed,
          "INSERT INTO rule(module, topic, title, cond, implication, strength, horizon, fails_when, evidence, votes, "
          "provenance, enabled, embedding, created_at, source) VALUES(?,?,?,?,?,?,?,?,?,1,?,1,NULL,?,?)");
DROVI_SQL(kRuleStoreUnembedded, "SELECT id, title, cond, implication FROM rule WHERE embedding IS NULL");
DROVI_SQL(kRuleStoreSetVector, "UPDATE rule SET embedding = ? WHERE id = ?");

}  // namespace

bool RuleStore::insertSeedRule(const SeedRule& r, TimePoint now) {
  return withoutDatabaseError([&] {
    db_.execute(kRuleStoreInsertSeed, {r.module, r.topic, r.title, r.when, r.then, r.strength, r.horizon, r.failsWhen,
                                       r.evidence, r.provenance, now, r.source});
  });
}

std::vector<RuleStore::UnembeddedRule> RuleStore::rulesWithoutVector() {
  return orEmpty([&] {
    std::vector<UnembeddedRule> rules;
    for (const Row& row : db_.query(kRuleStoreUnembedded)) {
      rules.push_back({row.int64("id"), row.text("title"), row.text("cond"), row.text("implication")});
    }
    return rules;
  });
}

bool RuleStore::setRuleVectors(std::span<const std::int64_t> ids, std::span<const std::vector<float>> vectors) {
  const std::size_t n = std::min(ids.size(), vectors.size());
  return withoutDatabaseError([&] {
    db_.transaction([&] {
      for (std::size_t i = 0; i < n; ++i) db_.execute(kRuleStoreSetVector, {SQLBlob(Vector::data(vectors[i])), ids[i]});
    });
  });
}

}  // namespace drovi
