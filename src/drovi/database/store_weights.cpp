// Store: the event weights of table weight.
#include <span>
#include <string>

#include "drovi/database/id_chunks.h"
#include "drovi/database/statements.h"
#include "drovi/database/store.h"

namespace drovi {

namespace {

DROVI_SQL(kWeightRowOfNode, "SELECT * FROM weight WHERE node_id = ?");
// The mark (?*) is no SQL: withMarks must turn it into as many marks as the chunk has ids before
// the statement runs.
DROVI_SQL(kEffectiveWeightsOf, "SELECT node_id, effective FROM weight WHERE node_id IN (?*)");

}  // namespace

std::optional<Significance> Store::significance(std::int64_t nodeID) {
  return orEmpty([&]() -> std::optional<Significance> {
    const Rows rows = db().query(kWeightRowOfNode, {nodeID});
    // A node without a weight row gives nullopt, which callers can tell apart from a row whose
    // factors are all zero.
    if (rows.empty()) return std::nullopt;
    const Row& row = rows.front();
    Significance s;
    s.nodeID = nodeID;
    // A nature text that is not recognised is read as Statement, so the other factors of the row
    // are still returned.
    s.nature = natureFromText(row.text("nature")).value_or(Nature::Statement);
    s.base = row.real("base");
    s.cost = row.real("cost");
    s.decay = row.real("decay");
    s.reliability = row.real("reliability");
    s.independence = row.real("independence");
    s.surprise = row.real("surprise");
    s.consequence = row.real("consequence");
    s.centrality = row.real("centrality");
    s.confirmation = row.real("confirmation");
    s.origins = row.int64("origins");
    s.ageDays = row.real("age_days");
    return s;
  });
}

std::unordered_map<std::int64_t, double> Store::effectiveWeights(const std::vector<std::int64_t>& ids) {
  // Without ids there is nothing to ask, so the database is not touched.
  if (ids.empty()) return {};
  return orEmpty([&] {
    // Repeats are dropped first, so that an id in two chunks cannot be read twice; the
    // first row of an id counts.
    const std::vector<std::int64_t> wanted = uniqueIDs(ids);
    // Ids without a weight row are missing from the map, not present with 0; callers must look
    // them up with that in mind.
    std::unordered_map<std::int64_t, double> weights;
    weights.reserve(wanted.size());
    for (std::span<const std::int64_t> chunk : idChunks(wanted)) {
      db().forEachRow(withMarks(kEffectiveWeightsOf, chunk.size()), idParams(chunk),
                      [&](const Row& row) { weights.try_emplace(row.int64("node_id"), row.real("effective")); });
    }
    return weights;
  });
}

}  // namespace drovi
