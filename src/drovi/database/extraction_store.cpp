/*
 * Collects the ids of the signals tagged "historical" into a set for lookup by id; an SQLiteError
 * gives an empty set, just as a table without such tags does.
 */
#include "drovi/database/extraction_store.h"

#include "drovi/database/database_errors.h"
#include "drovi/database/statements.h"

namespace drovi {

namespace {

DROVI_SQL(kExtractionHistoricalSignals, "SELECT signal_id FROM signal_tag WHERE tag = 'historical'");

}  // namespace

std::unordered_set<std::int64_t> ExtractionStore::historicalSignalIDs() {
  return orEmpty([&] {
    std::unordered_set<std::int64_t> ids;
    for (const Row& row : db_.query(kExtractionHistoricalSignals)) ids.insert(row.int64("signal_id"));
    return ids;
  });
}

}  // namespace drovi
