#pragma once
// The rows of the fleet's relay (agents/relay.h, agents/relay_health.h): its forecast
// requests (actions of kind "forecast" to the fleet's target), the fleet's record over every
// action sent to it, and the count of the harvest findings that answer its harvest requests.
// The rows a late relay answer adds are written by the stores of their tables
// (ForecastStore, QuestionStore), and the requests are ended by ActionStore
// (expireForecastRequests, replaceForecastRequests), the writer of the actions.
//
// Failure: a reader drops a SQLiteError as it says (a failed read comes back empty). A damaged database file
// (DatabaseDamagedError) and a fault in a statement's reading (ColumnError) always pass through.
//
// Thread safety: every operation may be called from any thread, also inside a transaction of
// the database; each statement takes the database's lock for its own duration. Lifetime: the
// store keeps a reference to the database, which must outlive it; it is cheap to make one
// where it is needed.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "drovi/database/sqlite_db.h"
#include "drovi/platform/clock.h"

namespace drovi {

class RelayStore {
 public:
  explicit RelayStore(SQLiteDB& db) : db_(db) {}

  // ---- Forecast requests to `target` ----------------------------------------------------------

  // The requests created after `since`, of any status; 0 on a database error.
  std::int64_t requestsSince(std::string_view target, TimePoint since);
  // The id of the question's newest pending request; nothing when none, or on a database error.
  std::optional<std::string> newestPendingRequest(std::string_view target, std::int64_t questionID);

  // ---- The fleet's record --------------------------------------------------------------------

  // One action sent to the fleet, as the record reads it. The texts point into the row being
  // read: valid only during the visit.
  struct SentAction {
    std::string_view status;
    TimePoint createdAt = 0;               // 0 when the cell is no number
    std::optional<TimePoint> completedAt;  // absent when NULL or no usable time
    std::string_view result;
  };
  // Hands every action to `target` created after `since` to `visit`, row by row in the
  // database's order. False when the read failed (a SQLiteError; the rows visited before it
  // were visited), true otherwise.
  bool forEachSent(std::string_view target, TimePoint since, const std::function<void(const SentAction&)>& visit);

  // The signals of kind "harvest" from the source `sourceName` fetched at or after `since`.
  struct Findings {
    std::int64_t count = 0;
    std::optional<TimePoint> last;  // the newest fetch time
  };
  // Count 0 and no time on a database error.
  Findings harvestFindings(std::string_view sourceName, TimePoint since);

 private:
  SQLiteDB& db_;
};

}  // namespace drovi
