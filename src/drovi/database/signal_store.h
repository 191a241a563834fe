#pragma once
// The feeds the ingest reads and what they bring: tables source and signal.
//
// A signal is known by its URL; it waits with status 0 until the extraction reads it (1: read
// into the node node_id, 2: read without giving a node). A signal's time in every ordering is
// coalesce(published_at, fetched_at). Times written now come from the clock the store is
// given.
//
// Failure: every writer throws SQLiteError (nothing of that call is written then); every
// reader drops it and gives no rows. A damaged database file
// (DatabaseDamagedError) and a fault in a statement's reading (ColumnError) always pass
// through.
//
// Thread safety: every operation may be called from any thread, also inside a transaction of
// the database; each statement (and a batch's transaction) takes the database's lock for its
// own duration. Lifetime: the store keeps references to the database and the clock, which
// must outlive it; it is cheap to make one where it is needed.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "drovi/database/sqlite_db.h"
#include "drovi/platform/clock.h"
#include "drovi/records/signal.h"

namespace drovi {

class SignalStore {
 public:
  SignalStore(SQLiteDB& db, const Clock& clock) : db_(db), clock_(clock) {}

  // ---- Sources --------------------------------------------------------------------------------

  // Every source, by kind and then by name.
  std::vector<FeedSource> sources();
  // Adds a source; a source whose URL is stored already is left exactly as it was. The
  // writers of sources throw SQLiteError.
  void addSource(std::string_view kind, std::string_view name, std::string_view url, bool enabled);
  void setSource(std::int64_t id, bool enabled);
  // Deletes the source; its signals stay (they name their source by kind and name, not by
  // id). An id without a source changes nothing. For a host application: no command deletes
  // a source. Throws SQLiteError.
  void deleteSource(std::int64_t id);
  // Stamps the source's last fetch with now and its last error with `error` (empty after a
  // good fetch; cleaned and capped at outside_text::kSummaryBytes).
  void markSourceFetched(std::int64_t id, std::string_view error);

  // ---- Signals --------------------------------------------------------------------------------

  // Stores a batch in one transaction (nested in the caller's, if any) and returns how many
  // rows were new. Texts are cleaned of controls and capped (platform/outside_text.h): the
  // title at kTitleBytes, the source name at kNameBytes, the body at kBodyBytes and then at
  // 4,000 user-perceived characters (a longer body keeps 3,999 and the cut mark "…"). Items
  // whose title is empty once cleaned, or whose URL is empty, are passed over; an item whose
  // URL is stored already, also earlier in the same batch, is dropped; fetched_at is now.
  // When an insert fails the batch ends and the failure is thrown (SQLiteError) once the
  // transaction has undone the whole batch (as the outermost transaction) or handed the
  // failure on (nested), so that a failure never reads as a batch of repeats.
  std::int64_t insertSignals(const std::vector<NewSignal>& items);
  // Signals newest first: of one status when given, and when `search` (trimmed of spaces and
  // tabs) is not empty, those whose title or source name is LIKE "%search%" ("%" and "_" in
  // it act as wildcards; ASCII letters match in either case; the body is not searched). A
  // negative limit means no limit. For a host application's list of signals.
  std::vector<Signal> signals(std::optional<int> status, std::string_view search, std::int64_t limit);
  // Signals carrying the finding tag `tag` and fetched strictly after `since`, newest first;
  // empty while the tag table does not exist.
  std::vector<Signal> signalsWithTag(std::string_view tag, TimePoint since, std::int64_t limit);
  // The new signals the extraction reads next: harvested findings and scan results first,
  // market moves next, everything else last; within each class newest first.
  std::vector<Signal> pendingSignals(std::int64_t limit);
  // Sets status and node (NULL when absent) of the signals `ids`, all or none; nothing for an
  // empty list. Any number of ids (bound in chunks inside one transaction). Throws
  // SQLiteError.
  void markSignals(const std::vector<std::int64_t>& ids, int status, std::optional<std::int64_t> nodeID);
  // The signals read into one node, newest first.
  std::vector<Signal> signalsForNode(std::int64_t nodeID, std::int64_t limit);
  // Calls `visit` with (node id, title, body) for every signal read into a node, in row order.
  void forEachNodeSignal(const std::function<void(std::int64_t, std::string_view, std::string_view)>& visit);
  // The sphere's findings: signals whose source name is LIKE "Sentrel: " + the sphere's
  // title + "%" (the fleet's findings filed under it, read into the graph or not), or that
  // were read into an event node of the sphere (domain = `sphere`); newest first (published,
  // else fetched). A negative limit means no limit. For a host application's sphere screen;
  // here rather than in SphereStore because this store is the one reader of a signal row.
  std::vector<Signal> sphereFindings(std::string_view sphere, std::int64_t limit);
  // When each sphere's newest harvest finding arrived: sphere id -> the newest fetch time of
  // the signals of kind "harvest" whose source name, without "Sentrel: ", is the sphere's
  // title (community findings and names of no sphere do not count).
  std::map<std::string, TimePoint> lastHarvest();
  // Which of `urls` stored signals have (looked up in chunks through the address index).
  std::unordered_set<std::string> storedSignalURLs(std::span<const std::string> urls);

 private:
  SQLiteDB& db_;
  const Clock& clock_;
};

}  // namespace drovi
