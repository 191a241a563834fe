#pragma once
// Commissioned work: table action, one row per action. A row is born "pending" and leaves that
// state once, to "done" or "error", which are final; a row's kind that names no ActionKind
// reads as Note. The relay's forecast requests (relay_store.h) are ended here too; the flag
// that arriving research raises on its question is QuestionStore::flagForResearch.
//
// Failure: the writers throw SQLiteError: a dispatch must not go on without its row, and an
// update that failed must not read as made. The readers drop a SQLiteError: a failed read
// gives nothing.
// A damaged database file (DatabaseDamagedError) and a fault in a statement's reading
// (ColumnError) always pass through.
//
// Thread safety: every operation may be called from any thread, also inside a transaction of
// the database; each statement takes the database's lock for its own duration. Lifetime: the
// store keeps a reference to the database, which must outlive it; it is cheap to make one
// where it is needed.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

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

  // Ends a pending action: sets status, result and completed_at (`at`, the caller's clock),
  // only while the row is still "pending". Returns whether this call changed it, so that of
  // two callers finishing the same action (two processes, two threads) exactly one goes on to
  // apply the answer. False for an unknown id or a row already ended. Throws SQLiteError.
  bool completeAction(std::string_view id, std::string_view status, std::string_view result, TimePoint at);
  // The newest `limit` actions, newest created first.
  std::vector<ActionRecord> actions(std::int64_t limit);
  // The action with this id, or nothing.
  std::optional<ActionRecord> action(std::string_view id);
  // Every pending action of the target, in the order the database yields them.
  std::vector<ActionRecord> pendingActions(std::string_view target);
  // The question's finished research and deep-dive actions, newest completion first.
  std::vector<ActionRecord> research(std::int64_t questionID, std::int64_t limit);

  // Whether the question has a deep dive, pending or done, created after `since`; false on a
  // database error.
  bool hasDeepDiveSince(std::int64_t questionID, TimePoint since);

  // ---- The relay's forecast requests: actions of kind "forecast" to `target` ------------------

  // Ends every pending request created before `before` "error" with "no answer within six
  // hours", completed at `now`. Throws SQLiteError.
  void expireForecastRequests(std::string_view target, TimePoint before, TimePoint now);
  // Ends every pending request of the question but `kept` "error" with "replaced by a new
  // request", completed at `now`. Throws SQLiteError.
  void replaceForecastRequests(std::string_view target, std::int64_t questionID, std::string_view kept, TimePoint now);

 private:
  SQLiteDB& db_;
};

}  // namespace drovi
