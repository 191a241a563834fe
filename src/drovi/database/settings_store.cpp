/*
 * Keeps settings, counters and marks as rows of one key-value table, with the kind of row told by
 * its key's prefix. Counters and marks are changed by single SQL statements that compute the new
 * value from the stored one, so concurrent callers need no separate read before the write. Plain
 * settings go through getChecked and setChecked, and get is the same read with database errors
 * turned into no value. The vector log relies on the text order of its keys for what is oldest and
 * how far a deletion reaches.
 */
#include "drovi/database/settings_store.h"

#include <algorithm>
#include <string>

#include "drovi/database/database_errors.h"
#include "drovi/database/statements.h"
#include "drovi/records/time_util.h"

namespace drovi {

namespace {

// The stored value as a count: digits only (at most 18, so that the sum stays in range),
// else 0.
#define DROVI_SETTINGS_STORE_COUNT_OF                                                    \
  "CASE WHEN value GLOB '[0-9]*' AND NOT value GLOB '*[^0-9]*' AND length(value) <= 18 " \
  "THEN CAST(value AS INTEGER) ELSE 0 END"

DROVI_SQL(kSettingsStoreGet, "SELECT value FROM kv WHERE key = ?");
DROVI_SQL(kSettingsStoreSet,
          "INSERT INTO kv(key, value) VALUES(?, ?) ON CONFLICT(key) DO UPDATE SET value = excluded.value");
// A day's search counter raised by the count (?2 for a new key, ?3 for a stored one).
DROVI_SQL(kSettingsStoreAddSearches,
          "INSERT INTO kv(key, value) VALUES(?, CAST(? AS TEXT)) ON CONFLICT(key) DO UPDATE SET "
          "value = CAST((" DROVI_SETTINGS_STORE_COUNT_OF ") + ? AS TEXT)");
// A stored count: a request's waiting runs, a day's searches.
DROVI_SQL(kSettingsStoreCount, "SELECT " DROVI_SETTINGS_STORE_COUNT_OF " AS n FROM kv WHERE key = ?");
// The first waiter creates the row with 1; a later one adds to it, and an emptied value counts as
// 0, so the next waiter brings it back to 1.
DROVI_SQL(kSettingsStoreAddWaiter,
          "INSERT INTO kv(key, value) VALUES(?, '1') ON CONFLICT(key) DO UPDATE SET "
          "value = CAST((" DROVI_SETTINGS_STORE_COUNT_OF ") + 1 AS TEXT)");
// From 2 the count goes to 1, and from 1 to the empty text, which reads as 0. A value that is no
// count also ends up empty, so the result is never negative, and a missing row is not created.
DROVI_SQL(kSettingsStoreRemoveWaiter,
          "UPDATE kv SET value = CASE WHEN (" DROVI_SETTINGS_STORE_COUNT_OF
          ") > 1 THEN CAST((" DROVI_SETTINGS_STORE_COUNT_OF ") - 1 AS TEXT) ELSE '' END WHERE key = ?");

// OR IGNORE keeps a count that is already running, so starting it again does not reset it.
DROVI_SQL(kSettingsStoreStartCount, "INSERT OR IGNORE INTO kv(key, value) VALUES(?, '0')");
// A plain UPDATE creates no row, so startCount must have run for the key before changes are
// counted.
DROVI_SQL(kSettingsStoreAddToCount, "UPDATE kv SET value = CAST(value AS INTEGER) + 1 WHERE key = ?");

// The extraction's marks; their keys run from "extraction.unlinked." ("/" is the character
// after ".").
DROVI_SQL(kSettingsStoreAwaitLinks,
          "INSERT INTO kv(key, value) VALUES('extraction.unlinked.' || ?, '') ON CONFLICT(key) DO NOTHING");
// The prefix is 20 characters long, so the id starts at character 21: 'extraction.unlinked.42'
// gives 42. A change of the prefix must change this number, both range ends and the two statements
// that write and delete the marks.
DROVI_SQL(kSettingsStoreAwaitingLinks,
          "SELECT CAST(substr(key, 21) AS INTEGER) AS event FROM kv "
          "WHERE key > 'extraction.unlinked.' AND key < 'extraction.unlinked/'");
DROVI_SQL(kSettingsStoreLinked, "DELETE FROM kv WHERE key = 'extraction.unlinked.' || ?");

// The vector copy's generation, pruning mark and log (vector_store.cpp names the keys).
DROVI_SQL(kSettingsStoreMoveGenerationOn,
          "INSERT INTO kv(key, value) VALUES('vectors.generation', CAST(random() & 281474976710655 AS TEXT))\n"
          "ON CONFLICT(key) DO UPDATE SET value = CAST(CAST(value AS INTEGER) + 1 + (random() & 4294967295) AS TEXT)");
// Both sides are compared as integers, since as text '9' would sort after '10': with 10 stored,
// marking 9 leaves 10.
DROVI_SQL(kSettingsStoreMarkPruned,
          "INSERT INTO kv(key, value) VALUES('vectors.pruned', CAST(? AS TEXT))\n"
          "ON CONFLICT(key) DO UPDATE SET value = CASE WHEN CAST(excluded.value AS INTEGER) > CAST(value AS INTEGER)\n"
          "THEN excluded.value ELSE value END");
// Keys are compared as text, so this follows the order of the changes only while the part after
// the prefix sorts as text the way it does by age. The bound is a whole key, prefix included.
DROVI_SQL(kSettingsStorePruneChanges, "DELETE FROM kv WHERE key > 'vectors.change.' AND key <= ?");
// The subquery picks the oldest keys first because SQLite accepts a LIMIT on DELETE itself only
// when built with that option.
DROVI_SQL(kSettingsStorePruneOldestChanges,
          "DELETE FROM kv WHERE key IN (SELECT key FROM kv WHERE key > 'vectors.change.' AND key <= ? ORDER BY key "
          "LIMIT ?)");

// The day is part of the key, so a new day starts on a new row and no counter needs resetting.
std::string searchKey(std::string_view serviceID, TimePoint now) {
  return "search." + std::string(serviceID) + "." + TimeUtil::isoDay(now);
}

std::string relayKey(std::string_view actionID) { return "relay.awaiting." + std::string(actionID); }

}  // namespace

std::optional<std::string> SettingsStore::get(std::string_view key) {
  return orEmpty([&] { return getChecked(key); });
}

void SettingsStore::set(std::string_view key, std::string_view value) { setChecked(key, value); }

// With no backend stored the answer is yes for whichever backend asks. The checked read matters
// here: with get, a failed read would look like an unset backend and let the vector through.
bool SettingsStore::storesVectorsOf(std::string_view backend) {
  const std::optional<std::string> stored = getChecked("embedding.backend");
  return !stored || *stored == backend;
}

std::optional<std::string> SettingsStore::getChecked(std::string_view key) {
  const Rows rows = db_.query(kSettingsStoreGet, {key});
  if (rows.empty()) return std::nullopt;
  return rows.front().optText("value");
}

void SettingsStore::setChecked(std::string_view key, std::string_view value) {
  db_.execute(kSettingsStoreSet, {key, value});
}

void SearchCountStore::recordSearches(std::string_view serviceID, std::int64_t count) {
  if (count < 1) return;
  const std::string key = searchKey(serviceID, clock_.now());
  // The count is bound twice, for the new row and for the addition to a stored one: adding 3 makes
  // a missing row 3, turns 5 into 8, and turns a value that is no count into 3.
  db_.execute(kSettingsStoreAddSearches, {key, count, count});
}

std::int64_t SearchCountStore::searchesToday(std::string_view serviceID) {
  return orEmpty([&]() -> std::int64_t {
    const Rows rows = db_.query(kSettingsStoreCount, {searchKey(serviceID, clock_.now())});
    return rows.empty() ? 0 : rows.front().int64("n");
  });
}

void SettingsStore::addRelayWaiter(std::string_view actionID) {
  db_.execute(kSettingsStoreAddWaiter, {relayKey(actionID)});
}

void SettingsStore::removeRelayWaiter(std::string_view actionID) {
  db_.execute(kSettingsStoreRemoveWaiter, {relayKey(actionID)});
}

std::int64_t SettingsStore::relayWaiters(std::string_view actionID) {
  return orEmpty([&]() -> std::int64_t {
    const Rows rows = db_.query(kSettingsStoreCount, {relayKey(actionID)});
    return rows.empty() ? 0 : rows.front().int64("n");
  });
}

void SettingsStore::startCount(std::string_view key) { db_.execute(kSettingsStoreStartCount, {key}); }

void SettingsStore::addToCount(std::string_view key) { db_.execute(kSettingsStoreAddToCount, {key}); }

void SettingsStore::awaitCrossReferences(std::int64_t eventID) { db_.execute(kSettingsStoreAwaitLinks, {eventID}); }

std::vector<std::int64_t> SettingsStore::eventsAwaitingCrossReferences() {
  return orEmpty([&] {
    std::vector<std::int64_t> events;
    for (const Row& row : db_.query(kSettingsStoreAwaitingLinks)) events.push_back(row.int64("event"));
    // The keys come back in no promised order, and as text 10 would stand before 9, so the ids are
    // sorted as numbers.
    std::sort(events.begin(), events.end());
    return events;
  });
}

void SettingsStore::crossReferenced(const std::vector<std::int64_t>& eventIDs) {
  if (eventIDs.empty()) return;
  // One transaction round the deletions keeps a failure halfway from clearing only some of the
  // marks.
  db_.transaction([&] {
    for (const std::int64_t id : eventIDs) db_.execute(kSettingsStoreLinked, {id});
  });
}

// The mask makes the random part non-negative and the added 1 keeps it from being zero, so a step
// lies between 1 and 2^32 and the generation changes on each call.
void SettingsStore::moveVectorGenerationOn() { db_.execute(kSettingsStoreMoveGenerationOn); }

void SettingsStore::markVectorsPruned(std::int64_t generation) { db_.execute(kSettingsStoreMarkPruned, {generation}); }

void SettingsStore::dropVectorChanges(std::string_view throughKey) {
  db_.execute(kSettingsStorePruneChanges, {throughKey});
}

// The number returned is that of the deleted rows; fewer than the limit means that no older change
// up to the key was left.
std::int64_t SettingsStore::dropOldestVectorChanges(std::string_view throughKey, std::int64_t limit) {
  return db_.execute(kSettingsStorePruneOldestChanges, {throughKey, limit});
}

}  // namespace drovi

#undef DROVI_SETTINGS_STORE_COUNT_OF
