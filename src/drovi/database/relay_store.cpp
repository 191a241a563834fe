/*
 * Answers questions about work sent to the relay from two tables: action, for requests and their
 * fate, and signal, for harvest findings. The code only reads, and each method runs a single
 * statement. Counts and lookups fall back to zero or nothing on a database error, so that result
 * alone does not tell a failed read from an absence; forEachSent reports the failure through its
 * return value instead.
 */
#include "drovi/database/relay_store.h"

#include "drovi/database/database_errors.h"
#include "drovi/database/statements.h"

namespace drovi {

namespace {

DROVI_SQL(kRelayStoreRequestsSince,
          "SELECT count(*) AS n FROM action WHERE kind = 'forecast' AND target = ? AND created_at > ?");
DROVI_SQL(kRelayStoreNewestPending,
          "SELECT id FROM action WHERE kind = 'forecast' AND target = ? AND question_id = ? AND status = 'pending'\n"
          "ORDER BY created_at DESC LIMIT 1");
// Carries no filter on kind, unlike the two forecast statements above, so the record covers every
// action sent to the target.
DROVI_SQL(kRelayStoreSentSince,
          "SELECT status, created_at, completed_at, result FROM action WHERE target = ? AND created_at > ?");
// The bound is inclusive here, while the action statements use a strict one: a signal fetched
// exactly at `since` counts, an action created at that moment does not.
DROVI_SQL(kRelayStoreHarvestFindings,
          "SELECT count(*) AS n, max(fetched_at) AS last FROM signal\n"
          "WHERE source_kind = 'harvest' AND source_name = ? AND fetched_at >= ?");

}  // namespace

std::int64_t RelayStore::requestsSince(std::string_view target, TimePoint since) {
  return orEmpty([&]() -> std::int64_t {
    const Rows rows = db_.query(kRelayStoreRequestsSince, {target, since});
    return rows.empty() ? 0 : rows.front().int64("n");
  });
}

std::optional<std::string> RelayStore::newestPendingRequest(std::string_view target, std::int64_t questionID) {
  return orEmpty([&]() -> std::optional<std::string> {
    const Rows rows = db_.query(kRelayStoreNewestPending, {target, questionID});
    if (rows.empty()) return std::nullopt;
    return rows.front().optText("id");
  });
}

bool RelayStore::forEachSent(std::string_view target, TimePoint since,
                             const std::function<void(const SentAction&)>& visit) {
  return withoutDatabaseError([&] {
    // Rows are streamed instead of collected, so the views in SentAction need no copy, and the
    // visitor runs while the read is still open.
    db_.forEachRow(kRelayStoreSentSince, {target, since}, [&](const Row& row) {
      visit(SentAction{row.textView("status"), row.date("created_at"), row.optDate("completed_at"),
                       row.textView("result")});
    });
  });
}

RelayStore::Findings RelayStore::harvestFindings(std::string_view sourceName, TimePoint since) {
  return orEmpty([&] {
    Findings findings;
    const Rows rows = db_.query(kRelayStoreHarvestFindings, {sourceName, since});
    if (!rows.empty()) {
      findings.count = rows.front().int64("n");
      // max() over no rows is NULL, so a count of 0 comes with an absent time, not a zero one.
      findings.last = rows.front().optDate("last");
    }
    return findings;
  });
}

}  // namespace drovi
