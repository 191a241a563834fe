// The node matrix: direct ties, else the strongest path through one pattern.

#include "drovi/graph/node_matrix.h"

#include <cmath>
#include <cstdint>

#include "drovi/database/graph_store.h"
#include "drovi/database/store.h"

namespace drovi {
namespace {

constexpr std::int64_t kMatrixPatterns = 1000;

std::vector<std::int64_t> matrixIDs(const std::vector<Node>& nodes) {
  std::vector<std::int64_t> ids;
  ids.reserve(nodes.size());
  for (const Node& node : nodes) ids.push_back(node.id);
  return ids;
}

const std::unordered_map<std::int64_t, double>* matrixRow(const GraphStore::WeightMatrix& map, std::int64_t id) {
  const auto found = map.find(id);
  return found == map.end() ? nullptr : &found->second;
}

}  // namespace

MatrixData nodeMatrix(Store& store, const std::vector<Node>& rows, const std::vector<Node>& columns) {
  MatrixData data{rows, columns, {}};
  GraphStore graph(store.db());
  const std::vector<std::int64_t> rowIDs = matrixIDs(rows);
  const std::vector<std::int64_t> columnIDs = matrixIDs(columns);
  const GraphStore::WeightMatrix direct = graph.weights(rowIDs, columnIDs);
  const std::vector<std::int64_t> patternIDs = matrixIDs(
      graph.nodes(NodeKind::Pattern, std::nullopt, "", kMatrixPatterns, GraphStore::Order::SalienceThenRecent));
  const GraphStore::WeightMatrix toPattern = graph.weights(rowIDs, patternIDs);
  const GraphStore::WeightMatrix fromPattern = graph.weights(patternIDs, columnIDs);

  data.values.reserve(rows.size());
  for (std::int64_t row : rowIDs) {
    std::vector<std::optional<double>> line(columnIDs.size());
    const auto* directRow = matrixRow(direct, row);
    const auto* patternsOfRow = matrixRow(toPattern, row);
    for (std::size_t j = 0; j < columnIDs.size(); ++j) {
      const std::int64_t column = columnIDs[j];
      if (directRow) {
        if (const auto found = directRow->find(column); found != directRow->end()) {
          line[j] = found->second;
          continue;
        }
      }
      if (!patternsOfRow) continue;
      for (const auto& [pattern, w1] : *patternsOfRow) {
        const auto* patternRow = matrixRow(fromPattern, pattern);
        if (!patternRow) continue;
        const auto found = patternRow->find(column);
        if (found == patternRow->end()) continue;
        const double product = w1 * found->second;
        if (product == 0 || std::isnan(product)) continue;
        if (!line[j] || std::fabs(product) > std::fabs(*line[j])) line[j] = product;
      }
    }
    data.values.push_back(std::move(line));
  }
  return data;
}

}  // namespace drovi
