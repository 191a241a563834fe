#include "drovi/database/usage_store.h"

#include "drovi/database/database_errors.h"
#include "drovi/database/statements.h"

namespace drovi {

namespace {

DROVI_SQL(kUsageStoreCallsSince, "SELECT count(*) AS n FROM usage WHERE provider = ? AND created_at >= ?");
DROVI_SQL(kUsageStoreCallsOf,
          "SELECT model, input_tokens, output_tokens, created_at FROM usage\n"
          "WHERE provider IN (?*) AND created_at >= ?");

}  // namespace

std::int64_t UsageStore::callsSince(std::string_view provider, TimePoint since) {
  return orEmpty([&]() -> std::int64_t {
    const Rows rows = db_.query(kUsageStoreCallsSince, {provider, since});
    return rows.empty() ? 0 : rows.front().int64("n");
  });
}

std::vector<UsageStore::Call> UsageStore::callsOf(std::span<const std::string> providers, TimePoint since) {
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
