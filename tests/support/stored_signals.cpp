#include "support/stored_signals.h"

#include <string>

namespace drovi::test {

std::vector<Signal> storedSignals(SQLiteDB& db, std::string_view search) {
  // Built by appending: g++ 12 reports a false overlap in "%" + std::string(search) at -O3.
  std::string pattern = "%";
  pattern.append(search);
  pattern += '%';
  std::vector<Signal> signals;
  for (const Row& row : db.query("SELECT * FROM signal WHERE title LIKE ?1 OR source_name LIKE ?1\n"
                                 "ORDER BY coalesce(published_at, fetched_at) DESC",
                                 {pattern})) {
    Signal s;
    s.id = row.int64("id");
    s.sourceKind = row.text("source_kind");
    s.sourceName = row.text("source_name");
    s.url = row.text("url");
    s.title = row.text("title");
    s.body = row.text("body");
    s.publishedAt = row.optDate("published_at");
    s.fetchedAt = row.date("fetched_at");
    s.status = static_cast<int>(row.int64("status"));
    s.nodeID = row.optInt64("node_id");
    signals.push_back(std::move(s));
  }
  return signals;
}

}  // namespace drovi::test
