/*
 * Stores price series and reads them back as lists, as prices with volumes and as market
 * snapshots. A write runs in one transaction: saveSeries names the series and rewrites the tail of
 * its points, and saveVolumes then fills in volumes on points that exist already, so it has to
 * come after saveSeries for the same times. The point reads take the newest rows under a limit and
 * turn them round to run oldest first. seriesSnapshots builds on the other reads, joining the
 * names from seriesList with the points from seriesPoints.
 */
#include "drovi/database/series_store.h"

#include <algorithm>
#include <string>
#include <unordered_map>
#include <utility>

#include "drovi/database/database_errors.h"
#include "drovi/database/statements.h"
#include "drovi/records/market_snapshot.h"

namespace drovi {

namespace {

// Updating the row on a conflict, rather than replacing it, keeps its rowid, which gives
// seriesList its order; a renamed series stays in its place.
DROVI_SQL(kSeriesStoreName,
          "INSERT INTO series(symbol, name) VALUES(?, ?) ON CONFLICT(symbol) DO UPDATE SET name = excluded.name");
DROVI_SQL(kSeriesStoreDeleteFrom, "DELETE FROM series_point WHERE symbol = ? AND t >= ?");
DROVI_SQL(kSeriesStorePointPut, "INSERT OR REPLACE INTO series_point(symbol, t, value) VALUES(?,?,?)");
DROVI_SQL(kSeriesStoreVolumeSet, "UPDATE series_point SET volume = ? WHERE symbol = ? AND t = ?");
DROVI_SQL(kSeriesStoreWithVolume,
          "SELECT value, volume FROM series_point WHERE symbol = ? AND volume IS NOT NULL AND volume > 0\n"
          "ORDER BY t DESC LIMIT ?");
DROVI_SQL(kSeriesStoreAll, "SELECT symbol, name FROM series ORDER BY rowid");
DROVI_SQL(kSeriesStoreNewestPoints, "SELECT t, value FROM series_point WHERE symbol = ? ORDER BY t DESC LIMIT ?");

}  // namespace

void SeriesStore::saveSeries(std::string_view symbol, std::string_view name, const std::vector<SeriesPoint>& points) {
  db_.transaction([&] {
    db_.execute(kSeriesStoreName, {symbol, name});
    // This leaves only the lambda, so the name just written is still committed; min_element below
    // needs at least one point.
    if (points.empty()) return;
    // The points may come in any order, so the earliest is searched for rather than taken from the
    // front.
    const auto earliest = std::min_element(points.begin(), points.end(),
                                           [](const SeriesPoint& x, const SeriesPoint& y) { return x.t < y.t; });
    // Points that the new list lacks go too: with 10, 20, 30 and 40 stored, saving 30 and 50
    // leaves 10, 20, 30 and 50.
    db_.execute(kSeriesStoreDeleteFrom, {symbol, earliest->t});
    for (const SeriesPoint& p : points) {
      db_.execute(kSeriesStorePointPut, {symbol, p.t, p.value});
    }
  });
}

void SeriesStore::saveVolumes(std::string_view symbol, const std::vector<VolumePoint>& volumes) {
  db_.transaction([&] {
    for (const VolumePoint& v : volumes) {
      // The time is compared for equality, so it must be the very value the point was saved with.
      db_.execute(kSeriesStoreVolumeSet, {v.volume, symbol, v.t});
    }
  });
}

SeriesWithVolume SeriesStore::seriesWithVolume(std::string_view symbol, std::int64_t limit) {
  return orEmpty([&] {
    SeriesWithVolume result;
    const Rows rows = db_.query(kSeriesStoreWithVolume, {symbol, limit});
    // The query sorts descending so that its limit keeps the newest rows; walking them backwards
    // restores time order. Both lists grow together, so one index means the same point in each.
    for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
      result.prices.push_back(it->real("value"));
      result.volumes.push_back(it->real("volume"));
    }
    return result;
  });
}

std::vector<SeriesEntry> SeriesStore::seriesList() {
  return orEmpty([&] {
    std::vector<SeriesEntry> result;
    for (const Row& row : db_.query(kSeriesStoreAll)) {
      result.push_back({row.text("symbol"), row.text("name")});
    }
    return result;
  });
}

std::vector<SeriesPoint> SeriesStore::seriesPoints(std::string_view symbol, std::int64_t limit) {
  return orEmpty([&] {
    std::vector<SeriesPoint> result;
    const Rows rows = db_.query(kSeriesStoreNewestPoints, {symbol, limit});
    for (auto it = rows.rbegin(); it != rows.rend(); ++it) result.push_back({it->real("t"), it->real("value")});
    return result;
  });
}

std::vector<SeriesSnapshot> SeriesStore::seriesSnapshots(std::span<const std::string_view> symbols,
                                                         std::int64_t points) {
  // The stored names, in one read; then each listed series that is stored.
  std::unordered_map<std::string, std::string> names;
  // If this read fails the map stays empty, and the result is then an empty list rather than an
  // error.
  for (SeriesEntry& entry : seriesList()) names.try_emplace(std::move(entry.symbol), std::move(entry.name));
  std::vector<SeriesSnapshot> snapshots;
  for (std::string_view symbol : symbols) {
    const auto stored = names.find(std::string(symbol));
    if (stored == names.end()) continue;
    // The snapshot is optional: a series for which none can be made is left out, so the result may
    // be shorter than the symbols asked for.
    if (auto snapshot = MarketData::snapshot(symbol, stored->second, seriesPoints(symbol, points))) {
      snapshots.push_back(std::move(*snapshot));
    }
  }
  return snapshots;
}

}  // namespace drovi
