#include "drovi/database/extraction_store.h"

#include <algorithm>

#include "drovi/database/database_errors.h"
#include "drovi/database/statements.h"

namespace drovi {

namespace {

DROVI_SQL(kExtractionHistoricalSignals, "SELECT signal_id FROM signal_tag WHERE tag = 'historical'");
// The marks' keys run from "extraction.unlinked." ("/" is the character after ".").
DROVI_SQL(kExtractionAwaitLinks,
          "INSERT INTO kv(key, value) VALUES('extraction.unlinked.' || ?, '') ON CONFLICT(key) DO NOTHING");
DROVI_SQL(kExtractionAwaitingLinks,
          "SELECT CAST(substr(key, 21) AS INTEGER) AS event FROM kv "
          "WHERE key > 'extraction.unlinked.' AND key < 'extraction.unlinked/'");
DROVI_SQL(kExtractionLinked, "DELETE FROM kv WHERE key = 'extraction.unlinked.' || ?");

}  // namespace

std::unordered_set<std::int64_t> ExtractionStore::historicalSignalIDs() {
  return orEmpty([&] {
    std::unordered_set<std::int64_t> ids;
    for (const Row& row : db_.query(kExtractionHistoricalSignals)) ids.insert(row.int64("signal_id"));
    return ids;
  });
}

void ExtractionStore::awaitCrossReferences(std::int64_t eventID) { db_.execute(kExtractionAwaitLinks, {eventID}); }

std::vector<std::int64_t> ExtractionStore::eventsAwaitingCrossReferences() {
  return orEmpty([&] {
    std::vector<std::int64_t> events;
    for (const Row& row : db_.query(kExtractionAwaitingLinks)) events.push_back(row.int64("event"));
    std::sort(events.begin(), events.end());
    return events;
  });
}

void ExtractionStore::crossReferenced(const std::vector<std::int64_t>& eventIDs) {
  if (eventIDs.empty()) return;
  db_.transaction([&] {
    for (const std::int64_t id : eventIDs) db_.execute(kExtractionLinked, {id});
  });
}

}  // namespace drovi
