// Store: the settings table kv.
#include "drovi/database/store.h"

#include <string>

#include "drovi/database/statements.h"
#include "drovi/records/time_util.h"

namespace drovi {

namespace {

// The stored value as a count: digits only (at most 18, so that the sum stays in range),
// else 0.
#define DROVI_STORE_SETTINGS_COUNT_OF                                                    \
  "CASE WHEN value GLOB '[0-9]*' AND NOT value GLOB '*[^0-9]*' AND length(value) <= 18 " \
  "THEN CAST(value AS INTEGER) ELSE 0 END"

DROVI_SQL(kStoreSettingsGet, "SELECT value FROM kv WHERE key = ?");
// One statement covers both new and known keys; excluded.value is the value that the insert tried
// to store.
DROVI_SQL(kStoreSettingsSet,
          "INSERT INTO kv(key, value) VALUES(?, ?) ON CONFLICT(key) DO UPDATE SET value = excluded.value");
// A day's search counter raised by the count (?2 for a new key, ?3 for a stored one).
DROVI_SQL(kStoreSettingsAddSearches,
          "INSERT INTO kv(key, value) VALUES(?, CAST(? AS TEXT)) ON CONFLICT(key) DO UPDATE SET "
          "value = CAST((" DROVI_STORE_SETTINGS_COUNT_OF ") + ? AS TEXT)");
// A stored count: a day's searches or a request's waiting runs.
DROVI_SQL(kStoreSettingsCount, "SELECT " DROVI_STORE_SETTINGS_COUNT_OF " AS n FROM kv WHERE key = ?");
// The first waiter creates the key with '1', later ones add to it: '2' becomes '3'. A stored text
// that is not a plain count is taken as 0 and so becomes '1'.
DROVI_SQL(kStoreSettingsAddWaiter,
          "INSERT INTO kv(key, value) VALUES(?, '1') ON CONFLICT(key) DO UPDATE SET "
          "value = CAST((" DROVI_STORE_SETTINGS_COUNT_OF ") + 1 AS TEXT)");
// A count of 3 becomes '2'. At 1 or 0 the subtraction is skipped, so a surplus removal never
// writes a negative number. A key that was never added stays absent, since this is a plain update.
DROVI_SQL(kStoreSettingsRemoveWaiter,
          "UPDATE kv SET value = CASE WHEN (" DROVI_STORE_SETTINGS_COUNT_OF
          ") > 1 THEN CAST((" DROVI_STORE_SETTINGS_COUNT_OF ") - 1 AS TEXT) ELSE '' END WHERE key = ?");

}  // namespace

std::optional<std::string> Store::get(std::string_view key) {
  return orEmpty([&] { return getChecked(key); });
}

void Store::set(std::string_view key, std::string_view value) {
  orEmpty([&] { setChecked(key, value); });
}

// Unlike get, this runs the query without orEmpty, so an error it raises reaches the caller. Use
// it where a failed read must not pass for a missing key.
std::optional<std::string> Store::getChecked(std::string_view key) {
  const Rows rows = db_->query(kStoreSettingsGet, {key});
  if (rows.empty()) return std::nullopt;
  return rows.front().optText("value");
}

void Store::setChecked(std::string_view key, std::string_view value) { db_->execute(kStoreSettingsSet, {key, value}); }

namespace {

// The day is part of the key, so each day has its own counter and no reset is needed: the first
// search of a new day finds no row and starts one.
std::string searchKey(std::string_view serviceID, TimePoint now) {
  return "search." + std::string(serviceID) + "." + TimeUtil::isoDay(now);
}

}  // namespace

void Store::recordSearches(std::string_view serviceID, std::int64_t count, TimePoint now) {
  // Zero or negative counts are dropped here, so the counter can only rise and no key is created
  // for nothing.
  if (count < 1) return;
  // A stored '7' with a count of 3 becomes '10', kept as text like the other values of kv.
  orEmpty([&] { db_->execute(kStoreSettingsAddSearches, {searchKey(serviceID, now), count, count}); });
}

std::int64_t Store::searchesToday(std::string_view serviceID, TimePoint now) {
  return orEmpty([&]() -> std::int64_t {
    // The key must be built exactly as in recordSearches; a time on another day reads another
    // counter.
    const Rows rows = db_->query(kStoreSettingsCount, {searchKey(serviceID, now)});
    return rows.empty() ? 0 : rows.front().int64("n");
  });
}

namespace {

// The key holds no day, so waiters are still counted after midnight, until removeRelayWaiter takes
// them off.
std::string relayKey(std::string_view actionID) { return "relay.awaiting." + std::string(actionID); }

}  // namespace

void Store::addRelayWaiter(std::string_view actionID) {
  orEmpty([&] { db_->execute(kStoreSettingsAddWaiter, {relayKey(actionID)}); });
}

void Store::removeRelayWaiter(std::string_view actionID) {
  orEmpty([&] { db_->execute(kStoreSettingsRemoveWaiter, {relayKey(actionID)}); });
}

std::int64_t Store::relayWaiters(std::string_view actionID) {
  return orEmpty([&]() -> std::int64_t {
    const Rows rows = db_->query(kStoreSettingsCount, {relayKey(actionID)});
    return rows.empty() ? 0 : rows.front().int64("n");
  });
}

}  // namespace drovi

#undef DROVI_STORE_SETTINGS_COUNT_OF
