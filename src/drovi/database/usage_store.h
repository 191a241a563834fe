#pragma once
// Reads of the model-call ledger (table usage) that the engine's gateway makes beyond the
// Store's usage section (store.h: recording a call, spend, summaries): the day's calls of a
// provider, and the calls of a set of providers that the Claude routing weighs.
//
// Failure: a statement that fails (SQLiteError) counts as no calls. A damaged database file
// (DatabaseDamagedError) and a fault in a statement's reading (ColumnError) pass through.
//
// Thread safety: every operation may be called from any thread; each statement takes the
// database's lock for its own duration. Lifetime: the store keeps a reference to the
// database, which must outlive it; it is cheap to make one where it is needed.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "drovi/database/sqlite_db.h"
#include "drovi/platform/clock.h"

namespace drovi {

class UsageStore {
 public:
  explicit UsageStore(SQLiteDB& db) : db_(db) {}

  // The calls of the provider made at or after `since`; 0 on a database error.
  std::int64_t callsSince(std::string_view provider, TimePoint since);

  // One recorded call.
  struct Call {
    std::string model;
    std::int64_t inputTokens = 0;
    std::int64_t outputTokens = 0;
    double createdAt = 0;  // as stored; 0 when no number
  };
  // The calls of any of `providers` made at or after `since`, in the database's order. Empty
  // on a database error: a read that fails part way gives none. Throws std::logic_error when
  // `providers` is empty.
  std::vector<Call> callsOf(std::span<const std::string> providers, TimePoint since);

 private:
  SQLiteDB& db_;
};

}  // namespace drovi
