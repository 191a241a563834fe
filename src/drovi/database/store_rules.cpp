// The rule base of the expert modules: table rule.

#include <set>
#include <string>
#include <string_view>

#include "drovi/database/statements.h"
#include "drovi/database/store.h"
#include "drovi/platform/text.h"
#include "drovi/records/vector.h"

namespace drovi {

namespace {

// The rule listing: every column but the vector, which is read apart (ruleEmbeddings) and
// would be copied with every row for nothing; one statement per filter.
#define DROVI_RULE_LISTING_COLUMNS                                                                \
  "id, module, topic, title, cond, implication, strength, horizon, fails_when, evidence, votes, " \
  "provenance, enabled, source FROM rule "
// Within a module the most endorsed rules come first and strength breaks ties; the id at the end
// makes the order total, so two reads of the same rows list them alike.
#define DROVI_RULE_LISTING_ORDER " ORDER BY module, votes DESC, strength DESC, id"
DROVI_SQL(kRuleListing, "SELECT " DROVI_RULE_LISTING_COLUMNS DROVI_RULE_LISTING_ORDER);
DROVI_SQL(kRuleListingOfModule, "SELECT " DROVI_RULE_LISTING_COLUMNS "WHERE module = ?" DROVI_RULE_LISTING_ORDER);
DROVI_SQL(kRuleListingEnabled, "SELECT " DROVI_RULE_LISTING_COLUMNS "WHERE enabled = 1" DROVI_RULE_LISTING_ORDER);
DROVI_SQL(kRuleListingEnabledOfModule,
          "SELECT " DROVI_RULE_LISTING_COLUMNS "WHERE module = ? AND enabled = 1" DROVI_RULE_LISTING_ORDER);
// Rules stored without a vector are left out here, so the result can be shorter than the listing
// of the same module.
DROVI_SQL(kRuleVectorsOfModule, "SELECT id, embedding FROM rule WHERE module = ? AND embedding IS NOT NULL");
DROVI_SQL(kRuleEnable, "UPDATE rule SET enabled = ? WHERE id = ?");
DROVI_SQL(kRuleDelete, "DELETE FROM rule WHERE id = ?");
// Reads disabled rules too, so their votes stay in step with their provenance as well.
DROVI_SQL(kRuleEndorsements, "SELECT id, votes, provenance FROM rule");
DROVI_SQL(kRuleSetVotes, "UPDATE rule SET votes = ? WHERE id = ?");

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
  // The set holds views into the provenance and copies no text, which works because only the count
  // leaves this function.
  std::set<std::string_view> names;
  std::size_t start = 0;
  while (true) {
    const std::size_t at = provenance.find(", ", start);
    // From "ann, bob , ann" come "ann", "bob " and "ann"; trimming turns the second into "bob" and
    // the set drops the repeat, so the count is 2.
    const std::string_view piece = text::trimmedSpacesAndTabs(
        provenance.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (!piece.empty()) names.insert(piece);
    // The last name has no separator after it, so the loop may stop only once that piece has been
    // inserted.
    if (at == std::string_view::npos) break;
    start = at + 2;
  }
  // A provenance without names counts as one endorser, the same number a newly inserted rule
  // starts with.
  return names.empty() ? 1 : static_cast<std::int64_t>(names.size());
}

}  // namespace

std::vector<ExpertRule> Store::rules(const std::optional<std::string>& module, bool enabledOnly) {
  return orEmpty([&] {
    std::vector<ExpertRule> out;
    // The module is bound only with the two statements that have a mark for it; statement and
    // parameter list must change together.
    const Rows rows = module ? db_->query(enabledOnly ? kRuleListingEnabledOfModule : kRuleListingOfModule, {*module})
                             : db_->query(enabledOnly ? kRuleListingEnabled : kRuleListing);
    for (const Row& row : rows) out.push_back(storedRule(row));
    return out;
  });
}

std::vector<std::pair<std::int64_t, std::vector<float>>> Store::ruleEmbeddings(const std::string& module) {
  return orEmpty([&] {
    std::vector<std::pair<std::int64_t, std::vector<float>>> out;
    for (const Row& row : db_->query(kRuleVectorsOfModule, {module})) {
      const auto blob = row.blobView("embedding");
      // The statement already excludes NULL vectors; this check keeps the dereference below valid
      // in any case.
      if (!blob) continue;
      out.emplace_back(row.int64("id"), Vector::floats(*blob));
    }
    return out;
  });
}

void Store::setRule(std::int64_t id, bool enabled) {
  // An id that matches no row changes nothing, and the caller is not told.
  orEmpty([&] { db_->execute(kRuleEnable, {enabled, id}); });
}

void Store::deleteRule(std::int64_t id) {
  orEmpty([&] { db_->execute(kRuleDelete, {id}); });
}

// Derives votes afresh from provenance, which makes provenance the source and votes a stored copy
// of its count. A second run with no writes in between finds nothing to change and returns 0.
std::int64_t Store::recountRuleVotes() {
  return orEmpty([&] {
    return db_->transaction([&] {
      // The changes are collected first and written after the loop, which keeps reading the table
      // apart from updating it. The transaction spans both, so the counts written belong to the
      // provenances read.
      std::vector<std::pair<std::int64_t, std::int64_t>> changes;  // (id, new votes)
      for (const Row& row : db_->query(kRuleEndorsements)) {
        const std::int64_t count = endorsers(row.textView("provenance"));
        const std::optional<std::int64_t> votes = row.optInt64("votes");
        // Only rows that differ are written: votes of 5 beside the provenance "a, b, a" become 2,
        // while votes of 2 are left alone. A row without a votes value is filled in too.
        if (!votes || *votes != count) changes.emplace_back(row.int64("id"), count);
      }
      for (const auto& [id, votes] : changes) db_->execute(kRuleSetVotes, {votes, id});
      return static_cast<std::int64_t>(changes.size());
    });
  });
}

}  // namespace drovi

#undef DROVI_RULE_LISTING_COLUMNS
#undef DROVI_RULE_LISTING_ORDER
