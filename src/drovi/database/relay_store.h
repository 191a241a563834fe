#pragma once
// The rows of the fleet's relay (agents/relay.h, agents/relay_health.h): its forecast
// requests (actions of kind "forecast" to the fleet's target), the fleet's record over every
// action sent to it, the harvest findings that answer its harvest requests, and the rows a
// late relay answer adds to a question's forecasts.
//
// Failure: the requests' and the record's operations drop a SQLiteError as each says (a
// failed read comes back empty, a failed write changes nothing). The late answer's
// operations throw SQLiteError: they run inside the caller's transaction, which a failure
// must undo as a whole. A damaged database file (DatabaseDamagedError) and a fault in a
// statement's reading (ColumnError) always pass through.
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
  // Ends every pending request created before `before` "error" with "no answer within six
  // hours", completed at `now`. A database error is dropped.
  void expireRequests(std::string_view target, TimePoint before, TimePoint now);
  // Ends every pending request of the question but `kept` "error" with "replaced by a new
  // request", completed at `now`. A database error is dropped.
  void replaceRequests(std::string_view target, std::int64_t questionID, std::string_view kept, TimePoint now);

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

  // ---- A late answer's rows (each throws SQLiteError) ------------------------------------------

  // One forecast row, stored as given.
  struct ForecastRow {
    std::int64_t questionID = 0;
    std::string_view runID;
    std::string_view source;
    std::string_view model;
    double probability = 0;
    std::optional<double> baseRate;
    std::optional<double> confidence;
    std::string_view rationale;
    std::string_view detail;
    TimePoint createdAt = 0;
  };
  void insertForecast(const ForecastRow& row);
  // The question's newest "ensemble" row (the later inserted among equal times), however many
  // rows of other sources came after it.
  struct Ensemble {
    std::string runID;
    double probability = 0;
  };
  std::optional<Ensemble> newestEnsemble(std::int64_t questionID);
  // The question's rows of the run from panel members: every source but "ensemble", "market",
  // "research", "fast" and "simulation".
  std::int64_t memberCount(std::string_view runID, std::int64_t questionID);
  // The question's stored probability; nothing without the question or with a NULL one.
  std::optional<double> questionProbability(std::int64_t questionID);
  // Sets the question's probability and the time it was set.
  void setQuestionProbability(std::int64_t questionID, double probability, TimePoint at);

 private:
  SQLiteDB& db_;
};

}  // namespace drovi
