#pragma once
// The node matrix: how strongly each node of one list is tied to each node of another, by a
// direct edge where there is one (the weight of largest magnitude, either direction), else
// by the strongest two-step path through one of the first 1,000 pattern nodes (by weight or
// salience, then most recently updated): the product of largest magnitude, products of 0 or
// NaN ignored; of products of equal magnitude, the first pattern's in that order. A library operation for a host
// application (no command calls it); it reads the database and writes nothing.
//
// Thread safety: any thread. Never throws on a database error (the affected cells are none).

#include <optional>
#include <vector>

#include "drovi/records/node.h"

namespace drovi {

class Store;

struct MatrixData {
  // The row and column nodes exactly as given.
  std::vector<Node> rows;
  std::vector<Node> columns;
  // values[i][j]: the tie from rows[i] to columns[j], or none; one inner list per row, each
  // as long as `columns`.
  std::vector<std::vector<std::optional<double>>> values;
};

MatrixData nodeMatrix(Store& store, const std::vector<Node>& rows, const std::vector<Node>& columns);

}  // namespace drovi
