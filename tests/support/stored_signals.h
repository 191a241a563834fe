#pragma once
// The signals a test has stored, read with the store's own list (SignalStore::signals), for
// tests that check what a command stored and want them all.

#include <string_view>
#include <vector>

#include "drovi/database/sqlite_db.h"
#include "drovi/records/signal.h"

namespace drovi::test {

// The stored signals of every status whose title or source name contains `search` (all when
// blank; a LIKE pattern, so ASCII letters match either case), newest first by
// coalesce(published_at, fetched_at).
std::vector<Signal> storedSignals(SQLiteDB& db, std::string_view search = "");

}  // namespace drovi::test
