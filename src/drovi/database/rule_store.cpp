/*
 * Stores expert rules, their vectors and the votes that rank them. A rule enters through
 * insertSeedRule or insertRule, and one without a vector is found by rulesWithoutVector and filled
 * by setRuleVectors. Votes are meant to equal the distinct names in the provenance text:
 * endorseRule maintains both together, and recountRuleVotes restores the count from the text.
 * Overloads that take a backend check the stored one inside the write's transaction, so vectors of
 * different backends do not mix.
 */
#include "drovi/database/rule_store.h"

#include <algorithm>
#include <cmath>
#include <set>

#include "drovi/database/database_errors.h"
#include "drovi/database/settings_store.h"
#include "drovi/database/statements.h"
#include "drovi/platform/outside_text.h"
#include "drovi/platform/text.h"
#include "drovi/records/vector.h"

namespace drovi {

namespace {

// A seed starts with one vote, enabled and with a NULL vector, which queues it for
// rulesWithoutVector.
DROVI_SQL(kRuleStoreInsertSeed,
          "INSERT INTO rule(module, topic, title, cond, implication, strength, horizon, fails_when, evidence, votes, "
          "provenance, enabled, embedding, created_at, source) VALUES(?,?,?,?,?,?,?,?,?,1,?,1,NULL,?,?)");
DROVI_SQL(kRuleStoreSetSource, "UPDATE rule SET source = ? WHERE id = ?");
DROVI_SQL(kRuleStoreUnembedded, "SELECT id, title, cond, implication FROM rule WHERE embedding IS NULL");
DROVI_SQL(kRuleStoreSetVector, "UPDATE rule SET embedding = ? WHERE id = ?");
DROVI_SQL(kRuleStoreForgetVectors, "UPDATE rule SET embedding = NULL");
// There is no WHERE, so every rule is touched: one with no staged vector for this backend gets
// NULL, losing its old vector and becoming due for embedding. That way no vector of the previous
// backend survives the switch.
DROVI_SQL(kRuleStoreTakeStaged,
          "UPDATE rule SET embedding = (SELECT s.embedding FROM staged_vector AS s WHERE s.kind = 'rule' "
          "AND s.item_id = rule.id AND s.backend = ?)");

// The rule listing: every column but the vector, which is read apart (ruleEmbeddings) and
// would be copied with every row for nothing; one statement per filter.
#define DROVI_RULE_LISTING_COLUMNS                                                                \
  "id, module, topic, title, cond, implication, strength, horizon, fails_when, evidence, votes, " \
  "provenance, enabled, source FROM rule "
// The leading space matters, because the literals are joined as they stand and this one may follow
// directly after "enabled = 1". The closing id settles ties, so equal rules keep a stable order.
#define DROVI_RULE_LISTING_ORDER " ORDER BY module, votes DESC, strength DESC, id"
DROVI_SQL(kRuleListing, "SELECT " DROVI_RULE_LISTING_COLUMNS DROVI_RULE_LISTING_ORDER);
DROVI_SQL(kRuleListingOfModule, "SELECT " DROVI_RULE_LISTING_COLUMNS "WHERE module = ?" DROVI_RULE_LISTING_ORDER);
DROVI_SQL(kRuleListingEnabled, "SELECT " DROVI_RULE_LISTING_COLUMNS "WHERE enabled = 1" DROVI_RULE_LISTING_ORDER);
DROVI_SQL(kRuleListingEnabledOfModule,
          "SELECT " DROVI_RULE_LISTING_COLUMNS "WHERE module = ? AND enabled = 1" DROVI_RULE_LISTING_ORDER);
DROVI_SQL(kRuleVectorsOfModule, "SELECT id, embedding FROM rule WHERE module = ? AND embedding IS NOT NULL");
DROVI_SQL(kRuleEndorsements, "SELECT id, votes, provenance FROM rule");
DROVI_SQL(kRuleSetVotes, "UPDATE rule SET votes = ? WHERE id = ?");
DROVI_SQL(kRuleSetEnabled, "UPDATE rule SET enabled = ? WHERE id = ?");

// Reads by column name, so the order of the listing columns is free, but each name used here must
// stay in that list.
ExpertRule storedRule(const Row& row) {
  ExpertRule rule;
  rule.id = row.int64("id");
  rule.module = row.text("module");
  rule.topic = row.text("topic");
  rule.title = row.text("title");
  rule.when = row.text("cond");
  rule.then = row.text("implication");
  rule.strength = row.real("strength");
  rule.horizon = row.text("horizon");
  rule.failsWhen = row.text("fails_when");
  rule.evidence = row.text("evidence");
  rule.votes = row.int64("votes");
  rule.provenance = row.text("provenance");
  rule.enabled = row.boolean("enabled");
  rule.source = row.text("source");
  return rule;
}

// The number of distinct endorsers named in a provenance: the pieces between ", ", trimmed,
// empty ones dropped, compared exactly; at least 1.
std::int64_t endorsers(std::string_view provenance) {
  std::set<std::string_view> names;
  std::size_t start = 0;
  while (true) {
    const std::size_t at = provenance.find(", ", start);
    const std::string_view piece = text::trimmedSpacesAndTabs(
        provenance.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (!piece.empty()) names.insert(piece);
    // The last piece has no separator after it, so the test for the end comes after the piece is
    // recorded; testing first would lose the final name.
    if (at == std::string_view::npos) break;
    start = at + 2;
  }
  return names.empty() ? 1 : static_cast<std::int64_t>(names.size());
}

// Adds the endorser unless one of the rule's names is already that endorser. The names are
// the pieces of the provenance between ", " separators, trimmed as the recount of votes
// trims them; the recursive part walks the provenance (with one separator appended) piece
// by piece. ?1 is the rule's id, ?2 the trimmed endorser.
DROVI_SQL(kRuleWriteEndorse,
          "WITH RECURSIVE piece(rest, name) AS (\n"
          "  SELECT (SELECT provenance FROM rule WHERE id = ?1) || ', ', NULL\n"
          "  UNION ALL\n"
          "  SELECT substr(rest, instr(rest, ', ') + 2), trim(substr(rest, 1, instr(rest, ', ') - 1), ' ' || char(9))\n"
          "  FROM piece WHERE rest <> ''\n"
          ")\n"
          "UPDATE rule SET votes = votes + 1, provenance = provenance || ', ' || ?2\n"
          "WHERE id = ?1 AND NOT EXISTS (SELECT 1 FROM piece WHERE name = ?2)");
// Differs from the seed insert in taking the vector as a parameter; the vote and the enabled flag
// are again fixed at 1, whatever the given rule says.
DROVI_SQL(kRuleWriteInsert,
          "INSERT INTO rule(module, topic, title, cond, implication, strength, horizon, fails_when, evidence, votes, "
          "provenance, enabled, embedding, created_at, source) VALUES(?,?,?,?,?,?,?,?,?,1,?,1,?,?,?)");
// Leaves the survivor's title, condition, implication and vector alone, so the vector still fits
// the text it was made from.
DROVI_SQL(kRuleWriteMergedSurvivor,
          "UPDATE rule SET votes = ?, provenance = ?, evidence = ?, strength = ? WHERE id = ?");
DROVI_SQL(kRuleWriteDelete, "DELETE FROM rule WHERE id = ?");

}  // namespace

std::int64_t RuleStore::insertSeedRule(const SeedRule& r) {
  return db_.insert(kRuleStoreInsertSeed, {r.module, r.topic, r.title, r.when, r.then, r.strength, r.horizon,
                                           r.failsWhen, r.evidence, r.provenance, clock_.now(), r.source});
}

void RuleStore::setRuleSource(std::int64_t id, std::string_view source) {
  db_.execute(kRuleStoreSetSource, {source, id});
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

void RuleStore::forgetVectors() { db_.execute(kRuleStoreForgetVectors); }

void RuleStore::takeStagedVectors(std::string_view backend) { db_.execute(kRuleStoreTakeStaged, {backend}); }

// Pairs ids and vectors by position up to the shorter list; a surplus in either is ignored. One
// transaction makes the batch all or nothing.
void RuleStore::setRuleVectors(std::span<const std::int64_t> ids, std::span<const std::vector<float>> vectors) {
  const std::size_t n = std::min(ids.size(), vectors.size());
  db_.transaction([&] {
    for (std::size_t i = 0; i < n; ++i) db_.execute(kRuleStoreSetVector, {SQLBlob(Vector::data(vectors[i])), ids[i]});
  });
}

bool RuleStore::setRuleVectors(std::span<const std::int64_t> ids, std::span<const std::vector<float>> vectors,
                               std::string_view backend) {
  return db_.transaction([&] {
    // On a mismatch nothing is written and the caller learns it from false; the rules keep
    // whatever vector they had.
    if (!SettingsStore(db_).storesVectorsOf(backend)) return false;
    setRuleVectors(ids, vectors);
    return true;
  });
}

// An absent module means rules of every module, whereas an empty string is an ordinary value and
// matches only rules whose module is empty.
std::vector<ExpertRule> RuleStore::rules(const std::optional<std::string>& module, bool enabledOnly) {
  return orEmpty([&] {
    std::vector<ExpertRule> out;
    const Rows rows = module ? db_.query(enabledOnly ? kRuleListingEnabledOfModule : kRuleListingOfModule, {*module})
                             : db_.query(enabledOnly ? kRuleListingEnabled : kRuleListing);
    for (const Row& row : rows) out.push_back(storedRule(row));
    return out;
  });
}

std::vector<std::pair<std::int64_t, std::vector<float>>> RuleStore::ruleEmbeddings(const std::string& module) {
  return orEmpty([&] {
    std::vector<std::pair<std::int64_t, std::vector<float>>> out;
    for (const Row& row : db_.query(kRuleVectorsOfModule, {module})) {
      const auto blob = row.blobView("embedding");
      // A cell that is not NULL can still hold something other than a blob; such a row is left out
      // instead of failing the whole read.
      if (!blob) continue;
      out.emplace_back(row.int64("id"), Vector::floats(*blob));
    }
    return out;
  });
}

// Returns how many rules were corrected. Reading and writing share one transaction, so an
// endorsement cannot slip in between and be overwritten by a stale count.
std::int64_t RuleStore::recountRuleVotes() {
  return db_.transaction([&] {
    std::vector<std::pair<std::int64_t, std::int64_t>> changes;  // (id, new votes)
    for (const Row& row : db_.query(kRuleEndorsements)) {
      const std::int64_t count = endorsers(row.textView("provenance"));
      const std::optional<std::int64_t> votes = row.optInt64("votes");
      // Rows already right are not written. A rule with 3 votes and provenance "A, B" is set to 2,
      // and one whose votes cell yields no number is always given its count.
      if (!votes || *votes != count) changes.emplace_back(row.int64("id"), count);
    }
    for (const auto& [id, votes] : changes) db_.execute(kRuleSetVotes, {votes, id});
    return static_cast<std::int64_t>(changes.size());
  });
}

std::int64_t RuleStore::insertRule(const ExpertRule& rule, const std::optional<std::vector<float>>& embedding) {
  // NaN needs its own branch because clamp compares, and every comparison with NaN is false, so it
  // would pass through unchanged. Otherwise 1.7 becomes 1.0 and -0.2 becomes 0.0.
  const double strength = std::isnan(rule.strength) ? 0.5 : std::clamp(rule.strength, 0.0, 1.0);
  // Stays empty when no embedding is given, which stores NULL and leaves the rule for
  // rulesWithoutVector. The module and provenance go in as given, while the other texts are
  // cleaned and capped.
  std::optional<SQLBlob> blob;
  if (embedding) blob = Vector::data(*embedding);
  return db_.insert(kRuleWriteInsert,
                    {rule.module, outside_text::cleanOutsideText(rule.topic, outside_text::kNameBytes),
                     outside_text::cleanOutsideText(rule.title, outside_text::kTitleBytes),
                     outside_text::cleanOutsideText(rule.when, outside_text::kSummaryBytes),
                     outside_text::cleanOutsideText(rule.then, outside_text::kSummaryBytes), strength,
                     outside_text::cleanOutsideText(rule.horizon, outside_text::kNameBytes),
                     outside_text::cleanOutsideText(rule.failsWhen, outside_text::kSummaryBytes),
                     outside_text::cleanOutsideText(rule.evidence, outside_text::kSummaryBytes), rule.provenance, blob,
                     clock_.now(), outside_text::cleanOutsideText(rule.source, outside_text::kSummaryBytes)});
}

std::int64_t RuleStore::insertRule(const ExpertRule& rule, const std::vector<float>& embedding,
                                   std::string_view backend) {
  return db_.transaction([&] {
    // A vector of another backend is dropped but the rule itself is kept, unlike setRuleVectors,
    // which then writes nothing. The rule waits for a vector from the stored backend.
    if (!SettingsStore(db_).storesVectorsOf(backend)) return insertRule(rule, std::nullopt);
    return insertRule(rule, embedding);
  });
}

// Trimming first makes "B " the same endorser as "B". With provenance "A, B", endorsing B changes
// nothing, while C gives "A, B, C" and one more vote. A blank name is ignored, since it would add
// a vote that the recount does not see.
void RuleStore::endorseRule(std::int64_t id, std::string_view endorser) {
  const std::string_view name = text::trimmedSpacesAndTabs(endorser);
  if (name.empty()) return;
  db_.execute(kRuleWriteEndorse, {id, name});
}

void RuleStore::setRule(std::int64_t id, bool enabled) { db_.execute(kRuleSetEnabled, {enabled, id}); }

void RuleStore::deleteRule(std::int64_t id) { db_.execute(kRuleWriteDelete, {id}); }

// The survivor is the row with merged.id, and its votes are stored as given, not recounted.
// `removed` must not hold that id, because the deletions run after the update.
std::int64_t RuleStore::mergeRules(const ExpertRule& merged, const std::vector<std::int64_t>& removed) {
  return db_.transaction([&] {
    db_.execute(kRuleWriteMergedSurvivor,
                {merged.votes, merged.provenance, merged.evidence, merged.strength, merged.id});
    std::int64_t deleted = 0;
    // Adds up rows actually deleted, so an id that is already gone or listed twice does not
    // inflate the result.
    for (const std::int64_t id : removed) deleted += db_.execute(kRuleWriteDelete, {id});
    return deleted;
  });
}

}  // namespace drovi

#undef DROVI_RULE_LISTING_COLUMNS
#undef DROVI_RULE_LISTING_ORDER
