// The neighbourhood of one node: its strongest links, the places among them with how much
// more they figure in the last two days, and the parties with a stake in its places.
#include <algorithm>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "drovi/database/store.h"
#include "drovi/engine/engine.h"
#include "drovi/viewer/viewer_documents.h"
#include "drovi/viewer/viewer_support.h"

namespace drovi {

namespace {

constexpr std::size_t kPlacesPerEvent = 3;
constexpr std::size_t kLinkSummaryCharacters = 900;
constexpr double kRecentWindow = 172'800.0;
constexpr double kLongestPrior = 2'592'000.0;
constexpr std::size_t kParties = 12;

using Place = std::pair<std::int64_t, std::string>;  // node id, name

// The involvements of current events in the recent and the prior window: over all places,
// and (with the place list) per place. In the second, "+ev.kind" has SQLite start from the
// listed places' edges (edge_dst) rather than from every current event, each probed for
// every listed place.
constexpr const char* kInvolvementTotals =
    "SELECT sum(CASE WHEN ev.created_at > ? THEN 1 ELSE 0 END) AS recent,\n"
    "sum(CASE WHEN ev.created_at > ? AND ev.created_at <= ? THEN 1 ELSE 0 END) AS prior\n"
    "FROM edge e JOIN node ev ON ev.id = e.src\n"
    "WHERE e.relation = 'involves' AND ev.kind = 'event' AND ev.subkind = 'current'";
constexpr const char* kInvolvementsByPlace =
    "SELECT e.dst AS place, sum(CASE WHEN ev.created_at > ? THEN 1 ELSE 0 END) AS recent,\n"
    "sum(CASE WHEN ev.created_at > ? AND ev.created_at <= ? THEN 1 ELSE 0 END) AS prior\n"
    "FROM edge e JOIN node ev ON ev.id = e.src\n"
    "WHERE e.relation = 'involves' AND +ev.kind = 'event' AND ev.subkind = 'current'";

bool isPlaceOrState(std::string_view subkind) { return subkind == "place" || subkind == "state"; }

// The node's up to 4 targets of `relation`, places first, heavier edge first.
std::vector<Place> targets(SQLiteDB& db, std::int64_t id, std::string_view relation) {
  std::vector<Place> out;
  for (const Row& row : viewer::rowsOf(db,
                                       "SELECT n.id AS id, n.title AS name FROM edge e JOIN node n ON n.id = e.dst\n"
                                       "WHERE e.src = ? AND e.relation = ? ORDER BY n.subkind = 'place' DESC, "
                                       "e.weight DESC LIMIT 4",
                                       {id, relation})) {
    out.emplace_back(row.int64("id"), row.text("name"));
  }
  return out;
}

}  // namespace

PlaceRoles placeRoles(Engine& engine, std::int64_t id, bool isPlace) {
  SQLiteDB& db = engine.store().db();
  const std::vector<Place> from = targets(db, id, "from");
  const std::vector<Place> affects = targets(db, id, "affects");

  std::vector<std::int64_t> stakePlaces;
  if (isPlace) {
    stakePlaces.push_back(id);
  } else {
    for (const Place& place : affects.empty() ? targets(db, id, "involves") : affects) stakePlaces.push_back(place.first);
  }

  // Each state's strongest stake, in the order the states were first met.
  struct Role {
    std::string state;
    double w = 0;
    std::string why;
    std::string place;
    std::int64_t id = 0;
  };
  std::vector<Role> roles;
  std::unordered_map<std::string, std::size_t> roleOf;
  if (!stakePlaces.empty()) {
    std::vector<SQLParam> args(stakePlaces.begin(), stakePlaces.end());
    for (const Row& row : viewer::rowsOf(
             db,
             "SELECT s.id AS sid, s.title AS state, e.weight AS w, e.rationale AS why, p.title AS place FROM edge e\n"
             "JOIN node s ON s.id = e.src JOIN node p ON p.id = e.dst\n"
             "WHERE e.relation = 'interested_in' AND e.dst IN (" +
                 viewer::placeholders(args.size()) + ") ORDER BY e.weight DESC",
             args)) {
      const double w = row.real("w");
      const std::string state = row.text("state");
      const auto found = roleOf.find(state);
      if (w <= (found == roleOf.end() ? 0.0 : roles[found->second].w)) continue;
      Role role{state, w, row.text("why"), row.text("place"), row.int64("sid")};
      if (found == roleOf.end()) {
        roleOf.emplace(state, roles.size());
        roles.push_back(std::move(role));
      } else {
        roles[found->second] = std::move(role);
      }
    }
  }
  if (!isPlace) {
    // States the node itself involves: a bonus on a stake they hold, else named in the report.
    for (const Row& row : viewer::rowsOf(db,
                                         "SELECT n.id AS sid, n.title AS state FROM edge e JOIN node n ON n.id = e.dst\n"
                                         "WHERE e.src = ? AND e.relation = 'involves' AND n.subkind = 'state'",
                                         {id})) {
      const std::string state = row.text("state");
      if (const auto found = roleOf.find(state); found != roleOf.end()) {
        roles[found->second].w = std::min(roles[found->second].w + 0.1, 1.0);
      } else {
        roleOf.emplace(state, roles.size());
        roles.push_back(Role{state, 0.5, "Named in the report", "", row.int64("sid")});
      }
    }
  }
  std::stable_sort(roles.begin(), roles.end(), [](const Role& a, const Role& b) { return a.w > b.w; });
  if (roles.size() > kParties) roles.resize(kParties);

  PlaceRoles result;
  for (const Place& place : from) result.from.push_back(place.second);
  for (const Place& place : affects) result.affects.push_back(place.second);
  for (const Role& role : roles) {
    result.parties.push_back(JSONValue::object({
        {"at", role.place},
        {"id", role.id},
        {"name", role.state},
        {"w", viewer::rounded(role.w, 2)},
        {"why", role.why},
    }));
  }
  return result;
}

JSONValue viewerLinks(Engine& engine, std::int64_t id, int limit) {
  SQLiteDB& db = engine.store().db();
  const Rows nodeRows = viewer::rowsOf(
      db, "SELECT id, kind, subkind, title, summary, domain, coalesce(weight, salience) AS w, created_at FROM node WHERE id = ?",
      {id});
  if (nodeRows.empty()) return JSONValue::object({{"error", "no such node"}});
  const Row& node = nodeRows.front();
  limit = std::max(limit, 0);

  // The neighbours: the first row of each neighbour, then the first `limit` of those.
  std::vector<Row> neighbours;
  std::unordered_set<std::int64_t> seen;
  for (const Row& row : viewer::rowsOf(
           db,
           "SELECT n.id AS id, n.kind AS kind, n.subkind AS subkind, n.title AS title, n.domain AS domain,\n"
           "       coalesce(n.weight, n.salience) AS w, n.created_at AS created, e.relation AS relation, e.weight AS lw,\n"
           "       CASE WHEN e.src = ? THEN 'out' ELSE 'in' END AS dir\n"
           "FROM edge e JOIN node n ON n.id = CASE WHEN e.src = ? THEN e.dst ELSE e.src END\n"
           "WHERE (e.src = ? OR e.dst = ?) AND n.id <> ?\n"
           "ORDER BY e.weight * min(1.5, coalesce(n.weight, n.salience, 0.5) + 0.3) DESC LIMIT ?",
           {id, id, id, id, id, static_cast<std::int64_t>(limit) * 3})) {
    if (neighbours.size() >= static_cast<std::size_t>(limit)) break;
    if (seen.insert(row.int64("id")).second) neighbours.push_back(row);
  }

  // The places of the events among them and of the node itself.
  std::vector<SQLParam> events;
  for (const Row& row : neighbours) {
    if (row.textView("kind") == "event") events.emplace_back(row.int64("id"));
  }
  if (node.textView("kind") == "event") events.emplace_back(id);
  std::unordered_map<std::int64_t, std::vector<Place>> eventPlaces;
  if (!events.empty()) {
    for (const Row& row : viewer::rowsOf(
             db,
             "SELECT e.src AS event, n.id AS place, n.title AS name FROM edge e JOIN node n ON n.id = e.dst\n"
             "WHERE e.relation = 'involves' AND n.subkind IN ('place', 'state') AND e.src IN (" +
                 viewer::placeholders(events.size()) +
                 ")\n"
                 "ORDER BY (n.subkind = 'place' AND NOT EXISTS(SELECT 1 FROM edge f WHERE f.src = e.src AND f.dst = "
                 "e.dst AND f.relation = 'from')) DESC, EXISTS(SELECT 1 FROM edge a WHERE a.src = e.src AND a.dst = "
                 "e.dst AND a.relation = 'affects') DESC, n.subkind = 'place' DESC, e.weight DESC",
             events)) {
      std::vector<Place>& places = eventPlaces[row.int64("event")];
      if (places.size() < kPlacesPerEvent) places.emplace_back(row.int64("place"), row.text("name"));
    }
  }
  const auto placesOf = [&](const Row& row) -> std::vector<Place> {
    if (isPlaceOrState(row.textView("subkind"))) return {Place{row.int64("id"), row.text("title")}};
    const auto found = eventPlaces.find(row.int64("id"));
    return found == eventPlaces.end() ? std::vector<Place>{} : found->second;
  };
  const auto describe = [&](const Row& row) {
    JSONValue::Array names;
    for (const Place& place : placesOf(row)) names.emplace_back(place.second);
    return JSONValue::object({
        {"d", row.text("domain")},
        {"id", row.int64("id")},
        {"k", row.text("kind")},
        {"p", std::move(names)},
        {"s", row.text("subkind")},
        {"t", row.text("title")},
        {"w", viewer::rounded(row.real("w"), 2)},
    });
  };

  // The place statistics: involvements in the recent window against the prior one.
  std::vector<std::int64_t> placeIDs;
  std::unordered_map<std::int64_t, std::string> placeNames;
  const auto gather = [&](const Row& row) {
    for (Place& place : placesOf(row)) {
      if (placeNames.emplace(place.first, std::move(place.second)).second) placeIDs.push_back(place.first);
    }
  };
  gather(node);
  for (const Row& row : neighbours) gather(row);
  JSONValue places = JSONValue(JSONValue::Object{});
  if (!placeIDs.empty()) {
    const double now = engine.clock().now();
    const double recentStart = now - kRecentWindow;
    double first = recentStart;
    for (const Row& row :
         viewer::rowsOf(db, "SELECT min(created_at) AS t FROM node WHERE kind = 'event' AND subkind = 'current'")) {
      first = row.optReal("t").value_or(recentStart);
    }
    const double priorStart = std::max(first, now - kLongestPrior);
    double totalRecent = 0;
    double totalPrior = 0;
    for (const Row& row : viewer::rowsOf(db, kInvolvementTotals,
                                         {recentStart, priorStart, recentStart})) {
      totalRecent = row.real("recent");
      totalPrior = row.real("prior");
    }
    std::vector<SQLParam> args{recentStart, priorStart, recentStart};
    for (const std::int64_t placeID : placeIDs) args.emplace_back(placeID);
    for (const Row& row : viewer::rowsOf(db,
                                         std::string(kInvolvementsByPlace) + " AND e.dst IN (" +
                                             viewer::placeholders(placeIDs.size()) + ") GROUP BY e.dst",
                                         args)) {
      const auto name = placeNames.find(row.int64("place"));
      if (name == placeNames.end()) continue;
      const double recent = row.real("recent");
      const double prior = row.real("prior");
      const double ratio = totalRecent > 0 && totalPrior > 0
                               ? ((recent + 1) / (totalRecent + 10)) / ((prior + 1) / (totalPrior + 10))
                               : 1.0;
      places.set(name->second, JSONValue::object({{"prior", viewer::finite(prior)},
                                                  {"ratio", viewer::rounded(ratio, 2)},
                                                  {"recent", viewer::finite(recent)}}));
    }
  }

  PlaceRoles roles = placeRoles(engine, id, isPlaceOrState(node.textView("subkind")));
  JSONValue nodeObject = describe(node);
  JSONValue::Array from(roles.from.begin(), roles.from.end());
  JSONValue::Array affects(roles.affects.begin(), roles.affects.end());
  nodeObject.set("affects", std::move(affects));
  nodeObject.set("c", viewer::wholeSeconds(node.real("created_at")));
  nodeObject.set("from", std::move(from));
  nodeObject.set("sum", viewer::cut(node.textView("summary"), kLinkSummaryCharacters));

  JSONValue::Array links;
  for (const Row& row : neighbours) {
    JSONValue link = describe(row);
    link.set("c", viewer::wholeSeconds(row.real("created")));
    link.set("dir", row.text("dir"));
    link.set("lw", viewer::rounded(row.real("lw"), 2));
    link.set("r", row.text("relation"));
    links.push_back(std::move(link));
  }
  return JSONValue::object({
      {"links", std::move(links)},
      {"node", std::move(nodeObject)},
      {"parties", std::move(roles.parties)},
      {"places", std::move(places)},
  });
}

}  // namespace drovi
