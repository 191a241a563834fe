#include "drovi/database/evidence_store.h"

#include <functional>
#include <string>
#include <string_view>

#include "drovi/database/database_errors.h"
#include "drovi/database/statements.h"
#include "drovi/platform/clock.h"

namespace drovi {

namespace {

DROVI_SQL(kStoreEvidenceHalfLives, "SELECT nature, half_life FROM weight_param");
DROVI_SQL(kStoreEvidenceSetHalfLife, "INSERT OR REPLACE INTO weight_param(nature, half_life) VALUES(?,?)");
DROVI_SQL(kStoreEvidenceSourceScores, "SELECT name, alpha, beta FROM source_score");
// Every sphere that has a current event, found by a seek per sphere in the index node_sphere
// (its row carries no weight, so a sphere with no recent event gets zeros), then each event of
// the longest window (?3, from the index node_event_time) with its weight in each window it
// falls in. Each window lies inside the longest one. The sums are taken by the caller: summing
// in SQL would sort the month's events by sphere in a temporary b-tree, which costs more than
// the reading when most events are recent.
DROVI_SQL(kStoreEvidenceSphereTempo,
          "WITH RECURSIVE sphere(domain) AS (\n"
          "  SELECT min(domain) FROM node WHERE kind = 'event' AND subkind = 'current'\n"
          "  UNION ALL\n"
          "  SELECT (SELECT min(domain) FROM node WHERE kind = 'event' AND subkind = 'current' AND domain > "
          "sphere.domain)\n"
          "  FROM sphere WHERE sphere.domain IS NOT NULL)\n"
          "SELECT domain, NULL AS d1, NULL AS d7, NULL AS d30 FROM sphere WHERE domain IS NOT NULL\n"
          "UNION ALL\n"
          "SELECT domain, CASE WHEN created_at >= ?1 THEN coalesce(weight, salience) END AS d1,\n"
          "  CASE WHEN created_at >= ?2 THEN coalesce(weight, salience) END AS d7,\n"
          "  coalesce(weight, salience) AS d30\n"
          "FROM node WHERE kind = 'event' AND subkind = 'current' AND created_at >= ?3");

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
  db_.execute(kStoreEvidenceSetHalfLife, {toText(nature), days});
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
    std::map<std::string, Tempo, std::less<>> sums;
    db_.forEachRow(kStoreEvidenceSphereTempo,
                   {now - kSecondsPerDay, now - 7 * kSecondsPerDay, now - 30 * kSecondsPerDay}, [&](const Row& row) {
                     const std::string_view domain = row.textView("domain");
                     auto at = sums.find(domain);
                     if (at == sums.end()) at = sums.emplace(std::string(domain), Tempo{}).first;
                     at->second.day += row.real("d1");
                     at->second.week += row.real("d7");
                     at->second.month += row.real("d30");
                   });
    std::map<std::string, Tempo> tempo;
    for (auto& [domain, sum] : sums) {
      tempo.emplace_hint(tempo.end(), domain, Tempo{sum.day, sum.week / 7, sum.month / 30});
    }
    return tempo;
  });
}

}  // namespace drovi
