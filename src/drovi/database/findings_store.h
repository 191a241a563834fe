#pragma once
// The findings' reads and writes over the stored signals (findings/): the leads of table
// lead (findings/leads.h; the table is made by the schema's script 13), the
// signal rows a source mix is built from (findings/source_mix.h), and the count of signals
// that mention a favourite source (findings/favourite_sources.h). A lead's origin and status
// are their stored texts ("idea", "open", ...).
//
// Failure: readers give empty results (no rows, 0) on a SQLiteError, also while table lead
// does not exist; writers throw it, each as said below. A damaged database file is the exception: its
// DatabaseDamagedError passes through, as from every store reader.
//
// Thread safety: every operation may be called from any thread; each statement (and each
// transaction) takes the database's lock for its own duration, and a visitor runs under it
// (it must not wait for another thread). Lifetime: the store keeps a reference to the
// database, which must outlive it; it is cheap to make one where it is needed.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "drovi/database/sqlite_db.h"

namespace drovi {

class FindingsStore {
 public:
  explicit FindingsStore(SQLiteDB& db) : db_(db) {}

  // ---- Leads: table lead -----------------------------------------------------------------------

  // A stored lead with the texts of its signal.
  struct StoredLead {
    std::int64_t signalID = 0;
    std::string origin;
    std::string status;
    std::string checkHint;
    std::string actionID;
    std::string note;
    std::string title;
    std::string body;
    std::string sourceName;
    TimePoint fetchedAt = 0;  // the signal's
  };
  // A lead being checked whose check action has finished.
  struct FinishedCheck {
    std::int64_t signalID = 0;
    std::string status;  // the action's: "done" or "error"
    std::string result;  // the action's result
  };

  // Every lead; 0 on a database error.
  std::int64_t leadCount();
  // The open leads of origin "idea"; 0 on a database error.
  std::int64_t openIdeaCount();
  // Adds an idea (status "open", the check hint, created and updated at `now`) for each
  // signal URL of `ideas` (URL -> check hint): a URL no signal has adds nothing, a signal that
  // has a lead keeps it unchanged. One transaction for all of them: a failure throws
  // SQLiteError and writes none of them.
  void addIdeas(const std::map<std::string, std::string>& ideas, TimePoint now);
  // The number of claim markers the sweep's statement matches; addClaims takes exactly that.
  static constexpr std::size_t kClaimMarkerCount = 7;
  // Adds a claim (created and updated at `now`) for every community signal fetched strictly
  // after `since` whose lower-cased body is LIKE "%marker%" for one of `markers`; a signal
  // that has a lead keeps it. One statement. Throws SQLiteError.
  void addClaims(std::span<const std::string_view, kClaimMarkerCount> markers, TimePoint now, TimePoint since);
  // The leads of status "checking" whose check action is no longer "pending", in the
  // database's order.
  std::vector<FinishedCheck> finishedChecks();
  // The leads of any of `statuses` (none: no leads), of `origin` when given, ideas first and
  // each group by the signal's fetch time, newest first, at most `limit`.
  std::vector<StoredLead> leads(std::span<const std::string_view> statuses, std::optional<std::string_view> origin,
                                std::int64_t limit);
  // Sets the lead's status, its note when one is given, and updated_at. Throws SQLiteError.
  void setLead(std::int64_t signalID, std::string_view status, const std::optional<std::string>& note, TimePoint at);
  // Puts the lead to "checking" by the action `actionID`, updated at `at`. Throws SQLiteError.
  void setLeadChecking(std::int64_t signalID, std::string_view actionID, TimePoint at);

  // ---- Source mixes: table signal ----------------------------------------------------------------
  // Each calls `visit` with the source kind, address and body of every signal it covers, in
  // the order of their ids, as the rows are stepped (the views last for the call). False when
  // the read failed, after which the rows visited count for nothing.

  using SignalVisit = std::function<void(std::string_view kind, std::string_view url, std::string_view body)>;
  // The signals read into the sphere's events (node kind "event", domain `sphere`) and
  // fetched strictly after `since`.
  bool visitSphereSignals(std::string_view sphere, TimePoint since, const SignalVisit& visit);
  // The signals read into the events that the question's newest ensemble run traced (trace
  // rows of kind "event"; the newest ensemble forecast by time, then by id).
  bool visitLatestRunSignals(std::int64_t questionID, const SignalVisit& visit);
  // Every signal fetched strictly after `since` but market signals.
  bool visitRecentSignals(TimePoint since, const SignalVisit& visit);

  // ---- Favourite sources: table signal -----------------------------------------------------------

  // The signals fetched strictly after `since` whose url or body is LIKE `pattern`; 0 on a
  // database error.
  std::int64_t signalsMentioning(std::string_view pattern, TimePoint since);

 private:
  SQLiteDB& db_;
};

}  // namespace drovi
