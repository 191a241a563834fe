// The neighbourhood of one node: its strongest links, the places among them with how much
// more they figure in the last two days, and the parties with a stake in its places.
#include <algorithm>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "drovi/database/dashboard_store.h"
#include "drovi/database/store.h"
#include "drovi/platform/clock.h"
#include "drovi/viewer/viewer_documents.h"
#include "drovi/viewer/viewer_support.h"

namespace drovi {

namespace {

// Applies to each event's own list, both in the names shown and in the place statistics.
constexpr std::size_t kPlacesPerEvent = 3;
constexpr std::size_t kLinkSummaryCharacters = 900;
// Two days in seconds; the prior window ends where this one starts.
constexpr double kRecentWindow = 172'800.0;
// Thirty days in seconds, the furthest back the prior window may begin.
constexpr double kLongestPrior = 2'592'000.0;
constexpr std::size_t kParties = 12;

using Place = DashboardStore::NamedNode;
using NodeSketch = DashboardStore::NodeSketch;

bool isPlaceOrState(std::string_view subkind) { return subkind == "place" || subkind == "state"; }

}  // namespace

// Collects the stakes in the node's places, keeps the strongest per state, raises or adds the
// states the node involves, then sorts and cuts the list. For a place, the node itself is the only
// place looked at and the involved states are not read.
PlaceRoles placeRoles(Store& store, std::int64_t id, bool isPlace) {
  DashboardStore reads(store.db());
  const std::vector<Place> from = reads.targets(id, "from");
  const std::vector<Place> affects = reads.targets(id, "affects");

  std::vector<std::int64_t> stakePlaces;
  if (isPlace) {
    stakePlaces.push_back(id);
  } else {
    // The places affected come first; the involved ones are read only when there are none.
    for (const Place& place : affects.empty() ? reads.targets(id, "involves") : affects) {
      stakePlaces.push_back(place.id);
    }
  }

  // Each state's strongest stake, in the order the states were first met.
  struct Role {
    std::string state;
    // The strength the parties are ranked by; the steps below compare, raise and sort on it.
    double w = 0;
    std::string why;
    // Empty for a state that is only involved by the node and holds no stake.
    std::string place;
    std::int64_t id = 0;
  };
  std::vector<Role> roles;
  // Each state's position in `roles`. The positions hold only until the sort below, so each lookup
  // must come before it.
  std::unordered_map<std::string, std::size_t> roleOf;
  for (DashboardStore::Stake& stake : reads.stakes(stakePlaces)) {
    const double w = stake.weight;
    const auto found = roleOf.find(stake.state);
    // A new state is measured against 0, so a stake without positive weight adds no party. An
    // equal weight doesn't replace: of 0.4, 0.7 and 0.7 the second is kept.
    if (w <= (found == roleOf.end() ? 0.0 : roles[found->second].w)) continue;
    // The state's name is copied here because the original may be moved into the index below.
    Role role{stake.state, w, std::move(stake.why), std::move(stake.place), stake.stateID};
    if (found == roleOf.end()) {
      // The size before the push is the position the new role will get.
      roleOf.emplace(std::move(stake.state), roles.size());
      roles.push_back(std::move(role));
    } else {
      // Replaced in place, so the state keeps its position and the index stays right.
      roles[found->second] = std::move(role);
    }
  }
  if (!isPlace) {
    // States the node itself involves: a bonus on a stake they hold, else named in the report.
    for (Place& state : reads.involvedStates(id)) {
      if (const auto found = roleOf.find(state.name); found != roleOf.end()) {
        // A stake of 0.7 becomes 0.8, and one of 0.95 stops at 1.
        roles[found->second].w = std::min(roles[found->second].w + 0.1, 1.0);
      } else {
        roleOf.emplace(state.name, roles.size());
        roles.push_back(Role{std::move(state.name), 0.5, "Named in the report", "", state.id});
      }
    }
  }
  // Runs after the bonuses so that they count in the ranking; being stable, it leaves equal
  // weights in the order they were met.
  std::stable_sort(roles.begin(), roles.end(), [](const Role& a, const Role& b) { return a.w > b.w; });
  // Only after the sort does this drop the weakest parties.
  if (roles.size() > kParties) roles.resize(kParties);

  PlaceRoles result;
  for (const Place& place : from) result.from.push_back(place.name);
  for (const Place& place : affects) result.affects.push_back(place.name);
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

// Reads the neighbours first, then the places of the events among them, then the statistics of
// those places. An unknown id gives an error object instead.
JSONValue viewerLinks(Store& store, const Clock& clock, std::int64_t id, int limit) {
  DashboardStore reads(store.db());
  const std::optional<NodeSketch> found = reads.node(id);
  if (!found) return JSONValue::object({{"error", "no such node"}});
  const NodeSketch& node = *found;
  // A negative limit would turn into a huge size in the comparison below. With 0 there are no
  // links, but the node, its places and its parties are still reported.
  limit = std::max(limit, 0);

  // The neighbours: the first row of each neighbour, then the first `limit` of those.
  std::vector<DashboardStore::Neighbour> neighbours;
  std::unordered_set<std::int64_t> seen;
  // Reads three rows per neighbour wanted, 60 for a limit of 20, because one neighbour can fill
  // several rows. With many repeats fewer than `limit` may remain.
  for (DashboardStore::Neighbour& row : reads.neighbours(id, static_cast<std::int64_t>(limit) * 3)) {
    if (neighbours.size() >= static_cast<std::size_t>(limit)) break;
    if (seen.insert(row.node.id).second) neighbours.push_back(std::move(row));
  }

  // The places of the events among them and of the node itself.
  std::vector<std::int64_t> events;
  for (const DashboardStore::Neighbour& row : neighbours) {
    if (row.node.kind == "event") events.push_back(row.node.id);
  }
  // The node's own places are looked up in the same read as its neighbours'.
  if (node.kind == "event") events.push_back(id);
  std::unordered_map<std::int64_t, std::vector<Place>> eventPlaces;
  for (DashboardStore::EventName& row : reads.eventPlaces(events)) {
    std::vector<Place>& places = eventPlaces[row.event];
    if (places.size() < kPlacesPerEvent) places.push_back(Place{row.id, std::move(row.name)});
  }
  // A place or state counts as its own single place, an event has those read above, and other
  // nodes have none. The list is a fresh copy each time, so callers may move the names out of it.
  const auto placesOf = [&](const NodeSketch& row) -> std::vector<Place> {
    if (isPlaceOrState(row.subkind)) return {Place{row.id, row.title}};
    const auto places = eventPlaces.find(row.id);
    return places == eventPlaces.end() ? std::vector<Place>{} : places->second;
  };
  const auto describe = [&](const NodeSketch& row) {
    JSONValue::Array names;
    for (Place& place : placesOf(row)) names.emplace_back(std::move(place.name));
    return JSONValue::object({
        {"d", row.domain},
        {"id", row.id},
        {"k", row.kind},
        {"p", std::move(names)},
        {"s", row.subkind},
        {"t", row.title},
        {"w", viewer::rounded(row.w, 2)},
    });
  };

  // The place statistics: involvements in the recent window against the prior one.
  std::vector<std::int64_t> placeIDs;
  std::unordered_map<std::int64_t, std::string> placeNames;
  const auto gather = [&](const NodeSketch& row) {
    for (Place& place : placesOf(row)) {
      // The id is added only when its name is new to the map, so a place shared by several events
      // is asked for once.
      if (placeNames.emplace(place.id, std::move(place.name)).second) placeIDs.push_back(place.id);
    }
  };
  gather(node);
  for (const DashboardStore::Neighbour& row : neighbours) gather(row.node);
  JSONValue places = JSONValue(JSONValue::Object{});
  if (!placeIDs.empty()) {
    const double now = clock.now();
    const double recentStart = now - kRecentWindow;
    // Without a current event the prior window starts where the recent one does and is empty.
    const double first = reads.firstCurrentEventTime().value_or(recentStart);
    // A graph whose first current event is ten days old gets a prior window of eight days, not
    // twenty-eight.
    const double priorStart = std::max(first, now - kLongestPrior);
    const DashboardStore::Involvements totals = reads.involvementTotals(recentStart, priorStart);
    const double totalRecent = totals.recent;
    const double totalPrior = totals.prior;
    for (const DashboardStore::Involvements& row : reads.involvementsByPlace(recentStart, priorStart, placeIDs)) {
      const auto name = placeNames.find(row.place);
      if (name == placeNames.end()) continue;
      const double recent = row.recent;
      const double prior = row.prior;
      // Compares shares, not counts, since the windows differ in length. With 9 of 90 recent and
      // 19 of 390 prior involvements it is (10/100) / (20/400) = 2, twice the usual share. The
      // added 1 and 10 keep a place without prior involvements from dividing by zero and damp
      // small counts. When either window is empty the ratio is 1.
      const double ratio = totalRecent > 0 && totalPrior > 0
                               ? ((recent + 1) / (totalRecent + 10)) / ((prior + 1) / (totalPrior + 10))
                               : 1.0;
      places.set(name->second, JSONValue::object({{"prior", viewer::finite(prior)},
                                                  {"ratio", viewer::rounded(ratio, 2)},
                                                  {"recent", viewer::finite(recent)}}));
    }
  }

  PlaceRoles roles = placeRoles(store, id, isPlaceOrState(node.subkind));
  JSONValue nodeObject = describe(node);
  JSONValue::Array from(roles.from.begin(), roles.from.end());
  JSONValue::Array affects(roles.affects.begin(), roles.affects.end());
  nodeObject.set("affects", std::move(affects));
  nodeObject.set("c", viewer::wholeSeconds(node.createdAt));
  nodeObject.set("from", std::move(from));
  nodeObject.set("sum", viewer::cut(node.summary, kLinkSummaryCharacters));

  JSONValue::Array links;
  // Runs last because it moves the direction and the relation out of the neighbours, which are not
  // used after this.
  for (DashboardStore::Neighbour& row : neighbours) {
    JSONValue link = describe(row.node);
    link.set("c", viewer::wholeSeconds(row.node.createdAt));
    link.set("dir", std::move(row.direction));
    link.set("lw", viewer::rounded(row.linkWeight, 2));
    link.set("r", std::move(row.relation));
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
