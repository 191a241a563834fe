#pragma once
// The program's database: opening and migration, the settings table and the typed queries.
//
// One Store per process, owned by the engine and shared by every thread. It has no lock of
// its own: every query goes through its SQLiteDB, whose recursive lock serialises it, so any
// operation may be called from any thread, also inside `db().transaction(...)`.
//
// Failure: the constructor throws. Apart from that, and from the few writers that say so,
// operations never throw: on a database error readers return empty results (no row, 0, an
// empty list) and writers drop the error. All of that goes through `orEmpty` below.
//
// Layout for contributors: queries are declared here in one section per table (or group of
// tables) and defined in one .cpp per section (store_settings.cpp, store_graph.cpp, ...).

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "drovi/database/sqlite_db.h"
#include "drovi/records/node.h"

namespace drovi {

class Store {
 public:
  // ---- Opening (store_open.cpp) -------------------------------------------------------------

  // Creates the file's folder chain (a bare file name means the current folder), opens the
  // database and migrates it to the current schema version.
  // Throws std::filesystem::filesystem_error when the folder cannot be made, SQLiteError when
  // the file cannot be opened or configured or a migration script fails.
  explicit Store(const std::string& path);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // $XDG_DATA_HOME (else ~/.local/share) + "Drovi/drovi.sqlite". When no database is there
  // and a legacy "Velmo/velmo.sqlite" exists beside it, the legacy file and its "-wal" and
  // "-shm" companions are moved into place together: when any move fails, the ones already
  // made are undone and the legacy files stay where they were. File-system errors are
  // ignored; throws std::runtime_error only when there is no home folder at all.
  static std::string defaultPath();

  // The normaliser of titles into identifiers (node keys and other keys made from titles):
  // lower-cased; letters, marks and numbers of every script kept; every run of other
  // characters one "-", none at the start; trailing hyphens removed; then cut to at most 96
  // user-perceived characters (so a cut right after a hyphen may end the slug with one). Pure.
  static std::string slug(std::string_view text);

  // The connection, for queries of other subsystems and for transactions spanning several
  // store operations.
  SQLiteDB& db() const { return *db_; }

  // ---- Settings: table kv (store_settings.cpp) -----------------------------------------------
  // Text values under dotted lower-case keys, read afresh on every call (nothing is cached).

  // The stored text, or absent (also for a value that is not text, or a database error).
  std::optional<std::string> get(std::string_view key);
  // Stores `value` under `key`, replacing an earlier one; a database error is dropped.
  void set(std::string_view key, std::string_view value);

  // ---- Graph: nodes and edges (store_graph.cpp) ----------------------------------------------
  // Tables node and edge. A node is known again by its key: the kind's raw value, ":" and
  // slug(title), unless the writer gives a key; a known node only ever gains a longer summary.
  // An edge is known by (src, dst, relation); its weight lies in [-1, 1], its confidence in
  // [0, 1]. Stored vectors use the form of graph/vector.h; NULL means "no vector yet". Lists
  // of ids of any length are bound in chunks (database/id_chunks.h). Only upsertNode throws.

  // One node's stored vector, for the vector index.
  struct EmbeddedNode {
    std::int64_t id = 0;
    NodeKind kind = NodeKind::Entity;
    std::string subkind;
    std::vector<float> vector;
    bool operator==(const EmbeddedNode&) const = default;
  };

  // What upsertNode found or made.
  struct NodeUpsert {
    std::int64_t id = 0;
    bool created = false;
    bool operator==(const NodeUpsert&) const = default;
  };

  // Orders of the filtered node listing. Wherever an order names salience, a node's event
  // weight (column weight) counts in its place where one is stored.
  enum class NodeOrder {
    SalienceThenRecent,  // salience DESC, updated_at DESC
    SalienceThenID,      // salience DESC, id
    SubkindThenID,       // subkind, id
    ID,                  // id
    TimeStart,           // t_start (nodes without a start first)
  };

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

  // Finds the node by `key` (when given, used unchanged) or by toText(kind) + ":" + slug(title),
  // in one transaction with the write: a known node gets `summary` and a new updated_at only
  // when `summary` has more characters than its stored one, and nothing else of it changes
  // (not even its kind); an unknown node is inserted with every value and now as both times.
  // Throws SQLiteError.
  NodeUpsert upsertNode(NodeKind kind, std::string_view subkind, std::string_view title, std::string_view summary,
                        std::string_view domain, std::optional<std::string_view> key, std::optional<double> tStart,
                        std::optional<double> tEnd, double salience);
  // The node with this id, or with exactly this key; a stored kind outside the four reads as
  // an entity.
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
                          std::string_view search, std::int64_t limit, NodeOrder order);
  // Moves the salience the share `by` of the way toward 1 (never above 1; a negative share
  // lowers it) and stamps updated_at.
  void bumpSalience(std::int64_t id, double by);
  // Stores the node's vector; an empty vector stores an empty blob, which counts as a vector.
  void setEmbedding(std::int64_t nodeID, std::span<const float> vector);
  // At most `limit` nodes without a vector, in no particular order.
  std::vector<Node> nodesMissingEmbedding(std::int64_t limit);
  // Every stored node vector; rows whose embedding is not a blob or whose kind is not one of
  // the four are left out.
  std::vector<EmbeddedNode> allEmbeddings();
  // Deletes the node; the schema's cascades delete its edges (both ways) and its weight row.
  // Signals and trace rows that name it keep the id.
  void deleteNode(std::int64_t id);

  // Inserts the edge, or merges it into the existing one of the same (src, dst, relation):
  // the weight by `merge`, the higher confidence, the new provenance, the new rationale
  // unless it is empty; created_at stays. Nothing is written when src == dst or when either
  // end names no node. Weight is clamped to [-1, 1], confidence to [0, 1]; a NaN becomes 1.
  void upsertEdge(std::int64_t src, std::int64_t dst, std::string_view relation, double weight, double confidence,
                  std::string_view provenance, std::string_view rationale, EdgeMerge merge);
  // The node's edges in both directions, strongest magnitude first; `limit` counts both.
  std::vector<NodeLink> links(std::int64_t of, std::int64_t limit);
  // For each (row, column) pair joined by an edge either way, the weight of largest magnitude
  // (on a tie the edge from row to column stays); zero and NaN weights leave no entry.
  WeightMatrix weights(const std::vector<std::int64_t>& rows, const std::vector<std::int64_t>& columns);
  // Every edge touching the set, turned to start inside it; an edge between two members comes
  // once from each end. Not merged or sorted.
  std::vector<NeighbourEdge> neighbours(const std::vector<std::int64_t>& of);

 private:
  // Runs `fn` and returns its result; a SQLiteError becomes the empty value of the result
  // type (for void: nothing). The one place where store operations swallow database errors.
  template <class Fn>
  static auto orEmpty(Fn&& fn) -> std::invoke_result_t<Fn&> {
    using Result = std::invoke_result_t<Fn&>;
    try {
      return fn();
    } catch (const SQLiteError&) {
      if constexpr (!std::is_void_v<Result>) return Result{};
    }
  }

  std::shared_ptr<SQLiteDB> db_;
};

}  // namespace drovi
