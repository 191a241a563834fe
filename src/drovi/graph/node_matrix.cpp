// The node matrix: direct ties, else the strongest path through one pattern.

#include "drovi/graph/node_matrix.h"

#include <cmath>
#include <cstdint>
#include <unordered_map>
#include <vector>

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

// One pattern a row reaches: the row's weight to it and the pattern's weights to the columns.
struct PatternStep {
  double weight;
  const std::unordered_map<std::int64_t, double>* toColumns;
};

// The patterns `row` has a weight to and that have a weight to some column, in the order of
// `patternIDs` (the store's salience order).
std::vector<PatternStep> patternSteps(const GraphStore::WeightMatrix& toPattern,
                                      const GraphStore::WeightMatrix& fromPattern, std::int64_t row,
                                      const std::vector<std::int64_t>& patternIDs) {
  std::vector<PatternStep> steps;
  const auto* patternsOfRow = matrixRow(toPattern, row);
  if (!patternsOfRow) return steps;
  for (const std::int64_t pattern : patternIDs) {
    const auto weight = patternsOfRow->find(pattern);
    if (weight == patternsOfRow->end()) continue;
    if (const auto* toColumns = matrixRow(fromPattern, pattern)) steps.push_back({weight->second, toColumns});
  }
  return steps;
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
    const std::vector<PatternStep> steps = patternSteps(toPattern, fromPattern, row, patternIDs);
    for (std::size_t j = 0; j < columnIDs.size(); ++j) {
      const std::int64_t column = columnIDs[j];
      if (directRow) {
        if (const auto found = directRow->find(column); found != directRow->end()) {
          line[j] = found->second;
          continue;
        }
      }
      // The patterns in salience order: of two products of equal magnitude the earlier
      // pattern's stays, whatever order the maps keep.
      for (const PatternStep& step : steps) {
        const auto found = step.toColumns->find(column);
        if (found == step.toColumns->end()) continue;
        const double product = step.weight * found->second;
        if (product == 0 || std::isnan(product)) continue;
        if (!line[j] || std::fabs(product) > std::fabs(*line[j])) line[j] = product;
      }
    }
    data.values.push_back(std::move(line));
  }
  return data;
}

}  // namespace drovi
