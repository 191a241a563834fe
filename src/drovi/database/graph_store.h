#pragma once
// Reads of the knowledge graph: its nodes (table node; the one place a node row is read into
// a `Node`), their vectors (table node_vector), its edges (table edge) and the cuts of them
// that callers above the store ask for by name. The graph's writes are NodeStore's
// (node_store.h); the place links placing keeps are PlaceLinkStore's (place_link_store.h).
//
// A node's stored kind outside the four reads as an entity, except in allEmbeddings, which
// leaves such rows out. Lists of ids of any length are bound in chunks (database/id_chunks.h).
//
// Failure: a statement that fails (SQLiteError) counts as no rows (no node, an empty list,
// no weights). A damaged database file (DatabaseDamagedError) and a fault in a statement's
// reading (ColumnError) pass through, as from every store reader.
//
// Thread safety: every operation may be called from any thread, also inside a transaction of
// the database; each statement takes the database's lock for its own duration. Lifetime: the
// store keeps a reference to the database, which must outlive it; it is cheap to make one
// where it is needed.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "drovi/database/sqlite_db.h"
#include "drovi/platform/clock.h"
#include "drovi/records/node.h"
#include "drovi/records/spheres.h"

namespace drovi {

class GraphStore {
 public:
  explicit GraphStore(SQLiteDB& db) : db_(db) {}

  // ---- Nodes ----------------------------------------------------------------------------------

  // Orders of the filtered node listing. Wherever an order names salience, a node's event
  // weight (column weight) counts in its place where one is stored.
  enum class Order {
    SalienceThenRecent,  // salience DESC, updated_at DESC
    SalienceThenID,      // salience DESC, id
    SubkindThenID,       // subkind, id
    ID,                  // id
    TimeStart,           // t_start (nodes without a start first)
  };

  // The node with this id, or with exactly this key.
  std::optional<Node> node(std::int64_t id);
  std::optional<Node> node(std::string_view key);
  // The nodes of `ids` in the order given: ids without a node left out, a repeated id giving
  // its node again.
  std::vector<Node> nodes(const std::vector<std::int64_t>& ids);
  // At most `limit` nodes of the kind (none: any) and subkind (none: any; "" matches only an
  // empty subkind) whose title or summary contains `search` (trimmed of spaces and tabs;
  // blank: no condition), which is a LIKE pattern: "%" and "_" in it act as wildcards, and
  // ASCII letters match either case.
  std::vector<Node> nodes(std::optional<NodeKind> kind, std::optional<std::string_view> subkind,
                          std::string_view search, std::int64_t limit, Order order);
  // The sphere's heaviest current events (domain = `sphere`), by coalesce(weight, salience)
  // and then newest first, at most `limit` (negative: no limit).
  std::vector<SphereEvent> sphereEvents(std::string_view sphere, std::int64_t limit);
  // Every current event as (id, title, summary), by id.
  struct EventText {
    std::int64_t id = 0;
    std::string title;
    std::string summary;
  };
  std::vector<EventText> currentEventTexts();

  // ---- Node vectors ---------------------------------------------------------------------------
  // Stored in the form of records/vector.h; NULL means "no vector yet".

  // One node's stored vector, for the vector index.
  struct EmbeddedNode {
    std::int64_t id = 0;
    NodeKind kind = NodeKind::Entity;
    std::string subkind;
    std::vector<float> vector;
    bool operator==(const EmbeddedNode&) const = default;
  };
  // At most `limit` nodes without a vector, in no particular order.
  std::vector<Node> nodesMissingEmbedding(std::int64_t limit);
  // Every stored node vector; rows whose embedding is not a blob or whose kind is not one of
  // the four are left out.
  std::vector<EmbeddedNode> allEmbeddings();
  // The node's stored vector; nothing when the node does not exist, has no vector yet or its
  // vector cell is no blob (or on a database error).
  std::optional<std::vector<float>> nodeVector(std::int64_t id);

  // ---- Edges ----------------------------------------------------------------------------------

  // An edge touching a set of nodes, turned so that `from` lies in the set.
  struct NeighbourEdge {
    std::int64_t from = 0;
    std::int64_t to = 0;
    double weight = 0;
    std::string relation;
    bool operator==(const NeighbourEdge&) const = default;
  };
  // Row id -> column id -> weight.
  using WeightMatrix = std::unordered_map<std::int64_t, std::unordered_map<std::int64_t, double>>;

  // The node's edges in both directions, strongest magnitude first; `limit` counts both.
  std::vector<NodeLink> links(std::int64_t of, std::int64_t limit);
  // For each (row, column) pair joined by an edge either way, the weight of largest magnitude
  // (on a tie the edge from row to column stays); zero and NaN weights leave no entry.
  WeightMatrix weights(const std::vector<std::int64_t>& rows, const std::vector<std::int64_t>& columns);
  // Every edge touching the set, turned to start inside it; an edge between two members comes
  // once from each end. Not merged or sorted.
  std::vector<NeighbourEdge> neighbours(const std::vector<std::int64_t>& of);
  // For every event node of `subkind` that is the source of an edge of `relation`: target id
  // -> edge weight (a weight that is not a number reads 0). One statement over the whole
  // edge set:
  // "SELECT e.src AS s, e.dst AS d, e.weight AS w FROM edge e JOIN node n ON n.id = e.src
  //  WHERE e.relation = ? AND n.kind = 'event' AND n.subkind = ?".
  // With `through`, only the events that have an edge of `relation` to at least one of those
  // nodes, each with all of its edges of `relation` as above; found from the targets' side,
  // so the cost follows their degree rather than the size of the graph. Any number of ids.
  WeightMatrix loadings(std::string_view relation, std::string_view subkind,
                        const std::optional<std::vector<std::int64_t>>& through = std::nullopt);

  // ---- The geocoder's candidates --------------------------------------------------------------

  // A place node linked from recent events.
  struct PlaceCandidate {
    std::int64_t id = 0;
    std::string name;
    // The greatest (byte order) title of the events linked to it.
    std::string context;
    std::int64_t uses = 0;
  };
  // Place nodes linked ("involves", "from", "affects") from events created after `since`,
  // the most linked first, at most `limit`.
  std::vector<PlaceCandidate> recentPlaces(TimePoint since, std::int64_t limit);
  // The titles of up to four state nodes that the events linked to the place also involve,
  // the most shared first.
  std::vector<std::string> statesBeside(std::int64_t place);

  // ---- Weighed events -------------------------------------------------------------------------

  // A weighed node: its id and title.
  struct WeighedNode {
    std::int64_t id = 0;
    std::string title;
  };
  // The ends of the ranking of weighed nodes by effective weight, heaviest first: the first
  // `heaviest` of the ranking, then its last `lightest`, in ranking order. A node among both
  // (a ranking shorter than the two together) comes twice.
  std::vector<WeighedNode> weightExtremes(std::size_t heaviest, std::size_t lightest);

 private:
  SQLiteDB& db_;
};

}  // namespace drovi
