/*
 * Counts the rows of the graph's tables, one statement for each figure. Each read is wrapped on
 * its own, so a failure that is turned into an empty result costs one figure and the remaining
 * ones are still read. The full set of figures calls the single-count methods for the three it
 * shares with them, which keeps both answers on the same SQL.
 */
#include "drovi/database/stats_store.h"

#include <map>
#include <string_view>

#include "drovi/database/database_errors.h"
#include "drovi/database/statements.h"

namespace drovi {

namespace {

DROVI_SQL(kStatsStoreNodesByKind, "SELECT kind, count(*) AS n FROM node GROUP BY kind");
DROVI_SQL(kStatsStoreEdges, "SELECT count(*) FROM edge");
DROVI_SQL(kStatsStoreSignals, "SELECT count(*) FROM signal");
DROVI_SQL(kStatsStoreNewSignals, "SELECT count(*) FROM signal WHERE status = 0");
DROVI_SQL(kStatsStoreOpenQuestions, "SELECT count(*) FROM question WHERE status = 'open'");
// A question whose status is neither 'open', 'yes' nor 'no' is in neither question count.
DROVI_SQL(kStatsStoreResolvedQuestions, "SELECT count(*) FROM question WHERE status IN ('yes', 'no')");
DROVI_SQL(kStatsStoreForecasts, "SELECT count(*) FROM forecast");
DROVI_SQL(kStatsStoreCrossImpacts, "SELECT count(*) FROM cross_impact");
DROVI_SQL(kStatsStoreEmbedded, "SELECT count(*) FROM node_vector WHERE embedding IS NOT NULL");

}  // namespace

GraphStats StatsStore::stats() {
  GraphStats stats;
  // The map is local to the lambda, so a failure midway drops the partial counts instead of
  // showing some kinds as complete.
  stats.nodesByKind = orEmpty([&] {
    std::map<NodeKind, std::int64_t> byKind;
    for (const Row& row : db_.query(kStatsStoreNodesByKind)) {
      // Rows whose kind text has no NodeKind are left out, so the kinds may add up to less than
      // the table's rows.
      if (const auto kind = nodeKindFromText(row.text("kind"))) byKind[*kind] += row.int64("n");
    }
    return byKind;
  });
  // The parameter keeps the file's own statement type, because a declared statement does not
  // convert to a plain Statement.
  const auto count = [&](DROVI_FILE_STATEMENT sql) { return orEmpty([&] { return db_.scalarInt(sql); }); };
  stats.edges = edgeCount();
  stats.signals = signalCount();
  stats.newSignals = count(kStatsStoreNewSignals);
  stats.openQuestions = openQuestionCount();
  stats.resolvedQuestions = count(kStatsStoreResolvedQuestions);
  stats.forecasts = count(kStatsStoreForecasts);
  stats.crossImpacts = count(kStatsStoreCrossImpacts);
  stats.embedded = count(kStatsStoreEmbedded);
  return stats;
}

std::int64_t StatsStore::edgeCount() {
  return orEmpty([&] { return db_.scalarInt(kStatsStoreEdges); });
}

std::int64_t StatsStore::signalCount() {
  return orEmpty([&] { return db_.scalarInt(kStatsStoreSignals); });
}

std::int64_t StatsStore::openQuestionCount() {
  return orEmpty([&] { return db_.scalarInt(kStatsStoreOpenQuestions); });
}

}  // namespace drovi
