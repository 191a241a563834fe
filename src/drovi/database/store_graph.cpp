// Store: the knowledge graph's tables node and edge.
#include <algorithm>
#include <cmath>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "drovi/database/id_chunks.h"
#include "drovi/database/node_store.h"
#include "drovi/database/statements.h"
#include "drovi/database/store.h"
#include "drovi/platform/outside_text.h"
#include "drovi/platform/text.h"
#include "drovi/records/vector.h"

namespace drovi {

namespace {

// The columns every node reader selects, in the record's order.
#define STORE_GRAPH_NODE_COLUMNS \
  "id, kind, subkind, title, summary, domain, key, t_start, t_end, salience, created_at, updated_at"

DROVI_SQL(kGraphNodeByID, "SELECT " STORE_GRAPH_NODE_COLUMNS " FROM node WHERE id = ?");
DROVI_SQL(kGraphNodeByKey, "SELECT " STORE_GRAPH_NODE_COLUMNS " FROM node WHERE key = ?");
// The mark (?*) stands for a list of ids. withMarks fits the text to the size of each chunk before
// the statement runs, so this text cannot be run as it stands.
DROVI_SQL(kGraphNodesByID, "SELECT " STORE_GRAPH_NODE_COLUMNS " FROM node WHERE id IN (?*)");
// Each node has a row in node_vector; those without a vector are found by its index.
DROVI_SQL(kGraphNodesMissingEmbedding, "SELECT " STORE_GRAPH_NODE_COLUMNS
                                       " FROM node_vector JOIN node ON node.id = node_vector.node_id\n"
                                       "WHERE node_vector.embedding IS NULL LIMIT ?");

// The filtered node listing: one statement per filter (`filter`, "" for none) and order,
// and `name`, the five in the order of Store::NodeOrder. Every place that orders by salience
// uses the node's event weight instead where one is stored.
#define STORE_GRAPH_NODE_LISTING(name, filter)                                                                        \
  DROVI_SQL(name##SalienceThenRecent, "SELECT " STORE_GRAPH_NODE_COLUMNS " FROM node " filter                         \
                                      " ORDER BY coalesce(weight, salience) DESC, updated_at DESC LIMIT ?");          \
  DROVI_SQL(name##SalienceThenID, "SELECT " STORE_GRAPH_NODE_COLUMNS " FROM node " filter                             \
                                  " ORDER BY coalesce(weight, salience) DESC, id LIMIT ?");                           \
  DROVI_SQL(name##SubkindThenID,                                                                                      \
            "SELECT " STORE_GRAPH_NODE_COLUMNS " FROM node " filter " ORDER BY subkind, id LIMIT ?");                 \
  DROVI_SQL(name##ID, "SELECT " STORE_GRAPH_NODE_COLUMNS " FROM node " filter " ORDER BY id LIMIT ?");                \
  DROVI_SQL(name##TimeStart, "SELECT " STORE_GRAPH_NODE_COLUMNS " FROM node " filter " ORDER BY t_start LIMIT ?");    \
  constexpr std::string_view name[] = {name##SalienceThenRecent, name##SalienceThenID, name##SubkindThenID, name##ID, \
                                       name##TimeStart}

// Each use below defines five statements, one per order, and an array of them under the given
// name. The marks of a filter must come in the order kind, subkind, search text twice, since
// Store::nodes binds its parameters that way, with the limit last.
STORE_GRAPH_NODE_LISTING(kGraphNodesAll, "");
STORE_GRAPH_NODE_LISTING(kGraphNodesOfKind, "WHERE kind = ?");
STORE_GRAPH_NODE_LISTING(kGraphNodesOfSubkind, "WHERE subkind = ?");
STORE_GRAPH_NODE_LISTING(kGraphNodesOfKindAndSubkind, "WHERE kind = ? AND subkind = ?");
// The search text is bound twice, once for the title and once for the summary; a match in either
// is enough.
STORE_GRAPH_NODE_LISTING(kGraphNodesFound, "WHERE (title LIKE ? OR summary LIKE ?)");
STORE_GRAPH_NODE_LISTING(kGraphNodesOfKindFound, "WHERE kind = ? AND (title LIKE ? OR summary LIKE ?)");
STORE_GRAPH_NODE_LISTING(kGraphNodesOfSubkindFound, "WHERE subkind = ? AND (title LIKE ? OR summary LIKE ?)");
STORE_GRAPH_NODE_LISTING(kGraphNodesOfKindAndSubkindFound,
                         "WHERE kind = ? AND subkind = ? AND (title LIKE ? OR summary LIKE ?)");

// The listings by filter: bit 1 a kind, bit 2 a subkind, bit 4 a search text.
constexpr const std::string_view* kGraphNodeListings[8] = {
    kGraphNodesAll,   kGraphNodesOfKind,      kGraphNodesOfSubkind,      kGraphNodesOfKindAndSubkind,
    kGraphNodesFound, kGraphNodesOfKindFound, kGraphNodesOfSubkindFound, kGraphNodesOfKindAndSubkindFound,
};

// Moves the salience by a share of the distance left to 1, so repeated bumps have less and less
// effect: 0.6 bumped by 0.5 gives 0.8, and once more gives 0.9. The min holds the result at 1 when
// the share is above 1.
DROVI_SQL(kGraphBumpSalience,
          "UPDATE node SET salience = min(1.0, salience + ? * (1.0 - salience)), updated_at = ? WHERE id = ?");
// The vector of an existing node (its row is there unless the trigger that makes it was missing).
DROVI_SQL(kGraphSetEmbedding,
          "INSERT INTO node_vector(node_id, embedding) SELECT id, ?1 FROM node WHERE id = ?2\n"
          "ON CONFLICT(node_id) DO UPDATE SET embedding = excluded.embedding");
// The inner join and the test on NULL leave out nodes that have no vector yet.
DROVI_SQL(kGraphAllEmbeddings,
          "SELECT n.id AS id, n.kind AS kind, n.subkind AS subkind, v.embedding AS embedding\n"
          "FROM node_vector AS v JOIN node AS n ON n.id = v.node_id WHERE v.embedding IS NOT NULL");
DROVI_SQL(kGraphDeleteNode, "DELETE FROM node WHERE id = ?");

// The edge upsert, one statement per way of merging the weight.
#define STORE_GRAPH_EDGE_UPSERT(name, weightRule)                                                           \
  DROVI_SQL(name,                                                                                           \
            "INSERT INTO edge(src, dst, relation, weight, confidence, provenance, rationale, created_at)\n" \
            "VALUES(?,?,?,?,?,?,?,?)\n"                                                                     \
            "ON CONFLICT(src, dst, relation) DO UPDATE SET\n"                                               \
            "  weight = " weightRule                                                                        \
            ",\n"                                                                                           \
            "  confidence = max(confidence, excluded.confidence),\n"                                        \
            "  provenance = excluded.provenance,\n"                                                         \
            "  rationale = CASE WHEN excluded.rationale != '' THEN excluded.rationale ELSE rationale END")

// The newest weight wins, whatever was stored before.
STORE_GRAPH_EDGE_UPSERT(kGraphEdgeReplace, "excluded.weight");
STORE_GRAPH_EDGE_UPSERT(kGraphEdgeAccumulate, "min(1.0, weight + excluded.weight * (1.0 - weight))");
// The weight farther from zero wins and keeps its sign, so -0.8 replaces 0.5. The comparison is
// strict, so on a tie, such as 0.5 against -0.5, the stored weight stays.
STORE_GRAPH_EDGE_UPSERT(kGraphEdgeStrongest,
                        "CASE WHEN abs(excluded.weight) > abs(weight) THEN excluded.weight ELSE weight END");

// The first half finds edges that leave the node and the second those that enter it, each joined
// to the node at the other end. The order and the limit apply to both halves together, and the
// sort by absolute weight ranks a strong negative link beside a strong positive one.
DROVI_SQL(kGraphLinks,
          "SELECT * FROM (\n"
          "  SELECT e.id AS id, e.relation AS relation, e.weight AS weight, e.confidence AS confidence,\n"
          "         e.provenance AS provenance, e.rationale AS rationale, 1 AS outgoing,\n"
          "         n.id AS oid, n.title AS otitle, n.kind AS okind, n.subkind AS osub\n"
          "  FROM edge e JOIN node n ON n.id = e.dst WHERE e.src = ?\n"
          "  UNION ALL\n"
          "  SELECT e.id, e.relation, e.weight, e.confidence, e.provenance, e.rationale, 0,\n"
          "         n.id, n.title, n.kind, n.subkind\n"
          "  FROM edge e JOIN node n ON n.id = e.src WHERE e.dst = ?\n"
          ") ORDER BY abs(weight) DESC LIMIT ?");
// The weights between two lists, the rows' list bound (twice) or the columns'.
DROVI_SQL(kGraphWeightsByRows,
          "SELECT src AS r, dst AS c, weight FROM edge WHERE src IN (?*)\nUNION ALL\n"
          "SELECT dst AS r, src AS c, weight FROM edge WHERE dst IN (?*)");
// Here the bound list holds the columns, yet r is still the row and c the column, so
// Store::weights can read the result of either statement in the same way.
DROVI_SQL(kGraphWeightsByColumns,
          "SELECT src AS r, dst AS c, weight FROM edge WHERE dst IN (?*)\nUNION ALL\n"
          "SELECT dst AS r, src AS c, weight FROM edge WHERE src IN (?*)");
// The id asked for comes out as f whichever way the edge points, so the stored direction is not
// kept. An edge between two ids of the list appears twice, once from each end.
DROVI_SQL(kGraphNeighbours,
          "SELECT src AS f, dst AS t, weight, relation FROM edge WHERE src IN (?*)\nUNION ALL\n"
          "SELECT dst AS f, src AS t, weight, relation FROM edge WHERE dst IN (?*)");
// The loadings, of every event or only of those with an edge into a list of targets.
#define STORE_GRAPH_LOADING_ROWS                                                    \
  "e.src AS s, e.dst AS d, e.weight AS w FROM edge e JOIN node n ON n.id = e.src\n" \
  "WHERE e.relation = ? AND n.kind = 'event' AND n.subkind = ?"
DROVI_SQL(kGraphLoadings, "SELECT " STORE_GRAPH_LOADING_ROWS);
// The inner SELECT picks the events that have an edge of this relation into one of the targets.
// The outer one then returns all loadings of those events under the relation, including those to
// nodes outside the list. The relation is therefore bound twice.
DROVI_SQL(kGraphLoadingsThrough,
          "SELECT " STORE_GRAPH_LOADING_ROWS " AND e.src IN (SELECT src FROM edge WHERE relation = ? AND dst IN (?*))");
// In ORDER BY, weight names the result column, so events without a stored weight are ranked by
// their salience. Events of equal weight come newest first.
DROVI_SQL(kGraphSphereEvents,
          "SELECT id, title, coalesce(nature, '') AS nature, coalesce(weight, salience) AS weight, created_at FROM "
          "node\n"
          "WHERE kind = 'event' AND subkind = 'current' AND domain = ? ORDER BY weight DESC, created_at DESC LIMIT ?");

#undef STORE_GRAPH_NODE_COLUMNS
#undef STORE_GRAPH_NODE_LISTING
#undef STORE_GRAPH_EDGE_UPSERT
#undef STORE_GRAPH_LOADING_ROWS

// A stored kind; any other text (and a missing one) reads as an entity.
NodeKind kindOrEntity(const std::string& text) { return nodeKindFromText(text).value_or(NodeKind::Entity); }

// Reads columns by name, so a statement whose rows come here must select every column named below.
// The two times are optional and stay empty where the node has none.
Node readNode(const Row& row) {
  Node node;
  node.id = row.int64("id");
  node.kind = kindOrEntity(row.text("kind"));
  node.subkind = row.text("subkind");
  node.title = row.text("title");
  node.summary = row.text("summary");
  node.domain = row.text("domain");
  node.key = row.text("key");
  node.tStart = row.optReal("t_start");
  node.tEnd = row.optReal("t_end");
  node.salience = row.real("salience");
  node.createdAt = row.date("created_at");
  node.updatedAt = row.date("updated_at");
  return node;
}

std::vector<Node> readNodes(const Rows& rows) {
  std::vector<Node> nodes;
  nodes.reserve(rows.size());
  for (const Row& row : rows) nodes.push_back(readNode(row));
  return nodes;
}

// The place of each listing order in a listing's five statements (Store::NodeOrder's order).
std::size_t orderIndex(Store::NodeOrder order) {
  // These numbers index the arrays built by STORE_GRAPH_NODE_LISTING. A new order needs its
  // statement, its place in the array and its case here, all in agreement.
  switch (order) {
    case Store::NodeOrder::SalienceThenRecent:
      return 0;
    case Store::NodeOrder::SalienceThenID:
      return 1;
    case Store::NodeOrder::SubkindThenID:
      return 2;
    case Store::NodeOrder::ID:
      return 3;
    case Store::NodeOrder::TimeStart:
      return 4;
  }
  // Reached only by a value outside the enumerators; it falls back to the order by id, which keeps
  // the index inside the array.
  return 3;
}

// `value` clamped to [lo, hi]; a value that is not a number becomes `hi`.
double clampOrHigh(double value, double lo, double hi) {
  // This test has to come first: NaN compares false with both bounds, so std::clamp would pass it
  // through. Infinities need no such care and end at the nearer bound.
  if (std::isnan(value)) return hi;
  return std::clamp(value, lo, hi);
}

std::string_view edgeUpsertSQL(EdgeMerge merge) {
  switch (merge) {
    case EdgeMerge::Replace:
      return kGraphEdgeReplace;
    case EdgeMerge::Accumulate:
      return kGraphEdgeAccumulate;
    case EdgeMerge::Strongest:
      return kGraphEdgeStrongest;
  }
  // A value outside the enumerators is merged as Replace.
  return kGraphEdgeReplace;
}

}  // namespace

// ---- Nodes ------------------------------------------------------------------------------------

Store::NodeUpsert Store::upsertNode(NodeKind kind, std::string_view subkind, std::string_view givenTitle,
                                    std::string_view givenSummary, std::string_view domain,
                                    std::optional<std::string_view> key, std::optional<double> tStart,
                                    std::optional<double> tEnd, double salience) {
  // Both texts are cleaned and held to their byte limits before anything else uses them, so a key
  // derived from the title comes from the text that is stored and not from the raw input.
  const std::string title = outside_text::cleanOutsideText(givenTitle, outside_text::kTitleBytes);
  const std::string summary = outside_text::cleanOutsideText(givenSummary, outside_text::kSummaryBytes);
  std::string nodeKey;
  // A key given by the caller is used unchanged, even an empty one; only an absent key is derived.
  if (key) {
    nodeKey = *key;
  } else {
    // The derived key joins the kind and the slug of the title. The subkind is not part of it, so
    // two nodes of one kind with the same title but different subkinds get the same key. Callers
    // that need them apart must pass keys of their own.
    nodeKey = std::string(toText(kind)) + ":" + slug(title);
  }
  // Not wrapped in orEmpty, unlike the readers below, so an exception from the node store would
  // reach the caller.
  const NodeStore::Upserted upserted = NodeStore(db()).upsert(
      {kind, subkind, title, summary, domain, nodeKey, tStart, tEnd, salience}, systemClock().now());
  return {upserted.id, upserted.created};
}

std::optional<Node> Store::node(std::int64_t id) {
  return orEmpty([&]() -> std::optional<Node> {
    const Rows rows = db().query(kGraphNodeByID, {id});
    if (rows.empty()) return std::nullopt;
    return readNode(rows.front());
  });
}

std::optional<Node> Store::node(std::string_view key) {
  return orEmpty([&]() -> std::optional<Node> {
    const Rows rows = db().query(kGraphNodeByKey, {key});
    if (rows.empty()) return std::nullopt;
    return readNode(rows.front());
  });
}

// Gives the nodes in the order asked for, whatever order the database returns. Unknown ids are
// skipped and repeated ids are repeated: {7, 3, 7, 99}, with only 3 and 7 stored, gives the nodes
// 7, 3, 7. The result can thus be shorter than the list, and callers must match by id and not by
// position.
std::vector<Node> Store::nodes(const std::vector<std::int64_t>& ids) {
  if (ids.empty()) return {};
  return orEmpty([&]() -> std::vector<Node> {
    // Repeats are dropped so that each id is bound and read once; the last loop, over the original
    // list, brings them back.
    const std::vector<std::int64_t> wanted = uniqueIDs(ids);
    std::unordered_map<std::int64_t, Node> byID;
    byID.reserve(wanted.size());
    for (std::span<const std::int64_t> chunk : idChunks(wanted)) {
      const Rows rows = db().query(withMarks(kGraphNodesByID, chunk.size()), idParams(chunk));
      for (const Row& row : rows) {
        Node node = readNode(row);
        // The id is copied out first because the node is moved away in the next statement.
        const std::int64_t id = node.id;
        byID.insert_or_assign(id, std::move(node));
      }
    }
    std::vector<Node> result;
    result.reserve(ids.size());
    for (std::int64_t id : ids) {
      const auto it = byID.find(id);
      // Copied and not moved out of the map, since a repeated id needs the same node again.
      if (it != byID.end()) result.push_back(it->second);
    }
    return result;
  });
}

// Each filter present sets its bit and adds its parameters, in the order of the marks. A kind with
// a search text gives 1 + 4 = 5, which selects kGraphNodesOfKindFound, bound with the kind, the
// pattern twice and the limit. A new filter needs a bit, a larger table and its place in this
// order.
std::vector<Node> Store::nodes(std::optional<NodeKind> kind, std::optional<std::string_view> subkind,
                               std::string_view search, std::int64_t limit, NodeOrder order) {
  return orEmpty([&]() -> std::vector<Node> {
    std::size_t filter = 0;
    std::vector<SQLParam> params;
    if (kind) {
      filter |= 1;
      params.emplace_back(toText(*kind));
    }
    if (subkind) {
      filter |= 2;
      params.emplace_back(*subkind);
    }
    const std::string_view trimmed = text::trimmedSpacesAndTabs(search);
    // A search of nothing but spaces and tabs counts as no search and sets no bit.
    if (!trimmed.empty()) {
      // The text goes in as a LIKE pattern: "%" and "_" in it act as wildcards.
      const std::string pattern = "%" + std::string(trimmed) + "%";
      filter |= 4;
      params.emplace_back(pattern);
      params.emplace_back(pattern);
    }
    // Each listing ends in LIMIT ?, so the limit has to be bound after all the filters.
    params.emplace_back(limit);
    return readNodes(db().query(kGraphNodeListings[filter][orderIndex(order)], params));
  });
}

// Also renews updated_at, which lifts the node among those of equal weight in the
// SalienceThenRecent order. An unknown id matches no row and changes nothing.
void Store::bumpSalience(std::int64_t id, double by) {
  orEmpty([&] { db().execute(kGraphBumpSalience, {by, systemClock().now(), id}); });
}

// The statement selects the id from node, so an unknown id yields no row to insert and no vector
// is stored for it. A vector already there is replaced.
void Store::setEmbedding(std::int64_t nodeID, std::span<const float> vector) {
  orEmpty([&] { db().execute(kGraphSetEmbedding, {Vector::data(vector), nodeID}); });
}

// A node leaves this list once setEmbedding has stored its vector, so a caller can ask for one
// batch after another until none is left. The statement sets no order.
std::vector<Node> Store::nodesMissingEmbedding(std::int64_t limit) {
  return orEmpty([&] { return readNodes(db().query(kGraphNodesMissingEmbedding, {limit})); });
}

std::vector<Store::EmbeddedNode> Store::allEmbeddings() {
  return orEmpty([&]() -> std::vector<EmbeddedNode> {
    // Row by row, so that the blobs of a large graph are not held twice.
    std::vector<EmbeddedNode> result;
    db().forEachRow(kGraphAllEmbeddings, {}, [&](const Row& row) {
      const auto blob = row.blobView("embedding");
      const std::optional<NodeKind> kind = nodeKindFromText(row.textView("kind"));
      // Here a kind outside the four is left out rather than read as an entity.
      if (!blob || !kind) return;
      result.push_back({row.int64("id"), *kind, row.text("subkind"), Vector::floats(*blob)});
    });
    return result;
  });
}

void Store::deleteNode(std::int64_t id) {
  orEmpty([&] { db().execute(kGraphDeleteNode, {id}); });
}

// ---- Edges ------------------------------------------------------------------------------------

void Store::upsertEdge(std::int64_t src, std::int64_t dst, std::string_view relation, double weight, double confidence,
                       std::string_view provenance, std::string_view rationale, EdgeMerge merge) {
  if (src == dst) return;  // the graph has no loops
  // Weights run from -1 to 1 and confidences from 0 to 1. Since NaN becomes the upper bound,
  // neither value reaches the statement as NaN.
  const double w = clampOrHigh(weight, -1.0, 1.0);
  const double c = clampOrHigh(confidence, 0.0, 1.0);
  const std::string_view sql = edgeUpsertSQL(merge);
  // When cleaning leaves no text, the statement's CASE keeps the rationale already stored for the
  // edge instead of erasing it.
  const std::string kept = outside_text::cleanOutsideText(rationale, outside_text::kJudgementBytes);
  // The time is written only when the edge is new; on a conflict created_at stays as it was. The
  // confidence can then only rise, and the provenance is always that of the latest call.
  orEmpty([&] { db().execute(sql, {src, dst, relation, w, c, provenance, kept, systemClock().now()}); });
}

std::vector<NodeLink> Store::links(std::int64_t of, std::int64_t limit) {
  return orEmpty([&]() -> std::vector<NodeLink> {
    // The id is bound twice, once for each direction.
    const Rows rows = db().query(kGraphLinks, {of, of, limit});
    std::vector<NodeLink> links;
    links.reserve(rows.size());
    for (const Row& row : rows) {
      NodeLink link;
      link.id = row.int64("id");
      link.otherID = row.int64("oid");
      link.otherTitle = row.text("otitle");
      // An unknown kind reads as an entity here, so the link is still listed.
      link.otherKind = kindOrEntity(row.text("okind"));
      link.otherSubkind = row.text("osub");
      link.relation = row.text("relation");
      link.weight = row.real("weight");
      link.confidence = row.real("confidence");
      link.outgoing = row.boolean("outgoing");
      link.provenance = row.text("provenance");
      link.rationale = row.text("rationale");
      links.push_back(std::move(link));
    }
    return links;
  });
}

// Builds a sparse matrix, first by row id and then by column id, in which an edge counts whichever
// way it points. A pair without a usable weight has no cell, and a row without cells is absent, so
// callers must read a missing cell as no link.
Store::WeightMatrix Store::weights(const std::vector<std::int64_t>& rows, const std::vector<std::int64_t>& columns) {
  if (rows.empty() || columns.empty()) return {};
  return orEmpty([&]() -> WeightMatrix {
    // The shorter list goes into the statements, in chunks; the other one filters the edges
    // that come back. (Binding both lists lets SQLite probe the (src, dst) index once for
    // every pair of ids, which is slow for long lists.) Each statement gives the edges row to
    // column before those column to row, as one statement over both lists would.
    const bool byRows = rows.size() <= columns.size();
    // With 3 rows and 500 columns the rows are bound and the columns filter; with the sizes
    // swapped it is the other way round. Repeats are dropped so that no id is bound in two chunks.
    const std::vector<std::int64_t> keys = uniqueIDs(byRows ? rows : columns);
    const std::vector<std::int64_t>& others = byRows ? columns : rows;
    // A set, because it is probed once for each edge that comes back.
    const std::unordered_set<std::int64_t> filter(others.begin(), others.end());
    WeightMatrix matrix;
    for (std::span<const std::int64_t> chunk : idChunks(keys)) {
      std::vector<SQLParam> params;
      // Both halves of the statement hold the list, so each id takes two parameters.
      params.reserve(2 * chunk.size());
      appendIDParams(params, chunk);
      appendIDParams(params, chunk);
      const std::string sql = withMarks(byRows ? kGraphWeightsByRows : kGraphWeightsByColumns, chunk.size());
      for (const Row& row : db().query(sql, params)) {
        const std::int64_t r = row.int64("r");
        const std::int64_t c = row.int64("c");
        // The statement restricts only the bound side, so edges that lead outside the other list
        // are dropped here.
        if (!filter.contains(byRows ? c : r)) continue;
        const double weight = row.real("weight");
        // A weight of zero adds no cell, and NaN is kept out because it would defeat the
        // comparison of magnitudes below.
        if (weight == 0 || std::isnan(weight)) continue;
        auto& cells = matrix[r];
        // Several edges can meet in one cell: two relations between the same nodes, or one edge
        // each way. The weight farther from zero stays, so 0.3 and then -0.6 leaves -0.6; on equal
        // magnitudes the first one met stays.
        const auto [cell, added] = cells.try_emplace(c, weight);
        if (!added && std::abs(weight) > std::abs(cell->second)) cell->second = weight;
      }
    }
    return matrix;
  });
}

std::vector<Store::NeighbourEdge> Store::neighbours(const std::vector<std::int64_t>& of) {
  if (of.empty()) return {};
  return orEmpty([&]() -> std::vector<NeighbourEdge> {
    // Repeats are dropped first: a repeated id in a later chunk would give its edges twice.
    const std::vector<std::int64_t> ids = uniqueIDs(of);
    std::vector<NeighbourEdge> result;
    for (std::span<const std::int64_t> chunk : idChunks(ids)) {
      std::vector<SQLParam> params;
      // As in weights, the list is bound once for each direction.
      params.reserve(2 * chunk.size());
      appendIDParams(params, chunk);
      appendIDParams(params, chunk);
      const Rows rows = db().query(withMarks(kGraphNeighbours, chunk.size()), params);
      for (const Row& row : rows) {
        result.push_back({row.int64("f"), row.int64("t"), row.real("weight"), row.text("relation")});
      }
    }
    return result;
  });
}

// Gives, for each event of the subkind, its weights under one relation, keyed by event and then by
// target. Zero weights are kept here, unlike in weights.
Store::WeightMatrix Store::loadings(std::string_view relation, std::string_view subkind,
                                    const std::optional<std::vector<std::int64_t>>& through) {
  return orEmpty([&] {
    WeightMatrix result;
    // A later row of the same source and target replaces the earlier one (an event met
    // through two chunks of targets gives the same rows again).
    const auto take = [&](const Row& row) { result[row.int64("s")].insert_or_assign(row.int64("d"), row.real("w")); };
    // An absent list means every event of the subkind. A list that is present but empty is a
    // different request and goes on to the chunks below.
    if (!through) {
      db().forEachRow(kGraphLoadings, {relation, subkind}, take);
      return result;
    }
    // Events are picked by target, so one event can turn up in several chunks, each time with its
    // full set of loadings. The assignment in take makes that harmless: the same cells are written
    // again with the same values.
    const std::vector<std::int64_t> targets = uniqueIDs(*through);
    for (std::span<const std::int64_t> chunk : idChunks(targets)) {
      // The third parameter is the relation again, for the inner SELECT; the target ids must
      // follow it.
      std::vector<SQLParam> params = {relation, subkind, relation};
      appendIDParams(params, chunk);
      db().forEachRow(withMarks(kGraphLoadingsThrough, chunk.size()), params, take);
    }
    return result;
  });
}

// The sphere must equal the node's domain exactly, and only events of the subkind 'current' are
// given.
std::vector<SphereEvent> Store::sphereEvents(std::string_view sphere, std::int64_t limit) {
  return orEmpty([&] {
    const Rows rows = db().query(kGraphSphereEvents, {sphere, limit});
    std::vector<SphereEvent> events;
    events.reserve(rows.size());
    for (const Row& row : rows) {
      // The values are matched to the fields of SphereEvent by position, so they must stay in the
      // order in which it declares them.
      events.push_back(
          {row.int64("id"), row.text("title"), row.text("nature"), row.real("weight"), row.date("created_at")});
    }
    return events;
  });
}

}  // namespace drovi
