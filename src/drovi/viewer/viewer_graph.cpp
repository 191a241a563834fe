// The graph sample and the spheres of the dashboard.
#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "drovi/database/dashboard_store.h"
#include "drovi/database/evidence_store.h"
#include "drovi/database/signal_store.h"
#include "drovi/database/sphere_store.h"
#include "drovi/database/store.h"
#include "drovi/platform/clock.h"
#include "drovi/records/spheres.h"
#include "drovi/viewer/viewer_documents.h"
#include "drovi/viewer/viewer_support.h"

namespace drovi {

namespace {

// One kind group of the graph sample and its share of the budget.
struct KindGroup {
  const char* kind;
  const char* subkind;  // null: any subkind
  // With a budget of 400 the caps are 50 patterns, 40 factors, 100 entities and 40 historical
  // events, which leaves at least 170 for current events.
  int divisor;          // the cap is budget / divisor
};

// In the order the budget is spent: the few lasting nodes first, current events last with
// whatever the others left.
constexpr KindGroup kGroups[] = {
    {"pattern", nullptr, 8},     {"factor", nullptr, 10}, {"entity", nullptr, 4},
    {"event", "historical", 10}, {"event", "current", 1},
};

JSONValue graphNode(const DashboardStore::NodeSketch& row) {
  JSONValue node = JSONValue::object({
      {"id", row.id},
      {"k", row.kind},
      {"s", row.subkind},
      {"t", row.title},
      {"d", row.domain},
      {"w", viewer::rounded(row.w, 3)},
      {"c", viewer::wholeSeconds(row.createdAt)},
  });
  // The key is left out without a finite start. Floor goes down for negative values too: -43.5
  // becomes -44, where a cast would give -43.
  if (row.tStart && std::isfinite(*row.tStart)) node.set("y", std::floor(*row.tStart));
  return node;
}

}  // namespace

// Spends the budget group by group, then reads the links among the nodes chosen. A budget of 0 or
// less gives no nodes.
JSONValue viewerGraph(Store& store, const Clock& clock, int budget) {
  DashboardStore reads(store.db());
  JSONValue::Array nodes;
  std::vector<std::int64_t> ids;
  int remaining = budget;
  for (const KindGroup& group : kGroups) {
    if (remaining <= 0) break;
    // Whole-number division, so small budgets skip the lasting groups: a budget of 7 allows 0
    // patterns, 0 factors, 1 entity and 0 historical events, and the rest goes to current events.
    const int cap = budget / group.divisor;
    const int limit = std::min(remaining, cap);
    const std::vector<DashboardStore::NodeSketch> rows = reads.heaviestNodes(
        group.kind, group.subkind ? std::optional<std::string_view>(group.subkind) : std::nullopt, limit);
    for (const DashboardStore::NodeSketch& row : rows) {
      nodes.push_back(graphNode(row));
      ids.push_back(row.id);
    }
    // Charges the rows found, not the cap, so what a group leaves unused passes on. Only the last
    // group gains from it, as the earlier ones stay bound by their own caps.
    remaining -= static_cast<int>(rows.size());
  }

  JSONValue::Array edges;
  // Up to four links per unit of budget, 1600 for a budget of 400. The budget is widened before
  // the multiplication so that a large one can't overflow an int.
  for (DashboardStore::Link& link : reads.linksAmong(ids, static_cast<std::int64_t>(budget) * 4)) {
    edges.push_back(JSONValue::object({
        {"a", link.src},
        {"b", link.dst},
        {"r", std::move(link.relation)},
        {"w", viewer::rounded(link.weight, 3)},
    }));
  }

  return JSONValue::object({
      {"nodes", std::move(nodes)},
      {"edges", std::move(edges)},
      {"at", viewer::wholeSeconds(clock.now())},
  });
}

// Joins three reads by sphere id. The list of known spheres sets the order and the entries: a
// sphere without data still gets one, and data under an unlisted id is not shown.
JSONValue viewerSpheres(Store& store, const Clock& clock) {
  std::map<std::string, Tension> tensions;
  // The key is copied from the tension before the tension itself is moved into the map. If a
  // sphere came twice, the first would stay.
  for (Tension& tension : SphereStore(store.db()).tensions()) tensions.emplace(tension.sphere, std::move(tension));
  const std::map<std::string, EvidenceStore::Tempo> tempo = EvidenceStore(store.db()).sphereTempo(clock.now());
  const std::map<std::string, TimePoint> harvest = SignalStore(store.db(), clock).lastHarvest();

  JSONValue::Array spheres;
  for (const Sphere& sphere : Spheres::all()) {
    const auto tension = tensions.find(sphere.id);
    const auto pace = tempo.find(sphere.id);
    const EvidenceStore::Tempo rates = pace == tempo.end() ? EvidenceStore::Tempo{} : pace->second;
    JSONValue entry = JSONValue::object({
        {"id", sphere.id},
        {"title", sphere.title},
        {"load", tension == tensions.end() ? 0.0 : viewer::rounded(tension->second.load, 2)},
        {"events", tension == tensions.end() ? std::int64_t{0} : tension->second.events},
        {"day", viewer::rounded(rates.day, 2)},
        {"week", viewer::rounded(rates.week, 2)},
        {"month", viewer::rounded(rates.month, 2)},
    });
    // Unlike the load and the events, which fall back to 0, a sphere without a harvest has no such
    // key, as 0 would read as a real time.
    if (const auto last = harvest.find(sphere.id); last != harvest.end()) {
      entry.set("harvest", viewer::wholeSeconds(last->second));
    }
    spheres.push_back(std::move(entry));
  }
  return JSONValue::object({{"spheres", std::move(spheres)}});
}

}  // namespace drovi
