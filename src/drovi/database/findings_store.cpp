/*
 * Turns stored signals into leads, follows each lead through its check, and passes signal rows to
 * visitors. Ideas and claims become leads only for signals that are already stored. A lead put to
 * checking carries an action id, the finished checks are found by joining on that id, and a later
 * status update takes the lead out of that list. The visiting methods share one helper that hands
 * over views row by row instead of building a list.
 */
#include "drovi/database/findings_store.h"

#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "drovi/database/database_errors.h"
#include "drovi/database/id_chunks.h"
#include "drovi/database/statements.h"

namespace drovi {

namespace {

DROVI_SQL(kFindingsLeadCount, "SELECT count(*) AS n FROM lead");
DROVI_SQL(kFindingsOpenIdeaCount, "SELECT count(*) AS n FROM lead WHERE status = 'open' AND origin = 'idea'");
// The values are bound in the order of the text: check hint, created, updated, then the address.
// No status is given, so a new lead takes the column's default.
DROVI_SQL(kFindingsAddIdea,
          "INSERT OR IGNORE INTO lead(signal_id, origin, check_hint, created_at, updated_at)\n"
          "SELECT id, 'idea', ?, ?, ? FROM signal WHERE url = ?");
// Of a list of signal URLs, those of a stored signal without a lead: the only ones an idea
// can still be added for.
DROVI_SQL(kFindingsURLsWithoutLead,
          "SELECT DISTINCT s.url AS url FROM signal s\n"
          "WHERE s.url IN (?*) AND NOT EXISTS(SELECT 1 FROM lead l WHERE l.signal_id = s.id)");
// One "lower(body) LIKE ?" per claim marker (FindingsStore::kClaimMarkerCount).
DROVI_SQL(kFindingsAddClaims,
          "INSERT OR IGNORE INTO lead(signal_id, origin, created_at, updated_at)\n"
          "SELECT id, 'claim', ?, ? FROM signal\n"
          "WHERE source_kind = 'community' AND fetched_at > ? AND (lower(body) LIKE ? OR lower(body) LIKE ? OR "
          "lower(body) LIKE ? OR lower(body) LIKE ? OR lower(body) LIKE ? OR lower(body) LIKE ? OR "
          "lower(body) LIKE ?)");
// The inner join needs a matching action: a lead in "checking" whose action id is null or names no
// action is not returned, and so is not reported as finished.
DROVI_SQL(kFindingsFinishedChecks,
          "SELECT l.signal_id, a.status, a.result FROM lead l JOIN action a ON a.id = l.action_id\n"
          "WHERE l.status = 'checking' AND a.status != 'pending'");
// The text ends in WHERE, so each statement built from it must go on with a condition.
#define DROVI_FINDINGS_LEAD_ROWS \
  "l.*, s.title, s.body, s.source_name, s.fetched_at FROM lead l JOIN signal s ON s.id = l.signal_id\nWHERE "
// The comparison yields 1 for an idea and 0 otherwise, so descending order puts ideas first: an
// idea fetched last week comes before a claim fetched today. The limit therefore cuts off other
// origins before it cuts ideas.
#define DROVI_FINDINGS_LEAD_ORDER " ORDER BY (l.origin = 'idea') DESC, s.fetched_at DESC LIMIT ?"
DROVI_SQL(kFindingsLeads, "SELECT " DROVI_FINDINGS_LEAD_ROWS "l.status IN (?*)" DROVI_FINDINGS_LEAD_ORDER);
DROVI_SQL(kFindingsLeadsOfOrigin,
          "SELECT " DROVI_FINDINGS_LEAD_ROWS "l.status IN (?*) AND l.origin = ?" DROVI_FINDINGS_LEAD_ORDER);
// A null note keeps the stored one through coalesce, while an empty text is not null and replaces
// it. A signal id without a lead updates no row and raises no error.
DROVI_SQL(kFindingsSetLead, "UPDATE lead SET status = ?, note = coalesce(?, note), updated_at = ? WHERE signal_id = ?");
DROVI_SQL(kFindingsSetLeadChecking,
          "UPDATE lead SET status = 'checking', action_id = ?, updated_at = ? WHERE signal_id = ?");

DROVI_SQL(kFindingsSphereSignals,
          "SELECT s.source_kind, s.url, s.body FROM signal s JOIN node n ON n.id = s.node_id "
          "WHERE n.kind = 'event' AND n.domain = ? AND s.fetched_at > ? ORDER BY s.id");
// ?1 appears twice but is bound once. A question without an ensemble forecast makes the inner
// select null, which equals no run id, so no row is visited and the read still succeeds. Using IN
// rather than a join lists a signal once even when several trace rows name its event.
DROVI_SQL(kFindingsLatestRunSignals,
          "SELECT source_kind, url, body FROM signal WHERE node_id IN ("
          "SELECT item_id FROM trace WHERE kind = 'event' AND question_id = ?1 AND run_id = ("
          "SELECT run_id FROM forecast WHERE question_id = ?1 AND source = 'ensemble' "
          "ORDER BY created_at DESC, id DESC LIMIT 1)) ORDER BY id");
DROVI_SQL(kFindingsRecentSignals,
          "SELECT source_kind, url, body FROM signal WHERE fetched_at > ? AND source_kind <> 'market' "
          "ORDER BY id");

// The OR sits inside one row's test, so a signal matching in both url and body counts once.
DROVI_SQL(kFindingsSignalsMentioning,
          "SELECT count(*) AS n FROM signal WHERE fetched_at > ? AND (url LIKE ? OR body LIKE ?)");

// Steps the rows of a source-mix statement (source kind, address and body, in that order).
bool visitSignalRows(SQLiteDB& db, DROVI_FILE_STATEMENT statement, SQLArgs args,
                     const FindingsStore::SignalVisit& visit) {
  return withoutDatabaseError([&] {
    db.forEachRow(statement, args, [&](const Row& row) { visit(row.textView(0), row.textView(1), row.textView(2)); });
  });
}

}  // namespace

// ---- Leads ---------------------------------------------------------------------------------------

std::int64_t FindingsStore::leadCount() {
  return orEmpty([&] { return db_.scalarInt(kFindingsLeadCount); });
}

std::int64_t FindingsStore::openIdeaCount() {
  return orEmpty([&] { return db_.scalarInt(kFindingsOpenIdeaCount); });
}

namespace {

// The URLs among `ideas` of a stored signal that has no lead; nothing when a read fails.
std::optional<std::unordered_set<std::string>> urlsWithoutLead(SQLiteDB& db,
                                                               const std::map<std::string, std::string>& ideas) {
  std::unordered_set<std::string> open;
  std::vector<SQLParam> chunk;
  // Reads one chunk and empties it, so that the next begins at zero. The number of marks follows
  // the chunk's size, because the last one may be shorter: for a chunk size of n, 2n + 1 addresses
  // take three reads, the last with a single address.
  const auto readChunk = [&] {
    db.forEachRow(withMarks(kFindingsURLsWithoutLead, chunk.size()), chunk,
                  [&](const Row& row) { open.emplace(row.textView("url")); });
    chunk.clear();
  };
  const bool read = withoutDatabaseError([&] {
    for (const auto& idea : ideas) {
      chunk.emplace_back(idea.first);
      if (chunk.size() == kIDChunkSize) readChunk();
    }
    // Nothing is left over when there are no ideas or their number is an exact multiple of the
    // chunk size; a read then would have an empty list.
    if (!chunk.empty()) readChunk();
  });
  // A partly filled set would make the caller skip ideas that can still take a lead, so a failure
  // discards it whole.
  if (!read) return std::nullopt;
  return open;
}

}  // namespace

void FindingsStore::addIdeas(const std::map<std::string, std::string>& ideas, TimePoint now) {
  // One transaction for all of them: a statement a lead instead would commit (and lock the
  // file) thousands of times in a large harvest pass.
  db_.transaction([&] {
    // A harvest pass offers again every idea of the files it reads, and most already have
    // their lead: the URLs that can still take one are found first, a chunk of URLs per
    // read, and only those are inserted. When that read fails, every idea is tried.
    std::optional<std::unordered_set<std::string>> open = urlsWithoutLead(db_, ideas);
    for (const auto& idea : ideas) {
      const std::string& url = idea.first;
      const std::string& check = idea.second;
      // With no set to consult, the test lets every idea through, and the insert itself ignores
      // those that have a lead.
      if (open && !open->contains(url)) continue;
      // An address can belong to two signals of which one has a lead. It still counts as open, and
      // the insert adds a lead for the other signal only.
      db_.execute(kFindingsAddIdea, {check, now, now, url});
    }
  });
}

void FindingsStore::addClaims(std::span<const std::string_view, kClaimMarkerCount> markers, TimePoint now,
                              TimePoint since) {
  // The two times and the lower bound come first, then one pattern per marker: 3 + 7 = 10
  // arguments, matching the statement's marks. The span's fixed extent holds callers to that
  // number at compile time.
  std::vector<SQLParam> args = {now, now, since};
  for (std::string_view marker : markers) {
    std::string pattern;
    pattern.reserve(marker.size() + 2);
    // A marker "leak" becomes "%leak%", two characters longer, as reserved above. A percent sign
    // or underscore within a marker would act as a wildcard, and an empty marker would match every
    // body that is not null.
    pattern.append("%").append(marker).append("%");
    args.emplace_back(std::move(pattern));
  }
  db_.execute(kFindingsAddClaims, args);
}

std::vector<FindingsStore::FinishedCheck> FindingsStore::finishedChecks() {
  return orEmpty([&] {
    std::vector<FinishedCheck> checks;
    for (const Row& row : db_.query(kFindingsFinishedChecks)) {
      checks.push_back({row.int64("signal_id"), row.text("status"), row.text("result")});
    }
    return checks;
  });
}

std::vector<FindingsStore::StoredLead> FindingsStore::leads(std::span<const std::string_view> statuses,
                                                            std::optional<std::string_view> origin,
                                                            std::int64_t limit) {
  // Without statuses the IN list would have no marks to fill, so the answer is given before a
  // statement is built.
  if (statuses.empty()) return {};
  // The order must follow the statement: statuses, origin if given, limit. Two statuses and an
  // origin make four arguments, and only the two statuses count towards the expanded list.
  std::vector<SQLParam> args(statuses.begin(), statuses.end());
  if (origin) args.emplace_back(*origin);
  args.emplace_back(limit);
  const StatementText statement = withMarks(origin ? kFindingsLeadsOfOrigin : kFindingsLeads, statuses.size());
  return orEmpty([&] {
    std::vector<StoredLead> found;
    for (const Row& row : db_.query(statement, args)) {
      StoredLead lead;
      lead.signalID = row.int64("signal_id");
      lead.origin = row.text("origin");
      lead.status = row.text("status");
      lead.checkHint = row.text("check_hint");
      lead.actionID = row.text("action_id");
      lead.note = row.text("note");
      lead.title = row.text("title");
      lead.body = row.text("body");
      lead.sourceName = row.text("source_name");
      lead.fetchedAt = row.real("fetched_at");
      found.push_back(std::move(lead));
    }
    return found;
  });
}

void FindingsStore::setLead(std::int64_t signalID, std::string_view status, const std::optional<std::string>& note,
                            TimePoint at) {
  // A missing note is bound as null rather than left out, so the number of arguments stays at
  // four.
  db_.execute(kFindingsSetLead, {status, note ? SQLParam(*note) : SQLParam(nullptr), at, signalID});
}

void FindingsStore::setLeadChecking(std::int64_t signalID, std::string_view actionID, TimePoint at) {
  db_.execute(kFindingsSetLeadChecking, {actionID, at, signalID});
}

// ---- Source mixes --------------------------------------------------------------------------------

bool FindingsStore::visitSphereSignals(std::string_view sphere, TimePoint since, const SignalVisit& visit) {
  return visitSignalRows(db_, kFindingsSphereSignals, {sphere, since}, visit);
}

bool FindingsStore::visitLatestRunSignals(std::int64_t questionID, const SignalVisit& visit) {
  return visitSignalRows(db_, kFindingsLatestRunSignals, {questionID}, visit);
}

bool FindingsStore::visitRecentSignals(TimePoint since, const SignalVisit& visit) {
  return visitSignalRows(db_, kFindingsRecentSignals, {since}, visit);
}

// ---- Favourite sources ---------------------------------------------------------------------------

std::int64_t FindingsStore::signalsMentioning(std::string_view pattern, TimePoint since) {
  return orEmpty([&]() -> std::int64_t {
    // The pattern is bound twice, once for the url and once for the body. It is used as given, so
    // the caller supplies any percent signs.
    const Rows rows = db_.query(kFindingsSignalsMentioning, {since, pattern, pattern});
    return rows.empty() ? 0 : rows.front().int64("n");
  });
}

}  // namespace drovi

#undef DROVI_FINDINGS_LEAD_ROWS
#undef DROVI_FINDINGS_LEAD_ORDER
