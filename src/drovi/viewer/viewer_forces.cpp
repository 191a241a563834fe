// The lasting forces that current events pull on: the patterns they are instances of and
// the human factors they express.
#include <algorithm>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "drovi/database/dashboard_store.h"
#include "drovi/database/graph_store.h"
#include "drovi/database/store.h"
#include "drovi/platform/clock.h"
#include "drovi/viewer/viewer_documents.h"
#include "drovi/viewer/viewer_support.h"

namespace drovi {

namespace {

constexpr std::size_t kSummaryCharacters = 300;
constexpr double kWeek = 604'800.0;
constexpr double kRecentEvents = 259'200.0;

// Today's pull against the week's daily average; 0 without any pull in the week.
double paceRatio(double day, double week) { return week > 0 ? day / (week / 7) : 0.0; }

// The pull of current events on one force, summed in the order the edges were read (as a
// sum in SQL would add them). `rows` are its edges' positions in the list read.
struct ForceTally {
  std::int64_t id = 0;
  std::int64_t events = 0;
  double value = 0;
  double day = 0;
  double week = 0;
  std::vector<std::size_t> rows;
};

// The forces of one kind with their tallies, and the day's and the week's pull over all of
// them.
struct ForceKind {
  std::vector<ForceTally> forces;
  double day = 0;
  double week = 0;
};

// The sphere pulling hardest on a force: its edges' pulls summed per sphere in the order of
// the edges' ids; of equal pulls the sphere first in byte order stays.
std::string topSphereOf(const ForceTally& force, const std::vector<DashboardStore::ForcePull>& pulls) {
  std::vector<std::size_t> rows = force.rows;
  std::sort(rows.begin(), rows.end(), [&](std::size_t a, std::size_t b) { return pulls[a].edge < pulls[b].edge; });
  std::map<std::string_view, double> bySphere;
  for (const std::size_t row : rows) bySphere[pulls[row].sphere] += pulls[row].pull;
  auto top = bySphere.begin();
  for (auto it = bySphere.begin(); it != bySphere.end(); ++it) {
    if (it->second > top->second) top = it;
  }
  return top == bySphere.end() ? std::string() : std::string(top->first);
}

// Up to `limit` forces of one kind (a negative limit: all), strongest pull first, of equal
// pulls the lower id first; a force whose node is gone is left out.
JSONValue::Array rankedForces(DashboardStore& reads, ForceKind& kind,
                              const std::vector<DashboardStore::ForcePull>& pulls, int limit) {
  std::sort(kind.forces.begin(), kind.forces.end(),
            [](const ForceTally& a, const ForceTally& b) { return a.id < b.id; });
  std::stable_sort(kind.forces.begin(), kind.forces.end(),
                   [](const ForceTally& a, const ForceTally& b) { return a.value > b.value; });
  const std::size_t wanted = limit < 0 ? kind.forces.size() : static_cast<std::size_t>(limit);
  const double basePace = paceRatio(kind.day, kind.week);

  JSONValue::Array forces;
  // The nodes of the strongest are read a batch at a time until enough of them are found.
  std::size_t next = 0;
  while (forces.size() < wanted && next < kind.forces.size()) {
    const std::size_t batch = std::min(kind.forces.size() - next, wanted - forces.size());
    std::vector<std::int64_t> ids;
    ids.reserve(batch);
    for (std::size_t i = next; i < next + batch; ++i) ids.push_back(kind.forces[i].id);
    std::unordered_map<std::int64_t, DashboardStore::NodeSketch> nodes;
    for (DashboardStore::NodeSketch& node : reads.forceNodes(ids)) nodes.emplace(node.id, std::move(node));
    for (std::size_t i = next; i < next + batch; ++i) {
      const ForceTally& force = kind.forces[i];
      const auto node = nodes.find(force.id);
      if (node == nodes.end()) continue;
      const double ratio = paceRatio(force.day, force.week);
      forces.push_back(JSONValue::object({
          {"id", force.id},
          {"t", std::move(node->second.title)},
          {"k", std::move(node->second.subkind)},
          {"s", viewer::cut(node->second.summary, kSummaryCharacters)},
          {"n", force.events},
          {"v", viewer::rounded(force.value, 1)},
          {"pace", viewer::rounded(basePace > 0 ? ratio / basePace : ratio, 2)},
          {"d", topSphereOf(force, pulls)},
      }));
    }
    next += batch;
  }
  return forces;
}

}  // namespace

JSONValue viewerForces(Store& store, const Clock& clock, int limit) {
  DashboardStore reads(store.db());
  const double now = clock.now();
  const double dayMark = now - kSecondsPerDay;
  const double weekMark = now - kWeek;
  // One read of every pulling edge serves both kinds: the rankings, the totals the pace is
  // measured against and the spheres.
  const std::vector<DashboardStore::ForcePull> pulls = reads.forcePulls();
  ForceKind patterns;
  ForceKind drivers;
  std::unordered_map<std::int64_t, std::size_t> patternAt;
  std::unordered_map<std::int64_t, std::size_t> driverAt;
  for (std::size_t row = 0; row < pulls.size(); ++row) {
    const DashboardStore::ForcePull& pull = pulls[row];
    ForceKind& kind = pull.pattern ? patterns : drivers;
    std::unordered_map<std::int64_t, std::size_t>& at = pull.pattern ? patternAt : driverAt;
    const auto [found, added] = at.try_emplace(pull.force, kind.forces.size());
    if (added) kind.forces.push_back(ForceTally{pull.force});
    ForceTally& force = kind.forces[found->second];
    const double day = pull.createdAt > dayMark ? pull.pull : 0.0;
    const double week = pull.createdAt > weekMark ? pull.pull : 0.0;
    ++force.events;
    force.value += pull.pull;
    force.day += day;
    force.week += week;
    force.rows.push_back(row);
    kind.day += day;
    kind.week += week;
  }
  return JSONValue::object({
      {"patterns", rankedForces(reads, patterns, pulls, limit)},
      {"drivers", rankedForces(reads, drivers, pulls, limit)},
  });
}

JSONValue viewerForce(Store& store, const Clock& clock, std::int64_t id) {
  const std::optional<Node> node = GraphStore(store.db()).node(id);
  if (!node || (node->kind != NodeKind::Pattern && node->kind != NodeKind::Factor)) {
    return JSONValue::object({{"error", "no such force"}});
  }
  const bool pattern = node->kind == NodeKind::Pattern;
  JSONValue::Array events;
  for (DashboardStore::NodeSketch& event :
       DashboardStore(store.db()).forceEvents(pattern ? "instance_of" : "expresses", id, clock.now() - kRecentEvents)) {
    events.push_back(JSONValue::object({
        {"id", event.id},
        {"t", std::move(event.title)},
        {"d", std::move(event.domain)},
        {"c", viewer::wholeSeconds(event.createdAt)},
        {"w", viewer::rounded(event.w, 2)},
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
