// The pulse: what entered the graph and the log since the page last asked, and five totals.
#include <string>
#include <vector>

#include "drovi/database/dashboard_store.h"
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
  DashboardStore reads(engine.store().db());

  JSONValue::Array events;
  for (DashboardStore::NodeSketch& event : reads.currentEventsSince(since, 60)) {
    events.push_back(JSONValue::object({
        {"id", event.id},
        {"t", std::move(event.title)},
        {"d", std::move(event.domain)},
        {"w", viewer::finite(event.w)},
        {"c", viewer::finite(event.createdAt)},
    }));
  }

  const DashboardStore::Totals totals = reads.totals();
  JSONValue counts = JSONValue::object({
      {"events", totals.events},
      {"cases", totals.cases},
      {"links", totals.links},
      {"questions", totals.openQuestions},
      {"signals", totals.signals},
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
