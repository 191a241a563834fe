/*
 * Reads a graph of nodes, edges and node vectors; nothing here writes. Methods that take id lists
 * drop repeats, split the list into chunks, widen a statement's (?*) to the chunk's size and merge
 * the rows of all chunks. Listings pick a ready statement from a table by filter and order, and
 * large reads go row by row instead of loading a whole result. Results are built inside the
 * guarded call, so a database error gives an empty result and not a half-filled one.
 */
#include "drovi/database/graph_store.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <span>
#include <string>
#include <unordered_set>
#include <utility>

#include "drovi/database/database_errors.h"
#include "drovi/database/id_chunks.h"
#include "drovi/database/statements.h"
#include "drovi/platform/text.h"
#include "drovi/records/vector.h"

namespace drovi {

namespace {

// The columns every node reader selects, in the record's order.
#define STORE_GRAPH_NODE_COLUMNS \
  "id, kind, subkind, title, summary, domain, key, t_start, t_end, salience, created_at, updated_at"

DROVI_SQL(kGraphNodeByID, "SELECT " STORE_GRAPH_NODE_COLUMNS " FROM node WHERE id = ?");
DROVI_SQL(kGraphNodeByKey, "SELECT " STORE_GRAPH_NODE_COLUMNS " FROM node WHERE key = ?");
// The (?*) is no SQL of its own: withMarks has to replace it with as many marks as the chunk has
// ids before the statement can run.
DROVI_SQL(kGraphNodesByID, "SELECT " STORE_GRAPH_NODE_COLUMNS " FROM node WHERE id IN (?*)");
// Each node has a row in node_vector; those without a vector are found by its index.
DROVI_SQL(kGraphNodesMissingEmbedding, "SELECT " STORE_GRAPH_NODE_COLUMNS
                                       " FROM node_vector JOIN node ON node.id = node_vector.node_id\n"
                                       "WHERE node_vector.embedding IS NULL LIMIT ?");

// The filtered node listing: one statement per filter (`filter`, "" for none) and order,
// and `name`, the five in the order of GraphStore::Order. Every place that orders by salience
// uses the node's event weight instead where one is stored.
#define STORE_GRAPH_NODE_LISTING(name, filter)                                                                     \
  DROVI_SQL(name##SalienceThenRecent, "SELECT " STORE_GRAPH_NODE_COLUMNS " FROM node " filter                      \
                                      " ORDER BY coalesce(weight, salience) DESC, updated_at DESC LIMIT ?");       \
  DROVI_SQL(name##SalienceThenID, "SELECT " STORE_GRAPH_NODE_COLUMNS " FROM node " filter                          \
                                  " ORDER BY coalesce(weight, salience) DESC, id LIMIT ?");                        \
  DROVI_SQL(name##SubkindThenID,                                                                                   \
            "SELECT " STORE_GRAPH_NODE_COLUMNS " FROM node " filter " ORDER BY subkind, id LIMIT ?");              \
  DROVI_SQL(name##ID, "SELECT " STORE_GRAPH_NODE_COLUMNS " FROM node " filter " ORDER BY id LIMIT ?");             \
  DROVI_SQL(name##TimeStart, "SELECT " STORE_GRAPH_NODE_COLUMNS " FROM node " filter " ORDER BY t_start LIMIT ?"); \
  constexpr DROVI_FILE_STATEMENT name[] = {name##SalienceThenRecent, name##SalienceThenID, name##SubkindThenID,    \
                                           name##ID, name##TimeStart}

// Each use makes five statements and the array that holds them. Where a filter has several marks,
// they stand in the order kind, subkind, then the pattern twice, with the limit last; nodes() adds
// its parameters in that same order.
STORE_GRAPH_NODE_LISTING(kGraphNodesAll, "");
STORE_GRAPH_NODE_LISTING(kGraphNodesOfKind, "WHERE kind = ?");
STORE_GRAPH_NODE_LISTING(kGraphNodesOfSubkind, "WHERE subkind = ?");
STORE_GRAPH_NODE_LISTING(kGraphNodesOfKindAndSubkind, "WHERE kind = ? AND subkind = ?");
STORE_GRAPH_NODE_LISTING(kGraphNodesFound, "WHERE (title LIKE ? OR summary LIKE ?)");
STORE_GRAPH_NODE_LISTING(kGraphNodesOfKindFound, "WHERE kind = ? AND (title LIKE ? OR summary LIKE ?)");
STORE_GRAPH_NODE_LISTING(kGraphNodesOfSubkindFound, "WHERE subkind = ? AND (title LIKE ? OR summary LIKE ?)");
STORE_GRAPH_NODE_LISTING(kGraphNodesOfKindAndSubkindFound,
                         "WHERE kind = ? AND subkind = ? AND (title LIKE ? OR summary LIKE ?)");

// The listings by filter: bit 1 a kind, bit 2 a subkind, bit 4 a search text.
constexpr const DROVI_FILE_STATEMENT* kGraphNodeListings[8] = {
    kGraphNodesAll,   kGraphNodesOfKind,      kGraphNodesOfSubkind,      kGraphNodesOfKindAndSubkind,
    kGraphNodesFound, kGraphNodesOfKindFound, kGraphNodesOfSubkindFound, kGraphNodesOfKindAndSubkindFound,
};

DROVI_SQL(kGraphAllEmbeddings,
          "SELECT n.id AS id, n.kind AS kind, n.subkind AS subkind, v.embedding AS embedding\n"
          "FROM node_vector AS v JOIN node AS n ON n.id = v.node_id WHERE v.embedding IS NOT NULL");

// One half reads the edges leaving the node, the other those arriving, each joined to the node at
// the far end. An edge from a node to itself is therefore listed twice, once in each direction.
// Sorting by abs(weight) puts a link of -0.9 ahead of one of 0.5.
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
// The same result as the statement above with the bound list on the other side. Both name their
// columns r and c from the caller's point of view, so weights() reads either one alike.
DROVI_SQL(kGraphWeightsByColumns,
          "SELECT src AS r, dst AS c, weight FROM edge WHERE dst IN (?*)\nUNION ALL\n"
          "SELECT dst AS r, src AS c, weight FROM edge WHERE src IN (?*)");
// In both halves f is the id that was asked for and t the node at the other end, whichever way the
// edge points.
DROVI_SQL(kGraphNeighbours,
          "SELECT src AS f, dst AS t, weight, relation FROM edge WHERE src IN (?*)\nUNION ALL\n"
          "SELECT dst AS f, src AS t, weight, relation FROM edge WHERE dst IN (?*)");
// The loadings, of every event or only of those with an edge into a list of targets.
#define STORE_GRAPH_LOADING_ROWS                                                    \
  "e.src AS s, e.dst AS d, e.weight AS w FROM edge e JOIN node n ON n.id = e.src\n" \
  "WHERE e.relation = ? AND n.kind = 'event' AND n.subkind = ?"
DROVI_SQL(kGraphLoadings, "SELECT " STORE_GRAPH_LOADING_ROWS);
// The subquery selects events, not edges: an event with one edge of the relation into the targets
// brings all its edges of that relation, including those to nodes outside the list. The relation
// is bound twice for this reason.
DROVI_SQL(kGraphLoadingsThrough,
          "SELECT " STORE_GRAPH_LOADING_ROWS " AND e.src IN (SELECT src FROM edge WHERE relation = ? AND dst IN (?*))");
// In ORDER BY, SQLite takes the result alias before the column, so `weight` there is the coalesced
// value and an event without a stored weight is ranked by its salience.
DROVI_SQL(kGraphSphereEvents,
          "SELECT id, title, coalesce(nature, '') AS nature, coalesce(weight, salience) AS weight, created_at FROM "
          "node\n"
          "WHERE kind = 'event' AND subkind = 'current' AND domain = ? ORDER BY weight DESC, created_at DESC LIMIT ?");
DROVI_SQL(kGraphCurrentEventTexts, "SELECT id, title, summary FROM node WHERE kind = 'event' AND subkind = 'current'");
// uses counts edges, not events: one event that both "involves" a place and is "from" it adds 2.
// The context is the alphabetically last title among those events, not the newest.
DROVI_SQL(kGraphRecentPlaces,
          "SELECT n.id AS id, n.title AS name, max(ev.title) AS context, count(*) AS uses FROM edge e\n"
          "JOIN node n ON n.id = e.dst JOIN node ev ON ev.id = e.src\n"
          "WHERE e.relation IN ('involves', 'from', 'affects') AND n.subkind = 'place'\n"
          "  AND ev.kind = 'event' AND ev.created_at > ?\n"
          "GROUP BY n.id ORDER BY uses DESC LIMIT ?");
// Finds the states that share an event with the place: `a` is any edge into the place, `b` an
// "involves" edge out of the same source. The count is of edge pairs, so two edges from one event
// into the place count its states twice.
DROVI_SQL(kGraphStatesBeside,
          "SELECT s.title AS name, count(*) AS n FROM edge a JOIN edge b ON b.src = a.src JOIN node s ON s.id = b.dst\n"
          "WHERE a.dst = ? AND b.relation = 'involves' AND s.subkind = 'state'\n"
          "GROUP BY s.id ORDER BY n DESC LIMIT 4");
// The order matters to weightExtremes, which takes the first rows as the heaviest and the last as
// the lightest.
DROVI_SQL(kWeighedRanking,
          "SELECT w.node_id AS id, n.title AS title, w.effective AS effective FROM weight w JOIN node n ON n.id = "
          "w.node_id\nORDER BY w.effective DESC");
DROVI_SQL(kNodeVectorOfNode, "SELECT embedding FROM node_vector WHERE node_id = ?");

#undef STORE_GRAPH_NODE_COLUMNS
#undef STORE_GRAPH_NODE_LISTING
#undef STORE_GRAPH_LOADING_ROWS

// A stored kind; any other text (and a missing one) reads as an entity.
NodeKind kindOrEntity(const std::string& text) { return nodeKindFromText(text).value_or(NodeKind::Entity); }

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
  // This is the stored salience even in listings sorted by the event weight, so the records may
  // look out of order by this field.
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

// The place of each listing order in a listing's five statements (GraphStore::Order's order).
std::size_t orderIndex(GraphStore::Order order) {
  // There is no default case, so a compiler can warn when an order is added without a place here.
  // The numbers must follow the array built in STORE_GRAPH_NODE_LISTING.
  switch (order) {
    case GraphStore::Order::SalienceThenRecent:
      return 0;
    case GraphStore::Order::SalienceThenID:
      return 1;
    case GraphStore::Order::SubkindThenID:
      return 2;
    case GraphStore::Order::ID:
      return 3;
    case GraphStore::Order::TimeStart:
      return 4;
  }
  // Reached only by a value outside the enumeration, which is listed by id.
  return 3;
}

}  // namespace

// ---- Nodes ------------------------------------------------------------------------------------

std::optional<Node> GraphStore::node(std::int64_t id) {
  return orEmpty([&]() -> std::optional<Node> {
    const Rows rows = db_.query(kGraphNodeByID, {id});
    if (rows.empty()) return std::nullopt;
    return readNode(rows.front());
  });
}

std::optional<Node> GraphStore::node(std::string_view key) {
  return orEmpty([&]() -> std::optional<Node> {
    const Rows rows = db_.query(kGraphNodeByKey, {key});
    if (rows.empty()) return std::nullopt;
    return readNode(rows.front());
  });
}

std::vector<Node> GraphStore::nodes(const std::vector<std::int64_t>& ids) {
  if (ids.empty()) return {};
  return orEmpty([&]() -> std::vector<Node> {
    const std::vector<std::int64_t> wanted = uniqueIDs(ids);
    std::unordered_map<std::int64_t, Node> byID;
    byID.reserve(wanted.size());
    // SQLite bounds the number of parameters of one statement, so a long list is asked for in
    // parts. The rows come back in no promised order, hence the map.
    for (std::span<const std::int64_t> chunk : idChunks(wanted)) {
      const Rows rows = db_.query(withMarks(kGraphNodesByID, chunk.size()), idParams(chunk));
      for (const Row& row : rows) {
        Node node = readNode(row);
        // Copied out first, so that the key passed to the map does not refer into the node being
        // moved.
        const std::int64_t id = node.id;
        byID.insert_or_assign(id, std::move(node));
      }
    }
    std::vector<Node> result;
    result.reserve(ids.size());
    // Walks the caller's list, not the reduced one, to give back its order and its repeats: {7, 3,
    // 7, 9} without a node 9 gives 7, 3, 7.
    for (std::int64_t id : ids) {
      const auto it = byID.find(id);
      // Copied rather than moved, since a repeated id needs the same node again.
      if (it != byID.end()) result.push_back(it->second);
    }
    return result;
  });
}

std::vector<Node> GraphStore::nodes(std::optional<NodeKind> kind, std::optional<std::string_view> subkind,
                                    std::string_view search, std::int64_t limit, Order order) {
  return orEmpty([&]() -> std::vector<Node> {
    // The bits choose the statement while params collects its values; each step must do both, or
    // the number of values no longer fits the marks.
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
    // A search of nothing but spaces and tabs counts as no search and leaves the listing
    // unfiltered.
    const std::string_view trimmed = text::trimmedSpacesAndTabs(search);
    if (!trimmed.empty()) {
      // The text goes in as a LIKE pattern: "%" and "_" in it act as wildcards.
      std::string pattern;
      pattern.reserve(trimmed.size() + 2);
      pattern.append("%").append(trimmed).append("%");
      filter |= 4;
      // Bound twice, once for the title and once for the summary.
      params.emplace_back(pattern);
      params.emplace_back(pattern);
    }
    params.emplace_back(limit);
    // A kind with a search text gives 1 | 4 = 5, the entry kGraphNodesOfKindFound, whose four
    // marks take the kind, the pattern twice and the limit. Order::TimeStart then picks its fifth
    // statement, at index 4.
    return readNodes(db_.query(kGraphNodeListings[filter][orderIndex(order)], params));
  });
}

std::vector<SphereEvent> GraphStore::sphereEvents(std::string_view sphere, std::int64_t limit) {
  return orEmpty([&] {
    const Rows rows = db_.query(kGraphSphereEvents, {sphere, limit});
    std::vector<SphereEvent> events;
    events.reserve(rows.size());
    for (const Row& row : rows) {
      events.push_back(
          {row.int64("id"), row.text("title"), row.text("nature"), row.real("weight"), row.date("created_at")});
    }
    return events;
  });
}

std::vector<GraphStore::EventText> GraphStore::currentEventTexts() {
  return orEmpty([&] {
    std::vector<EventText> events;
    db_.forEachRow(kGraphCurrentEventTexts, {}, [&](const Row& row) {
      // Columns are read by position in the order of the SELECT. The views are copied into strings
      // because they show the current row only, and the walk moves on.
      events.push_back({row.int64(0), std::string(row.textView(1)), std::string(row.textView(2))});
    });
    return events;
  });
}

// ---- Node vectors -----------------------------------------------------------------------------

std::vector<Node> GraphStore::nodesMissingEmbedding(std::int64_t limit) {
  return orEmpty([&] { return readNodes(db_.query(kGraphNodesMissingEmbedding, {limit})); });
}

std::vector<GraphStore::EmbeddedNode> GraphStore::allEmbeddings() {
  return orEmpty([&]() -> std::vector<EmbeddedNode> {
    // Row by row, so that the blobs of a large graph are not held twice.
    std::vector<EmbeddedNode> result;
    db_.forEachRow(kGraphAllEmbeddings, {}, [&](const Row& row) {
      // The bare return below leaves only the visitor, so one unusable row is skipped and the walk
      // goes on.
      const auto blob = row.blobView("embedding");
      const std::optional<NodeKind> kind = nodeKindFromText(row.textView("kind"));
      // Here a kind outside the four is left out rather than read as an entity.
      if (!blob || !kind) return;
      result.push_back({row.int64("id"), *kind, row.text("subkind"), Vector::floats(*blob)});
    });
    return result;
  });
}

// No row, a row without an embedding and a database error all give nothing; a caller cannot tell
// them apart.
std::optional<std::vector<float>> GraphStore::nodeVector(std::int64_t id) {
  return orEmpty([&]() -> std::optional<std::vector<float>> {
    const Rows rows = db_.query(kNodeVectorOfNode, {id});
    if (rows.empty()) return std::nullopt;
    const auto blob = rows.front().blobView("embedding");
    if (!blob) return std::nullopt;
    return Vector::floats(*blob);
  });
}

// ---- Edges ------------------------------------------------------------------------------------

std::vector<NodeLink> GraphStore::links(std::int64_t of, std::int64_t limit) {
  return orEmpty([&]() -> std::vector<NodeLink> {
    // The node is bound once for each half of the union. The limit falls on the combined list, so
    // strong links of one direction can crowd out all of the other.
    const Rows rows = db_.query(kGraphLinks, {of, of, limit});
    std::vector<NodeLink> links;
    links.reserve(rows.size());
    for (const Row& row : rows) {
      NodeLink link;
      link.id = row.int64("id");
      link.otherID = row.int64("oid");
      link.otherTitle = row.text("otitle");
      // An unknown kind still gives a link here, as an entity, unlike in allEmbeddings, which
      // drops such nodes.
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

GraphStore::WeightMatrix GraphStore::weights(const std::vector<std::int64_t>& rows,
                                             const std::vector<std::int64_t>& columns) {
  if (rows.empty() || columns.empty()) return {};
  return orEmpty([&]() -> WeightMatrix {
    // The shorter list goes into the statements, in chunks; the other one filters the edges
    // that come back. (Binding both lists lets SQLite probe the (src, dst) index once for
    // every pair of ids, which is slow for long lists.) Each statement gives the edges row to
    // column before those column to row, as one statement over both lists would.
    const bool byRows = rows.size() <= columns.size();
    // Only the bound list needs its repeats removed: with unique keys, all edges of one cell
    // arrive in the same chunk. Two rows against three columns binds the rows; three rows against
    // two columns binds the columns.
    const std::vector<std::int64_t> keys = uniqueIDs(byRows ? rows : columns);
    const std::vector<std::int64_t>& others = byRows ? columns : rows;
    const std::unordered_set<std::int64_t> filter(others.begin(), others.end());
    WeightMatrix matrix;
    for (std::span<const std::int64_t> chunk : idChunks(keys)) {
      std::vector<SQLParam> params;
      // The same ids fill both IN lists of the statement, so each chunk is appended twice.
      params.reserve(2 * chunk.size());
      appendIDParams(params, chunk);
      appendIDParams(params, chunk);
      const StatementText sql = withMarks(byRows ? kGraphWeightsByRows : kGraphWeightsByColumns, chunk.size());
      for (const Row& row : db_.query(sql, params)) {
        const std::int64_t r = row.int64("r");
        const std::int64_t c = row.int64("c");
        // The statement checked only the bound side; the other end of the edge may be any node and
        // is tested here.
        if (!filter.contains(byRows ? c : r)) continue;
        const double weight = row.real("weight");
        // Checked before the matrix is touched, so a row without a usable weight gets no entry,
        // and a missing cell means no weight.
        if (weight == 0 || std::isnan(weight)) continue;
        auto& cells = matrix[r];
        const auto [cell, added] = cells.try_emplace(c, weight);
        // Edges of both directions share a cell, and the larger magnitude wins with its sign. With
        // row 1 and column 5, an edge 1 to 5 of 0.5 is stored first, then an edge 5 to 1 of -0.8
        // replaces it. On a tie the first one stays.
        if (!added && std::abs(weight) > std::abs(cell->second)) cell->second = weight;
      }
    }
    return matrix;
  });
}

std::vector<GraphStore::NeighbourEdge> GraphStore::neighbours(const std::vector<std::int64_t>& of) {
  if (of.empty()) return {};
  return orEmpty([&]() -> std::vector<NeighbourEdge> {
    // Repeats are dropped first: a repeated id in a later chunk would give its edges twice.
    const std::vector<std::int64_t> ids = uniqueIDs(of);
    std::vector<NeighbourEdge> result;
    for (std::span<const std::int64_t> chunk : idChunks(ids)) {
      std::vector<SQLParam> params;
      params.reserve(2 * chunk.size());
      appendIDParams(params, chunk);
      appendIDParams(params, chunk);
      const Rows rows = db_.query(withMarks(kGraphNeighbours, chunk.size()), params);
      for (const Row& row : rows) {
        // Nothing is merged or filtered here, unlike in weights(): zero weights and parallel edges
        // are kept, and an edge between two asked ids comes twice, once seen from each end.
        result.push_back({row.int64("f"), row.int64("t"), row.real("weight"), row.text("relation")});
      }
    }
    return result;
  });
}

GraphStore::WeightMatrix GraphStore::loadings(std::string_view relation, std::string_view subkind,
                                              const std::optional<std::vector<std::int64_t>>& through) {
  return orEmpty([&] {
    WeightMatrix result;
    // A later row of the same source and target replaces the earlier one (an event met
    // through two chunks of targets gives the same rows again).
    const auto take = [&](const Row& row) { result[row.int64("s")].insert_or_assign(row.int64("d"), row.real("w")); };
    // No list at all means every event of the subkind.
    if (!through) {
      db_.forEachRow(kGraphLoadings, {relation, subkind}, take);
      return result;
    }
    const std::vector<std::int64_t> targets = uniqueIDs(*through);
    for (std::span<const std::int64_t> chunk : idChunks(targets)) {
      // The order follows the marks: relation and subkind for the outer query, the relation again
      // for the subquery, then the targets.
      std::vector<SQLParam> params = {relation, subkind, relation};
      appendIDParams(params, chunk);
      db_.forEachRow(withMarks(kGraphLoadingsThrough, chunk.size()), params, take);
    }
    return result;
  });
}

// ---- The geocoder's candidates -------------------------------------------------------------

std::vector<GraphStore::PlaceCandidate> GraphStore::recentPlaces(TimePoint since, std::int64_t limit) {
  return orEmpty([&] {
    std::vector<PlaceCandidate> places;
    // The bound is strict: an event created exactly at `since` is not counted.
    for (const Row& row : db_.query(kGraphRecentPlaces, {since, limit})) {
      places.push_back({row.int64("id"), row.text("name"), row.text("context"), row.int64("uses")});
    }
    return places;
  });
}

std::vector<std::string> GraphStore::statesBeside(std::int64_t place) {
  return orEmpty([&] {
    std::vector<std::string> states;
    // Most shared first and four at most, both fixed in the statement.
    for (const Row& row : db_.query(kGraphStatesBeside, {place})) {
      states.push_back(row.text("name"));
    }
    return states;
  });
}

// ---- Weighed events ---------------------------------------------------------------------------

std::vector<GraphStore::WeighedNode> GraphStore::weightExtremes(std::size_t heaviest, std::size_t lightest) {
  // Read row by row, keeping only the two ends: the ranking holds every weighed event.
  std::vector<WeighedNode> top;
  // A deque, because the window drops its oldest entry at the front for nearly every row once it
  // is full.
  std::deque<WeighedNode> bottom;
  const bool read = withoutDatabaseError([&] {
    db_.forEachRow(kWeighedRanking, {}, [&](const Row& row) {
      if (top.size() < heaviest) top.push_back(WeighedNode{row.int64("id"), row.text("title")});
      // Must come before the size test: with lightest at 0 an empty window would count as full,
      // and popping from an empty deque is undefined.
      if (lightest == 0) return;
      // Keeps the last `lightest` rows seen; since the ranking falls, these are the lightest ones
      // when the walk ends.
      if (bottom.size() == lightest) bottom.pop_front();
      bottom.push_back(WeighedNode{row.int64("id"), row.text("title")});
    });
  });
  // An error partway leaves a window that ends in the middle of the ranking, so both ends are
  // dropped.
  if (!read) return {};
  // The result runs from heaviest to lightest. With A to E and 2 for each end it is A, B, D, E;
  // with only A, B and C the ends overlap and it is A, B, B, C.
  for (WeighedNode& node : bottom) top.push_back(std::move(node));
  return top;
}

}  // namespace drovi
