// The graph sample and the spheres of the dashboard.
#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "drovi/database/store.h"
#include "drovi/engine/engine.h"
#include "drovi/records/spheres.h"
#include "drovi/viewer/viewer_documents.h"
#include "drovi/viewer/viewer_support.h"

namespace drovi {

namespace {

// One kind group of the graph sample and its share of the budget.
struct KindGroup {
  const char* kind;
  const char* subkind;  // null: any subkind
  int divisor;          // the cap is budget / divisor
};

// In the order the budget is spent: the few lasting nodes first, current events last with
// whatever the others left.
constexpr KindGroup kGroups[] = {
    {"pattern", nullptr, 8}, {"factor", nullptr, 10}, {"entity", nullptr, 4},
    {"event", "historical", 10}, {"event", "current", 1},
};

constexpr const char* kNodeHead =
    "SELECT id, kind, subkind, title, domain, coalesce(weight, salience) AS w, created_at, t_start\n"
    "FROM node WHERE ";

JSONValue graphNode(const Row& row) {
  JSONValue node = JSONValue::object({
      {"id", row.int64("id")},
      {"k", row.text("kind")},
      {"s", row.text("subkind")},
      {"t", row.text("title")},
      {"d", row.text("domain")},
      {"w", viewer::rounded(row.real("w"), 3)},
      {"c", viewer::wholeSeconds(row.real("created_at"))},
  });
  if (const std::optional<double> start = row.optReal("t_start"); start && std::isfinite(*start)) {
    node.set("y", std::floor(*start));
  }
  return node;
}

}  // namespace

JSONValue viewerGraph(Engine& engine, int budget) {
  SQLiteDB& db = engine.store().db();
  JSONValue::Array nodes;
  std::vector<std::int64_t> ids;
  int remaining = budget;
  for (const KindGroup& group : kGroups) {
    if (remaining <= 0) break;
    const int cap = budget / group.divisor;
    const int limit = std::min(remaining, cap);
    const std::string sql = std::string(kNodeHead) + (group.subkind ? "kind = ? AND subkind = ?" : "kind = ?") +
                            " ORDER BY w DESC, created_at DESC LIMIT ?";
    const Rows rows = group.subkind ? viewer::rowsOf(db, sql, {group.kind, group.subkind, limit})
                                    : viewer::rowsOf(db, sql, {group.kind, limit});
    for (const Row& row : rows) {
      nodes.push_back(graphNode(row));
      ids.push_back(row.int64("id"));
    }
    remaining -= static_cast<int>(rows.size());
  }

  JSONValue::Array edges;
  if (!ids.empty()) {
    const std::string marks = viewer::placeholders(ids.size());
    std::vector<SQLParam> args;
    args.reserve(ids.size() * 2 + 1);
    for (int pass = 0; pass < 2; ++pass) {
      for (const std::int64_t id : ids) args.emplace_back(id);
    }
    args.emplace_back(static_cast<std::int64_t>(budget) * 4);
    // "+dst" keeps SQLite from probing the unique index with every pair of the two lists
    // (2,250,000 probes for 1,500 nodes): it reads each node's edges through edge_src and
    // keeps those whose other end is in the list.
    for (const Row& row : viewer::rowsOf(db,
                                         "SELECT src, dst, relation, weight FROM edge\nWHERE src IN (" + marks +
                                             ") AND +dst IN (" + marks + ") ORDER BY weight DESC LIMIT ?",
                                         args)) {
      edges.push_back(JSONValue::object({
          {"a", row.int64("src")},
          {"b", row.int64("dst")},
          {"r", row.text("relation")},
          {"w", viewer::rounded(row.real("weight"), 3)},
      }));
    }
  }

  return JSONValue::object({
      {"nodes", std::move(nodes)},
      {"edges", std::move(edges)},
      {"at", viewer::wholeSeconds(engine.clock().now())},
  });
}

JSONValue viewerSpheres(Engine& engine) {
  Store& store = engine.store();
  std::map<std::string, Tension> tensions;
  for (Tension& tension : store.tensions()) tensions.emplace(tension.sphere, std::move(tension));
  const std::map<std::string, Store::Tempo> tempo = store.sphereTempo(engine.clock().now());
  const std::map<std::string, TimePoint> harvest = store.lastHarvest();

  JSONValue::Array spheres;
  for (const Sphere& sphere : Spheres::all()) {
    const auto tension = tensions.find(sphere.id);
    const auto pace = tempo.find(sphere.id);
    const Store::Tempo rates = pace == tempo.end() ? Store::Tempo{} : pace->second;
    JSONValue entry = JSONValue::object({
        {"id", sphere.id},
        {"title", sphere.title},
        {"load", tension == tensions.end() ? 0.0 : viewer::rounded(tension->second.load, 2)},
        {"events", tension == tensions.end() ? std::int64_t{0} : tension->second.events},
        {"day", viewer::rounded(rates.day, 2)},
        {"week", viewer::rounded(rates.week, 2)},
        {"month", viewer::rounded(rates.month, 2)},
    });
    if (const auto last = harvest.find(sphere.id); last != harvest.end()) {
      entry.set("harvest", viewer::wholeSeconds(last->second));
    }
    spheres.push_back(std::move(entry));
  }
  return JSONValue::object({{"spheres", std::move(spheres)}});
}

}  // namespace drovi
