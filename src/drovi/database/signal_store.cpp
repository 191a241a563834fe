/*
 * Stores feed sources and the signals fetched from them, and answers the filtered lists of
 * signals. Text from outside is cleaned and cut on its way in, then inserted in one transaction
 * that skips rows the table already holds. A signal can later be given a status and a node through
 * markSignals, which the pending, per-node and per-sphere reads depend on. Reads turn rows into
 * records through shared helpers and give an empty result on a database error. Long lists of ids
 * or addresses are split into chunks, each run as its own statement.
 */
#include "drovi/database/signal_store.h"

#include <algorithm>
#include <string>
#include <utility>

#include "drovi/database/database_errors.h"
#include "drovi/database/id_chunks.h"
#include "drovi/database/statements.h"
#include "drovi/database/store_text.h"
#include "drovi/platform/outside_text.h"
#include "drovi/platform/text.h"
#include "drovi/records/spheres.h"

namespace drovi {

namespace {

DROVI_SQL(kSignalsSources, "SELECT * FROM source ORDER BY kind, name");
// A source that clashes with a stored one is ignored as a whole, so adding it again does not
// change its enabled flag.
DROVI_SQL(kSignalsAddSource, "INSERT OR IGNORE INTO source(kind, name, url, enabled) VALUES(?,?,?,?)");
DROVI_SQL(kSignalsEnableSource, "UPDATE source SET enabled = ? WHERE id = ?");
DROVI_SQL(kSignalsDeleteSource, "DELETE FROM source WHERE id = ?");
DROVI_SQL(kSignalsSourceFetched, "UPDATE source SET last_fetch = ?, last_error = ? WHERE id = ?");
DROVI_SQL(kSignalsInsert,
          "INSERT OR IGNORE INTO signal(source_kind, source_name, url, title, body, published_at, fetched_at)\n"
          "VALUES(?,?,?,?,?,?,?)");

// The signal list, one statement per filter: none, the status, the text, both.
#define DROVI_SIGNAL_STORE_ORDER "\nORDER BY coalesce(published_at, fetched_at) DESC LIMIT ?"
// This order and those of the other signal lists fall back to the fetch time, so a signal without
// a publication date ranks by when it arrived instead of dropping to the end.
DROVI_SQL(kSignalsAll, "SELECT * FROM signal " DROVI_SIGNAL_STORE_ORDER);
DROVI_SQL(kSignalsWithStatus, "SELECT * FROM signal WHERE status = ?" DROVI_SIGNAL_STORE_ORDER);
DROVI_SQL(kSignalsWithText, "SELECT * FROM signal WHERE (title LIKE ? OR source_name LIKE ?)" DROVI_SIGNAL_STORE_ORDER);
DROVI_SQL(kSignalsWithStatusAndText,
          "SELECT * FROM signal WHERE status = ? AND (title LIKE ? OR source_name LIKE ?)" DROVI_SIGNAL_STORE_ORDER);
#undef DROVI_SIGNAL_STORE_ORDER
// The LEFT JOIN keeps signals that have no node yet: they can still match by source name, while
// the node half of the condition is simply not true for them.
DROVI_SQL(kSignalsSphereFindings,
          "SELECT s.* FROM signal s LEFT JOIN node n ON n.id = s.node_id\n"
          "WHERE s.source_name LIKE ? OR (n.kind = 'event' AND n.domain = ?)\n"
          "ORDER BY coalesce(s.published_at, s.fetched_at) DESC LIMIT ?");

DROVI_SQL(kSignalsLastHarvest,
          "SELECT source_name, max(fetched_at) AS t FROM signal WHERE source_kind = 'harvest' GROUP BY source_name");
// The mark (?*) stands for a list whose length varies; withMarks fills in as many placeholders as
// there are arguments before the statement runs.
DROVI_SQL(kSignalsStoredURLs, "SELECT url FROM signal WHERE url IN (?*)");
// The time bound is strict: a signal fetched exactly at the given time is left out.
DROVI_SQL(kSignalsWithTag,
          "SELECT s.* FROM signal s JOIN signal_tag t ON t.signal_id = s.id\n"
          "WHERE t.tag = ? AND s.fetched_at > ?\n"
          "ORDER BY coalesce(s.published_at, s.fetched_at) DESC LIMIT ?");
// The group comes before the age, so under a limit the later groups get only what is left: with a
// limit of 3, two harvest signals and five market ones give both harvest signals and the newest
// market one, even if every market signal is newer.
DROVI_SQL(kSignalsPending,
          "SELECT * FROM signal WHERE status = 0\n"
          "ORDER BY CASE source_kind WHEN 'harvest' THEN 0 WHEN 'scan' THEN 0 WHEN 'market' THEN 1 ELSE 2 END,\n"
          "         coalesce(published_at, fetched_at) DESC LIMIT ?");
DROVI_SQL(kSignalsMark, "UPDATE signal SET status = ?, node_id = ? WHERE id IN (?*)");
DROVI_SQL(kSignalsOfNodes, "SELECT node_id, title, body FROM signal WHERE node_id IS NOT NULL");
DROVI_SQL(kSignalsForNode,
          "SELECT * FROM signal WHERE node_id = ? ORDER BY coalesce(published_at, fetched_at) DESC LIMIT ?");

// The most user-perceived characters of a stored signal body.
constexpr std::size_t kBodyCharacters = 4000;

FeedSource sourceFromRow(const Row& row) {
  FeedSource s;
  s.id = row.int64("id");
  s.kind = row.text("kind");
  s.name = row.text("name");
  s.url = row.text("url");
  s.enabled = row.boolean("enabled");
  s.lastFetch = row.optDate("last_fetch");
  s.lastError = row.text("last_error");
  return s;
}

// Columns are read by name, so this serves each query that selects all signal columns; one that
// selects fewer cannot use it. The publication date and the node may be absent, while the fetch
// time is required.
Signal signalFromRow(const Row& row) {
  Signal s;
  s.id = row.int64("id");
  s.sourceKind = row.text("source_kind");
  s.sourceName = row.text("source_name");
  s.url = row.text("url");
  s.title = row.text("title");
  s.body = row.text("body");
  s.publishedAt = row.optDate("published_at");
  s.fetchedAt = row.date("fetched_at");
  s.status = static_cast<int>(row.int64("status"));
  s.nodeID = row.optInt64("node_id");
  return s;
}

std::vector<Signal> signalsFromRows(const Rows& rows) {
  std::vector<Signal> signals;
  signals.reserve(rows.size());
  for (const Row& row : rows) signals.push_back(signalFromRow(row));
  return signals;
}

// The body as stored: cleaned of controls and capped, then at most 4,000 characters, a
// longer one cut to 3,999 and the cut mark.
std::string storedBody(const std::string& body) {
  return outside_text::cutCharacters(outside_text::cleanOutsideText(body, outside_text::kBodyBytes), kBodyCharacters);
}

}  // namespace

std::vector<FeedSource> SignalStore::sources() {
  return orEmpty([&] {
    std::vector<FeedSource> sources;
    for (const Row& row : db_.query(kSignalsSources)) sources.push_back(sourceFromRow(row));
    return sources;
  });
}

void SignalStore::addSource(std::string_view kind, std::string_view name, std::string_view url, bool enabled) {
  db_.execute(kSignalsAddSource, {kind, name, url, enabled});
}

void SignalStore::setSource(std::int64_t id, bool enabled) { db_.execute(kSignalsEnableSource, {enabled, id}); }

void SignalStore::deleteSource(std::int64_t id) { db_.execute(kSignalsDeleteSource, {id}); }

// The time is set whether or not the fetch failed, and the error column is overwritten each time,
// so an empty error clears the one from an earlier fetch.
void SignalStore::markSourceFetched(std::int64_t id, std::string_view error) {
  db_.execute(kSignalsSourceFetched,
              {clock_.now(), outside_text::cleanOutsideText(error, outside_text::kSummaryBytes), id});
}

namespace {

// Inserts the batch's rows on the open transaction, counting the new ones into `stored`;
// throws SQLiteError at the first insert that fails.
void insertSignalRows(SQLiteDB& db, const Clock& clock, const std::vector<NewSignal>& items, std::int64_t& stored) {
  // The clock is read once, so all rows of a batch carry the same fetch time.
  const TimePoint now = clock.now();
  for (const NewSignal& item : items) {
    const std::string title = outside_text::cleanOutsideText(item.title, outside_text::kTitleBytes);
    // The title is tested after cleaning, so one that cleaning leaves empty is skipped like a
    // missing one. A skipped item is not an error, and the rest of the batch goes on.
    if (title.empty() || item.url.empty()) continue;
    // The insert reports the rows it changed: 1 for a new signal and 0 for one ignored as already
    // stored, so the sum counts new signals only.
    stored += db.execute(kSignalsInsert,
                         {item.sourceKind, outside_text::cleanOutsideText(item.sourceName, outside_text::kNameBytes),
                          item.url, title, storedBody(item.body), item.publishedAt, now});
  }
}

}  // namespace

std::int64_t SignalStore::insertSignals(const std::vector<NewSignal>& items) {
  std::int64_t stored = 0;
  db_.transaction([&] { insertSignalRows(db_, clock_, items, stored); });
  return stored;
}

// Rows are handed over one at a time instead of being gathered in a list. The texts are views of
// the current row, so a visitor that keeps them must copy them. An error partway ends the walk
// quietly, and the visits already made stand.
void SignalStore::forEachNodeSignal(
    const std::function<void(std::int64_t, std::string_view, std::string_view)>& visit) {
  orEmpty([&] {
    // Columns are read by position here, so the order node, title, body in the statement must stay
    // as it is.
    db_.forEachRow(kSignalsOfNodes, {}, [&](const Row& row) { visit(row.int64(0), row.textView(1), row.textView(2)); });
  });
}

std::map<std::string, TimePoint> SignalStore::lastHarvest() {
  return orEmpty([&] {
    std::map<std::string, TimePoint> last;
    const Rows rows = db_.query(kSignalsLastHarvest);
    for (const Row& row : rows) {
      std::string name = row.text("source_name");
      constexpr std::string_view kPrefix = "Sentrel: ";
      // The search goes on from the place of the cut, so a prefix written twice in a row is
      // removed twice and the bare sphere title is left to compare.
      for (auto at = name.find(kPrefix); at != std::string::npos; at = name.find(kPrefix, at)) {
        name.erase(at, kPrefix.size());
      }
      for (const Sphere& sphere : Spheres::all()) {
        // Only an exact title counts; a harvest source whose name matches no sphere adds nothing
        // to the result.
        if (sphere.title == name) {
          last[sphere.id] = row.real("t");
          break;
        }
      }
    }
    return last;
  });
}

std::unordered_set<std::string> SignalStore::storedSignalURLs(std::span<const std::string> urls) {
  return orEmpty([&] {
    std::unordered_set<std::string> stored;
    // Each round takes the next chunk and the last may be smaller: one address more than two full
    // chunks makes three statements, the third with a single placeholder. An empty list runs none.
    for (std::size_t at = 0; at < urls.size(); at += kIDChunkSize) {
      const std::size_t count = std::min(kIDChunkSize, urls.size() - at);
      std::vector<SQLParam> args(urls.begin() + static_cast<std::ptrdiff_t>(at),
                                 urls.begin() + static_cast<std::ptrdiff_t>(at + count));
      db_.forEachRow(withMarks(kSignalsStoredURLs, count), args,
                     [&](const Row& row) { stored.emplace(row.textView("url")); });
    }
    return stored;
  });
}

// The arguments are gathered in the order of the placeholders: the status if given, the pattern
// twice if there is a search, then the limit. The choice of statement rests on the same two
// conditions, so a new filter must change both together.
std::vector<Signal> SignalStore::signals(std::optional<int> status, std::string_view search, std::int64_t limit) {
  return orEmpty([&] {
    std::vector<SQLParam> args;
    if (status) args.emplace_back(*status);
    // A search of only spaces and tabs counts as no search.
    const std::string_view trimmed = text::trimmedSpacesAndTabs(search);
    if (!trimmed.empty()) {
      const std::string pattern = store_text::containsPattern(trimmed);
      args.emplace_back(pattern);
      args.emplace_back(pattern);
    }
    const auto sql = status ? (trimmed.empty() ? kSignalsWithStatus : kSignalsWithStatusAndText)
                            : (trimmed.empty() ? kSignalsAll : kSignalsWithText);
    args.emplace_back(limit);
    return signalsFromRows(db_.query(sql, args));
  });
}

std::vector<Signal> SignalStore::sphereFindings(std::string_view sphere, std::int64_t limit) {
  return orEmpty([&] {
    // The closing percent sign also lets through source names that go on after the title; LIKE in
    // SQLite ignores case for ASCII letters.
    const std::string pattern = "Sentrel: " + Spheres::title(sphere) + "%";
    return signalsFromRows(db_.query(kSignalsSphereFindings, {pattern, sphere, limit}));
  });
}

std::vector<Signal> SignalStore::signalsWithTag(std::string_view tag, TimePoint since, std::int64_t limit) {
  return orEmpty([&] { return signalsFromRows(db_.query(kSignalsWithTag, {tag, since, limit})); });
}

std::vector<Signal> SignalStore::pendingSignals(std::int64_t limit) {
  return orEmpty([&] { return signalsFromRows(db_.query(kSignalsPending, {limit})); });
}

// Sets both status and node on each call, so marking without a node also clears a link made
// earlier. Ids that are not stored change nothing.
void SignalStore::markSignals(const std::vector<std::int64_t>& ids, int status, std::optional<std::int64_t> nodeID) {
  if (ids.empty()) return;
  // The transaction spans all chunks, so a failure in a later one also undoes those before it.
  db_.transaction([&] {
    for (std::span<const std::int64_t> chunk : idChunks(ids)) {
      std::vector<SQLParam> args;
      args.reserve(chunk.size() + 2);
      // Status and node come first because their placeholders stand before the id list; the two
      // extra places reserved above are theirs.
      args.emplace_back(status);
      args.emplace_back(nodeID);
      appendIDParams(args, chunk);
      db_.execute(withMarks(kSignalsMark, chunk.size()), args);
    }
  });
}

std::vector<Signal> SignalStore::signalsForNode(std::int64_t nodeID, std::int64_t limit) {
  return orEmpty([&] { return signalsFromRows(db_.query(kSignalsForNode, {nodeID, limit})); });
}

}  // namespace drovi
