#pragma once
// Writes small knowledge graphs for the dossier tests: nodes, edges, weight rows and signals,
// straight into a store, with fixed creation times so that texts do not depend on the day.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "drovi/database/node_store.h"
#include "drovi/database/signal_store.h"
#include "drovi/database/store.h"
#include "drovi/platform/clock.h"
#include "support/test_sql.h"

namespace drovi::test {

class GraphBuilder {
 public:
  // The creation time every node gets: 2024-01-15 00:00:00 UTC.
  static constexpr TimePoint kCreated = 1'705'276'800;

  explicit GraphBuilder(Store& store) : store_(store) {}

  std::int64_t node(NodeKind kind, const std::string& subkind, const std::string& title,
                    const std::string& summary = "", std::optional<double> tStart = std::nullopt,
                    std::optional<double> tEnd = std::nullopt, double salience = 0.5) {
    const std::int64_t id = NodeStore(store_.db(), systemClock())
                                .upsert(kind, subkind, title, summary, "", std::nullopt, tStart, tEnd, salience)
                                .id;
    store_.db().execute("UPDATE node SET created_at = ?, updated_at = ? WHERE id = ?", {kCreated, kCreated, id});
    return id;
  }
  std::int64_t current(const std::string& title, const std::string& summary = "") {
    return node(NodeKind::Event, "current", title, summary);
  }
  std::int64_t historical(const std::string& title, const std::string& summary = "") {
    return node(NodeKind::Event, "historical", title, summary);
  }

  void edge(std::int64_t src, std::int64_t dst, const std::string& relation, double weight,
            const std::string& rationale = "") {
    NodeStore(store_.db(), systemClock())
        .upsertEdge(src, dst, relation, weight, 1, "test", rationale, EdgeMerge::Replace);
  }

  // A weight row whose stored effective weight is `effective` and whose factors multiply to
  // the same number (base = effective, every factor 1).
  void weigh(std::int64_t id, double effective, const std::string& nature = "action", std::int64_t origins = 1) {
    store_.db().execute(
        "INSERT INTO weight(node_id, nature, base, cost, decay, reliability, independence, surprise, consequence, "
        "centrality, confirmation, origins, age_days, effective, updated) "
        "VALUES(?,?,?,0.7,1,0.5,1,1,1,1,1,?,0,?,0)",
        {id, nature, effective, origins, effective});
  }

  // Stores the signal and reads it into node `id`.
  void signal(std::int64_t id, const std::string& kind, const std::string& name, const std::string& url,
              std::optional<TimePoint> published, const std::string& body = "") {
    SignalStore(store_.db(), systemClock()).insertSignals({{kind, name, url, "headline " + url, body, published}});
    const std::int64_t signalID = store_.db().scalarInt("SELECT id FROM signal WHERE url = ?", {url});
    SignalStore(store_.db(), systemClock()).markSignals({signalID}, 1, id);
  }

 private:
  Store& store_;
};

}  // namespace drovi::test
