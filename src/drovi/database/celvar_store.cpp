/*
 * Gathers what a Celvar pass reads from three tables: current events from node, estimate times and
 * notes from question, and run counts from forecast. Events are streamed to a visitor as the rows
 * are stepped, while flagged questions are collected into a vector first. Apart from the event
 * visit, which reports success as a bool, a failed read is not told apart from an empty one.
 */
#include "drovi/database/celvar_store.h"

#include "drovi/database/database_errors.h"
#include "drovi/database/statements.h"

namespace drovi {

namespace {

// The conditions on the time and weight are no index's terms (the unary plus), so the events
// come in the order of the plain read; they are checked in the index the read walks, before
// the row itself is read.
DROVI_SQL(kCelvarCurrentEvents,
          "SELECT id, created_at AS created, coalesce(weight, salience) AS weight, title, summary FROM node "
          "WHERE kind = 'event' AND subkind = 'current' AND +created_at > ? AND +coalesce(weight, salience) > 0");
// An aggregate without GROUP BY yields one row even when no event matches, holding NULL; optReal
// below turns that into nothing.
DROVI_SQL(kCelvarLatestCurrentEvent,
          "SELECT max(created_at) AS latest FROM node WHERE kind = 'event' AND subkind = 'current'");
DROVI_SQL(kCelvarLastPasses,
          "SELECT id, fast_updated FROM question WHERE status = 'open' AND fast_updated IS NOT NULL");
// A NULL note fails the comparison as well, so such questions are left out like those with an
// empty one.
DROVI_SQL(kCelvarFlagged,
          "SELECT id, attention, fast_note FROM question WHERE status = 'open' AND fast_note != '' "
          "ORDER BY attention DESC LIMIT ?");
// Several ensemble forecasts of one run count once: rows with runs 7, 7 and 9 give 2. Rows whose
// run_id is NULL are not counted.
DROVI_SQL(kCelvarEnsembleRuns,
          "SELECT count(DISTINCT run_id) AS n FROM forecast WHERE source = 'ensemble' AND created_at > ?");

}  // namespace

bool CelvarStore::visitCurrentEvents(TimePoint after, const std::function<void(const CurrentEvent&)>& visit) {
  return withoutDatabaseError([&] {
    db_.forEachRow(kCelvarCurrentEvents, {after}, [&](const Row& row) {
      // The title and summary are views into the current row, so a visitor that keeps them must
      // copy them.
      visit(CurrentEvent{row.int64("id"), row.date("created"), row.real("weight"), row.textView("title"),
                         row.textView("summary")});
    });
  });
}

std::optional<TimePoint> CelvarStore::latestCurrentEvent() {
  return orEmpty([&]() -> std::optional<TimePoint> {
    for (const Row& row : db_.query(kCelvarLatestCurrentEvent)) return row.optReal("latest");
    return std::nullopt;
  });
}

std::unordered_map<std::int64_t, TimePoint> CelvarStore::lastPasses() {
  std::unordered_map<std::int64_t, TimePoint> passes;
  orEmpty([&] {
    db_.forEachRow(kCelvarLastPasses, {}, [&](const Row& row) { passes[row.int64("id")] = row.date("fast_updated"); });
  });
  return passes;
}

std::vector<CelvarStore::FlaggedRow> CelvarStore::flaggedQuestions(std::int64_t limit) {
  return orEmpty([&] {
    std::vector<FlaggedRow> rows;
    for (const Row& row : db_.query(kCelvarFlagged, {limit})) {
      rows.push_back({row.int64("id"), row.real("attention"), row.text("fast_note")});
    }
    return rows;
  });
}

std::int64_t CelvarStore::ensembleRunsSince(TimePoint since) {
  return orEmpty([&] { return db_.scalarInt(kCelvarEnsembleRuns, {since}); });
}

}  // namespace drovi
