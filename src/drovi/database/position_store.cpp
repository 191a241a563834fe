/*
 * Writes batches of position rows in one transaction and reads them back through one of four
 * statements, picked by which filters the caller gives. Both directions meet in PositionRow, whose
 * longs and shorts stand for the columns long and short.
 */
#include "drovi/database/position_store.h"

#include "drovi/database/database_errors.h"
#include "drovi/database/statements.h"

namespace drovi {

namespace {

// The marks follow the column list by position, so savePositions must bind its values in this
// order.
DROVI_SQL(kPositionStorePut,
          "INSERT OR REPLACE INTO position(kind, holder, asset, as_of, long, short, size) VALUES(?,?,?,?,?,?,?)");
// The positions of a kind, narrowed by asset and holder when those are given: one statement
// per combination.
DROVI_SQL(kPositionStoresOfKind, "SELECT * FROM position WHERE kind = ? ORDER BY as_of");
DROVI_SQL(kPositionStoresOfAsset, "SELECT * FROM position WHERE kind = ? AND asset = ? ORDER BY as_of");
DROVI_SQL(kPositionStoresOfHolder, "SELECT * FROM position WHERE kind = ? AND holder = ? ORDER BY as_of");
DROVI_SQL(kPositionStoresOfAssetAndHolder,
          "SELECT * FROM position WHERE kind = ? AND asset = ? AND holder = ? ORDER BY as_of");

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

void PositionStore::savePositions(const std::vector<PositionRow>& rows) {
  db_.transaction([&] {
    // Rows go in one after another, so of two rows with the same key in one batch the later one
    // stays.
    for (const PositionRow& p : rows) {
      db_.execute(kPositionStorePut, {p.kind, p.holder, p.asset, p.asOf, p.longs, p.shorts, p.size});
    }
  });
}

std::vector<PositionRow> PositionStore::positions(std::string_view kind, const std::optional<std::string>& asset,
                                                  const std::optional<std::string>& holder) {
  return orEmpty([&] {
    const auto sql = asset ? (holder ? kPositionStoresOfAssetAndHolder : kPositionStoresOfAsset)
                           : (holder ? kPositionStoresOfHolder : kPositionStoresOfKind);
    // The arguments must follow the order of the marks: kind, asset, holder. With a holder but no
    // asset, the holder is the second argument, as kPositionStoresOfHolder expects.
    std::vector<SQLParam> args{kind};
    if (asset) args.emplace_back(*asset);
    if (holder) args.emplace_back(*holder);
    std::vector<PositionRow> result;
    for (const Row& row : db_.query(sql, args)) result.push_back(positionFromRow(row));
    return result;
  });
}

}  // namespace drovi
