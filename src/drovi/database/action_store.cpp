#include "drovi/database/action_store.h"

#include "drovi/database/database_errors.h"
#include "drovi/database/statements.h"

namespace drovi {

namespace {

DROVI_SQL(kActionStoreInsert,
          "INSERT OR REPLACE INTO action(id, kind, target, payload, status, result, question_id, created_at)\n"
          "VALUES(?,?,?,?,'pending','',?,?)");
DROVI_SQL(kActionStoreDeepDivesSince,
          "SELECT count(*) AS n FROM action WHERE question_id = ? AND kind = 'deep_dive'\n"
          "  AND status IN ('pending', 'done') AND created_at > ?");
DROVI_SQL(kActionStoreFlagQuestion,
          "UPDATE question SET attention = max(attention, 5), fast_note = ? WHERE id = ? AND status = 'open'");

}  // namespace

void ActionStore::insert(const NewAction& action) {
  db_.execute(kActionStoreInsert,
              {action.id, toText(action.kind), action.target, action.payload, action.questionID, action.createdAt});
}

bool ActionStore::hasDeepDiveSince(std::int64_t questionID, TimePoint since) {
  return orEmpty([&] {
    const Rows rows = db_.query(kActionStoreDeepDivesSince, {questionID, since});
    return !rows.empty() && rows.front().int64("n") > 0;
  });
}

void ActionStore::flagForResearch(std::int64_t questionID, std::string_view note) {
  orEmpty([&] { db_.execute(kActionStoreFlagQuestion, {note, questionID}); });
}

}  // namespace drovi
