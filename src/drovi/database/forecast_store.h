#pragma once
// The forecasts and cross impacts: tables forecast (one probability of one source for one
// question in one run) and cross_impact (how one question bears on another). A panel run's
// whole record (its forecast rows, its trace rows and the question's new probability) is
// written here as one unit.
//
// Outside texts are cleaned of controls and capped (platform/outside_text.h) as they are
// written: a forecast's model at kNameBytes and its rationale at kJudgementBytes (its detail,
// a JSON text, is not cut); a cross impact's rationale at kJudgementBytes. Times written are
// the given clock's. insertForecastAsGiven is the exception to both: it writes its row's
// texts and time as they are.
//
// Failure: every writer throws SQLiteError (storeForecastRun and the operations of a
// caller's unit: see there). Every reader drops it: a reader gives its empty result; a walk
// reports it by its result. A damaged database file
// (DatabaseDamagedError) and a fault in a statement's reading (ColumnError) always pass
// through, and so does whatever a visitor throws.
//
// Thread safety: every operation may be called from any thread, also inside a caller's
// transaction; each statement (and each transaction) takes the database's lock for its own
// duration, and a walk holds it for the whole walk, so its visitors must not wait for another
// thread. Lifetime: the store keeps references to the database and the clock, which must
// outlive it; it is cheap to make one where it is needed.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "drovi/database/sqlite_db.h"
#include "drovi/platform/clock.h"
#include "drovi/records/question.h"

namespace drovi {

class ForecastStore {
 public:
  ForecastStore(SQLiteDB& db, const Clock& clock) : db_(db), clock_(clock) {}

  // Stores one forecast made now (an absent base rate or confidence as NULL) and returns its
  // row id. For a host application that records a forecast of its own; the program writes
  // its rows as a run's whole record (storeForecastRun). Throws SQLiteError (nothing is
  // stored then, e.g. for a question that does not exist).
  std::int64_t insertForecast(std::int64_t questionID, std::string_view runID, std::string_view source,
                              std::string_view model, double probability, std::optional<double> baseRate,
                              std::optional<double> confidence, std::string_view rationale, std::string_view detail);
  // The question's forecasts, newest first (the later inserted first among equal times).
  std::vector<Forecast> forecasts(std::int64_t questionID, std::int64_t limit);
  // Walks the question's newest `limit` forecasts in the order of forecasts(), reading each
  // row in place: `keep` sees the row's source and time and says whether it is wanted; only
  // then is the whole record read and handed to `take`. False when a database error ended the
  // walk (the rows taken before it stay taken).
  bool scanNewest(std::int64_t questionID, std::int64_t limit,
                  const std::function<bool(std::string_view source, TimePoint createdAt)>& keep,
                  const std::function<void(Forecast&&)>& take);
  // The question's forecasts of the run `runID`, newest first, at most `limit`.
  std::vector<Forecast> runForecasts(std::int64_t questionID, std::string_view runID, std::int64_t limit);
  // The question's newest forecast of `source` (the later inserted among equal times),
  // however many rows of other sources came after it; nothing without one.
  std::optional<Forecast> latestForecast(std::int64_t questionID, std::string_view source);
  // The question's newest forecast of `source` in the run `runID`; nothing without one.
  std::optional<Forecast> runForecast(std::int64_t questionID, std::string_view runID, std::string_view source);

  // What one panel run leaves behind, written as one unit by storeForecastRun.
  struct ForecastRun {
    std::int64_t questionID = 0;
    std::string runID;
    // The run's forecast rows in the order they are stored (source, model, probability,
    // baseRate, confidence, rationale and detail are read; the rest is set by the store).
    std::vector<Forecast> rows;
    // The dossier items the run drew on; an item given twice is recorded once.
    std::vector<TraceItem> trace;
    // The question's new probability, also Celvar's new starting point.
    double probability = 0;
    // When Celvar's estimate was restarted (fast_updated).
    TimePoint restartedAt = 0;
  };
  // In one transaction: the run's forecast rows (made now), its trace rows, the question's
  // prob and prob_updated (now), and Celvar's restart (fast_prob = the probability, attention
  // 0, an empty fast_note, fast_updated). All or nothing: any failure rolls the whole run back
  // and is thrown (SQLiteError, or DatabaseDamagedError).
  void storeForecastRun(const ForecastRun& run);
  // For every question resolved yes or no and every source that forecast it, that source's
  // last forecast (highest id) made no later than the resolution time (any time when
  // resolved_at is NULL), with the outcome. No ordering.
  std::vector<ResolvedForecast> resolvedForecasts();

  // ---- A caller's unit of writes (the relay's late answer; each throws SQLiteError) ---------

  // Stores `row` as given: its texts uncut and its createdAt as its time (its id is not read).
  // Meant for a transaction of the caller's that stamps its writes with one time.
  void insertForecastAsGiven(const Forecast& row);
  // Stores Celvar's forecast of source "fast" made at `at` by `model`, without base rate,
  // confidence, rationale or detail, its model uncut.
  void insertFastForecast(std::int64_t questionID, std::string_view runID, std::string_view model, double probability,
                          TimePoint at);
  // The run and probability of the question's newest "ensemble" forecast (the later inserted
  // among equal times), however many rows of other sources came after it; nothing without one.
  struct RunProbability {
    std::string runID;
    double probability = 0;
  };
  std::optional<RunProbability> newestEnsemble(std::int64_t questionID);
  // The question's forecasts of the run from panel members: every source but "ensemble",
  // "market", "research", "fast" and "simulation".
  std::int64_t memberCount(std::string_view runID, std::int64_t questionID);

  // ---- Cross impacts ------------------------------------------------------------------------

  // Inserts the directed pair (a, b) or replaces all of its values, stamped now; nothing when
  // a == b. Whether the row was written (false for a == b). Throws SQLiteError.
  bool upsertCrossImpact(const CrossImpact& impact);
  // Every pair, or only those whose two questions are both open. No ordering.
  std::vector<CrossImpact> crossImpacts(bool openOnly);

 private:
  SQLiteDB& db_;
  const Clock& clock_;
};

}  // namespace drovi
