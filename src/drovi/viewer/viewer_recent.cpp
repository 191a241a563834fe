// The newest current events with their places, origins and outlets, and the places most
// involved in the week's events.
#include <string>
#include <unordered_map>
#include <vector>

#include "drovi/database/store.h"
#include "drovi/engine/engine.h"
#include "drovi/viewer/viewer_documents.h"
#include "drovi/viewer/viewer_support.h"

namespace drovi {

namespace {

constexpr std::size_t kPlacesShown = 4;
constexpr std::size_t kOriginsShown = 3;
constexpr std::size_t kOutletsShown = 3;
constexpr std::size_t kRecentSummaryCharacters = 700;

// The rows of one list statement gathered per event, in the statement's order.
using ListsByEvent = std::unordered_map<std::int64_t, std::vector<std::string>>;

ListsByEvent listsByEvent(SQLiteDB& db, const std::string& sql, const std::vector<SQLParam>& ids,
                          const char* column) {
  ListsByEvent lists;
  for (const Row& row : viewer::rowsOf(db, sql, ids)) lists[row.int64("event")].push_back(row.text(column));
  return lists;
}

JSONValue::Array firstOf(const ListsByEvent& lists, std::int64_t event, std::size_t count) {
  JSONValue::Array out;
  const auto found = lists.find(event);
  if (found == lists.end()) return out;
  for (std::size_t i = 0; i < found->second.size() && i < count; ++i) out.emplace_back(found->second[i]);
  return out;
}

}  // namespace

JSONValue viewerRecent(Engine& engine, int limit, double days) {
  SQLiteDB& db = engine.store().db();
  const double start = engine.clock().now() - days * 86'400.0;
  const Rows events = viewer::rowsOf(
      db,
      "SELECT id, title, summary, domain, coalesce(weight, salience) AS w, created_at FROM node\n"
      "WHERE kind = 'event' AND subkind = 'current' AND created_at > ?\n"
      "ORDER BY created_at DESC LIMIT ?",
      {start, limit});
  JSONValue::Array out;
  if (events.empty()) return JSONValue::object({{"events", std::move(out)}});

  std::vector<SQLParam> ids;
  ids.reserve(events.size());
  for (const Row& row : events) ids.emplace_back(row.int64("id"));
  const std::string marks = viewer::placeholders(ids.size());
  const ListsByEvent places = listsByEvent(
      db,
      "SELECT e.src AS event, n.title AS place, n.subkind AS kind FROM edge e JOIN node n ON n.id = e.dst\n"
      "WHERE e.relation = 'involves' AND n.subkind IN ('place', 'state') AND e.src IN (" +
          marks +
          ")\n"
          "ORDER BY (n.subkind = 'place' AND NOT EXISTS(SELECT 1 FROM edge f WHERE f.src = e.src AND f.dst = e.dst "
          "AND f.relation = 'from')) DESC, EXISTS(SELECT 1 FROM edge a WHERE a.src = e.src AND a.dst = e.dst AND "
          "a.relation = 'affects') DESC, n.subkind = 'place' DESC, e.weight DESC",
      ids, "place");
  const ListsByEvent origins = listsByEvent(
      db,
      "SELECT e.src AS event, n.title AS place FROM edge e JOIN node n ON n.id = e.dst\n"
      "WHERE e.relation = 'from' AND e.src IN (" +
          marks + ") ORDER BY n.subkind = 'place' DESC, e.weight DESC",
      ids, "place");
  const ListsByEvent outlets = listsByEvent(db,
                                            "SELECT node_id AS event, source_name AS outlet, count(*) AS n FROM signal\n"
                                            "WHERE node_id IN (" +
                                                marks + ") GROUP BY node_id, source_name ORDER BY n DESC",
                                            ids, "outlet");

  out.reserve(events.size());
  for (const Row& row : events) {
    const std::int64_t id = row.int64("id");
    out.push_back(JSONValue::object({
        {"id", id},
        {"t", row.text("title")},
        {"s", viewer::cut(row.textView("summary"), kRecentSummaryCharacters)},
        {"d", row.text("domain")},
        {"w", viewer::rounded(row.real("w"), 2)},
        {"c", viewer::wholeSeconds(row.real("created_at"))},
        {"p", firstOf(places, id, kPlacesShown)},
        {"f", firstOf(origins, id, kOriginsShown)},
        {"o", firstOf(outlets, id, kOutletsShown)},
    }));
  }
  return JSONValue::object({{"events", std::move(out)}});
}

JSONValue viewerGeo(Engine& engine, double days) {
  const double start = engine.clock().now() - days * 86'400.0;
  JSONValue::Array places;
  for (const Row& row : viewer::rowsOf(engine.store().db(),
                                       "SELECT n.id AS id, n.title AS name, n.subkind AS kind, count(*) AS n FROM edge e\n"
                                       "JOIN node n ON n.id = e.dst JOIN node ev ON ev.id = e.src\n"
                                       "WHERE e.relation = 'involves' AND n.subkind IN ('state', 'place')\n"
                                       "  AND ev.kind = 'event' AND ev.subkind = 'current' AND ev.created_at > ?\n"
                                       "GROUP BY n.id ORDER BY n DESC LIMIT 120",
                                       {start})) {
    places.push_back(JSONValue::object({
        {"id", row.int64("id")},
        {"name", row.text("name")},
        {"kind", row.text("kind")},
        {"n", row.int64("n")},
    }));
  }
  return JSONValue::object({{"places", std::move(places)}});
}

}  // namespace drovi
