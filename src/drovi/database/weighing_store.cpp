/*
 * Holds the statements behind the weighing of current events: it streams events, reports,
 * involvements, vectors and stored weights to callbacks, keeps notes of what has changed since,
 * and writes the results back. Much of the input can be read whole, for a list of ids in chunks,
 * or for a range of ids, with the same row converters behind each form. nodesToWeigh, the moved
 * sources and the moved questions lead from the notes to the events concerned, and the clear
 * methods empty the notes. Reads inside withoutDatabaseError turn a database error into false or
 * an absent value, while the writes and the reads of due times let it through.
 */
#include "drovi/database/weighing_store.h"

#include <algorithm>
#include <span>

#include "drovi/database/database_errors.h"
#include "drovi/database/id_chunks.h"
#include "drovi/database/node_store.h"
#include "drovi/database/settings_store.h"
#include "drovi/database/statements.h"

namespace drovi {

namespace {

DROVI_SQL(kWeightRowOfNode, "SELECT * FROM weight WHERE node_id = ?");
DROVI_SQL(kEffectiveWeightsOf, "SELECT node_id, effective FROM weight WHERE node_id IN (?*)");
// Served by the index node_current_weighing, so that the node rows themselves are not read.
DROVI_SQL(kWeighingCurrentEvents,
          "SELECT id, salience, nature, created_at FROM node WHERE kind = 'event' AND subkind = 'current'");
// Served by an index of nodes that holds the weight for the readers of rankings
// (node_event_time or node_sphere); node_current_weighing does not, so that a weight written
// rewrites one index less.
DROVI_SQL(kWeighingCurrentWeights,
          "SELECT id, weight FROM node WHERE kind = 'event' AND subkind = 'current' AND weight IS NOT NULL");
// Looked up by id: without the unary plus, SQLite serves the kind and subkind from
// node_current_weighing, which covers every column read, and walks every current event's entry
// for each chunk of ids (a fifth of a second a chunk at a million events).
DROVI_SQL(kWeighingCurrentEventsOf,
          "SELECT id, salience, nature, created_at, weight FROM node\n"
          "WHERE id IN (?*) AND +kind = 'event' AND +subkind = 'current'");
// A pass over every event of a large graph reads a range of ids at a time: a walk of each
// table (or index) by id, where a list of ids would seek every one.
DROVI_SQL(kWeighingCurrentEventsBetween,
          "SELECT id, salience, nature, created_at, weight FROM node\n"
          "WHERE id BETWEEN ? AND ? AND +kind = 'event' AND +subkind = 'current'");
// Reads node_vector alone, without a join to node, so the ids may belong to nodes of any kind. A
// row with a null embedding does not count as embedded.
DROVI_SQL(kWeighingEmbeddedNodesBetween,
          "SELECT node_id AS id FROM node_vector WHERE node_id BETWEEN ? AND ? AND embedding IS NOT NULL");
// The time t is the publication time, or the fetch time for a signal that has none. A signal
// without a node fails the BETWEEN, so no separate null test is needed here.
DROVI_SQL(kWeighingReportsBetween,
          "SELECT id, node_id, source_kind, source_name,\n"
          "  CASE WHEN source_kind IN ('harvest', 'scan', 'community') THEN body END AS body,\n"
          "  coalesce(published_at, fetched_at) AS t\n"
          "FROM signal WHERE node_id BETWEEN ? AND ?");
// Selects the columns storedWeightOf reads; decay, age_days and updated are written with the row
// but not needed there.
DROVI_SQL(kWeighingStoredRowsBetween,
          "SELECT node_id, nature, base, cost, reliability, independence, surprise, consequence, centrality, "
          "confirmation, origins, effective, credited FROM weight WHERE node_id BETWEEN ? AND ?");
// An involvement runs from the event (src) to the entity (dst), and the range is one of events.
DROVI_SQL(kWeighingInvolvementsBetween,
          "SELECT src, dst FROM edge WHERE src BETWEEN ? AND ? AND relation = 'involves'");
DROVI_SQL(kWeighingCurrentIDs, "SELECT id FROM node WHERE kind = 'event' AND subkind = 'current'");
DROVI_SQL(kWeighingCurrentCount, "SELECT count(*) AS n FROM node WHERE kind = 'event' AND subkind = 'current'");
// EXISTS stops at the first match, where a count would walk every current event.
DROVI_SQL(kWeighingAnyCurrent, "SELECT EXISTS(SELECT 1 FROM node WHERE kind = 'event' AND subkind = 'current') AS any");
DROVI_SQL(kWeighingEmbeddedNodesOf,
          "SELECT node_id AS id FROM node_vector WHERE node_id IN (?*) AND embedding IS NOT NULL");
DROVI_SQL(kWeighingEmbeddedNodes, "SELECT node_id AS id FROM node_vector WHERE embedding IS NOT NULL");
// Read from the index of signals by node, in its order: no sort, and a probe of the weight row
// per signal.
DROVI_SQL(kWeighingReportedUncredited,
          "SELECT DISTINCT node_id FROM signal WHERE node_id IS NOT NULL AND NOT EXISTS(SELECT 1 FROM weight "
          "WHERE weight.node_id = signal.node_id AND weight.credited = 1) ORDER BY node_id");
// Bodies matter only for the kinds whose origin is named in the body.
DROVI_SQL(kWeighingReports,
          "SELECT id, node_id, source_kind, source_name,\n"
          "  CASE WHEN source_kind IN ('harvest', 'scan', 'community') THEN body END AS body,\n"
          "  coalesce(published_at, fetched_at) AS t\n"
          "FROM signal WHERE node_id IS NOT NULL");
// Must give the same column names as kWeighingReports, since reportOf reads the rows of both.
DROVI_SQL(kWeighingReportsOf,
          "SELECT id, node_id, source_kind, source_name,\n"
          "  CASE WHEN source_kind IN ('harvest', 'scan', 'community') THEN body END AS body,\n"
          "  coalesce(published_at, fetched_at) AS t\n"
          "FROM signal WHERE node_id IN (?*)");
// For a pass that keeps each event's origins from its stored row: no body.
DROVI_SQL(kWeighingReportTimesOf,
          "SELECT id, node_id, source_kind, source_name, coalesce(published_at, fetched_at) AS t\n"
          "FROM signal WHERE node_id IN (?*)");
DROVI_SQL(kWeighingStoredRows,
          "SELECT node_id, nature, base, cost, reliability, independence, surprise, consequence, centrality, "
          "confirmation, origins, effective, credited FROM weight");
DROVI_SQL(kWeighingStoredRowsOf,
          "SELECT node_id, nature, base, cost, reliability, independence, surprise, consequence, centrality, "
          "confirmation, origins, effective, credited FROM weight WHERE node_id IN (?*)");
DROVI_SQL(kWeighingInvolvements, "SELECT src, dst FROM edge WHERE relation = 'involves'");
DROVI_SQL(kWeighingInvolvementsOf, "SELECT src, dst FROM edge WHERE src IN (?*) AND relation = 'involves'");
DROVI_SQL(kWeighingDegreesOf, "SELECT entity_id, degree FROM weighing_degree WHERE entity_id IN (?*)");
// The coalesce makes an empty table read as 0, which leaves an absent result of largestDegree to
// mean a failed read.
DROVI_SQL(kWeighingLargestDegree, "SELECT coalesce(max(degree), 0) AS largest FROM weighing_degree");
// Three reasons to weigh an event, gathered as one set: it is marked stale, an entity it involves
// has moved, or its due time has come. UNION drops an id that several branches give. Moved sources
// and moved questions are not covered here: movedSources with nodesReportedBy, and
// bearingOfMovedQuestions, lead to their events.
DROVI_SQL(
    kWeighingToWeigh,
    "SELECT node_id AS id FROM weighing_stale\n"
    "UNION SELECT src AS id FROM edge WHERE dst IN (SELECT entity_id FROM weighing_moved) AND relation = 'involves'\n"
    "UNION SELECT node_id AS id FROM weighing_due WHERE due <= ?");
DROVI_SQL(kWeighingMovedSources, "SELECT name FROM weighing_moved_source ORDER BY name");
// DISTINCT holds within one run of the statement; nodesReportedBy removes the repeats between
// runs.
DROVI_SQL(kWeighingReportedBy,
          "SELECT DISTINCT node_id AS id FROM signal WHERE source_name IN (?*) AND node_id IS NOT NULL");
// Marking a node that is already marked is no error: the second row is ignored.
DROVI_SQL(kWeighingMarkStale, "INSERT OR IGNORE INTO weighing_stale(node_id) VALUES(?)");
DROVI_SQL(kWeighingStale, "SELECT node_id AS id FROM weighing_stale ORDER BY node_id");
DROVI_SQL(kWeighingClearStale, "DELETE FROM weighing_stale");
DROVI_SQL(kWeighingClearStaleBetween, "DELETE FROM weighing_stale WHERE node_id BETWEEN ? AND ?");
DROVI_SQL(kWeighingClearMoved, "DELETE FROM weighing_moved");
DROVI_SQL(kWeighingClearMovedSources, "DELETE FROM weighing_moved_source");
DROVI_SQL(kWeighingClearMovedQuestions, "DELETE FROM weighing_moved_question");
// The inner queries find the events that a moved question bears on, and the outer one gives all
// the questions of those events, moved or not, so that an event can be judged on its full set. If
// questions 1 and 2 bear on event 7 and just 2 has moved, both rows come back.
DROVI_SQL(kWeighingBearingOfMoved,
          "SELECT node_id, question_id, similarity FROM weighing_bearing\n"
          "WHERE node_id IN (SELECT node_id FROM weighing_bearing\n"
          "  WHERE question_id IN (SELECT question_id FROM weighing_moved_question))\n"
          "ORDER BY node_id, question_id");
// Widens from the questions to all rows of their events, as kWeighingBearingOfMoved does. It has
// no ORDER BY because bearingRows sorts after joining the chunks.
DROVI_SQL(kWeighingBearingOfQuestions,
          "SELECT node_id, question_id, similarity FROM weighing_bearing\n"
          "WHERE node_id IN (SELECT node_id FROM weighing_bearing WHERE question_id IN (?*))");
DROVI_SQL(kWeighingBearingOfNodes,
          "SELECT node_id, question_id, similarity FROM weighing_bearing WHERE node_id IN (?*)");
// Looks at the four tables of notes. A due time that has passed is not a noted change and does not
// show here.
DROVI_SQL(kWeighingChangesNoted,
          "SELECT EXISTS(SELECT 1 FROM weighing_stale) OR EXISTS(SELECT 1 FROM weighing_moved)\n"
          "  OR EXISTS(SELECT 1 FROM weighing_moved_source) OR EXISTS(SELECT 1 FROM weighing_moved_question) AS noted");
DROVI_SQL(kWeighingSetDue, "INSERT OR REPLACE INTO weighing_due(node_id, due) VALUES(?, ?)");
DROVI_SQL(kWeighingDropDue, "DELETE FROM weighing_due WHERE node_id = ?");
// The starred group is not SQL: executeInRows repeats it for each row of a batch.
DROVI_SQL(kWeighingSetDues, "INSERT OR REPLACE INTO weighing_due(node_id, due) VALUES (?,?)*");
DROVI_SQL(kWeighingDropDues, "DELETE FROM weighing_due WHERE node_id IN (?*)");
// Over an empty table min gives one row holding null, which nextDue returns as no due time.
DROVI_SQL(kWeighingNextDue, "SELECT min(due) AS due FROM weighing_due");
DROVI_SQL(kWeighingDues, "SELECT node_id, due FROM weighing_due");
DROVI_SQL(kWeighingDuesOf, "SELECT node_id, due FROM weighing_due WHERE node_id IN (?*)");
DROVI_SQL(kWeighingDuesBetween, "SELECT node_id, due FROM weighing_due WHERE node_id BETWEEN ? AND ? ORDER BY node_id");
DROVI_SQL(kWeighingDropBearing, "DELETE FROM weighing_bearing WHERE node_id = ?");
DROVI_SQL(kWeighingClearBearing, "DELETE FROM weighing_bearing");
DROVI_SQL(kWeighingDropBearingBetween, "DELETE FROM weighing_bearing WHERE node_id BETWEEN ? AND ?");
// A pair already stored keeps its old similarity, so a changed one must have its rows dropped
// before it is added again.
DROVI_SQL(kWeighingAddBearing,
          "INSERT OR IGNORE INTO weighing_bearing(question_id, node_id, similarity) VALUES(?, ?, ?)");
// The left join lets a node without a vector through with a null embedding; an id without a node
// gives no row.
DROVI_SQL(kWeighingVectorsOf,
          "SELECT n.id AS id, v.embedding AS embedding FROM node AS n LEFT JOIN node_vector AS v ON v.node_id = n.id\n"
          "WHERE n.id IN (?*) ORDER BY n.id");
// Both keys in one statement, so that the two values belong to the same state of the database;
// between two statements another writer could commit.
DROVI_SQL(kWeighingTwoSettings, "SELECT key, value FROM kv WHERE key IN (?, ?)");
// The update part leaves out credited: a new row takes the value given, and a row written again
// keeps the flag it has. Were the flag overwritten, the next weighing of an event would let its
// first reporter be credited a second time.
DROVI_SQL(kWeighingWriteRows,
          "INSERT INTO weight(node_id, nature, base, cost, decay, reliability, independence, surprise, consequence, "
          "centrality, confirmation, origins, age_days, effective, credited, updated)\n"
          "VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)*\n"
          "ON CONFLICT(node_id) DO UPDATE SET nature = excluded.nature, base = excluded.base, cost = excluded.cost, "
          "decay = excluded.decay, reliability = excluded.reliability, independence = excluded.independence, "
          "surprise = excluded.surprise, consequence = excluded.consequence, centrality = excluded.centrality, "
          "confirmation = excluded.confirmation, origins = excluded.origins, age_days = excluded.age_days, "
          "effective = excluded.effective, updated = excluded.updated");
DROVI_SQL(kWeighingCreditedFlag, "SELECT credited FROM weight WHERE node_id = ?");
// A source that already has a record keeps its alpha and beta; the priors given here count for a
// new name.
DROVI_SQL(kWeighingMakeRecord, "INSERT OR IGNORE INTO source_score(name, alpha, beta) VALUES(?,?,?)");
DROVI_SQL(kWeighingAddCredit, "UPDATE source_score SET alpha = alpha + ?, beta = beta + ? WHERE name = ?");
DROVI_SQL(kWeighingFlagCredited, "UPDATE weight SET credited = 1 WHERE node_id = ?");

}  // namespace

namespace {

// `withWeight`: the row holds node.weight (read by id, from the node row itself).
WeighingStore::CurrentEvent currentEventOf(const Row& row, bool withWeight) {
  WeighingStore::CurrentEvent event;
  event.id = row.int64("id");
  event.salience = row.real("salience");
  event.nature = row.optText("nature");
  event.createdAt = row.real("created_at");
  // kWeighingCurrentEvents does not select the weight, so the column may not be asked for on its
  // rows.
  if (withWeight) event.weight = row.optReal("weight");
  return event;
}

// `body` must be false for rows of kWeighingReportTimesOf, which have no body column; the report's
// body then stays at its default.
WeighingStore::Report reportOf(const Row& row, bool body = true) {
  WeighingStore::Report report;
  report.signalID = row.int64("id");
  report.nodeID = row.int64("node_id");
  report.kind = row.textView("source_kind");
  report.name = row.textView("source_name");
  if (body) report.body = row.textView("body");
  report.t = row.real("t");
  return report;
}

WeighingStore::StoredWeight storedWeightOf(const Row& row) {
  WeighingStore::StoredWeight stored;
  stored.nodeID = row.int64("node_id");
  // These three may be null in the table and then stay absent, so that a reader can tell a value
  // not stored from a stored 0.
  stored.surprise = row.optReal("surprise");
  stored.confirmation = row.optReal("confirmation");
  stored.consequence = row.optReal("consequence");
  // The same test for 1 that creditFirstReporter and kWeighingReportedUncredited make.
  stored.credited = row.int64("credited") == 1;
  stored.nature = row.textView("nature");
  stored.base = row.real("base");
  stored.cost = row.real("cost");
  stored.reliability = row.real("reliability");
  stored.independence = row.real("independence");
  stored.centrality = row.real("centrality");
  stored.origins = row.int64("origins");
  stored.effective = row.real("effective");
  return stored;
}

}  // namespace

// Visits events without their weights, which forEachCurrentEventWeight supplies in a second pass.
// As in the other visiting reads that return a bool, false can come after some rows have been
// visited, so whatever `visit` has gathered by then is incomplete and must not be taken for the
// whole.
bool WeighingStore::forEachCurrentEvent(const std::function<void(const CurrentEvent&)>& visit) {
  return withoutDatabaseError(
      [&] { db_.forEachRow(kWeighingCurrentEvents, {}, [&](const Row& row) { visit(currentEventOf(row, false)); }); });
}

// An event whose weight is null is not visited, so a caller that joins this pass to
// forEachCurrentEvent has to treat a missing id as an event without a weight.
bool WeighingStore::forEachCurrentEventWeight(const std::function<void(std::int64_t, double)>& visit) {
  return withoutDatabaseError([&] {
    db_.forEachRow(kWeighingCurrentWeights, {}, [&](const Row& row) { visit(row.int64("id"), row.real("weight")); });
  });
}

bool WeighingStore::forEachCurrentEventOf(const std::vector<std::int64_t>& ids,
                                          const std::function<void(const CurrentEvent&)>& visit) {
  return withoutDatabaseError([&] {
    // The ids are not freed of repeats here: one that stands in two chunks is visited twice, while
    // within a chunk the IN list gives its row once. Ids that are not current events are passed
    // over.
    for (std::span<const std::int64_t> chunk : idChunks(ids)) {
      db_.forEachRow(withMarks(kWeighingCurrentEventsOf, chunk.size()), idParams(chunk),
                     [&](const Row& row) { visit(currentEventOf(row, true)); });
    }
  });
}

// Both ends belong to the range, so ranges that follow each other must not share a bound: 1 to
// 1000 is followed by 1001 to 2000, or event 1000 would be visited twice.
bool WeighingStore::forEachCurrentEventBetween(std::int64_t first, std::int64_t last,
                                               const std::function<void(const CurrentEvent&)>& visit) {
  return withoutDatabaseError([&] {
    db_.forEachRow(kWeighingCurrentEventsBetween, {first, last},
                   [&](const Row& row) { visit(currentEventOf(row, true)); });
  });
}

// The ids are those of any embedded nodes in the range, so a caller interested in current events
// has to match them against its own.
bool WeighingStore::forEachEmbeddedNodeBetween(std::int64_t first, std::int64_t last,
                                               const std::function<void(std::int64_t)>& visit) {
  return withoutDatabaseError([&] {
    db_.forEachRow(kWeighingEmbeddedNodesBetween, {first, last}, [&](const Row& row) { visit(row.int64("id")); });
  });
}

// Also visits a node that has signals but no weight row at all, since no credited row exists for
// it either. Each node comes once, in ascending order, however many signals it has.
bool WeighingStore::forEachReportedUncredited(const std::function<void(std::int64_t)>& visit) {
  return withoutDatabaseError(
      [&] { db_.forEachRow(kWeighingReportedUncredited, {}, [&](const Row& row) { visit(row.int64("node_id")); }); });
}

// One visit per signal, so a node reported three times is visited three times. The statement sets
// no order, so reports of one node need not arrive together.
bool WeighingStore::forEachReportBetween(std::int64_t first, std::int64_t last,
                                         const std::function<void(const Report&)>& visit) {
  return withoutDatabaseError([&] {
    db_.forEachRow(kWeighingReportsBetween, {first, last}, [&](const Row& row) { visit(reportOf(row)); });
  });
}

// An event that has never been weighed has no row and is not visited.
bool WeighingStore::forEachStoredWeightBetween(std::int64_t first, std::int64_t last,
                                               const std::function<void(const StoredWeight&)>& visit) {
  return withoutDatabaseError([&] {
    db_.forEachRow(kWeighingStoredRowsBetween, {first, last}, [&](const Row& row) { visit(storedWeightOf(row)); });
  });
}

// `visit` gets the event first and the entity second, once for each edge, so an event that
// involves three entities is visited three times.
bool WeighingStore::forEachInvolvementBetween(std::int64_t first, std::int64_t last,
                                              const std::function<void(std::int64_t, std::int64_t)>& visit) {
  return withoutDatabaseError([&] {
    db_.forEachRow(kWeighingInvolvementsBetween, {first, last},
                   [&](const Row& row) { visit(row.int64("src"), row.int64("dst")); });
  });
}

bool WeighingStore::forEachCurrentEventID(const std::function<void(std::int64_t)>& visit) {
  return withoutDatabaseError(
      [&] { db_.forEachRow(kWeighingCurrentIDs, {}, [&](const Row& row) { visit(row.int64("id")); }); });
}

std::optional<std::int64_t> WeighingStore::currentEventCount() {
  std::optional<std::int64_t> count;
  // front needs no check for an empty result, since a count gives one row even over no events. A
  // failed read leaves the count absent, which keeps it apart from a count of 0.
  withoutDatabaseError([&] { count = db_.query(kWeighingCurrentCount).front().int64("n"); });
  return count;
}

// A failed read gives false, just like a graph without current events; currentEventCount tells the
// two apart.
bool WeighingStore::anyCurrentEvent() {
  bool any = false;
  withoutDatabaseError([&] { any = db_.query(kWeighingAnyCurrent).front().int64("any") != 0; });
  return any;
}

// An id without an embedding is not visited, so a caller learns of it by its absence.
bool WeighingStore::forEachEmbeddedNodeOf(const std::vector<std::int64_t>& ids,
                                          const std::function<void(std::int64_t)>& visit) {
  return withoutDatabaseError([&] {
    for (std::span<const std::int64_t> chunk : idChunks(ids)) {
      db_.forEachRow(withMarks(kWeighingEmbeddedNodesOf, chunk.size()), idParams(chunk),
                     [&](const Row& row) { visit(row.int64("id")); });
    }
  });
}

bool WeighingStore::forEachReportOf(const std::vector<std::int64_t>& ids,
                                    const std::function<void(const Report&)>& visit, bool bodies) {
  return withoutDatabaseError([&] {
    for (std::span<const std::int64_t> chunk : idChunks(ids)) {
      // The statement and the converter have to switch together: the one without bodies selects no
      // such column, and reportOf must then not ask for it.
      db_.forEachRow(withMarks(bodies ? kWeighingReportsOf : kWeighingReportTimesOf, chunk.size()), idParams(chunk),
                     [&](const Row& row) { visit(reportOf(row, bodies)); });
    }
  });
}

// An id without a weight row is not visited, so the caller has to start from its own list to
// notice events weighed for the first time.
bool WeighingStore::forEachStoredWeightOf(const std::vector<std::int64_t>& ids,
                                          const std::function<void(const StoredWeight&)>& visit) {
  return withoutDatabaseError([&] {
    for (std::span<const std::int64_t> chunk : idChunks(ids)) {
      db_.forEachRow(withMarks(kWeighingStoredRowsOf, chunk.size()), idParams(chunk),
                     [&](const Row& row) { visit(storedWeightOf(row)); });
    }
  });
}

bool WeighingStore::forEachInvolvementOf(const std::vector<std::int64_t>& ids,
                                         const std::function<void(std::int64_t, std::int64_t)>& visit) {
  return withoutDatabaseError([&] {
    for (std::span<const std::int64_t> chunk : idChunks(ids)) {
      db_.forEachRow(withMarks(kWeighingInvolvementsOf, chunk.size()), idParams(chunk),
                     [&](const Row& row) { visit(row.int64("src"), row.int64("dst")); });
    }
  });
}

// An entity without a row in weighing_degree is not visited; the caller decides what degree to
// take for it.
bool WeighingStore::forEachDegreeOf(const std::vector<std::int64_t>& ids,
                                    const std::function<void(std::int64_t, std::int64_t)>& visit) {
  return withoutDatabaseError([&] {
    for (std::span<const std::int64_t> chunk : idChunks(ids)) {
      db_.forEachRow(withMarks(kWeighingDegreesOf, chunk.size()), idParams(chunk),
                     [&](const Row& row) { visit(row.int64("entity_id"), row.int64("degree")); });
    }
  });
}

std::optional<std::int64_t> WeighingStore::largestDegree() {
  std::optional<std::int64_t> largest;
  withoutDatabaseError([&] { largest = db_.query(kWeighingLargestDegree).front().int64("largest"); });
  return largest;
}

std::optional<std::vector<std::int64_t>> WeighingStore::nodesToWeigh(TimePoint now) {
  std::vector<std::int64_t> ids;
  // The bound includes `now`: an event due at exactly that time is listed.
  const bool read = withoutDatabaseError(
      [&] { db_.forEachRow(kWeighingToWeigh, {now}, [&](const Row& row) { ids.push_back(row.int64("id")); }); });
  // An empty list means that there is nothing to weigh, so a failed read must come back as absent
  // and not as a list cut short.
  if (!read) return std::nullopt;
  // SQL promises no order for a UNION without ORDER BY; the sort gives callers ascending ids,
  // whichever branch they came from.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

// The names come in ascending order. An empty list says that no source has moved, an absent one
// that the notes could not be read.
std::optional<std::vector<std::string>> WeighingStore::movedSources() {
  std::vector<std::string> names;
  const bool read = withoutDatabaseError(
      [&] { db_.forEachRow(kWeighingMovedSources, {}, [&](const Row& row) { names.push_back(row.text("name")); }); });
  if (!read) return std::nullopt;
  return names;
}

std::optional<std::vector<std::int64_t>> WeighingStore::nodesReportedBy(const std::vector<std::string>& names) {
  // Few names (the sources of a graph), bound a bounded number at a time.
  constexpr std::size_t kNamesAtOnce = 500;
  std::vector<std::int64_t> ids;
  const bool read = withoutDatabaseError([&] {
    // With 1200 names the batches hold 500, 500 and 200. No names at all means no statement and an
    // empty list.
    for (std::size_t from = 0; from < names.size(); from += kNamesAtOnce) {
      // The subtraction cannot wrap round, because the loop runs only while `from` is below the
      // size.
      const std::size_t count = std::min(kNamesAtOnce, names.size() - from);
      std::vector<SQLParam> params(names.begin() + static_cast<std::ptrdiff_t>(from),
                                   names.begin() + static_cast<std::ptrdiff_t>(from + count));
      // The number of marks must be that of the names bound, so it follows `count` and not the
      // batch limit.
      db_.forEachRow(withMarks(kWeighingReportedBy, count), params,
                     [&](const Row& row) { ids.push_back(row.int64("id")); });
    }
  });
  if (!read) return std::nullopt;
  // A node reported by sources in two batches has been added twice. Since unique removes just
  // neighbouring repeats, the sort has to come first: 4, 9, 4 becomes 4, 4, 9 and then 4, 9.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

void WeighingStore::markStale(std::int64_t nodeID) { db_.execute(kWeighingMarkStale, {nodeID}); }

// Gives the marked nodes alone, without those that nodesToWeigh adds for moved entities or due
// times.
std::optional<std::vector<std::int64_t>> WeighingStore::staleNodes() {
  std::vector<std::int64_t> ids;
  const bool read = withoutDatabaseError(
      [&] { db_.forEachRow(kWeighingStale, {}, [&](const Row& row) { ids.push_back(row.int64("id")); }); });
  if (!read) return std::nullopt;
  return ids;
}

// Empties the four tables of notes in separate statements and opens no transaction, so a caller
// that needs them to go together has to hold one. Due times stay, because they are a timetable and
// not notes of a change.
void WeighingStore::clearChanges() {
  db_.execute(kWeighingClearStale);
  clearMovedNotes();
}

// Lets a pass that works through ranges of ids drop the marks of each range it has dealt with. The
// notes of moved entities, sources and questions belong to no range and are left to
// clearMovedNotes.
void WeighingStore::clearStaleBetween(std::int64_t first, std::int64_t last) {
  db_.execute(kWeighingClearStaleBetween, {first, last});
}

void WeighingStore::clearMovedNotes() {
  db_.execute(kWeighingClearMoved);
  db_.execute(kWeighingClearMovedSources);
  db_.execute(kWeighingClearMovedQuestions);
}

// A database error goes through to the caller here, so an unreadable table cannot pass for one
// without changes.
bool WeighingStore::changesNoted() { return db_.query(kWeighingChangesNoted).front().int64("noted") != 0; }

// An absent `due` removes the row, after which the node no longer comes up by time in nodesToWeigh
// or nextDue. A given one replaces the time stored before.
void WeighingStore::setDue(std::int64_t nodeID, std::optional<double> due) {
  if (due) {
    db_.execute(kWeighingSetDue, {nodeID, *due});
  } else {
    db_.execute(kWeighingDropDue, {nodeID});
  }
}

void WeighingStore::setDues(std::span<const std::pair<std::int64_t, double>> dues) {
  executeInRows(db_, kWeighingSetDues, dues, [](std::vector<SQLParam>& params, const auto& row) {
    // The pair is bound in the order of the statement's columns, node_id and then due.
    params.insert(params.end(), {row.first, row.second});
  });
}

void WeighingStore::dropDues(std::span<const std::int64_t> dropped) {
  std::size_t at = 0;
  for (const std::size_t rows : rowBatches(dropped.size())) {
    // `at` is where the next batch starts: batches of 3 and 2 rows take the positions 0 to 2 and
    // then 3 to 4.
    const std::span<const std::int64_t> ids = dropped.subspan(at, rows);
    db_.execute(withMarks(kWeighingDropDues, ids.size()), idParams(ids));
    at += rows;
  }
}

// The three reads of due times stand outside withoutDatabaseError: an error ends the visit by
// throwing, and there is no return value to check.
void WeighingStore::forEachDue(const std::function<void(std::int64_t, double)>& visit) {
  db_.forEachRow(kWeighingDues, {}, [&](const Row& row) { visit(row.int64("node_id"), row.real("due")); });
}

// A node without a due time is not visited, and an id repeated in two chunks is visited twice.
void WeighingStore::forEachDueOf(const std::vector<std::int64_t>& ids,
                                 const std::function<void(std::int64_t, double)>& visit) {
  for (std::span<const std::int64_t> chunk : idChunks(ids)) {
    db_.forEachRow(withMarks(kWeighingDuesOf, chunk.size()), idParams(chunk),
                   [&](const Row& row) { visit(row.int64("node_id"), row.real("due")); });
  }
}

// Visits in ascending order of the nodes, both ends of the range included.
void WeighingStore::forEachDueBetween(std::int64_t first, std::int64_t last,
                                      const std::function<void(std::int64_t, double)>& visit) {
  db_.forEachRow(kWeighingDuesBetween, {first, last},
                 [&](const Row& row) { visit(row.int64("node_id"), row.real("due")); });
}

std::optional<double> WeighingStore::nextDue() { return db_.query(kWeighingNextDue).front().optReal("due"); }

// Removes every question's row for the event. This has to come before addBearing when similarities
// have changed, as that insert leaves existing pairs alone.
void WeighingStore::dropBearing(std::int64_t nodeID) { db_.execute(kWeighingDropBearing, {nodeID}); }

void WeighingStore::clearBearing() { db_.execute(kWeighingClearBearing); }

// The range is one of events, as in clearStaleBetween, whatever the questions.
void WeighingStore::dropBearingBetween(std::int64_t first, std::int64_t last) {
  db_.execute(kWeighingDropBearingBetween, {first, last});
}

void WeighingStore::addBearing(std::int64_t questionID, std::int64_t nodeID, double similarity) {
  db_.execute(kWeighingAddBearing, {questionID, nodeID, similarity});
}

// The statement orders the rows by event and then by question, so the questions of one event stand
// together and can be handled as a run. A similarity that is null in the table stays absent.
std::optional<std::vector<WeighingStore::Bearing>> WeighingStore::bearingOfMovedQuestions() {
  std::vector<Bearing> rows;
  const bool read = withoutDatabaseError([&] {
    db_.forEachRow(kWeighingBearingOfMoved, {}, [&](const Row& row) {
      rows.push_back({row.int64("node_id"), row.int64("question_id"), row.optReal("similarity")});
    });
  });
  if (!read) return std::nullopt;
  return rows;
}

namespace {

// The rows a bearing statement with a list of ids gives, for `ids` a chunk at a time, by event
// and question, each once; absent on a database error.
std::optional<std::vector<WeighingStore::Bearing>> bearingRows(SQLiteDB& db, DROVI_FILE_STATEMENT statement,
                                                               const std::vector<std::int64_t>& ids) {
  std::vector<WeighingStore::Bearing> rows;
  // Repeated ids would do no harm to the result, as repeated rows are dropped below, but would
  // cost extra reads.
  const std::vector<std::int64_t> wanted = uniqueIDs(ids);
  const bool read = withoutDatabaseError([&] {
    for (std::span<const std::int64_t> chunk : idChunks(wanted)) {
      db.forEachRow(withMarks(statement, chunk.size()), idParams(chunk), [&](const Row& row) {
        rows.push_back({row.int64("node_id"), row.int64("question_id"), row.optReal("similarity")});
      });
    }
  });
  // Leaves before the sort: rows from some of the chunks would give events with part of their
  // questions, which a caller could not tell from complete ones.
  if (!read) return std::nullopt;
  // An event and a question name one row; the similarity takes no part in the comparison.
  const auto key = [](const WeighingStore::Bearing& row) { return std::pair(row.nodeID, row.questionID); };
  std::sort(rows.begin(), rows.end(), [&](const auto& a, const auto& b) { return key(a) < key(b); });
  // With lists of questions an event can come from several chunks. If question 1 is in one chunk,
  // question 2 in the next and both bear on event 7, each chunk gives (7, 1) and (7, 2), and one
  // of each is kept.
  rows.erase(std::unique(rows.begin(), rows.end(), [&](const auto& a, const auto& b) { return key(a) == key(b); }),
             rows.end());
  return rows;
}

}  // namespace

// The ids are those of questions, but the rows also name other questions: all those that bear on
// the events found.
std::optional<std::vector<WeighingStore::Bearing>> WeighingStore::bearingOfQuestions(
    const std::vector<std::int64_t>& questions) {
  return bearingRows(db_, kWeighingBearingOfQuestions, questions);
}

// Here the ids are those of events, and the result holds their own rows and no others; an event on
// which no question bears is missing from it.
std::optional<std::vector<WeighingStore::Bearing>> WeighingStore::bearingOfNodes(const std::vector<std::int64_t>& ids) {
  return bearingRows(db_, kWeighingBearingOfNodes, ids);
}

bool WeighingStore::forEachEmbeddedNode(const std::function<void(std::int64_t)>& visit) {
  return withoutDatabaseError(
      [&] { db_.forEachRow(kWeighingEmbeddedNodes, {}, [&](const Row& row) { visit(row.int64("id")); }); });
}

// Signals that belong to no node are left out by the statement, so each report visited has a node
// to be counted for.
bool WeighingStore::forEachReport(const std::function<void(const Report&)>& visit) {
  return withoutDatabaseError(
      [&] { db_.forEachRow(kWeighingReports, {}, [&](const Row& row) { visit(reportOf(row)); }); });
}

bool WeighingStore::forEachStoredWeight(const std::function<void(const StoredWeight&)>& visit) {
  return withoutDatabaseError(
      [&] { db_.forEachRow(kWeighingStoredRows, {}, [&](const Row& row) { visit(storedWeightOf(row)); }); });
}

bool WeighingStore::forEachInvolvement(const std::function<void(std::int64_t, std::int64_t)>& visit) {
  return withoutDatabaseError([&] {
    db_.forEachRow(kWeighingInvolvements, {}, [&](const Row& row) { visit(row.int64("src"), row.int64("dst")); });
  });
}

// A node without a vector is visited with an absent embedding, and an id without a node is not
// visited. The bytes are a view of the row, so a visitor that wants to keep them has to copy them
// before it returns.
bool WeighingStore::forEachVectorOf(const std::vector<std::int64_t>& ids, const VectorVisit& visit) {
  return withoutDatabaseError([&] {
    for (std::span<const std::int64_t> chunk : idChunks(ids)) {
      db_.forEachRow(withMarks(kWeighingVectorsOf, chunk.size()), idParams(chunk),
                     [&](const Row& row) { visit(row.int64("id"), row.blobView("embedding")); });
    }
  });
}

std::pair<std::optional<std::string>, std::optional<std::string>> WeighingStore::settingsTogether(
    std::string_view first, std::string_view second) {
  std::pair<std::optional<std::string>, std::optional<std::string>> values;
  const bool read = withoutDatabaseError([&] {
    // The rows come in no set order, so the key decides which half a value goes to. A key without
    // a row leaves its half absent, and if both names are the same the value goes to `first`.
    for (const Row& row : db_.query(kWeighingTwoSettings, {first, second})) {
      (row.textView("key") == first ? values.first : values.second) = row.optText("value");
    }
  });
  // A failed read looks the same as two settings that are not there.
  if (!read) return {};
  return values;
}

void WeighingStore::startCount(std::string_view key) { SettingsStore(db_).startCount(key); }

void WeighingStore::writeWeight(const Significance& s, double effective, TimePoint written) {
  // A batch of one, so that a single weight takes the same path as many and its copy on the node
  // row is written as well.
  const std::pair<const Significance*, double> row{&s, effective};
  writeWeights(std::span(&row, 1), written);
}

// Each effective weight is stored twice, in the weight row and on the node row, where the readers
// of rankings find it. No transaction is opened here around the two writes, so the caller has to
// hold one if both must change together. The pointers in `rows` are followed without a check and
// may not be null.
void WeighingStore::writeWeights(std::span<const std::pair<const Significance*, double>> rows, TimePoint written) {
  std::vector<std::pair<std::int64_t, double>> nodeWeights;
  nodeWeights.reserve(rows.size());
  executeInRows(db_, kWeighingWriteRows, rows, [&](std::vector<SQLParam>& params, const auto& row) {
    const auto& [significance, effective] = row;
    const Significance& s = *significance;
    // Sixteen values in the order of the statement's columns. The 0 is the credited flag of a row
    // made now; a row that exists keeps its own.
    params.insert(params.end(),
                  {s.nodeID, toText(s.nature), s.base, s.cost, s.decay, s.reliability, s.independence, s.surprise,
                   s.consequence, s.centrality, s.confirmation, s.origins, s.ageDays, effective, 0, written});
    nodeWeights.emplace_back(s.nodeID, effective);
  });
  // Comes after the batches, which fill nodeWeights as they bind their rows, so that both tables
  // get the same numbers.
  NodeStore(db_).setWeights(nodeWeights);
}

// Credits the source of an event at most once, with the flag on the weight row as the memory of
// it. The check and the three writes need one transaction of the caller's: if the credit were kept
// and the flag lost, the next call would add it again.
bool WeighingStore::creditFirstReporter(std::int64_t nodeID, const Credit& credit) {
  const Rows flag = db_.query(kWeighingCreditedFlag, {nodeID});
  // An event without a weight row has nowhere to keep the flag, so nothing is credited until it
  // has been weighed.
  if (flag.empty() || flag.front().int64("credited") == 1) return false;
  // Has to come before the credit is added, because an update of a name without a record changes
  // nothing. A new source with priors 2 and 1 and a credit of 1 and 0 ends at alpha 3 and beta 1;
  // a source already at 5 and 4 ends at 6 and 4.
  db_.execute(kWeighingMakeRecord, {credit.source, credit.priorAlpha, credit.priorBeta});
  db_.execute(kWeighingAddCredit, {credit.alpha, credit.beta, credit.source});
  db_.execute(kWeighingFlagCredited, {nodeID});
  return true;
}

// Reads back what writeWeights stored, apart from the effective weight, the credited flag and the
// time of writing. An event never weighed gives no value, and so does a failed read.
std::optional<Significance> WeighingStore::significance(std::int64_t nodeID) {
  return orEmpty([&]() -> std::optional<Significance> {
    const Rows rows = db_.query(kWeightRowOfNode, {nodeID});
    if (rows.empty()) return std::nullopt;
    const Row& row = rows.front();
    Significance s;
    s.nodeID = nodeID;
    // A text that names no known nature reads as Statement, so the other figures of the row remain
    // usable.
    s.nature = natureFromText(row.text("nature")).value_or(Nature::Statement);
    s.base = row.real("base");
    s.cost = row.real("cost");
    s.decay = row.real("decay");
    s.reliability = row.real("reliability");
    s.independence = row.real("independence");
    s.surprise = row.real("surprise");
    s.consequence = row.real("consequence");
    s.centrality = row.real("centrality");
    s.confirmation = row.real("confirmation");
    s.origins = row.int64("origins");
    s.ageDays = row.real("age_days");
    return s;
  });
}

// An id without a weight row is missing from the map and not given as 0. A database error gives an
// empty map, even when some chunks had been read.
std::unordered_map<std::int64_t, double> WeighingStore::effectiveWeights(const std::vector<std::int64_t>& ids) {
  if (ids.empty()) return {};
  return orEmpty([&] {
    // Repeats are dropped first, so that an id in two chunks cannot be read twice; the
    // first row of an id counts.
    const std::vector<std::int64_t> wanted = uniqueIDs(ids);
    std::unordered_map<std::int64_t, double> weights;
    weights.reserve(wanted.size());
    for (std::span<const std::int64_t> chunk : idChunks(wanted)) {
      db_.forEachRow(withMarks(kEffectiveWeightsOf, chunk.size()), idParams(chunk),
                     [&](const Row& row) { weights.try_emplace(row.int64("node_id"), row.real("effective")); });
    }
    return weights;
  });
}

}  // namespace drovi
