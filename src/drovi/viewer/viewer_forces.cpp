// The lasting forces that current events pull on: the patterns they are instances of and
// the human factors they express.
#include <string>
#include <unordered_map>
#include <vector>

#include "drovi/database/dashboard_store.h"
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
JSONValue::Array forcesOf(DashboardStore& reads, std::string_view relation, int limit, double now) {
  const double dayMark = now - kDay;
  const double weekMark = now - kWeek;
  std::vector<DashboardStore::Force> ranked = reads.forces(relation, dayMark, weekMark, limit);

  double basePace = 0;
  if (const auto totals = reads.forcePullTotals(relation, dayMark, weekMark)) {
    basePace = paceRatio(totals->day, totals->week);
  }

  // The sphere pulling hardest on each force; of equal pulls the first row met stays.
  std::unordered_map<std::int64_t, std::pair<std::string, double>> topSphere;
  if (!ranked.empty()) {
    std::vector<std::int64_t> ids;
    ids.reserve(ranked.size());
    for (const DashboardStore::Force& force : ranked) ids.push_back(force.id);
    for (DashboardStore::SpherePull& pull : reads.spherePulls(relation, ids)) {
      const auto [top, added] = topSphere.try_emplace(pull.force, pull.sphere, pull.pull);
      if (!added && pull.pull > top->second.second) top->second = {std::move(pull.sphere), pull.pull};
    }
  }

  JSONValue::Array forces;
  for (DashboardStore::Force& force : ranked) {
    const double ratio = paceRatio(force.day, force.week);
    const auto top = topSphere.find(force.id);
    forces.push_back(JSONValue::object({
        {"id", force.id},
        {"t", std::move(force.title)},
        {"k", std::move(force.subkind)},
        {"s", viewer::cut(force.summary, kSummaryCharacters)},
        {"n", force.events},
        {"v", viewer::rounded(force.value, 1)},
        {"pace", viewer::rounded(basePace > 0 ? ratio / basePace : ratio, 2)},
        {"d", top == topSphere.end() ? std::string() : top->second.first},
    }));
  }
  return forces;
}

}  // namespace

JSONValue viewerForces(Engine& engine, int limit) {
  DashboardStore reads(engine.store().db());
  const double now = engine.clock().now();
  return JSONValue::object({
      {"patterns", forcesOf(reads, "instance_of", limit, now)},
      {"drivers", forcesOf(reads, "expresses", limit, now)},
  });
}

JSONValue viewerForce(Engine& engine, std::int64_t id) {
  const std::optional<Node> node = engine.store().node(id);
  if (!node || (node->kind != NodeKind::Pattern && node->kind != NodeKind::Factor)) {
    return JSONValue::object({{"error", "no such force"}});
  }
  const bool pattern = node->kind == NodeKind::Pattern;
  JSONValue::Array events;
  for (DashboardStore::NodeSketch& event : DashboardStore(engine.store().db())
                                               .forceEvents(pattern ? "instance_of" : "expresses", id,
                                                            engine.clock().now() - kRecentEvents)) {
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
