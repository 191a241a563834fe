// Store: the settings table kv.
#include "drovi/database/store.h"

#include <string>

#include "drovi/records/time_util.h"

namespace drovi {

std::optional<std::string> Store::get(std::string_view key) {
  return orEmpty([&] { return getChecked(key); });
}

void Store::set(std::string_view key, std::string_view value) {
  orEmpty([&] { setChecked(key, value); });
}

std::optional<std::string> Store::getChecked(std::string_view key) {
  const Rows rows = db_->query("SELECT value FROM kv WHERE key = ?", {key});
  if (rows.empty()) return std::nullopt;
  return rows.front().optText("value");
}

void Store::setChecked(std::string_view key, std::string_view value) {
  db_->execute("INSERT INTO kv(key, value) VALUES(?, ?) ON CONFLICT(key) DO UPDATE SET value = excluded.value",
               {key, value});
}

namespace {

std::string searchKey(std::string_view serviceID, TimePoint now) {
  return "search." + std::string(serviceID) + "." + TimeUtil::isoDay(now);
}

// The stored value as a count: digits only (at most 18, so that the sum stays in range),
// else 0.
constexpr const char* kCountOf =
    "CASE WHEN value GLOB '[0-9]*' AND NOT value GLOB '*[^0-9]*' AND length(value) <= 18 "
    "THEN CAST(value AS INTEGER) ELSE 0 END";

}  // namespace

void Store::recordSearches(std::string_view serviceID, std::int64_t count, TimePoint now) {
  if (count < 1) return;
  orEmpty([&] {
    db_->execute(std::string("INSERT INTO kv(key, value) VALUES(?, CAST(? AS TEXT)) ON CONFLICT(key) DO UPDATE SET "
                             "value = CAST((") + kCountOf + ") + ? AS TEXT)",
                 {searchKey(serviceID, now), count, count});
  });
}

std::int64_t Store::searchesToday(std::string_view serviceID, TimePoint now) {
  return orEmpty([&]() -> std::int64_t {
    const Rows rows = db_->query(std::string("SELECT ") + kCountOf + " AS n FROM kv WHERE key = ?",
                                 {searchKey(serviceID, now)});
    return rows.empty() ? 0 : rows.front().int64("n");
  });
}

namespace {

std::string relayKey(std::string_view actionID) { return "relay.awaiting." + std::string(actionID); }

}  // namespace

void Store::addRelayWaiter(std::string_view actionID) {
  orEmpty([&] {
    db_->execute(std::string("INSERT INTO kv(key, value) VALUES(?, '1') ON CONFLICT(key) DO UPDATE SET "
                             "value = CAST((") + kCountOf + ") + 1 AS TEXT)",
                 {relayKey(actionID)});
  });
}

void Store::removeRelayWaiter(std::string_view actionID) {
  orEmpty([&] {
    db_->execute(std::string("UPDATE kv SET value = CASE WHEN (") + kCountOf + ") > 1 THEN CAST((" + kCountOf +
                     ") - 1 AS TEXT) ELSE '' END WHERE key = ?",
                 {relayKey(actionID)});
  });
}

std::int64_t Store::relayWaiters(std::string_view actionID) {
  return orEmpty([&]() -> std::int64_t {
    const Rows rows = db_->query(std::string("SELECT ") + kCountOf + " AS n FROM kv WHERE key = ?", {relayKey(actionID)});
    return rows.empty() ? 0 : rows.front().int64("n");
  });
}

}  // namespace drovi
