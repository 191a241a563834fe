#pragma once
// What the weighing of events learns from and the tempo of the spheres: the half-lives of the
// kinds of evidence (table weight_param), the learned records of sources (table source_score)
// and their priors, and how fast weighed evidence arrives in each sphere.
//
// Failure: a read that fails (SQLiteError) counts as no rows; a write that fails throws it. A damaged database file is
// the exception: its DatabaseDamagedError passes through, as from every store reader.
//
// Thread safety: every operation may be called from any thread; each statement takes the
// database's lock for its own duration. Lifetime: the store keeps a reference to the
// database, which must outlive it; it is cheap to make one where it is needed.

#include <map>
#include <string>
#include <string_view>
#include <unordered_map>

#include "drovi/database/sqlite_db.h"
#include "drovi/records/significance.h"

namespace drovi {

class EvidenceStore {
 public:
  explicit EvidenceStore(SQLiteDB& db) : db_(db) {}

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
  // VALUES(?,?)"); the next weighing uses it. Throws SQLiteError.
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
  SQLiteDB& db_;
};

}  // namespace drovi
