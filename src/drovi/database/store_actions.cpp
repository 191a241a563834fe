// Store: the table action, one row per piece of commissioned work.
#include <string>

#include "drovi/database/statements.h"
#include "drovi/database/store.h"
#include "drovi/platform/clock.h"

namespace drovi {

namespace {

// The test on status makes completion a one-time step. A row that has left 'pending' matches
// nothing, so a second completion cannot overwrite the first result or its time.
DROVI_SQL(kStoreActionsComplete,
          "UPDATE action SET status = ?, result = ?, completed_at = ? WHERE id = ? AND status = 'pending'");
DROVI_SQL(kStoreActionsNewest, "SELECT * FROM action ORDER BY created_at DESC LIMIT ?");
DROVI_SQL(kStoreActionsByID, "SELECT * FROM action WHERE id = ?");
DROVI_SQL(kStoreActionsPendingOfTarget, "SELECT * FROM action WHERE status = 'pending' AND target = ?");
DROVI_SQL(kStoreActionsResearchDone,
          "SELECT * FROM action WHERE question_id = ? AND status = 'done' AND kind IN ('research', 'deep_dive')\n"
          "ORDER BY completed_at DESC LIMIT ?");

// A row of "SELECT * FROM action" as a record; malformed cells never fail the read.
ActionRecord actionFromRow(const Row& row) {
  ActionRecord record;
  record.id = row.text("id");
  // A kind text that does not parse reads as a Note, so the row still appears in its list instead
  // of being lost.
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

// True only when the update changed a row, so an unknown id and an action already completed both
// give false. The arguments follow the order of the statement's marks, with the id last, and not
// the order of the parameters.
bool Store::completeAction(std::string_view id, std::string_view status, std::string_view result, TimePoint at) {
  return orEmpty([&] { return db_->execute(kStoreActionsComplete, {status, result, at, id}) > 0; });
}

std::vector<ActionRecord> Store::actions(std::int64_t limit) {
  return orEmpty([&] { return actionsFromRows(db_->query(kStoreActionsNewest, {limit})); });
}

// An unknown id gives none. The emptiness test has to come before front(), which is undefined on
// an empty result.
std::optional<ActionRecord> Store::action(std::string_view id) {
  return orEmpty([&]() -> std::optional<ActionRecord> {
    const Rows rows = db_->query(kStoreActionsByID, {id});
    if (rows.empty()) return std::nullopt;
    return actionFromRow(rows.front());
  });
}

std::vector<ActionRecord> Store::pendingActions(std::string_view target) {
  return orEmpty([&] { return actionsFromRows(db_->query(kStoreActionsPendingOfTarget, {target})); });
}

// Only finished work of the two research kinds counts, the latest completed first, so a small
// limit keeps the most recent findings.
std::vector<ActionRecord> Store::research(std::int64_t questionID, std::int64_t limit) {
  return orEmpty([&] { return actionsFromRows(db_->query(kStoreActionsResearchDone, {questionID, limit})); });
}

}  // namespace drovi
