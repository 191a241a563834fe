#include "drovi/database/evidence_store.h"

#include <string>

#include "drovi/database/database_errors.h"
#include "drovi/database/statements.h"

namespace drovi {

namespace {

DROVI_SQL(kStoreEvidenceHalfLives, "SELECT nature, half_life FROM weight_param");
DROVI_SQL(kStoreEvidenceSetHalfLife, "INSERT OR REPLACE INTO weight_param(nature, half_life) VALUES(?,?)");
DROVI_SQL(kStoreEvidenceSourceScores, "SELECT name, alpha, beta FROM source_score");
// The three windows' sums by sphere, reading only the events of the longest window (?3, from
// the index node_event_time), and every sphere that has a current event, found by a seek per
// sphere in the index node_sphere (zeros when none of its events is recent). Each window lies
// inside the longest one, so the sums are those of every current event.
DROVI_SQL(kStoreEvidenceSphereTempo,
          "WITH RECURSIVE sphere(domain) AS (\n"
          "  SELECT min(domain) FROM node WHERE kind = 'event' AND subkind = 'current'\n"
          "  UNION ALL\n"
          "  SELECT (SELECT min(domain) FROM node WHERE kind = 'event' AND subkind = 'current' AND domain > "
          "sphere.domain)\n"
          "  FROM sphere WHERE sphere.domain IS NOT NULL)\n"
          "SELECT domain,\n"
          "  coalesce(sum(CASE WHEN created_at >= ?1 THEN w END), 0) AS d1,\n"
          "  coalesce(sum(CASE WHEN created_at >= ?2 THEN w END), 0) AS d7,\n"
          "  coalesce(sum(CASE WHEN created_at >= ?3 THEN w END), 0) AS d30\n"
          "FROM (SELECT domain, NULL AS created_at, NULL AS w FROM sphere WHERE domain IS NOT NULL\n"
          "  UNION ALL\n"
          "  SELECT domain, created_at, coalesce(weight, salience) AS w FROM node\n"
          "  WHERE kind = 'event' AND subkind = 'current' AND created_at >= ?3)\n"
          "GROUP BY domain");

}  // namespace

std::unordered_map<Nature, double> EvidenceStore::halfLives() {
  return orEmpty([&] {
    std::unordered_map<Nature, double> lives;
    db_.forEachRow(kStoreEvidenceHalfLives, {}, [&](const Row& row) {
      if (const auto nature = natureFromText(row.text("nature"))) lives[*nature] = row.real("half_life");
    });
    return lives;
  });
}

void EvidenceStore::setHalfLife(Nature nature, double days) {
  orEmpty([&] { db_.execute(kStoreEvidenceSetHalfLife, {toText(nature), days}); });
}

std::map<std::string, EvidenceStore::SourceCounts> EvidenceStore::sourceReliability() {
  return orEmpty([&] {
    std::map<std::string, SourceCounts> records;
    db_.forEachRow(kStoreEvidenceSourceScores, {}, [&](const Row& row) {
      records[row.text("name")] = SourceCounts{row.real("alpha"), row.real("beta")};
    });
    return records;
  });
}

EvidenceStore::SourceCounts EvidenceStore::priorReliability(std::string_view kind) {
  if (kind == "market") return {4, 1};
  if (kind == "rss") return {3, 1};
  if (kind == "harvest" || kind == "scan") return {2.5, 1.5};
  if (kind == "community") return {1, 2};
  return {2, 2};
}

std::map<std::string, EvidenceStore::Tempo> EvidenceStore::sphereTempo(TimePoint now) {
  return orEmpty([&] {
    std::map<std::string, Tempo> tempo;
    db_.forEachRow(kStoreEvidenceSphereTempo, {now - 86'400.0, now - 604'800.0, now - 2'592'000.0},
                   [&](const Row& row) {
                     tempo[row.text("domain")] = Tempo{row.real("d1"), row.real("d7") / 7, row.real("d30") / 30};
                   });
    return tempo;
  });
}

}  // namespace drovi
