#include "drovi/database/graph_store.h"

#include <deque>
#include <utility>

#include "drovi/database/database_errors.h"
#include "drovi/database/statements.h"
#include "drovi/records/vector.h"

namespace drovi {

namespace {

DROVI_SQL(kWeighedRanking,
          "SELECT w.node_id AS id, n.title AS title, w.effective AS effective FROM weight w JOIN node n ON n.id = "
          "w.node_id\nORDER BY w.effective DESC");
DROVI_SQL(kNodeVectorOfNode, "SELECT embedding FROM node_vector WHERE node_id = ?");

}  // namespace

std::vector<GraphStore::WeighedNode> GraphStore::weightExtremes(std::size_t heaviest, std::size_t lightest) {
  // Read row by row, keeping only the two ends: the ranking holds every weighed event.
  std::vector<WeighedNode> top;
  std::deque<WeighedNode> bottom;
  const bool read = withoutDatabaseError([&] {
    db_.forEachRow(kWeighedRanking, {}, [&](const Row& row) {
      if (top.size() < heaviest) top.push_back(WeighedNode{row.int64("id"), row.text("title")});
      if (lightest == 0) return;
      if (bottom.size() == lightest) bottom.pop_front();
      bottom.push_back(WeighedNode{row.int64("id"), row.text("title")});
    });
  });
  if (!read) return {};
  for (WeighedNode& node : bottom) top.push_back(std::move(node));
  return top;
}

std::optional<std::vector<float>> GraphStore::nodeVector(std::int64_t id) {
  return orEmpty([&]() -> std::optional<std::vector<float>> {
    const Rows rows = db_.query(kNodeVectorOfNode, {id});
    if (rows.empty()) return std::nullopt;
    const auto blob = rows.front().blobView("embedding");
    if (!blob) return std::nullopt;
    return Vector::floats(*blob);
  });
}

}  // namespace drovi
