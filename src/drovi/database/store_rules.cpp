// The rule base of the expert modules: table rule.

#include <set>
#include <string>
#include <string_view>

#include "drovi/database/store.h"
#include "drovi/platform/text.h"
#include "drovi/records/vector.h"

namespace drovi {

namespace {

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
    if (at == std::string_view::npos) break;
    start = at + 2;
  }
  return names.empty() ? 1 : static_cast<std::int64_t>(names.size());
}

}  // namespace

std::vector<ExpertRule> Store::rules(const std::optional<std::string>& module, bool enabledOnly) {
  return orEmpty([&] {
    // Every column but the vector, which is read apart (ruleEmbeddings) and would be copied
    // with every row for nothing.
    std::string sql =
        "SELECT id, module, topic, title, cond, implication, strength, horizon, fails_when, evidence, votes, "
        "provenance, enabled, source FROM rule ";
    std::vector<std::string> conditions;
    std::vector<SQLParam> args;
    if (module) {
      conditions.push_back("module = ?");
      args.push_back(*module);
    }
    if (enabledOnly) conditions.push_back("enabled = 1");
    for (std::size_t i = 0; i < conditions.size(); ++i) sql += (i == 0 ? "WHERE " : " AND ") + conditions[i];
    sql += " ORDER BY module, votes DESC, strength DESC, id";
    std::vector<ExpertRule> out;
    for (const Row& row : db_->query(sql, args)) out.push_back(storedRule(row));
    return out;
  });
}

std::vector<std::pair<std::int64_t, std::vector<float>>> Store::ruleEmbeddings(const std::string& module) {
  return orEmpty([&] {
    std::vector<std::pair<std::int64_t, std::vector<float>>> out;
    for (const Row& row :
         db_->query("SELECT id, embedding FROM rule WHERE module = ? AND embedding IS NOT NULL", {module})) {
      const auto blob = row.blobView("embedding");
      if (!blob) continue;
      out.emplace_back(row.int64("id"), Vector::floats(*blob));
    }
    return out;
  });
}

void Store::setRule(std::int64_t id, bool enabled) {
  orEmpty([&] { db_->execute("UPDATE rule SET enabled = ? WHERE id = ?", {enabled, id}); });
}

void Store::deleteRule(std::int64_t id) {
  orEmpty([&] { db_->execute("DELETE FROM rule WHERE id = ?", {id}); });
}

std::int64_t Store::recountRuleVotes() {
  return orEmpty([&] {
    return db_->transaction([&] {
      std::vector<std::pair<std::int64_t, std::int64_t>> changes;  // (id, new votes)
      for (const Row& row : db_->query("SELECT id, votes, provenance FROM rule")) {
        const std::int64_t count = endorsers(row.textView("provenance"));
        const std::optional<std::int64_t> votes = row.optInt64("votes");
        if (!votes || *votes != count) changes.emplace_back(row.int64("id"), count);
      }
      for (const auto& [id, votes] : changes) db_->execute("UPDATE rule SET votes = ? WHERE id = ?", {votes, id});
      return static_cast<std::int64_t>(changes.size());
    });
  });
}

}  // namespace drovi
