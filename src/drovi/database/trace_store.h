#pragma once
// The traces: table trace, which dossier items each panel run drew on (a panel run writes its
// rows with its forecasts, in the same transaction: ForecastStore::storeForecastRun calls
// insertTrace inside its own), and the credit those items earn from the runs' resolved
// questions.
//
// Failure: insertTrace throws (see there). The credits never throw a database error: a failed
// statement gives a baseline of 0, no credits, or fallback titles. A damaged database file (DatabaseDamagedError) and a
// fault in a statement's reading (ColumnError) always pass through.
//
// Thread safety: every operation may be called from any thread, also inside a caller's
// transaction; each statement takes the database's lock for its own duration. Lifetime: the
// store keeps a reference to the database, which must outlive it; it is cheap to make one
// where it is needed.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "drovi/database/sqlite_db.h"
#include "drovi/database/store_cache.h"
#include "drovi/records/question.h"

namespace drovi {

class TraceStore {
 public:
  explicit TraceStore(SQLiteDB& db) : db_(db) {}

  // Records the dossier items one panel run drew on, in one transaction (nested in the
  // caller's, if any): one row per item in the given order, an item already recorded for the
  // run (the same kind and id) ignored. Throws SQLiteError; as the outermost transaction
  // nothing of the batch is then stored.
  void insertTrace(std::string_view runID, std::int64_t questionID, std::span<const TraceItem> items);

  // The credit of every traced item used by at least `minimumUses` resolved runs (questions
  // "yes" or "no" with an ensemble forecast row of the run), optionally only of questions
  // whose category begins with `sphere` (ASCII case ignored): uses, the mean Brier score of
  // those runs' ensemble forecasts, and the lift = the baseline (mean Brier score over the
  // distinct traced resolved runs) minus that mean. Titles come from the item's table (rule
  // titles, case and question texts, node titles for every other kind), else "<kind> <id>".
  // Best lift first; equal lifts in the grouped statement's order.
  std::vector<Credit> credits(std::int64_t minimumUses, const std::optional<std::string>& sphere);

 private:
  SQLiteDB& db_;
};

}  // namespace drovi
