#pragma once
// Celvar's reads (estimation/celvar.h) beyond the store's own: the current events its pass
// weighs, when it last wrote each question's estimate, the flagged questions, and the ensemble
// runs that bound the automatic deliberation. Its writes are the owners' of their tables:
// QuestionStore::setFastEstimate and ForecastStore::insertFastForecast.
//
// Failure: readers give empty results (no rows, 0) on a SQLiteError. A damaged database file is the
// exception: its DatabaseDamagedError passes through, as from every store reader.
//
// Thread safety: every operation may be called from any thread; each statement takes the
// database's lock for its own duration, and a visitor runs under it (it must not wait for
// another thread). Lifetime: the store keeps a reference to the database, which must
// outlive it; it is cheap to make one where it is needed.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "drovi/database/sqlite_db.h"

namespace drovi {

class CelvarStore {
 public:
  explicit CelvarStore(SQLiteDB& db) : db_(db) {}

  // A current event as the pass reads it; the texts last for the visitor's call.
  struct CurrentEvent {
    std::int64_t id = 0;
    TimePoint created = 0;
    double weight = 0;  // its weight, else its salience
    std::string_view title;
    std::string_view summary;
  };
  // Calls `visit` with every current event (kind "event", subkind "current") created after
  // `after` and of a weight (else salience) above 0, in the database's order, as the rows are
  // stepped; the others are passed over in the index, their rows (and texts) never read, so
  // it may visit a few more (a time or weight that is text), never fewer. False when the
  // read failed, after which the events visited count for nothing. The visitor may read the
  // vector index (graph/vector_index.h), whose lock comes after the database's.
  bool visitCurrentEvents(TimePoint after, const std::function<void(const CurrentEvent&)>& visit);
  // The time of the newest current event (read from an index, not from the rows); nothing
  // when there is none or the read failed.
  std::optional<TimePoint> latestCurrentEvent();

  // When Celvar last wrote each open question's estimate (fast_updated), by question id; the
  // questions it never wrote are absent. Empty when the read failed.
  std::unordered_map<std::int64_t, TimePoint> lastPasses();

  // An open question whose note is not empty.
  struct FlaggedRow {
    std::int64_t id = 0;
    double attention = 0;
    std::string note;
  };
  // The flagged open questions, highest attention first, at most `limit`.
  std::vector<FlaggedRow> flaggedQuestions(std::int64_t limit);
  // The distinct runs with an ensemble forecast made strictly after `since`.
  std::int64_t ensembleRunsSince(TimePoint since);

 private:
  SQLiteDB& db_;
};

}  // namespace drovi
