#pragma once
// Reads of the forecast rows that callers above the store make by name rather than by
// statement; so far the walk over a question's newest rows in which the panel finds the
// members that did not answer (panel/member_weights.h).
//
// Failure: a statement that fails (SQLiteError) ends the walk and is reported by its result,
// never thrown. A damaged database file is the exception: its DatabaseDamagedError passes
// through, as from every store reader, and so does whatever a visitor throws.
//
// Thread safety: every operation may be called from any thread; a walk holds the database's
// lock for its whole duration, so its visitors must not wait for another thread. Lifetime:
// the store keeps a reference to the database, which must outlive it; it is cheap to make one
// where it is needed.

#include <cstdint>
#include <functional>
#include <string_view>

#include "drovi/database/sqlite_db.h"
#include "drovi/records/question.h"

namespace drovi {

class ForecastStore {
 public:
  explicit ForecastStore(SQLiteDB& db) : db_(db) {}

  // Walks the question's newest `limit` forecasts in the order of Store::forecasts (newest
  // first, the later inserted first among equal times), reading each row in place: `keep`
  // sees the row's source and time and says whether it is wanted; only then is the whole
  // record read and handed to `take`. False when a database error ended the walk (the rows
  // taken before it stay taken).
  bool scanNewest(std::int64_t questionID, std::int64_t limit,
                  const std::function<bool(std::string_view source, TimePoint createdAt)>& keep,
                  const std::function<void(Forecast&&)>& take);

 private:
  SQLiteDB& db_;
};

}  // namespace drovi
