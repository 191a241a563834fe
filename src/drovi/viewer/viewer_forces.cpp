// The lasting forces that current events pull on: the patterns they are instances of and
// the human factors they express.
#include <string>
#include <unordered_map>
#include <vector>

#include "drovi/database/store.h"
#include "drovi/engine/engine.h"
#include "drovi/viewer/viewer_documents.h"
#include "drovi/viewer/viewer_support.h"

namespace drovi {

namespace {

constexpr std::size_t kSummaryCharacters = 300;
constexpr double kDay = 86'400.0;
constexpr double kWeek = 604'800.0;
constexpr double kRecentEvents = 259'200.0;

// Today's pull against the week's daily average; 0 without any pull in the week.
double paceRatio(double day, double week) { return week > 0 ? day / (week / 7) : 0.0; }

// The ranked forces of one relation.
JSONValue::Array forcesOf(SQLiteDB& db, std::string_view relation, int limit, double now) {
  const double dayMark = now - kDay;
  const double weekMark = now - kWeek;
  const Rows ranked = viewer::rowsOf(
      db,
      "SELECT n.id AS id, n.title AS title, n.subkind AS subkind, n.summary AS summary, count(*) AS events,\n"
      "       sum(abs(e.weight) * coalesce(ev.weight, ev.salience)) AS value,\n"
      "       sum(CASE WHEN ev.created_at > ? THEN abs(e.weight) * coalesce(ev.weight, ev.salience) ELSE 0 END) AS "
      "day,\n"
      "       sum(CASE WHEN ev.created_at > ? THEN abs(e.weight) * coalesce(ev.weight, ev.salience) ELSE 0 END) AS "
      "week\n"
      "FROM edge e JOIN node ev ON ev.id = e.src JOIN node n ON n.id = e.dst\n"
      "WHERE e.relation = ? AND ev.kind = 'event' AND ev.subkind = 'current'\n"
      "GROUP BY n.id ORDER BY value DESC LIMIT ?",
      {dayMark, weekMark, relation, limit});

  double basePace = 0;
  for (const Row& row : viewer::rowsOf(
           db,
           "SELECT sum(CASE WHEN ev.created_at > ? THEN abs(e.weight) * coalesce(ev.weight, ev.salience) ELSE 0 END) "
           "AS day,\n"
           "       sum(CASE WHEN ev.created_at > ? THEN abs(e.weight) * coalesce(ev.weight, ev.salience) ELSE 0 END) "
           "AS week\n"
           "FROM edge e JOIN node ev ON ev.id = e.src\n"
           "WHERE e.relation = ? AND ev.kind = 'event' AND ev.subkind = 'current'",
           {dayMark, weekMark, relation})) {
    basePace = paceRatio(row.real("day"), row.real("week"));
  }

  // The sphere pulling hardest on each force; of equal pulls the first row met stays.
  // "+ev.kind" has SQLite start from the ranked forces' edges (edge_dst) rather than from
  // every current event, each probed for every ranked force.
  std::unordered_map<std::int64_t, std::pair<std::string, double>> topSphere;
  if (!ranked.empty()) {
    std::vector<SQLParam> args{relation};
    for (const Row& row : ranked) args.emplace_back(row.int64("id"));
    for (const Row& row : viewer::rowsOf(db,
                                         "SELECT e.dst AS id, ev.domain AS sphere, sum(abs(e.weight) * "
                                         "coalesce(ev.weight, ev.salience)) AS v\n"
                                         "FROM edge e JOIN node ev ON ev.id = e.src\n"
                                         "WHERE e.relation = ? AND e.dst IN (" +
                                             viewer::placeholders(ranked.size()) +
                                             ") AND +ev.kind = 'event' AND ev.subkind = 'current'\n"
                                             "GROUP BY e.dst, ev.domain",
                                         args)) {
      const double v = row.real("v");
      const auto [top, added] = topSphere.try_emplace(row.int64("id"), row.text("sphere"), v);
      if (!added && v > top->second.second) top->second = {row.text("sphere"), v};
    }
  }

  JSONValue::Array forces;
  for (const Row& row : ranked) {
    const double ratio = paceRatio(row.real("day"), row.real("week"));
    const auto top = topSphere.find(row.int64("id"));
    forces.push_back(JSONValue::object({
        {"id", row.int64("id")},
        {"t", row.text("title")},
        {"k", row.text("subkind")},
        {"s", viewer::cut(row.textView("summary"), kSummaryCharacters)},
        {"n", row.int64("events")},
        {"v", viewer::rounded(row.real("value"), 1)},
        {"pace", viewer::rounded(basePace > 0 ? ratio / basePace : ratio, 2)},
        {"d", top == topSphere.end() ? std::string() : top->second.first},
    }));
  }
  return forces;
}

}  // namespace

JSONValue viewerForces(Engine& engine, int limit) {
  SQLiteDB& db = engine.store().db();
  const double now = engine.clock().now();
  return JSONValue::object({
      {"patterns", forcesOf(db, "instance_of", limit, now)},
      {"drivers", forcesOf(db, "expresses", limit, now)},
  });
}

JSONValue viewerForce(Engine& engine, std::int64_t id) {
  const std::optional<Node> node = engine.store().node(id);
  if (!node || (node->kind != NodeKind::Pattern && node->kind != NodeKind::Factor)) {
    return JSONValue::object({{"error", "no such force"}});
  }
  const bool pattern = node->kind == NodeKind::Pattern;
  JSONValue::Array events;
  for (const Row& row : viewer::rowsOf(engine.store().db(),
                                       "SELECT ev.id AS id, ev.title AS title, ev.domain AS sphere, ev.created_at AS "
                                       "created,\n"
                                       "       abs(e.weight) * coalesce(ev.weight, ev.salience) AS pull\n"
                                       "FROM edge e JOIN node ev ON ev.id = e.src\n"
                                       "WHERE e.relation = ? AND e.dst = ? AND ev.kind = 'event' AND ev.subkind = "
                                       "'current'\n"
                                       "ORDER BY ev.created_at > ? DESC, pull DESC LIMIT 12",
                                       {pattern ? "instance_of" : "expresses", id,
                                        engine.clock().now() - kRecentEvents})) {
    events.push_back(JSONValue::object({
        {"id", row.int64("id")},
        {"t", row.text("title")},
        {"d", row.text("sphere")},
        {"c", viewer::wholeSeconds(row.real("created"))},
        {"w", viewer::rounded(row.real("pull"), 2)},
    }));
  }
  return JSONValue::object({
      {"id", id},
      {"t", node->title},
      {"kind", pattern ? "pattern" : "factor"},
      {"k", node->subkind},
      {"s", node->summary},
      {"events", std::move(events)},
  });
}

}  // namespace drovi
