/*
 * Reads through the program's own SignalStore, with no status filter and -1 for no limit.
 */
#include "support/stored_signals.h"

#include <optional>

#include "drovi/database/signal_store.h"
#include "drovi/platform/clock.h"

namespace drovi::test {

std::vector<Signal> storedSignals(SQLiteDB& db, std::string_view search) {
  return SignalStore(db, systemClock()).signals(std::nullopt, search, -1);
}

}  // namespace drovi::test
