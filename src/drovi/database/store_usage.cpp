// Store: model usage, market series, positions and the database counts.
#include <algorithm>
#include <string>

#include "drovi/database/statements.h"
#include "drovi/database/store.h"

namespace drovi {

namespace {

DROVI_SQL(kStoreUsageInsert,
          "INSERT INTO usage(provider, model, purpose, input_tokens, output_tokens, cost_usd, created_at)\n"
          "VALUES(?,?,?,?,?,?,?)");
// Costs below 0, above the limit or NULL are left out of the sum, so one absurd figure cannot
// distort the spend.
DROVI_SQL(kStoreUsageSpend,
          "SELECT coalesce(sum(cost_usd), 0) FROM usage WHERE created_at >= ? AND cost_usd BETWEEN 0 AND ?");
// A call with a cost out of range still counts in calls and tokens and only adds 0 to the cost.
// The limit's mark comes before the date's here, the reverse of the spend statement.
DROVI_SQL(kStoreUsageSummary,
          "SELECT provider, model, count(*) AS calls, sum(input_tokens) AS input_tokens,\n"
          "       sum(output_tokens) AS output_tokens,\n"
          "       sum(CASE WHEN cost_usd BETWEEN 0 AND ? THEN cost_usd ELSE 0 END) AS cost\n"
          "FROM usage WHERE created_at >= ? GROUP BY provider, model ORDER BY cost DESC, calls DESC");
DROVI_SQL(kStoreUsageLast, "SELECT max(created_at) AS at FROM usage WHERE provider = ?");

DROVI_SQL(kStoreUsageSeriesName,
          "INSERT INTO series(symbol, name) VALUES(?, ?) ON CONFLICT(symbol) DO UPDATE SET name = excluded.name");
DROVI_SQL(kStoreUsageSeriesDeleteFrom, "DELETE FROM series_point WHERE symbol = ? AND t >= ?");
// A replaced row is built anew from these three columns, so a volume stored earlier for the same
// point is not carried over. Prices therefore have to be saved before volumes.
DROVI_SQL(kStoreUsageSeriesPointPut, "INSERT OR REPLACE INTO series_point(symbol, t, value) VALUES(?,?,?)");
// Only an update: a volume for a time without a stored price is dropped and creates no point.
DROVI_SQL(kStoreUsageSeriesVolumeSet, "UPDATE series_point SET volume = ? WHERE symbol = ? AND t = ?");
// Points without a positive volume are skipped before the limit applies, so the limit counts
// usable points and the result may reach further back than seriesPoints would.
DROVI_SQL(kStoreUsageSeriesWithVolume,
          "SELECT value, volume FROM series_point WHERE symbol = ? AND volume IS NOT NULL AND volume > 0\n"
          "ORDER BY t DESC LIMIT ?");
// Saving a known symbol again updates its row in place, so it keeps its position in this list.
DROVI_SQL(kStoreUsageSeriesAll, "SELECT symbol, name FROM series ORDER BY rowid");
DROVI_SQL(kStoreUsageSeriesNewestPoints, "SELECT t, value FROM series_point WHERE symbol = ? ORDER BY t DESC LIMIT ?");

DROVI_SQL(kStoreUsagePositionPut,
          "INSERT OR REPLACE INTO position(kind, holder, asset, as_of, long, short, size) VALUES(?,?,?,?,?,?,?)");
// The positions of a kind, narrowed by asset and holder when those are given: one statement
// per combination.
DROVI_SQL(kStoreUsagePositionsOfKind, "SELECT * FROM position WHERE kind = ? ORDER BY as_of");
DROVI_SQL(kStoreUsagePositionsOfAsset, "SELECT * FROM position WHERE kind = ? AND asset = ? ORDER BY as_of");
DROVI_SQL(kStoreUsagePositionsOfHolder, "SELECT * FROM position WHERE kind = ? AND holder = ? ORDER BY as_of");
DROVI_SQL(kStoreUsagePositionsOfAssetAndHolder,
          "SELECT * FROM position WHERE kind = ? AND asset = ? AND holder = ? ORDER BY as_of");

DROVI_SQL(kStoreUsageStatsNodesByKind, "SELECT kind, count(*) AS n FROM node GROUP BY kind");
DROVI_SQL(kStoreUsageStatsEdges, "SELECT count(*) FROM edge");
DROVI_SQL(kStoreUsageStatsSignals, "SELECT count(*) FROM signal");
DROVI_SQL(kStoreUsageStatsNewSignals, "SELECT count(*) FROM signal WHERE status = 0");
DROVI_SQL(kStoreUsageStatsOpenQuestions, "SELECT count(*) FROM question WHERE status = 'open'");
DROVI_SQL(kStoreUsageStatsResolvedQuestions, "SELECT count(*) FROM question WHERE status IN ('yes', 'no')");
DROVI_SQL(kStoreUsageStatsForecasts, "SELECT count(*) FROM forecast");
DROVI_SQL(kStoreUsageStatsCrossImpacts, "SELECT count(*) FROM cross_impact");
DROVI_SQL(kStoreUsageStatsEmbedded, "SELECT count(*) FROM node_vector WHERE embedding IS NOT NULL");

PositionRow positionFromRow(const Row& row) {
  PositionRow p;
  p.kind = row.text("kind");
  p.holder = row.text("holder");
  p.asset = row.text("asset");
  p.asOf = row.date("as_of");
  p.longs = row.real("long");
  p.shorts = row.real("short");
  p.size = row.real("size");
  return p;
}

}  // namespace

void Store::recordUsage(std::string_view provider, std::string_view model, std::string_view purpose,
                        std::int64_t inputTokens, std::int64_t outputTokens, double costUSD, TimePoint at) {
  // The cost is stored as given; the range check happens when spend and usageSummary read it.
  orEmpty([&] { db_->execute(kStoreUsageInsert, {provider, model, purpose, inputTokens, outputTokens, costUSD, at}); });
}

double Store::spend(TimePoint since) {
  return orEmpty([&] { return db_->scalarDouble(kStoreUsageSpend, {since, kMaxCallCostUSD}); });
}

std::vector<UsageSummary> Store::usageSummary(TimePoint since) {
  return orEmpty([&] {
    std::vector<UsageSummary> result;
    // The parameters follow the marks in the text: the cost limit in the SELECT part, then the
    // date in the WHERE part.
    const Rows rows = db_->query(kStoreUsageSummary, {kMaxCallCostUSD, since});
    for (const Row& row : rows) {
      result.push_back({row.text("provider"), row.text("model"), row.int64("calls"), row.int64("input_tokens"),
                        row.int64("output_tokens"), row.real("cost")});
    }
    return result;
  });
}

std::optional<TimePoint> Store::lastUsage(std::string_view provider) {
  return orEmpty([&]() -> std::optional<TimePoint> {
    const Rows rows = db_->query(kStoreUsageLast, {provider});
    if (rows.empty()) return std::nullopt;
    // An aggregate without GROUP BY returns one row even when nothing matches, so a provider
    // without usage shows up as a NULL date here, not as an empty result.
    return rows.front().optDate("at");
  });
}

// Replaces the tail of a series: everything from the earliest new point on is deleted and written
// again, while older history stays. The transaction keeps readers from seeing the series with its
// tail cut off.
void Store::saveSeries(std::string_view symbol, std::string_view name, const std::vector<SeriesPoint>& points) {
  orEmpty([&] {
    db_->transaction([&] {
      db_->execute(kStoreUsageSeriesName, {symbol, name});
      // An empty list still stores the name but deletes nothing; there would be no earliest point
      // to dereference below.
      if (points.empty()) return;
      // The points may come in any order, so the earliest one is searched for.
      const auto earliest = std::min_element(points.begin(), points.end(),
                                             [](const SeriesPoint& x, const SeriesPoint& y) { return x.t < y.t; });
      // With points stored at 1 to 5 and new ones at 4 and 6, those at 4 and 5 are deleted and 4
      // and 6 written. The point at 5 is gone because the new data no longer has it.
      db_->execute(kStoreUsageSeriesDeleteFrom, {symbol, earliest->t});
      for (const SeriesPoint& p : points) {
        db_->execute(kStoreUsageSeriesPointPut, {symbol, p.t, p.value});
      }
    });
  });
}

void Store::saveVolumes(std::string_view symbol, const std::vector<VolumePoint>& volumes) {
  orEmpty([&] {
    db_->transaction([&] {
      for (const VolumePoint& v : volumes) {
        db_->execute(kStoreUsageSeriesVolumeSet, {v.volume, symbol, v.t});
      }
    });
  });
}

SeriesWithVolume Store::seriesWithVolume(std::string_view symbol, std::int64_t limit) {
  return orEmpty([&] {
    SeriesWithVolume result;
    const Rows rows = db_->query(kStoreUsageSeriesWithVolume, {symbol, limit});
    // The query returns the newest rows first so that the limit keeps the latest; walking
    // backwards restores time order. Both vectors grow together, so equal indexes belong to the
    // same point.
    for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
      result.prices.push_back(it->real("value"));
      result.volumes.push_back(it->real("volume"));
    }
    return result;
  });
}

std::vector<SeriesEntry> Store::seriesList() {
  return orEmpty([&] {
    std::vector<SeriesEntry> result;
    for (const Row& row : db_->query(kStoreUsageSeriesAll)) {
      result.push_back({row.text("symbol"), row.text("name")});
    }
    return result;
  });
}

std::vector<SeriesPoint> Store::seriesPoints(std::string_view symbol, std::int64_t limit) {
  return orEmpty([&] {
    std::vector<SeriesPoint> result;
    const Rows rows = db_->query(kStoreUsageSeriesNewestPoints, {symbol, limit});
    // With points at 1 to 5 and a limit of 3, the query gives 5, 4, 3 and the caller gets 3, 4, 5.
    for (auto it = rows.rbegin(); it != rows.rend(); ++it) result.push_back({it->real("t"), it->real("value")});
    return result;
  });
}

void Store::savePositions(const std::vector<PositionRow>& rows) {
  orEmpty([&] {
    // One transaction for the whole batch, so a failure halfway does not leave part of it stored.
    db_->transaction([&] {
      for (const PositionRow& p : rows) {
        db_->execute(kStoreUsagePositionPut, {p.kind, p.holder, p.asset, p.asOf, p.longs, p.shorts, p.size});
      }
    });
  });
}

std::vector<PositionRow> Store::positions(std::string_view kind, const std::optional<std::string>& asset,
                                          const std::optional<std::string>& holder) {
  return orEmpty([&] {
    // The statement picked here and the parameters added below depend on the same two options.
    // Kind, asset, holder is the order of the marks, so asset has to be added before holder.
    const std::string_view sql = asset ? (holder ? kStoreUsagePositionsOfAssetAndHolder : kStoreUsagePositionsOfAsset)
                                       : (holder ? kStoreUsagePositionsOfHolder : kStoreUsagePositionsOfKind);
    std::vector<SQLParam> args{kind};
    if (asset) args.emplace_back(*asset);
    if (holder) args.emplace_back(*holder);
    std::vector<PositionRow> result;
    for (const Row& row : db_->query(sql, args)) result.push_back(positionFromRow(row));
    return result;
  });
}

GraphStats Store::stats() {
  GraphStats stats;
  stats.nodesByKind = orEmpty([&] {
    std::map<NodeKind, std::int64_t> byKind;
    for (const Row& row : db_->query(kStoreUsageStatsNodesByKind)) {
      // Kinds that nodeKindFromText does not know are left out, so the sum over the map can be
      // lower than the number of nodes. Adding instead of assigning keeps the total right if two
      // stored texts give the same kind.
      if (const auto kind = nodeKindFromText(row.text("kind"))) byKind[*kind] += row.int64("n");
    }
    return byKind;
  });
  // Each figure is a query of its own under its own orEmpty, so the counts are read one after
  // another and not as one snapshot.
  const auto count = [&](std::string_view sql) { return orEmpty([&] { return db_->scalarInt(sql); }); };
  stats.edges = count(kStoreUsageStatsEdges);
  stats.signals = count(kStoreUsageStatsSignals);
  stats.newSignals = count(kStoreUsageStatsNewSignals);
  stats.openQuestions = count(kStoreUsageStatsOpenQuestions);
  stats.resolvedQuestions = count(kStoreUsageStatsResolvedQuestions);
  stats.forecasts = count(kStoreUsageStatsForecasts);
  stats.crossImpacts = count(kStoreUsageStatsCrossImpacts);
  stats.embedded = count(kStoreUsageStatsEmbedded);
  return stats;
}

}  // namespace drovi
