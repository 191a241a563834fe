#include "drovi/seed/seeder.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "drovi/database/node_store.h"
#include "drovi/database/settings_store.h"
#include "drovi/database/signal_store.h"
#include "drovi/database/sqlite_db.h"
#include "drovi/database/store.h"
#include "drovi/records/node.h"
#include "drovi/seed/seed_data.h"

namespace drovi {
namespace {

constexpr std::string_view kVersionKey = "seed.version";
constexpr double kConfidence = 0.8;
constexpr std::string_view kProvenance = "seed";

// Writes one seed run into the store. Every write throws its database error, which ends the
// run.
class SeedRun {
 public:
  SeedRun(Store& store, const Clock& clock, SeedResult& result)
      : store_(store), nodes_(store.db(), clock), sources_(store.db(), clock), result_(result) {}

  void run() {
    const SeedGraph graph = readSeedGraph();
    const std::vector<SeedSource> sources = seedSources();

    // Links are written in their order, each as soon as both its ends are written, except
    // that the patterns' links wait until every pattern is: so each event's and actor's links
    // follow its node, and the relation rows come after the last actor's links.
    ids_.assign(graph.nodes.size(), 0);
    size_t next = 0;
    for (size_t i = 0; i < graph.nodes.size(); ++i) {
      const SeedNode& node = graph.nodes[i];
      ids_[i] = writeNode(node);
      const bool morePatternsFollow =
          node.kind == "pattern" && i + 1 < graph.nodes.size() && graph.nodes[i + 1].kind == "pattern";
      if (morePatternsFollow) continue;
      while (next < graph.links.size() && std::max(graph.links[next].from, graph.links[next].to) <= i) {
        writeLink(graph.links[next++]);
      }
    }

    for (const SeedSource& source : sources) addSource(source);
    SettingsStore(store_.db()).set(kVersionKey, SeedData::version);
  }

 private:
  // Finds the node by its key or inserts it; a known node only gains a longer summary.
  std::int64_t writeNode(const SeedNode& node) {
    std::optional<NodeKind> kind = nodeKindFromText(node.kind);
    if (!kind) throw std::logic_error("seed node of unknown kind " + node.kind);
    const std::string key = node.key(&Store::slug);
    const NodeStore::Upserted upsert = nodes_.upsert(*kind, node.subkind, node.title, node.summary, node.domain, key,
                                                     node.tStart, node.tEnd, node.salience);
    if (upsert.created) ++result_.nodes;
    return upsert.id;
  }

  // Adds the source unless one with its address exists (which stays as it was).
  void addSource(const SeedSource& source) { sources_.addSource(source.kind, source.name, source.url, source.enabled); }

  // Counts the link whether or not an edge can be written for it (none joins a node to
  // itself).
  void writeLink(const SeedLink& link) {
    nodes_.upsertEdge(ids_[link.from], ids_[link.to], link.relation, link.weight, kConfidence, kProvenance,
                      link.rationale, EdgeMerge::Replace);
    ++result_.edges;
  }

  Store& store_;
  NodeStore nodes_;
  SignalStore sources_;
  SeedResult& result_;
  std::vector<std::int64_t> ids_;  // database id of each node of the graph, by position
};

}  // namespace

SeedError::SeedError(const SQLiteError& cause)
    : std::runtime_error(std::string("the starter graph could not be made (") + cause.what() + ")") {}

SeedResult Seeder::seedIfNeeded(Store& store, const Clock& clock) {
  SeedResult result;
  if (SettingsStore(store.db()).get(kVersionKey) == SeedData::version) return result;
  try {
    store.db().transaction([&] { SeedRun(store, clock, result).run(); });
  } catch (const SQLiteError& error) {
    // The transaction has been rolled back and the marker left as it was.
    throw SeedError(error);
  }
  return result;
}

}  // namespace drovi
