#pragma once
// The program's database: opening and migration, and the typed queries.
//
// One Store per process, owned by the engine and shared by every thread. It has no lock of
// its own: every query goes through its SQLiteDB, whose recursive lock serialises it, so any
// operation may be called from any thread, also inside `db().transaction(...)`.
//
// Failure: the constructor throws. Apart from that, and from the few writers that say so,
// operations never throw: on a database error readers return empty results (no row, 0, an
// empty list) and writers drop the error. All of that goes through `orEmpty` below. A damaged
// file is the exception: every operation throws its DatabaseDamagedError (sqlite_db.h), so
// that damage never reads as an empty database or an unset setting; so is a fault in an
// operation's own SQL or reading (ColumnError, sqlite_db.h), which must not read as no data.
//
// Layout for contributors: queries are declared here in one section per table (or group of
// tables) and defined in one .cpp per section (store_questions.cpp, store_usage.cpp, ...).

#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "drovi/database/database_errors.h"
#include "drovi/database/sqlite_db.h"
#include "drovi/database/store_cache.h"
#include "drovi/records/node.h"
#include "drovi/records/question.h"
#include "drovi/records/reference_case.h"
#include "drovi/records/signal.h"
#include "drovi/records/significance.h"
#include "drovi/records/spheres.h"
#include "drovi/records/usage.h"

namespace drovi {

class Store {
 public:
  // ---- Opening (store_open.cpp) -------------------------------------------------------------

  // Creates the file's folder chain (a bare file name means the current folder), opens the
  // database and migrates it to the current schema version.
  // Throws std::filesystem::filesystem_error when the folder cannot be made, SQLiteError when
  // the file cannot be opened or configured or a migration script fails.
  explicit Store(const std::string& path);
  // As above, the database's statements reported to `profile` (null: none) instead of the
  // process's profiler; `profile` must outlive the store.
  Store(const std::string& path, SQLProfile* profile);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // $XDG_DATA_HOME (else ~/.local/share) + "Drovi/drovi.sqlite". When no database is there
  // and a legacy "Velmo/velmo.sqlite" exists beside it, the legacy file and its "-wal" and
  // "-shm" companions are moved into place together: when any move fails, the ones already
  // made are undone and the legacy files stay where they were. File-system errors are
  // ignored; throws std::runtime_error only when there is no home folder at all.
  static std::string defaultPath();

  // The normaliser of titles into identifiers (node keys and other keys made from titles):
  // lower-cased; letters, marks and numbers of every script kept; every run of other
  // characters one "-", none at the start; trailing hyphens removed; then cut to at most 96
  // user-perceived characters (so a cut right after a hyphen may end the slug with one). Pure.
  static std::string slug(std::string_view text);

  // The connection, for queries of other subsystems and for transactions spanning several
  // store operations.
  SQLiteDB& db() const { return *db_; }


  // ---- Event weights: table weight (store_weights.cpp) ----------------------------------------
  // One row per weighed event, written by the weighing of events. None of these throws.

  // The event's stored weight record ("SELECT * FROM weight WHERE node_id = ?"), or nothing
  // when it has none. A nature that is no kind reads as a statement; numbers that are not
  // numbers read 0.
  std::optional<Significance> significance(std::int64_t nodeID);
  // The stored effective weight of each of `ids` that has a weight row ("SELECT node_id,
  // effective FROM weight WHERE node_id IN (...)"). Any number of ids; a repeated id is read
  // once; a database error gives no weights at all.
  std::unordered_map<std::int64_t, double> effectiveWeights(const std::vector<std::int64_t>& ids);

  // ---- Evidence: tables weight_param, source_score; tempo (store_evidence.cpp) ---------------
  // None of these throws.

  // A source's learned record: confirmed and unconfirmed counts (Beta counts).
  struct SourceCounts {
    double alpha = 0;
    double beta = 0;
    // alpha / (alpha + beta).
    double expected() const { return alpha / (alpha + beta); }
    bool operator==(const SourceCounts&) const = default;
  };

  // The half-lives in days that the database sets ("SELECT nature, half_life FROM
  // weight_param"): rows naming none of the seven kinds are left out, a half-life that is
  // not a number reads 0. Empty on a database error.
  std::unordered_map<Nature, double> halfLives();
  // Sets the kind's half-life ("INSERT OR REPLACE INTO weight_param(nature, half_life)
  // VALUES(?,?)"); the next weighing uses it.
  void setHalfLife(Nature nature, double days);
  // Every source's record by source name ("SELECT name, alpha, beta FROM source_score"), in
  // name order; counts that are not numbers read 0. Empty on a database error.
  std::map<std::string, SourceCounts> sourceReliability();
  // The record a source starts from, by the kind of its signals (exact match): "market"
  // 4/1, "rss" 3/1, "harvest" and "scan" 2.5/1.5, "community" 1/2, any other 2/2.
  static SourceCounts priorReliability(std::string_view kind);

  // How fast weighed evidence arrives in one sphere, in weight per day (an event counts with
  // its effective weight, else its salience).
  struct Tempo {
    double day = 0;    // over the 86,400 seconds before `now`
    double week = 0;   // over the 7 days before `now`, divided by 7
    double month = 0;  // over the 30 days before `now`, divided by 30
    bool operator==(const Tempo&) const = default;
  };
  // By sphere id (the domain of the current events; "" for events without one), measured on
  // the events' creation times; every sphere with a current event has an entry, zeros when
  // none is recent. Empty on a database error.
  std::map<std::string, Tempo> sphereTempo(TimePoint now);


 private:
  // Runs `fn` and returns its result; a SQLiteError becomes the empty value of the result
  // type (for void: nothing). The one place where store operations swallow database errors,
  // through the program's one way of dropping them (database_errors.h): a DatabaseDamagedError
  // or a ColumnError is no SQLiteError and passes through.
  template <class Fn>
  static auto orEmpty(Fn&& fn) -> std::invoke_result_t<Fn&> {
    return drovi::orEmpty(std::forward<Fn>(fn));
  }

  std::shared_ptr<SQLiteDB> db_;
};

}  // namespace drovi
