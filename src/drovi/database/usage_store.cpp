/*
 * Appends model calls to table usage and lets SQLite work out spend, counts and token totals from
 * the rows. The write goes straight to the database, so its error reaches the caller, while the
 * reads run inside orEmpty, which turns a failed statement into an empty result. Nothing is cached
 * between calls.
 */
#include "drovi/database/usage_store.h"

#include "drovi/database/database_errors.h"
#include "drovi/database/statements.h"

namespace drovi {

namespace {

DROVI_SQL(kUsageStoreInsert,
          "INSERT INTO usage(provider, model, purpose, input_tokens, output_tokens, cost_usd, created_at)\n"
          "VALUES(?,?,?,?,?,?,?)");
// A sum over no rows is null, hence the coalesce to 0.
DROVI_SQL(kUsageStoreSpend,
          "SELECT coalesce(sum(cost_usd), 0) FROM usage WHERE created_at >= ? AND cost_usd BETWEEN 0 AND ?");
// The cost test sits in a CASE and not in the WHERE, so a row with an implausible cost still
// counts as a call and keeps its tokens: costs of 2 and 1e308 give 2 calls and a cost of 2.
DROVI_SQL(kUsageStoreSummary,
          "SELECT provider, model, count(*) AS calls, sum(input_tokens) AS input_tokens,\n"
          "       sum(output_tokens) AS output_tokens,\n"
          "       sum(CASE WHEN cost_usd BETWEEN 0 AND ? THEN cost_usd ELSE 0 END) AS cost\n"
          "FROM usage WHERE created_at >= ? GROUP BY provider, model ORDER BY cost DESC, calls DESC");
// An aggregate without GROUP BY gives one row even when the provider has no usage; its value is
// then null, which lastUsage hands on as no time.
DROVI_SQL(kUsageStoreLast, "SELECT max(created_at) AS at FROM usage WHERE provider = ?");
DROVI_SQL(kUsageStoreCallsSince, "SELECT count(*) AS n FROM usage WHERE provider = ? AND created_at >= ?");
DROVI_SQL(kUsageStoreCallsOf,
          "SELECT model, input_tokens, output_tokens, created_at FROM usage\n"
          "WHERE provider IN (?*) AND created_at >= ?");

}  // namespace

void UsageStore::recordUsage(std::string_view provider, std::string_view model, std::string_view purpose,
                             std::int64_t inputTokens, std::int64_t outputTokens, double costUSD) {
  db_.execute(kUsageStoreInsert, {provider, model, purpose, inputTokens, outputTokens, costUSD, clock_.now()});
}

double UsageStore::spend(TimePoint since) {
  return orEmpty([&] { return db_.scalarDouble(kUsageStoreSpend, {since, kMaxCallCostUSD}); });
}

std::vector<UsageSummary> UsageStore::usageSummary(TimePoint since) {
  return orEmpty([&] {
    std::vector<UsageSummary> result;
    // The limit is bound before the time, the reverse of spend, because the marks stand in that
    // order in the statement.
    const Rows rows = db_.query(kUsageStoreSummary, {kMaxCallCostUSD, since});
    for (const Row& row : rows) {
      result.push_back({row.text("provider"), row.text("model"), row.int64("calls"), row.int64("input_tokens"),
                        row.int64("output_tokens"), row.real("cost")});
    }
    return result;
  });
}

std::optional<TimePoint> UsageStore::lastUsage(std::string_view provider) {
  return orEmpty([&]() -> std::optional<TimePoint> {
    const Rows rows = db_.query(kUsageStoreLast, {provider});
    if (rows.empty()) return std::nullopt;
    return rows.front().optDate("at");
  });
}

std::int64_t UsageStore::callsSince(std::string_view provider, TimePoint since) {
  return orEmpty([&]() -> std::int64_t {
    const Rows rows = db_.query(kUsageStoreCallsSince, {provider, since});
    return rows.empty() ? 0 : rows.front().int64("n");
  });
}

std::vector<UsageStore::Call> UsageStore::callsOf(std::span<const std::string> providers, TimePoint since) {
  // Names first and the time last, as the marks stand in kUsageStoreCallsOf.
  std::vector<SQLParam> args(providers.begin(), providers.end());
  args.emplace_back(since);
  const Rows rows = orEmpty([&] { return db_.query(withMarks(kUsageStoreCallsOf, providers.size()), args); });
  std::vector<Call> calls;
  calls.reserve(rows.size());
  for (const Row& row : rows) {
    calls.push_back({row.text("model"), row.int64("input_tokens"), row.int64("output_tokens"), row.real("created_at")});
  }
  return calls;
}

}  // namespace drovi
