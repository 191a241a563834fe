#pragma once
// The model-call ledger: table usage. One row per answered model call, recorded by the
// engine's gateway; the spend, the summaries and the day's calls that the budgets, the
// commands and the Claude routing read. Times written are the given clock's.
//
// Failure: a write that fails throws SQLiteError (a call whose cost is not recorded must not
// read as recorded); a read that fails counts as no calls (0, an empty list, nothing). A damaged database file
// (DatabaseDamagedError) and a fault in a statement's reading (ColumnError) pass through.
//
// Thread safety: every operation may be called from any thread; each statement takes the
// database's lock for its own duration. Lifetime: the store keeps references to the database
// and the clock, which must outlive it; it is cheap to make one where it is needed.

#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "drovi/database/sqlite_db.h"
#include "drovi/platform/clock.h"
#include "drovi/records/usage.h"

namespace drovi {

class UsageStore {
 public:
  UsageStore(SQLiteDB& db, const Clock& clock) : db_(db), clock_(clock) {}

  // The most one model call can cost, in US dollars.
  static constexpr double kMaxCallCostUSD = 1000;
  // Whether `usd` is a cost one call can have: a number from 0 to kMaxCallCostUSD.
  static bool isPlausibleCost(double usd) { return std::isfinite(usd) && usd >= 0 && usd <= kMaxCallCostUSD; }

  // One usage row for an answered model call, stamped now. Throws SQLiteError.
  void recordUsage(std::string_view provider, std::string_view model, std::string_view purpose,
                   std::int64_t inputTokens, std::int64_t outputTokens, double costUSD);
  // Total cost of the calls made at or after `since` (0 without any). Only costs a call can
  // have are summed, so a row holding a negative or absurd cost (1e308) neither lowers the
  // sum nor makes it infinite.
  double spend(TimePoint since);
  // Calls, tokens and cost per provider and model since `since`, by cost and then by calls,
  // both descending; costs summed as in spend.
  std::vector<UsageSummary> usageSummary(TimePoint since);
  // The time of the provider's newest usage row; none without one (or when its time is not
  // a number).
  std::optional<TimePoint> lastUsage(std::string_view provider);

  // The calls of the provider made at or after `since`.
  std::int64_t callsSince(std::string_view provider, TimePoint since);

  // One recorded call.
  struct Call {
    std::string model;
    std::int64_t inputTokens = 0;
    std::int64_t outputTokens = 0;
    double createdAt = 0;  // as stored; 0 when no number
  };
  // The calls of any of `providers` made at or after `since`, in the database's order; a read
  // that fails part way gives none. Throws std::logic_error when `providers` is empty.
  std::vector<Call> callsOf(std::span<const std::string> providers, TimePoint since);

 private:
  SQLiteDB& db_;
  const Clock& clock_;
};

}  // namespace drovi
