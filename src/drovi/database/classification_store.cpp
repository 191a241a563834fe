/*
 * Reads a batch of current events whose nature is still NULL; an event leaves the selection only
 * once its nature is written.
 */
#include "drovi/database/classification_store.h"

#include "drovi/database/database_errors.h"
#include "drovi/database/statements.h"

namespace drovi {

namespace {

// With events 5, 8 and 9 unset and a limit of 2, this yields 9, then 8.
DROVI_SQL(kClassificationStoreUnclassified,
          "SELECT id, title, summary FROM node WHERE kind = 'event' AND subkind = 'current' AND nature IS NULL\n"
          "ORDER BY id DESC LIMIT ?");

}  // namespace

std::vector<ClassificationStore::Event> ClassificationStore::unclassifiedEvents(std::int64_t limit) {
  return orEmpty([&] {
    std::vector<Event> read;
    for (const Row& row : db_.query(kClassificationStoreUnclassified, {limit})) {
      read.push_back({row.int64("id"), row.text("title"), row.text("summary")});
    }
    return read;
  });
}

}  // namespace drovi
