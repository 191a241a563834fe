#pragma once
// The database's counts (records/usage.h GraphStats) that the `stats` command and the
// agents' status report show: nodes by kind, edges, signals, questions, forecasts, cross
// impacts and node vectors. It owns no table; it only counts the others' rows.
//
// Failure: a count that fails (SQLiteError) is 0; the others still count. A damaged database
// file (DatabaseDamagedError) and a fault in a statement's reading (ColumnError) pass
// through.
//
// Thread safety: may be called from any thread; the counts are taken one after another (not
// one snapshot), each statement taking the database's lock for its own duration. Lifetime:
// the store keeps a reference to the database, which must outlive it; it is cheap to make one
// where it is needed.

#include <cstdint>

#include "drovi/database/sqlite_db.h"
#include "drovi/records/usage.h"

namespace drovi {

class StatsStore {
 public:
  explicit StatsStore(SQLiteDB& db) : db_(db) {}

  // Every count.
  GraphStats stats();

  // The counts the dashboard's totals share (dashboard_store.h), each 0 when its statement
  // fails: every edge, every signal, the open questions.
  std::int64_t edgeCount();
  std::int64_t signalCount();
  std::int64_t openQuestionCount();

 private:
  SQLiteDB& db_;
};

}  // namespace drovi
