#pragma once
// The signals a test has stored, read straight from the signal table: the program itself
// lists signals only by the ways its stores name (pending, by node, by tag), and tests that
// check what a command stored want them all.

#include <string_view>
#include <vector>

#include "drovi/database/sqlite_db.h"
#include "drovi/records/signal.h"

namespace drovi::test {

// The stored signals whose title or source name contains `search` (all when empty; a LIKE
// pattern, so ASCII letters match either case), newest first by coalesce(published_at,
// fetched_at).
std::vector<Signal> storedSignals(SQLiteDB& db, std::string_view search = "");

}  // namespace drovi::test
