#pragma once
// The positioning rows of the markets (table position): who holds how much of an asset,
// long and short, as of a time, by kind of report.
//
// Failure: a batch write is all-or-nothing: a failure leaves nothing and throws SQLiteError;
// a read that fails gives no rows. A damaged database file
// (DatabaseDamagedError) and a fault in a statement's reading (ColumnError) pass through.
//
// Thread safety: every operation may be called from any thread, also inside a caller's
// transaction; each statement (and each transaction) takes the database's lock for its own
// duration. Lifetime: the store keeps a reference to the database, which must outlive it; it
// is cheap to make one where it is needed.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "drovi/database/sqlite_db.h"
#include "drovi/records/usage.h"

namespace drovi {

class PositionStore {
 public:
  explicit PositionStore(SQLiteDB& db) : db_(db) {}

  // Stores the rows; one with the kind, holder, asset and time of a stored row replaces it.
  void savePositions(const std::vector<PositionRow>& rows);
  // Rows of the kind, of the asset and of the holder when those are given, oldest first.
  std::vector<PositionRow> positions(std::string_view kind, const std::optional<std::string>& asset,
                                     const std::optional<std::string>& holder);

 private:
  SQLiteDB& db_;
};

}  // namespace drovi
