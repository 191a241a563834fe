#pragma once
// The node vectors as the vector index reads them, and the generation that tells it whether
// a copy of them it holds is still current.
//
// The vectors live in table node_vector, one row per node (its embedding null when the node
// has no vector), apart from the node rows, which stay small. Triggers on the node table
// make a node's row when the node is made, move it with the node's id and delete it with the
// node, whatever the connection's foreign-key setting.
//
// The generation is an integer in the settings table (kv) that moves on with every change to
// a stored node vector: triggers on the two tables (made by the schema's script 16, and
// again by `watch` on a file that has lost them) move it on in the
// statement that writes the row, so in that row's transaction, whichever code, process or
// program version writes it: a vector stored, changed or removed; a change of the id, kind
// or subkind of a node that has one; the deletion of one. Each step is
// a random amount from 1 to 2^32, and a new generation starts at a random value, so that a
// generation names one state of the vectors: a transaction rolled back and followed by other
// writes, or a database copied over by another, does not come back to a generation a copy was
// made at. Beside each step the triggers log the node's id under a key ordered by generation,
// so that a reader at an older generation can read just the rows changed since; `prune`
// drops the log up to a generation once a full copy at that generation exists, and records
// how far it dropped it.
//
// Failure: every operation throws SQLiteError when a statement fails (DatabaseDamagedError
// for a damaged file); none drops an error, since an unread generation must not pass for an
// unchanged one. The caller decides.
//
// Thread safety: every operation may be called from any thread; each statement takes the
// database's lock for its own duration, `watch` and `prune` hold it for their transaction.
// Lifetime: keeps a reference to the database, which must outlive it; cheap to make.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "drovi/database/sqlite_db.h"

namespace drovi {

class VectorStore {
 public:
  explicit VectorStore(SQLiteDB& db) : db_(db) {}

  // Where the vectors stand: the generation (absent only when its row was removed, until
  // `watch`) and how far the log of changes has been pruned (0 when never).
  struct State {
    std::optional<std::int64_t> generation;
    std::int64_t pruned = 0;
    bool operator==(const State&) const = default;
  };
  State state();

  // Whether the six triggers that keep the vector table and move the generation on are there.
  bool watching();
  // Makes the triggers (those present are kept), gives each node without a vector row one,
  // moves the generation on (or starts it) and marks the log pruned up to it, in one
  // transaction: a reader at any earlier generation then reads every vector afresh, since
  // changes made while the triggers were missing are in no log. Returns the new state.
  State watch();

  // The number of changes logged after generation `after` up to and including `through`.
  std::int64_t changeCount(std::int64_t after, std::int64_t through);
  // Whether the vectors passed through `generation` in this database's history as the log
  // shows it now: it is where `state` marks the log pruned, or a change is logged under it. A
  // generation that was rolled back, or that a copy took from another database since put in
  // place of this one, is none of them; the log holds none of the changes that lead away from
  // it, so nothing at it may be brought up to date from the log.
  bool passedThrough(std::int64_t generation, const State& state);
  // The ids of the nodes changed after `after` up to and including `through`, in the order of
  // their changes; an id changed twice comes twice.
  std::vector<std::int64_t> changedNodes(std::int64_t after, std::int64_t through);

  // One stored node as read: its id, kind and subkind texts and its embedding's bytes (absent
  // when the cell holds no blob). The views last until the sink returns.
  using StoredSink = std::function<void(std::int64_t id, std::string_view kind, std::string_view subkind,
                                        std::optional<std::span<const std::uint8_t>> embedding)>;
  // Every node with an embedding, in the order of their ids, read row by row.
  void forEachStored(const StoredSink& sink);
  // The nodes among `ids` that exist, embedding or not, in no particular order.
  void forEachStored(std::span<const std::int64_t> ids, const StoredSink& sink);

  // The length in bytes of the first stored node vector by id that is not empty, the one the
  // vector index takes its dimension from; 0 when no node has one.
  std::int64_t firstVectorBytes();

  // Drops the log up to and including generation `through` and records it as pruned that far
  // (a record never moves back), in one transaction.
  void prune(std::int64_t through);
  // Drops up to `limit` of the oldest logged changes up to and including generation `through`,
  // oldest first, and records nothing: a reader at a generation whose change is dropped no
  // longer finds it passed through (it reads every vector afresh), and one at a later
  // generation still finds every change after its own. Returns how many were dropped: so that
  // a long log goes in short transactions before a prune that must be short.
  std::int64_t dropOldestChanges(std::int64_t through, std::int64_t limit);

 private:
  SQLiteDB& db_;
};

}  // namespace drovi
