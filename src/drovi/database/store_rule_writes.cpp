// The writes of rule distilling and consolidation on table rule: new rules, endorsements and
// merges.

#include <algorithm>
#include <cmath>

#include "drovi/database/statements.h"
#include "drovi/database/store.h"
#include "drovi/platform/outside_text.h"
#include "drovi/platform/text.h"
#include "drovi/records/vector.h"

namespace drovi {
namespace {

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
DROVI_SQL(kRuleWriteInsert,
          "INSERT INTO rule(module, topic, title, cond, implication, strength, horizon, fails_when, evidence, votes, "
          "provenance, enabled, embedding, created_at, source) VALUES(?,?,?,?,?,?,?,?,?,1,?,1,?,?,?)");
DROVI_SQL(kRuleWriteMergedSurvivor,
          "UPDATE rule SET votes = ?, provenance = ?, evidence = ?, strength = ? WHERE id = ?");
DROVI_SQL(kRuleWriteDelete, "DELETE FROM rule WHERE id = ?");

}  // namespace

std::int64_t Store::insertRule(const ExpertRule& rule, const std::optional<std::vector<float>>& embedding) {
  const double strength = std::isnan(rule.strength) ? 0.5 : std::clamp(rule.strength, 0.0, 1.0);
  std::optional<SQLBlob> blob;
  if (embedding) blob = Vector::data(*embedding);
  return orEmpty([&] {
    return db().insert(
        kRuleWriteInsert,
        {rule.module, outside_text::cleanOutsideText(rule.topic, outside_text::kNameBytes),
         outside_text::cleanOutsideText(rule.title, outside_text::kTitleBytes),
         outside_text::cleanOutsideText(rule.when, outside_text::kSummaryBytes),
         outside_text::cleanOutsideText(rule.then, outside_text::kSummaryBytes), strength,
         outside_text::cleanOutsideText(rule.horizon, outside_text::kNameBytes),
         outside_text::cleanOutsideText(rule.failsWhen, outside_text::kSummaryBytes),
         outside_text::cleanOutsideText(rule.evidence, outside_text::kSummaryBytes), rule.provenance, blob,
         systemClock().now(), outside_text::cleanOutsideText(rule.source, outside_text::kSummaryBytes)});
  });
}

bool Store::endorseRule(std::int64_t id, std::string_view endorser) {
  const std::string_view name = text::trimmedSpacesAndTabs(endorser);
  if (name.empty()) return true;
  return orEmpty([&] {
    db().execute(kRuleWriteEndorse, {id, name});
    return true;
  });
}

std::int64_t Store::mergeRules(const ExpertRule& merged, const std::vector<std::int64_t>& removed) {
  return db().transaction([&] {
    db().execute(kRuleWriteMergedSurvivor,
                 {merged.votes, merged.provenance, merged.evidence, merged.strength, merged.id});
    std::int64_t deleted = 0;
    for (const std::int64_t id : removed) deleted += db().execute(kRuleWriteDelete, {id});
    return deleted;
  });
}

}  // namespace drovi
