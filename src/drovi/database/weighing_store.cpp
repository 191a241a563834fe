#include "drovi/database/weighing_store.h"

#include "drovi/database/database_errors.h"
#include "drovi/database/id_chunks.h"
#include "drovi/database/statements.h"

namespace drovi {

namespace {

// Served by the index node_current_weighing, so that the rows themselves (each holding its
// vector) are not read.
DROVI_SQL(kWeighingCurrentEvents,
          "SELECT id, salience, nature, created_at, weight FROM node WHERE kind = 'event' AND subkind = 'current'");
DROVI_SQL(kWeighingEmbeddedNodes, "SELECT node_id AS id FROM node_vector WHERE embedding IS NOT NULL");
// Bodies matter only for the kinds whose origin is named in the body.
DROVI_SQL(kWeighingReports,
          "SELECT node_id, source_kind, source_name,\n"
          "  CASE WHEN source_kind IN ('harvest', 'scan', 'community') THEN body END AS body,\n"
          "  coalesce(published_at, fetched_at) AS t\n"
          "FROM signal WHERE node_id IS NOT NULL");
DROVI_SQL(kWeighingStoredRows,
          "SELECT node_id, nature, base, cost, reliability, independence, surprise, consequence, centrality, "
          "confirmation, origins, effective, credited FROM weight");
DROVI_SQL(kWeighingInvolvements, "SELECT src, dst FROM edge WHERE relation = 'involves'");
DROVI_SQL(kWeighingVectorsOf,
          "SELECT n.id AS id, v.embedding AS embedding FROM node AS n LEFT JOIN node_vector AS v ON v.node_id = n.id\n"
          "WHERE n.id IN (?*) ORDER BY n.id");
DROVI_SQL(kWeighingTwoSettings, "SELECT key, value FROM kv WHERE key IN (?, ?)");
DROVI_SQL(kWeighingStartCount, "INSERT OR IGNORE INTO kv(key, value) VALUES(?, '0')");
DROVI_SQL(kWeighingWriteRow,
          "INSERT INTO weight(node_id, nature, base, cost, decay, reliability, independence, surprise, consequence, "
          "centrality, confirmation, origins, age_days, effective, credited, updated)\n"
          "VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)\n"
          "ON CONFLICT(node_id) DO UPDATE SET nature = excluded.nature, base = excluded.base, cost = excluded.cost, "
          "decay = excluded.decay, reliability = excluded.reliability, independence = excluded.independence, "
          "surprise = excluded.surprise, consequence = excluded.consequence, centrality = excluded.centrality, "
          "confirmation = excluded.confirmation, origins = excluded.origins, age_days = excluded.age_days, "
          "effective = excluded.effective, updated = excluded.updated");
DROVI_SQL(kWeighingWriteNodeWeight, "UPDATE node SET weight = ? WHERE id = ?");
DROVI_SQL(kWeighingCreditedFlag, "SELECT credited FROM weight WHERE node_id = ?");
DROVI_SQL(kWeighingMakeRecord, "INSERT OR IGNORE INTO source_score(name, alpha, beta) VALUES(?,?,?)");
DROVI_SQL(kWeighingAddCredit, "UPDATE source_score SET alpha = alpha + ?, beta = beta + ? WHERE name = ?");
DROVI_SQL(kWeighingFlagCredited, "UPDATE weight SET credited = 1 WHERE node_id = ?");

}  // namespace

bool WeighingStore::forEachCurrentEvent(const std::function<void(const CurrentEvent&)>& visit) {
  return withoutDatabaseError([&] {
    db_.forEachRow(kWeighingCurrentEvents, {}, [&](const Row& row) {
      CurrentEvent event;
      event.id = row.int64("id");
      event.salience = row.real("salience");
      event.nature = row.optText("nature");
      event.createdAt = row.real("created_at");
      event.weight = row.optReal("weight");
      visit(event);
    });
  });
}

bool WeighingStore::forEachEmbeddedNode(const std::function<void(std::int64_t)>& visit) {
  return withoutDatabaseError(
      [&] { db_.forEachRow(kWeighingEmbeddedNodes, {}, [&](const Row& row) { visit(row.int64("id")); }); });
}

bool WeighingStore::forEachReport(const std::function<void(const Report&)>& visit) {
  return withoutDatabaseError([&] {
    db_.forEachRow(kWeighingReports, {}, [&](const Row& row) {
      Report report;
      report.nodeID = row.int64("node_id");
      report.kind = row.textView("source_kind");
      report.name = row.textView("source_name");
      report.body = row.textView("body");
      report.t = row.real("t");
      visit(report);
    });
  });
}

bool WeighingStore::forEachStoredWeight(const std::function<void(const StoredWeight&)>& visit) {
  return withoutDatabaseError([&] {
    db_.forEachRow(kWeighingStoredRows, {}, [&](const Row& row) {
      StoredWeight stored;
      stored.nodeID = row.int64("node_id");
      stored.surprise = row.optReal("surprise");
      stored.confirmation = row.optReal("confirmation");
      stored.consequence = row.optReal("consequence");
      stored.credited = row.int64("credited") == 1;
      stored.nature = row.textView("nature");
      stored.base = row.real("base");
      stored.cost = row.real("cost");
      stored.reliability = row.real("reliability");
      stored.independence = row.real("independence");
      stored.centrality = row.real("centrality");
      stored.origins = row.int64("origins");
      stored.effective = row.real("effective");
      visit(stored);
    });
  });
}

bool WeighingStore::forEachInvolvement(const std::function<void(std::int64_t, std::int64_t)>& visit) {
  return withoutDatabaseError([&] {
    db_.forEachRow(kWeighingInvolvements, {}, [&](const Row& row) { visit(row.int64("src"), row.int64("dst")); });
  });
}

bool WeighingStore::forEachVectorOf(const std::vector<std::int64_t>& ids, const VectorVisit& visit) {
  return withoutDatabaseError([&] {
    for (std::span<const std::int64_t> chunk : idChunks(ids)) {
      db_.forEachRow(withMarks(kWeighingVectorsOf, chunk.size()), idParams(chunk),
                     [&](const Row& row) { visit(row.int64("id"), row.blobView("embedding")); });
    }
  });
}

std::pair<std::optional<std::string>, std::optional<std::string>> WeighingStore::settingsTogether(
    std::string_view first, std::string_view second) {
  std::pair<std::optional<std::string>, std::optional<std::string>> values;
  const bool read = withoutDatabaseError([&] {
    for (const Row& row : db_.query(kWeighingTwoSettings, {first, second})) {
      (row.textView("key") == first ? values.first : values.second) = row.optText("value");
    }
  });
  if (!read) return {};
  return values;
}

void WeighingStore::startCount(std::string_view key) {
  withoutDatabaseError([&] { db_.execute(kWeighingStartCount, {key}); });
}

void WeighingStore::writeWeight(const Significance& s, double effective, TimePoint written) {
  db_.execute(kWeighingWriteRow,
              {s.nodeID, toText(s.nature), s.base, s.cost, s.decay, s.reliability, s.independence, s.surprise,
               s.consequence, s.centrality, s.confirmation, s.origins, s.ageDays, effective, 0, written});
  db_.execute(kWeighingWriteNodeWeight, {effective, s.nodeID});
}

bool WeighingStore::creditFirstReporter(std::int64_t nodeID, const Credit& credit) {
  const Rows flag = db_.query(kWeighingCreditedFlag, {nodeID});
  if (flag.empty() || flag.front().int64("credited") == 1) return false;
  withoutDatabaseError([&] { db_.execute(kWeighingMakeRecord, {credit.source, credit.priorAlpha, credit.priorBeta}); });
  withoutDatabaseError([&] { db_.execute(kWeighingAddCredit, {credit.alpha, credit.beta, credit.source}); });
  db_.execute(kWeighingFlagCredited, {nodeID});
  return true;
}

}  // namespace drovi
