// The pulse: what entered the graph and the log since the page last asked, and four totals.
#include <string>
#include <vector>

#include "drovi/database/store.h"
#include "drovi/engine/engine.h"
#include "drovi/viewer/viewer_documents.h"
#include "drovi/viewer/viewer_support.h"

namespace drovi {

JSONValue viewerPulse(Engine& engine, double since) {
  // The page sends this back as its next `since`. Taken before the reads, so an event
  // created while the document is built comes in this answer or the next one, never in
  // neither (the page drops the repeat when it comes in both).
  const double now = engine.clock().now();
  SQLiteDB& db = engine.store().db();

  JSONValue::Array events;
  for (const Row& row : viewer::rowsOf(db,
                                       "SELECT id, title, domain, coalesce(weight, salience) AS w, created_at FROM node\n"
                                       "WHERE kind = 'event' AND subkind = 'current' AND created_at > ? "
                                       "ORDER BY created_at LIMIT 60",
                                       {since})) {
    events.push_back(JSONValue::object({
        {"id", row.int64("id")},
        {"t", row.text("title")},
        {"d", row.text("domain")},
        {"w", viewer::finite(row.real("w"))},
        {"c", viewer::finite(row.real("created_at"))},
    }));
  }

  JSONValue counts = JSONValue::object({
      {"events", viewer::countOf(db, "SELECT count(*) FROM node WHERE kind = 'event'")},
      {"links", viewer::countOf(db, "SELECT count(*) FROM edge")},
      {"questions", viewer::countOf(db, "SELECT count(*) FROM question WHERE status = 'open'")},
      {"signals", viewer::countOf(db, "SELECT count(*) FROM signal")},
  });

  JSONValue::Array log;
  for (const LogLine& line : engine.recentLog(since)) {
    log.push_back(JSONValue::object({{"at", line.at}, {"line", line.line}}));
  }

  return JSONValue::object({
      {"now", now},
      {"events", std::move(events)},
      {"log", std::move(log)},
      {"counts", std::move(counts)},
  });
}

}  // namespace drovi
