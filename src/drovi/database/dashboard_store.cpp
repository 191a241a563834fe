#include "drovi/database/dashboard_store.h"

#include <algorithm>
#include <iterator>
#include <limits>
#include <map>
#include <type_traits>
#include <utility>

#include "drovi/database/database_errors.h"
#include "drovi/database/id_chunks.h"
#include "drovi/database/statements.h"
#include "drovi/database/stats_store.h"

namespace drovi {

namespace {

// ---- Statements --------------------------------------------------------------------------------

// The places of events in the order the documents show them: a place the event does not come
// from first, then one it affects, then places before states, then heavier edge first.
#define DROVI_DASHBOARD_EVENT_PLACE_ORDER                                                              \
  "ORDER BY (n.subkind = 'place' AND NOT EXISTS(SELECT 1 FROM edge f WHERE f.src = e.src AND f.dst = " \
  "e.dst AND f.relation = 'from')) DESC, EXISTS(SELECT 1 FROM edge a WHERE a.src = e.src AND a.dst = " \
  "e.dst AND a.relation = 'affects') DESC, n.subkind = 'place' DESC, e.weight DESC"

// The heaviest nodes of a kind, and of a kind and subkind.
DROVI_SQL(kDashboardHeaviestOfKind,
          "SELECT id, kind, subkind, title, domain, coalesce(weight, salience) AS w, created_at, t_start\n"
          "FROM node WHERE kind = ? ORDER BY w DESC, created_at DESC LIMIT ?");
DROVI_SQL(kDashboardHeaviestOfSubkind,
          "SELECT id, kind, subkind, title, domain, coalesce(weight, salience) AS w, created_at, t_start\n"
          "FROM node WHERE kind = ? AND subkind = ? ORDER BY w DESC, created_at DESC LIMIT ?");

DROVI_SQL(kDashboardNode,
          "SELECT id, kind, subkind, title, summary, domain, coalesce(weight, salience) AS w, created_at FROM node "
          "WHERE id = ?");

DROVI_SQL(kDashboardNewestCurrentEvents,
          "SELECT id, title, summary, domain, coalesce(weight, salience) AS w, created_at FROM node\n"
          "WHERE kind = 'event' AND subkind = 'current' AND created_at > ?\n"
          "ORDER BY created_at DESC LIMIT ?");

DROVI_SQL(kDashboardCurrentEventsSince,
          "SELECT id, title, domain, coalesce(weight, salience) AS w, created_at FROM node\n"
          "WHERE kind = 'event' AND subkind = 'current' AND created_at > ? "
          "ORDER BY created_at LIMIT ?");

DROVI_SQL(kDashboardFirstCurrentEvent,
          "SELECT min(created_at) AS t FROM node WHERE kind = 'event' AND subkind = 'current'");

// The edges among a list of nodes, the list twice. "+dst" keeps SQLite from probing the
// unique index with every pair of the two lists (2,250,000 probes for 1,500 nodes): it reads
// each node's edges through edge_src and keeps those whose other end is in the list.
DROVI_SQL(kDashboardLinksAmong,
          "SELECT src, dst, relation, weight FROM edge\nWHERE src IN (?*) AND +dst IN (?*) ORDER BY weight DESC "
          "LIMIT ?");

DROVI_SQL(kDashboardNeighbours,
          "SELECT n.id AS id, n.kind AS kind, n.subkind AS subkind, n.title AS title, n.domain AS domain,\n"
          "       coalesce(n.weight, n.salience) AS w, n.created_at AS created, e.relation AS relation, e.weight AS "
          "lw,\n"
          "       CASE WHEN e.src = ? THEN 'out' ELSE 'in' END AS dir\n"
          "FROM edge e JOIN node n ON n.id = CASE WHEN e.src = ? THEN e.dst ELSE e.src END\n"
          "WHERE (e.src = ? OR e.dst = ?) AND n.id <> ?\n"
          "ORDER BY e.weight * min(1.5, coalesce(n.weight, n.salience, 0.5) + 0.3) DESC LIMIT ?");

DROVI_SQL(kDashboardEventPlaces,
          "SELECT e.src AS event, n.id AS place, n.title AS name FROM edge e JOIN node n ON n.id = e.dst\n"
          "WHERE e.relation = 'involves' AND n.subkind IN ('place', 'state') AND e.src IN "
          "(?*)\n" DROVI_DASHBOARD_EVENT_PLACE_ORDER);

DROVI_SQL(kDashboardEventPlaceNames,
          "SELECT n.title AS place FROM edge e JOIN node n ON n.id = e.dst\n"
          "WHERE e.relation = 'involves' AND e.src = ? AND n.subkind IN ('place', "
          "'state') " DROVI_DASHBOARD_EVENT_PLACE_ORDER);

DROVI_SQL(kDashboardEventOrigins,
          "SELECT e.src AS event, n.id AS place, n.title AS name FROM edge e JOIN node n ON n.id = e.dst\n"
          "WHERE e.relation = 'from' AND e.src IN (?*) ORDER BY n.subkind = 'place' DESC, e.weight DESC");

DROVI_SQL(kDashboardEventOutlets,
          "SELECT node_id AS event, source_name AS outlet, count(*) AS n FROM signal\n"
          "WHERE node_id IN (?*) GROUP BY node_id, source_name ORDER BY n DESC");

DROVI_SQL(kDashboardTargets,
          "SELECT n.id AS id, n.title AS name FROM edge e JOIN node n ON n.id = e.dst\n"
          "WHERE e.src = ? AND e.relation = ? ORDER BY n.subkind = 'place' DESC, "
          "e.weight DESC LIMIT 4");

DROVI_SQL(kDashboardInvolvedStates,
          "SELECT n.id AS id, n.title AS name FROM edge e JOIN node n ON n.id = e.dst\n"
          "WHERE e.src = ? AND e.relation = 'involves' AND n.subkind = 'state'");

DROVI_SQL(kDashboardStakes,
          "SELECT s.id AS sid, s.title AS state, e.weight AS w, e.rationale AS why, p.title AS place FROM edge e\n"
          "JOIN node s ON s.id = e.src JOIN node p ON p.id = e.dst\n"
          "WHERE e.relation = 'interested_in' AND e.dst IN (?*) ORDER BY e.weight DESC");

DROVI_SQL(kDashboardPlacesInvolvedSince,
          "SELECT n.id AS id, n.title AS name, n.subkind AS kind, count(*) AS n FROM edge e\n"
          "JOIN node n ON n.id = e.dst JOIN node ev ON ev.id = e.src\n"
          "WHERE e.relation = 'involves' AND n.subkind IN ('state', 'place')\n"
          "  AND ev.kind = 'event' AND ev.subkind = 'current' AND ev.created_at > ?\n"
          "GROUP BY n.id ORDER BY n DESC LIMIT 120");

// The involvements of current events in the recent and the prior window: over all places,
// and per listed place. In the second, "+ev.kind" has SQLite start from the listed places'
// edges (edge_dst) rather than from every current event, each probed for every listed place.
DROVI_SQL(kDashboardInvolvementTotals,
          "SELECT sum(CASE WHEN ev.created_at > ? THEN 1 ELSE 0 END) AS recent,\n"
          "sum(CASE WHEN ev.created_at > ? AND ev.created_at <= ? THEN 1 ELSE 0 END) AS prior\n"
          "FROM edge e JOIN node ev ON ev.id = e.src\n"
          "WHERE e.relation = 'involves' AND ev.kind = 'event' AND ev.subkind = 'current'");
DROVI_SQL(kDashboardInvolvementsByPlace,
          "SELECT e.dst AS place, sum(CASE WHEN ev.created_at > ? THEN 1 ELSE 0 END) AS recent,\n"
          "sum(CASE WHEN ev.created_at > ? AND ev.created_at <= ? THEN 1 ELSE 0 END) AS prior\n"
          "FROM edge e JOIN node ev ON ev.id = e.src\n"
          "WHERE e.relation = 'involves' AND +ev.kind = 'event' AND ev.subkind = 'current' AND e.dst IN (?*) "
          "GROUP BY e.dst");

// The edges through which current events pull on patterns and factors, with each pull: one
// pass over the current events (an index of node by kind and subkind) and their edges
// (edge_src), which the forces document sums in the order read.
DROVI_SQL(kDashboardForcePulls,
          "SELECT e.relation = 'instance_of' AS pattern, e.dst AS force, e.id AS edge, ev.domain AS sphere,\n"
          "       abs(e.weight) * coalesce(ev.weight, ev.salience) AS pull, ev.created_at AS created\n"
          "FROM edge e JOIN node ev ON ev.id = e.src\n"
          "WHERE e.relation IN ('instance_of', 'expresses') AND ev.kind = 'event' AND ev.subkind = 'current'");

DROVI_SQL(kDashboardForceNodes, "SELECT id, title, subkind, summary FROM node WHERE id IN (?*)");

DROVI_SQL(kDashboardForceEvents,
          "SELECT ev.id AS id, ev.title AS title, ev.domain AS sphere, ev.created_at AS created,\n"
          "       abs(e.weight) * coalesce(ev.weight, ev.salience) AS pull\n"
          "FROM edge e JOIN node ev ON ev.id = e.src\n"
          "WHERE e.relation = ? AND e.dst = ? AND ev.kind = 'event' AND ev.subkind = 'current'\n"
          "ORDER BY ev.created_at > ? DESC, pull DESC LIMIT 12");

// The newest forecasts of every open question: the subquery finds the creation time of a
// question's n-th newest forecast (the index forecast_question read backwards, no rows
// fetched), and the question's forecasts from that time on are read as one range of the same
// index. A question with fewer forecasts has no such time and gives all of them. Forecasts
// that share the bounding time with the n-th but come after it by row id are read too, and
// dropped by the reader.
DROVI_SQL(kDashboardOpenQuestionForecasts,
          "SELECT q.id AS question_id, f.id AS id, f.source AS source, f.probability AS probability, f.created_at "
          "AS created_at\n"
          "FROM question q JOIN forecast f ON f.question_id = q.id AND f.created_at >= coalesce((SELECT created_at "
          "FROM forecast WHERE question_id = q.id ORDER BY created_at DESC, id DESC LIMIT 1 OFFSET ?), -9e999)\n"
          "WHERE q.status = 'open'");

// The current events of a window, each with its hour slot and weight (as a number, as sum()
// would take it), in the order of the index node_event_time; DashboardStore::activity sums
// them per sphere and slot.
DROVI_SQL(kDashboardActivity,
          "SELECT domain, CAST((created_at - ?) / 3600 AS INTEGER) AS slot, coalesce(weight, salience) + 0.0 AS w "
          "FROM node\n"
          "WHERE kind = 'event' AND subkind = 'current' AND created_at > ?");

// The events the dashboard counts are the current ones; the historical cases are counted apart.
DROVI_SQL(kDashboardEventCount, "SELECT count(*) FROM node WHERE kind = 'event' AND subkind = 'current'");
DROVI_SQL(kDashboardCaseCount, "SELECT count(*) FROM node WHERE kind = 'event' AND subkind = 'historical'");

// ---- Readers -----------------------------------------------------------------------------------

// The records `read` makes of every row of the statement, in the statement's order; none when
// the statement fails (a damaged file's DatabaseDamagedError passes through).
template <class Read>
auto dashboardRows(SQLiteDB& db, const auto& sql, SQLArgs args, Read read) {
  std::vector<std::invoke_result_t<Read&, const Row&>> out;
  if (!withoutDatabaseError([&] { db.forEachRow(sql, args, [&](const Row& row) { out.push_back(read(row)); }); })) {
    out.clear();
  }
  return out;
}

// The first column of the first row as an integer; 0 when the statement fails.
std::int64_t dashboardCount(SQLiteDB& db, DROVI_FILE_STATEMENT sql) {
  return orEmpty([&] { return db.scalarInt(sql); });
}

std::vector<SQLParam> idArguments(std::span<const std::int64_t> ids) {
  std::vector<SQLParam> args;
  args.reserve(ids.size());
  for (const std::int64_t id : ids) args.emplace_back(id);
  return args;
}

DashboardStore::NamedNode namedNode(const Row& row) { return {row.int64("id"), row.text("name")}; }

DashboardStore::EventName eventName(const Row& row) {
  return {row.int64("event"), row.int64("place"), row.text("name")};
}

}  // namespace

// ---- Nodes -------------------------------------------------------------------------------------

std::vector<DashboardStore::NodeSketch> DashboardStore::heaviestNodes(std::string_view kind,
                                                                      std::optional<std::string_view> subkind,
                                                                      std::int64_t limit) {
  const auto read = [](const Row& row) {
    NodeSketch node;
    node.id = row.int64("id");
    node.kind = row.text("kind");
    node.subkind = row.text("subkind");
    node.title = row.text("title");
    node.domain = row.text("domain");
    node.w = row.real("w");
    node.createdAt = row.real("created_at");
    node.tStart = row.optReal("t_start");
    return node;
  };
  return subkind ? dashboardRows(db_, kDashboardHeaviestOfSubkind, {kind, *subkind, limit}, read)
                 : dashboardRows(db_, kDashboardHeaviestOfKind, {kind, limit}, read);
}

std::optional<DashboardStore::NodeSketch> DashboardStore::node(std::int64_t id) {
  std::vector<NodeSketch> found = dashboardRows(db_, kDashboardNode, {id}, [](const Row& row) {
    NodeSketch node;
    node.id = row.int64("id");
    node.kind = row.text("kind");
    node.subkind = row.text("subkind");
    node.title = row.text("title");
    node.summary = row.text("summary");
    node.domain = row.text("domain");
    node.w = row.real("w");
    node.createdAt = row.real("created_at");
    return node;
  });
  if (found.empty()) return std::nullopt;
  return std::move(found.front());
}

std::vector<DashboardStore::NodeSketch> DashboardStore::newestCurrentEvents(double after, std::int64_t limit) {
  return dashboardRows(db_, kDashboardNewestCurrentEvents, {after, limit}, [](const Row& row) {
    NodeSketch node;
    node.id = row.int64("id");
    node.title = row.text("title");
    node.summary = row.text("summary");
    node.domain = row.text("domain");
    node.w = row.real("w");
    node.createdAt = row.real("created_at");
    return node;
  });
}

std::vector<DashboardStore::NodeSketch> DashboardStore::currentEventsSince(double after, std::int64_t limit) {
  return dashboardRows(db_, kDashboardCurrentEventsSince, {after, limit}, [](const Row& row) {
    NodeSketch node;
    node.id = row.int64("id");
    node.title = row.text("title");
    node.domain = row.text("domain");
    node.w = row.real("w");
    node.createdAt = row.real("created_at");
    return node;
  });
}

std::optional<double> DashboardStore::firstCurrentEventTime() {
  std::optional<double> first;
  for (const std::optional<double>& time :
       dashboardRows(db_, kDashboardFirstCurrentEvent, {}, [](const Row& row) { return row.optReal("t"); })) {
    first = time;
  }
  return first;
}

// ---- Edges -------------------------------------------------------------------------------------

std::vector<DashboardStore::Link> DashboardStore::linksAmong(std::span<const std::int64_t> ids, std::int64_t limit) {
  if (ids.empty()) return {};
  std::vector<SQLParam> args;
  args.reserve(ids.size() * 2 + 1);
  for (int pass = 0; pass < 2; ++pass) {
    for (const std::int64_t id : ids) args.emplace_back(id);
  }
  args.emplace_back(limit);
  return dashboardRows(db_, withMarks(kDashboardLinksAmong, ids.size()), args, [](const Row& row) {
    return Link{row.int64("src"), row.int64("dst"), row.text("relation"), row.real("weight")};
  });
}

std::vector<DashboardStore::Neighbour> DashboardStore::neighbours(std::int64_t id, std::int64_t limit) {
  return dashboardRows(db_, kDashboardNeighbours, {id, id, id, id, id, limit}, [](const Row& row) {
    Neighbour neighbour;
    neighbour.node.id = row.int64("id");
    neighbour.node.kind = row.text("kind");
    neighbour.node.subkind = row.text("subkind");
    neighbour.node.title = row.text("title");
    neighbour.node.domain = row.text("domain");
    neighbour.node.w = row.real("w");
    neighbour.node.createdAt = row.real("created");
    neighbour.relation = row.text("relation");
    neighbour.linkWeight = row.real("lw");
    neighbour.direction = row.text("dir");
    return neighbour;
  });
}

std::vector<DashboardStore::EventName> DashboardStore::eventPlaces(std::span<const std::int64_t> events) {
  if (events.empty()) return {};
  return dashboardRows(db_, withMarks(kDashboardEventPlaces, events.size()), idArguments(events), eventName);
}

std::vector<std::string> DashboardStore::eventPlaceNames(std::int64_t event) {
  return dashboardRows(db_, kDashboardEventPlaceNames, {event}, [](const Row& row) { return row.text("place"); });
}

std::vector<DashboardStore::EventName> DashboardStore::eventOrigins(std::span<const std::int64_t> events) {
  if (events.empty()) return {};
  return dashboardRows(db_, withMarks(kDashboardEventOrigins, events.size()), idArguments(events), eventName);
}

std::vector<DashboardStore::EventName> DashboardStore::eventOutlets(std::span<const std::int64_t> events) {
  if (events.empty()) return {};
  return dashboardRows(db_, withMarks(kDashboardEventOutlets, events.size()), idArguments(events), [](const Row& row) {
    return EventName{row.int64("event"), 0, row.text("outlet")};
  });
}

std::vector<DashboardStore::NamedNode> DashboardStore::targets(std::int64_t id, std::string_view relation) {
  return dashboardRows(db_, kDashboardTargets, {id, relation}, namedNode);
}

std::vector<DashboardStore::NamedNode> DashboardStore::involvedStates(std::int64_t id) {
  return dashboardRows(db_, kDashboardInvolvedStates, {id}, namedNode);
}

std::vector<DashboardStore::Stake> DashboardStore::stakes(std::span<const std::int64_t> places) {
  if (places.empty()) return {};
  return dashboardRows(db_, withMarks(kDashboardStakes, places.size()), idArguments(places), [](const Row& row) {
    return Stake{row.int64("sid"), row.text("state"), row.real("w"), row.text("why"), row.text("place")};
  });
}

// ---- Places in current events ------------------------------------------------------------------

std::vector<DashboardStore::PlaceCount> DashboardStore::placesInvolvedSince(double after) {
  return dashboardRows(db_, kDashboardPlacesInvolvedSince, {after}, [](const Row& row) {
    return PlaceCount{row.int64("id"), row.text("name"), row.text("kind"), row.int64("n")};
  });
}

DashboardStore::Involvements DashboardStore::involvementTotals(double recentStart, double priorStart) {
  Involvements totals;
  for (const Involvements& row :
       dashboardRows(db_, kDashboardInvolvementTotals, {recentStart, priorStart, recentStart}, [](const Row& row) {
         return Involvements{0, row.real("recent"), row.real("prior")};
       })) {
    totals = row;
  }
  return totals;
}

std::vector<DashboardStore::Involvements> DashboardStore::involvementsByPlace(double recentStart, double priorStart,
                                                                              std::span<const std::int64_t> places) {
  if (places.empty()) return {};
  std::vector<SQLParam> args{recentStart, priorStart, recentStart};
  for (const std::int64_t place : places) args.emplace_back(place);
  return dashboardRows(db_, withMarks(kDashboardInvolvementsByPlace, places.size()), args, [](const Row& row) {
    return Involvements{row.int64("place"), row.real("recent"), row.real("prior")};
  });
}

// ---- Forces ------------------------------------------------------------------------------------

std::vector<DashboardStore::ForcePull> DashboardStore::forcePulls() {
  std::vector<ForcePull> pulls;
  const bool read = withoutDatabaseError([&] {
    db_.forEachRow(kDashboardForcePulls, {}, [&](const Row& row) {
      pulls.push_back(ForcePull{row.boolean(0), row.int64(1), row.int64(2), std::string(row.textView(3)), row.real(4),
                                row.real(5)});
    });
  });
  if (!read) pulls.clear();
  return pulls;
}

std::vector<DashboardStore::NodeSketch> DashboardStore::forceNodes(std::span<const std::int64_t> ids) {
  std::vector<NodeSketch> nodes;
  for (const std::span<const std::int64_t> chunk : idChunks(ids)) {
    std::vector<NodeSketch> found =
        dashboardRows(db_, withMarks(kDashboardForceNodes, chunk.size()), idArguments(chunk), [](const Row& row) {
          NodeSketch node;
          node.id = row.int64("id");
          node.title = row.text("title");
          node.subkind = row.text("subkind");
          node.summary = row.text("summary");
          return node;
        });
    nodes.insert(nodes.end(), std::make_move_iterator(found.begin()), std::make_move_iterator(found.end()));
  }
  return nodes;
}

std::vector<DashboardStore::NodeSketch> DashboardStore::forceEvents(std::string_view relation, std::int64_t id,
                                                                    double recentMark) {
  return dashboardRows(db_, kDashboardForceEvents, {relation, id, recentMark}, [](const Row& row) {
    NodeSketch node;
    node.id = row.int64("id");
    node.title = row.text("title");
    node.domain = row.text("sphere");
    node.createdAt = row.real("created");
    node.w = row.real("pull");
    return node;
  });
}

// ---- Forecasts ---------------------------------------------------------------------------------

std::unordered_map<std::int64_t, std::vector<DashboardStore::ForecastPoint>> DashboardStore::openQuestionForecasts(
    std::int64_t perQuestion) {
  if (perQuestion == 0) return {};
  // A negative count reads them all: no forecast is that far back.
  const std::int64_t offset = perQuestion > 0 ? perQuestion - 1 : std::numeric_limits<std::int64_t>::max();
  // The rows of a question come in index order, oldest first, with ties at the bounding time
  // possibly beyond the count, so each question's list is put in order and cut here.
  struct Read {
    ForecastPoint point;
    std::int64_t id;
  };
  std::unordered_map<std::int64_t, std::vector<Read>> reads;
  const bool read = withoutDatabaseError([&] {
    db_.forEachRow(kDashboardOpenQuestionForecasts, {offset}, [&](const Row& row) {
      ForecastPoint point{row.text("source"), row.real("probability"), row.real("created_at")};
      reads[row.int64("question_id")].push_back(Read{std::move(point), row.int64("id")});
    });
  });
  if (!read) reads.clear();
  std::unordered_map<std::int64_t, std::vector<ForecastPoint>> byQuestion;
  byQuestion.reserve(reads.size());
  for (auto& [question, list] : reads) {
    std::sort(list.begin(), list.end(), [](const Read& a, const Read& b) {
      if (a.point.createdAt != b.point.createdAt) return a.point.createdAt > b.point.createdAt;
      return a.id > b.id;
    });
    if (perQuestion > 0 && list.size() > static_cast<std::size_t>(perQuestion)) {
      list.resize(static_cast<std::size_t>(perQuestion));
    }
    std::vector<ForecastPoint>& points = byQuestion[question];
    points.reserve(list.size());
    for (Read& read : list) points.push_back(std::move(read.point));
  }
  return byQuestion;
}

// ---- Activity and totals -----------------------------------------------------------------------

std::vector<DashboardStore::ActivitySlot> DashboardStore::activity(double start) {
  // Summed here in the order read, as a GROUP BY would add them, which spares SQLite sorting
  // the window's events. A handful of spheres: each row finds its own by a short search.
  std::vector<std::pair<std::string, std::map<std::int64_t, double>>> spheres;
  const bool read = withoutDatabaseError([&] {
    db_.forEachRow(kDashboardActivity, {start, start}, [&](const Row& row) {
      const std::string_view domain = row.textView(0);
      auto sphere = std::find_if(spheres.begin(), spheres.end(), [&](const auto& s) { return s.first == domain; });
      if (sphere == spheres.end())
        sphere = spheres.emplace(spheres.end(), std::string(domain), std::map<std::int64_t, double>());
      sphere->second[row.int64(1)] += row.real(2);
    });
  });
  if (!read) return {};
  std::sort(spheres.begin(), spheres.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<ActivitySlot> slots;
  for (const auto& [sphere, sums] : spheres) {
    for (const auto& [slot, weight] : sums) slots.push_back(ActivitySlot{sphere, slot, weight});
  }
  return slots;
}

DashboardStore::Totals DashboardStore::totals() {
  return Totals{
      dashboardCount(db_, kDashboardEventCount),
      dashboardCount(db_, kDashboardCaseCount),
      StatsStore(db_).edgeCount(),
      StatsStore(db_).openQuestionCount(),
      StatsStore(db_).signalCount(),
  };
}

}  // namespace drovi

#undef DROVI_DASHBOARD_EVENT_PLACE_ORDER
