#pragma once
// Writes and reads of commissioned work beyond the Store's own (store.h: completing, listing
// and reading actions): a new action's row, whether a question has a recent deep dive, and the
// flag that arriving research raises on its question.
//
// Failure: `insert` throws SQLiteError: a dispatch must not go on without its row. The other
// operations drop a SQLiteError as they say. A damaged database file (DatabaseDamagedError)
// and a fault in a statement's reading (ColumnError) always pass through.
//
// Thread safety: every operation may be called from any thread, also inside a transaction of
// the database; each statement takes the database's lock for its own duration. Lifetime: the
// store keeps a reference to the database, which must outlive it; it is cheap to make one
// where it is needed.

#include <cstdint>
#include <optional>
#include <string_view>

#include "drovi/database/sqlite_db.h"
#include "drovi/platform/clock.h"
#include "drovi/records/action.h"

namespace drovi {

class ActionStore {
 public:
  explicit ActionStore(SQLiteDB& db) : db_(db) {}

  // A new action as the dispatch writes it.
  struct NewAction {
    std::string_view id;
    ActionKind kind = ActionKind::Note;
    std::string_view target;
    std::string_view payload;  // compact JSON
    std::optional<std::int64_t> questionID;
    TimePoint createdAt = 0;
  };
  // Writes the action "pending" with an empty result, replacing any row of the same id.
  // Throws SQLiteError.
  void insert(const NewAction& action);

  // Whether the question has a deep dive, pending or done, created after `since`; false on a
  // database error.
  bool hasDeepDiveSince(std::int64_t questionID, TimePoint since);

  // Raises the attention of the question to at least 5 and sets its Celvar note to `note`,
  // only while the question is open. A database error is dropped (nothing changes).
  void flagForResearch(std::int64_t questionID, std::string_view note);

 private:
  SQLiteDB& db_;
};

}  // namespace drovi
