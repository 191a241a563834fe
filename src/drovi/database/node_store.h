#pragma once
// Writes of the knowledge graph: its nodes (table node), their vectors (table node_vector)
// and the edges between them (table edge), each stamped with the time of the clock the store
// is given. The graph's reads are GraphStore's (graph_store.h).
//
// A node is known again by its key: the kind's raw value, ":" and slug(title) (store.h),
// unless the writer gives a key; a known node only ever gains a longer summary (this store's
// `upsert` is the one place of that rule, which the seed, the extraction's apply, placing and
// the historical corpus share). An edge is known by (src, dst, relation); its weight lies in
// [-1, 1], its confidence in [0, 1].
//
// Failure: every write throws SQLiteError (nothing of that call is written then), but for
// linkInvolves, which gives nothing when it could not write. A damaged database file
// (DatabaseDamagedError) and a fault in a statement's reading (ColumnError) always pass
// through.
//
// Thread safety: every operation may be called from any thread, also inside a transaction of
// the database; each statement (and an upsert's transaction) takes the database's lock for
// its own duration. Lifetime: the store keeps references to the database and the clock,
// which must outlive it; it is cheap to make one where it is needed. A store made without a
// clock (for another store that writes these tables inside its own work) makes only the
// writes that stamp no time; upsert, bumpSalience, upsertEdge and linkInvolves on it throw
// std::logic_error.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "drovi/database/sqlite_db.h"
#include "drovi/database/unstamped_clock.h"
#include "drovi/platform/clock.h"
#include "drovi/records/node.h"

namespace drovi {

class NodeStore {
 public:
  NodeStore(SQLiteDB& db, const Clock& clock) : db_(db), clock_(clock) {}
  // For the writes that stamp no time.
  explicit NodeStore(SQLiteDB& db) : db_(db), clock_(unstampedClock()) {}

  // ---- Nodes ----------------------------------------------------------------------------------

  // A node to find by its key, or to make with these values.
  struct KeyedNode {
    NodeKind kind = NodeKind::Entity;
    std::string_view subkind;
    std::string_view title;
    std::string_view summary;
    std::string_view domain;
    std::string_view key;
    std::optional<double> tStart;
    std::optional<double> tEnd;
    double salience = 0;
  };
  // What an upsert found or made.
  struct Upserted {
    std::int64_t id = 0;
    bool created = false;
    bool operator==(const Upserted&) const = default;
  };
  // Finds the node by exactly `node.key`, in one transaction with the write: a known node
  // gets `node.summary` and now as updated_at only when that summary has more characters
  // than its stored one, and nothing else of it changes (not even its kind); an unknown node
  // is inserted with every value and now as both times. The texts are stored as given (the
  // database only drops their control characters). Throws SQLiteError.
  Upserted upsert(const KeyedNode& node);
  // As above for a node from outside texts: the title and summary are first cleaned of
  // controls and capped (platform/outside_text.h: kTitleBytes, kSummaryBytes), and the key,
  // when none is given, is toText(kind) + ":" + slug of the cleaned title. Throws SQLiteError.
  Upserted upsert(NodeKind kind, std::string_view subkind, std::string_view title, std::string_view summary,
                  std::string_view domain, std::optional<std::string_view> key, std::optional<double> tStart,
                  std::optional<double> tEnd, double salience);
  // Moves the salience the share `by` of the way toward 1 (never above 1; a negative share
  // lowers it) and stamps updated_at. Throws SQLiteError.
  void bumpSalience(std::int64_t id, double by);
  // Sets the node's nature unless it has one. Throws SQLiteError.
  void setNatureIfUnset(std::int64_t id, std::string_view nature);
  // Writes each (event id, kind's stored text) onto its node, in order, in one transaction,
  // which is begun and committed also for an empty list: the evidence classification's
  // answer. Returns how many were written (one per entry, whether or not its node exists).
  // Throws SQLiteError; nothing is written then.
  std::int64_t setNatures(std::span<const std::pair<std::int64_t, std::string>> natures);
  // Sets the node's event weight (node.weight), as the weighing writes it beside the event's
  // weight row. Throws SQLiteError.
  void setWeight(std::int64_t id, double weight);
  // The same for many nodes, as (id, weight), a few hundred to a statement. Throws SQLiteError;
  // the caller's transaction decides what stays of the statements that ran.
  void setWeights(std::span<const std::pair<std::int64_t, double>> weights);
  // The indexes of nodes that hold the weight for the readers of rankings, which every weight
  // written moves an entry of.
  struct WeightIndexes {
    bool eventTime = false;  // node_event_time
    bool sphere = false;     // node_sphere
    bool any() const { return eventTime || sphere; }
    bool operator==(const WeightIndexes&) const = default;
  };
  // Drops those of the indexes of nodes that hold the weight that the database has, for a write
  // of most nodes' weights: moving each node's entries costs more than making both indexes again
  // once the weights are written. The caller makes them again (remakeWeightIndexes): before its
  // transaction commits, or, of a write in several transactions, after the last one, however
  // it ends; rolled back, the drop leaves them as they were. Returns those it dropped. Throws
  // SQLiteError.
  WeightIndexes setAsideWeightIndexes();
  // Makes the indexes named again, as the schema makes them. Throws SQLiteError.
  void remakeWeightIndexes(WeightIndexes indexes);
  // Those of the indexes of nodes that hold the weight that the database lacks. Throws
  // SQLiteError.
  WeightIndexes missingWeightIndexes();
  // The number of nodes. Throws SQLiteError.
  std::int64_t nodeCount();
  // Files the node under the subkind "place" unless it is a place or a state already. Throws
  // SQLiteError.
  void fileAsPlace(std::int64_t id);
  // Stores the node's vector; an empty vector stores an empty blob, which counts as a vector.
  // Throws SQLiteError. Writes as it is told: for the rebuild's own steps and fixtures; a
  // vector an embedder made goes through the overload with its backend.
  void setEmbedding(std::int64_t nodeID, std::span<const float> vector);
  // As above, for a vector made by the embedding backend `backend`: stored only while that is
  // the stored backend (SettingsStore::storesVectorsOf), checked in the write's transaction;
  // false, and the node left as it was, when another backend is stored. Throws SQLiteError.
  bool setEmbedding(std::int64_t nodeID, std::span<const float> vector, std::string_view backend);
  // Removes every node's vector (the rows stay), so that each is embedded again. Throws
  // SQLiteError.
  void forgetVectors();
  // Gives every node the vector `backend` staged for it in staged_vector (none when there is
  // none): the last step of a rebuild (EmbeddingStore::putStagedInPlace). Throws SQLiteError.
  void takeStagedVectors(std::string_view backend);
  // Gives each node without a vector row an empty one: the rows of the nodes written while
  // the trigger that makes them was missing. Throws SQLiteError.
  void addMissingVectorRows();
  // Deletes the node. The schema's cascades and triggers take its edges (both ways), its
  // vector and its weight row along and note the change for the keyword index and the vector
  // copy; signals and trace rows that name it keep the id, which then names no node. An id
  // without a node changes nothing. For a host application: no command deletes a node.
  // Throws SQLiteError.
  void deleteNode(std::int64_t id);

  // ---- Edges ----------------------------------------------------------------------------------

  // Inserts the edge, or merges it into the existing one of the same (src, dst, relation):
  // the weight by `merge`, the higher confidence, the new provenance, the new rationale
  // unless it is empty; created_at stays. Nothing is written when src == dst or when either
  // end names no node. Weight is clamped to [-1, 1], confidence to [0, 1]; a NaN becomes 1.
  // The rationale is cleaned of controls and capped at outside_text::kJudgementBytes. Throws
  // SQLiteError.
  void upsertEdge(std::int64_t src, std::int64_t dst, std::string_view relation, double weight, double confidence,
                  std::string_view provenance, std::string_view rationale, EdgeMerge merge);
  // Deletes the edge of (src, dst, relation), if there is one. Throws SQLiteError.
  void deleteEdge(std::int64_t src, std::int64_t dst, std::string_view relation);

  // ---- The place links (placing events on the map; their reads are PlaceLinkStore's) ---------

  // Links event -> node with an "involves" edge in one statement: a new edge gets `weight`,
  // `confidence`, `provenance`, `rationale` and now as its creation time; an existing one is
  // raised by `raise` (to at most 1, or to `raise` when its weight is no number) with its
  // confidence at least `minConfidence`, and keeps its provenance and rationale. Returns the
  // edge's weight now, or nothing when it could not be written.
  std::optional<double> linkInvolves(std::int64_t event, std::int64_t node, double weight, double confidence,
                                     std::string_view provenance, std::string_view rationale, double raise,
                                     double minConfidence);
  // Deletes every edge of provenance "map search" or "dateline". Throws SQLiteError.
  void deleteMapLinks();

 private:
  SQLiteDB& db_;
  const Clock& clock_;
};

}  // namespace drovi
