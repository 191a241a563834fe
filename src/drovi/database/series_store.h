#pragma once
// The stored market tape: tables series (a symbol and its name) and series_point (its
// values and volumes by time), and the snapshots (records/market_snapshot.h) made from them.
//
// Failure: each batch write is all-or-nothing: a failure leaves nothing and throws
// SQLiteError; a read that fails gives its empty result. A damaged
// database file (DatabaseDamagedError) and a fault in a statement's reading (ColumnError)
// pass through.
//
// Thread safety: every operation may be called from any thread, also inside a caller's
// transaction; each statement (and each transaction) takes the database's lock for its own
// duration. Lifetime: the store keeps a reference to the database, which must outlive it; it
// is cheap to make one where it is needed.

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "drovi/database/sqlite_db.h"
#include "drovi/records/usage.h"

namespace drovi {

class SeriesStore {
 public:
  explicit SeriesStore(SQLiteDB& db) : db_(db) {}

  // Sets the series' name and replaces every stored point from the earliest new point on
  // (volumes included) with `points`; an empty list only sets the name. Throws SQLiteError.
  void saveSeries(std::string_view symbol, std::string_view name, const std::vector<SeriesPoint>& points);
  // Sets the volume of the stored points at the given times; a time without a point changes
  // nothing. Throws SQLiteError.
  void saveVolumes(std::string_view symbol, const std::vector<VolumePoint>& volumes);
  // The newest `limit` points with a positive volume, oldest first.
  SeriesWithVolume seriesWithVolume(std::string_view symbol, std::int64_t limit);
  // Every stored series as (symbol, name), in the order the series were first saved.
  std::vector<SeriesEntry> seriesList();
  // The newest `limit` points, oldest first.
  std::vector<SeriesPoint> seriesPoints(std::string_view symbol, std::int64_t limit);
  // The snapshots of the stored series among `symbols`, in that order, each from its newest
  // `points` points under its stored name; a symbol that is not stored, or has fewer than 25
  // points, is left out.
  std::vector<SeriesSnapshot> seriesSnapshots(std::span<const std::string_view> symbols, std::int64_t points);

 private:
  SQLiteDB& db_;
};

}  // namespace drovi
