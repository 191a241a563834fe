/*
 * Holds the SQL behind an action's life: one statement inserts the row as pending, and three
 * updates (completion, expiry, replacement) end it. Each update tests for 'pending' in its own
 * WHERE clause, so whichever comes second finds nothing to change and the first result stands. The
 * reads go through orEmpty and share one conversion from row to record, while the writes call the
 * database directly so that their errors reach the caller.
 */
#include "drovi/database/action_store.h"

#include "drovi/database/database_errors.h"
#include "drovi/database/statements.h"

namespace drovi {

namespace {

// A replaced row is deleted first, so completed_at, which is not listed here, falls back to its
// column default rather than keeping the old time.
DROVI_SQL(kActionStoreInsert,
          "INSERT OR REPLACE INTO action(id, kind, target, payload, status, result, question_id, created_at)\n"
          "VALUES(?,?,?,?,'pending','',?,?)");
// A deep dive still pending counts as much as a finished one, while one that ended in error does
// not, so a failed attempt does not stand in the way of another.
DROVI_SQL(kActionStoreDeepDivesSince,
          "SELECT count(*) AS n FROM action WHERE question_id = ? AND kind = 'deep_dive'\n"
          "  AND status IN ('pending', 'done') AND created_at > ?");
// The six hours exist only in the text; the cutoff is the caller's, so the two must change
// together. A request created exactly at the cutoff stays pending.
DROVI_SQL(kActionStoreExpireForecasts,
          "UPDATE action SET status = 'error', result = 'no answer within six hours', completed_at = ?\n"
          "WHERE kind = 'forecast' AND target = ? AND status = 'pending' AND created_at < ?");
// The last condition spares the new request, which is already pending for the same question when
// relayOnly calls this.
DROVI_SQL(kActionStoreReplaceForecasts,
          "UPDATE action SET status = 'error', result = 'replaced by a new request', completed_at = ?\n"
          "WHERE kind = 'forecast' AND target = ? AND question_id = ? AND status = 'pending' AND id != ?");

DROVI_SQL(kActionStoreComplete,
          "UPDATE action SET status = ?, result = ?, completed_at = ? WHERE id = ? AND status = 'pending'");
// SQLite takes a negative LIMIT as no limit at all, so -1 would read the whole table.
DROVI_SQL(kActionStoreNewest, "SELECT * FROM action ORDER BY created_at DESC LIMIT ?");
DROVI_SQL(kActionStoreByID, "SELECT * FROM action WHERE id = ?");
DROVI_SQL(kActionStorePendingOfTarget, "SELECT * FROM action WHERE status = 'pending' AND target = ?");
// SQLite sorts NULL lowest, so a done row without a completion time comes last here.
DROVI_SQL(kActionStoreResearchDone,
          "SELECT * FROM action WHERE question_id = ? AND status = 'done' AND kind IN ('research', 'deep_dive')\n"
          "ORDER BY completed_at DESC LIMIT ?");

// A row of "SELECT * FROM action" as a record; malformed cells never fail the read.
ActionRecord actionFromRow(const Row& row) {
  ActionRecord record;
  record.id = row.text("id");
  record.kind = actionKindFromText(row.textView("kind")).value_or(ActionKind::Note);
  record.target = row.text("target");
  record.payload = row.text("payload");
  record.status = row.text("status");
  record.result = row.text("result");
  record.questionID = row.optInt64("question_id");
  record.createdAt = row.date("created_at");
  record.completedAt = row.optDate("completed_at");
  return record;
}

std::vector<ActionRecord> actionsFromRows(const Rows& rows) {
  std::vector<ActionRecord> records;
  records.reserve(rows.size());
  for (const Row& row : rows) records.push_back(actionFromRow(row));
  return records;
}

}  // namespace

void ActionStore::insert(const NewAction& action) {
  db_.execute(kActionStoreInsert,
              {action.id, toText(action.kind), action.target, action.payload, action.questionID, action.createdAt});
}

bool ActionStore::hasDeepDiveSince(std::int64_t questionID, TimePoint since) {
  return orEmpty([&] {
    const Rows rows = db_.query(kActionStoreDeepDivesSince, {questionID, since});
    // The count gives one row even when nothing matches; the empty check only keeps front() valid.
    return !rows.empty() && rows.front().int64("n") > 0;
  });
}

void ActionStore::expireForecastRequests(std::string_view target, TimePoint before, TimePoint now) {
  // Values bind in the order of the question marks, not of the parameters: now fills completed_at,
  // before is the cutoff.
  db_.execute(kActionStoreExpireForecasts, {now, target, before});
}

void ActionStore::replaceForecastRequests(std::string_view target, std::int64_t questionID, std::string_view kept,
                                          TimePoint now) {
  db_.execute(kActionStoreReplaceForecasts, {now, target, questionID, kept});
}

bool ActionStore::completeAction(std::string_view id, std::string_view status, std::string_view result, TimePoint at) {
  // If two callers finish the same action, the first changes 1 row and gets true, the second
  // changes 0 and gets false.
  return db_.execute(kActionStoreComplete, {status, result, at, id}) > 0;
}

std::vector<ActionRecord> ActionStore::actions(std::int64_t limit) {
  return orEmpty([&] { return actionsFromRows(db_.query(kActionStoreNewest, {limit})); });
}

std::optional<ActionRecord> ActionStore::action(std::string_view id) {
  return orEmpty([&]() -> std::optional<ActionRecord> {
    const Rows rows = db_.query(kActionStoreByID, {id});
    if (rows.empty()) return std::nullopt;
    return actionFromRow(rows.front());
  });
}

std::vector<ActionRecord> ActionStore::pendingActions(std::string_view target) {
  return orEmpty([&] { return actionsFromRows(db_.query(kActionStorePendingOfTarget, {target})); });
}

std::vector<ActionRecord> ActionStore::research(std::int64_t questionID, std::int64_t limit) {
  return orEmpty([&] { return actionsFromRows(db_.query(kActionStoreResearchDone, {questionID, limit})); });
}

}  // namespace drovi
