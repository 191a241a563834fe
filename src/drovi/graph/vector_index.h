#pragma once
// VectorIndex: nearest-neighbour search over the embedded graph nodes. One row per node (id,
// kind, subkind, vector), all vectors in one contiguous row-major matrix of 32-bit floats.
// A search scores the rows against a query by dot product (the cosine similarity, since
// every stored vector has unit length), adds per-node boosts, filters, optionally raises
// the minimum score by a z-score over the candidates, and returns the best hits first.
//
// The dimension is fixed by the first vector accepted after creation or by the first node of
// a `load`; vectors of any other length are ignored by `add` and skipped by `load`, and a
// query of another length finds nothing. Nothing is persisted: the engine's start-up loads
// the index from the node table and every writer of node vectors adds what it stores.
//
// Thread safety: every member may be called from any thread; each holds the index's one lock
// for its whole run (searches included, which may score a large matrix on several threads of
// their own, all joined before the search returns). Never fails (beyond memory); bad input gives no
// hits rather than an error.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <limits>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "drovi/records/node.h"

namespace drovi {

class Store;

class VectorIndex {
 public:
  // One search result.
  struct Hit {
    std::int64_t id = 0;
    NodeKind kind = NodeKind::Entity;
    std::string subkind;
    double score = 0;  // dot product plus the node's boost
    double z = 0;      // (score - mean) / sd over the candidates; 0 unless computed
    // z / 3 limited to 0 ... 1.
    double relevance() const;
    bool operator==(const Hit&) const = default;
  };

  struct SearchOptions {
    std::optional<NodeKind> kind;        // only rows of this kind; absent: any
    std::optional<std::string> subkind;  // only rows of exactly this subkind; absent: any
    size_t limit = 10;                   // at most this many hits
    std::unordered_set<std::int64_t> excluding;  // ids left out
    // Hits scoring below this are dropped (a score equal to it stays).
    double minScore = -std::numeric_limits<double>::infinity();
    // With 8 or more candidates, raises the minimum to mean + minZ × sd when that is higher.
    std::optional<double> minZ;
    std::unordered_map<std::int64_t, double> boost;  // added to the score of these ids
  };

  // `searchThreads` bounds the threads one search scores the matrix with (0: one per
  // processor, at most 4, about where memory bandwidth runs out). Small indexes are always
  // scored on the calling thread alone.
  explicit VectorIndex(size_t searchThreads = 0);
  ~VectorIndex();
  VectorIndex(const VectorIndex&) = delete;
  VectorIndex& operator=(const VectorIndex&) = delete;

  // Discards every row, takes the dimension from the first node's vector (0 when there is
  // none, which loads nothing), and appends the nodes in order, skipping vectors of another
  // length. A repeated id replaces its earlier row in place. `nodes` is a sized range of
  // records with the fields `id`, `kind`, `subkind` and `vector` (a contiguous range of
  // floats), such as the store's list of embedded nodes.
  template <class Nodes>
  void load(const Nodes& nodes);

  // Receives one node in its stored form (Vector::floats reads the blob) during loadStored.
  using StoredNodeSink = std::function<void(std::int64_t id, NodeKind kind, std::string_view subkind,
                                            std::span<const std::uint8_t> blob)>;
  // As load(), from nodes handed over one at a time: `produce` calls the sink once per node,
  // in order, and each blob is decoded straight into the index's matrix, so no second copy
  // of all the vectors is ever held. `expectedRows` (an estimate; 0 when unknown) sizes the
  // matrix once. `produce` runs without the index's lock (it may read the database while
  // another thread holds the database and adds to the index); the new rows replace the old
  // ones at once when it returns. When `produce` throws, the index is left as it was.
  void loadStored(const std::function<void(const StoredNodeSink&)>& produce, size_t expectedRows = 0);

  // The engine's start-up load: loadStored() over the rows Store::allEmbeddings() reads
  // ("SELECT id, kind, subkind, embedding FROM node WHERE embedding IS NOT NULL", the same
  // rows in the same order, those of a kind outside the four left out), stepped through the
  // store's connection without holding them as a list. On a database error the index is
  // left as it was. Holds the database's lock for the walk, never the index's.
  void load(Store& store);

  // Inserts the row of `id`, or replaces its vector, kind and subkind in place (keeping its
  // position). A vector of another length than the index's is ignored; the first vector of
  // an empty index fixes the dimension.
  void add(std::int64_t id, NodeKind kind, std::string_view subkind, std::span<const float> vector);

  // The hits for `query`, best first, equal scores in row order (the order in which the
  // nodes were loaded or added). Candidates are the rows passing the kind, subkind and
  // excluded-id filters whose score is finite; with 8 or more of them each hit's z is
  // computed (when the spread is above 0). Empty when the index is empty or the query's
  // length differs from the dimension.
  std::vector<Hit> search(std::span<const float> query, const SearchOptions& options) const;

  // A copy of the row of `id`, or nothing.
  std::optional<std::vector<float>> vector(std::int64_t id) const;

  // The rows of many ids at once, under one lock: `found` lists the positions in `ids` that
  // have a row, in order, and `matrix` holds their vectors row-major (`dimension` floats each).
  struct Gathered {
    size_t dimension = 0;
    std::vector<size_t> found;
    std::vector<float> matrix;
  };
  Gathered gather(std::span<const std::int64_t> ids) const;

  size_t count() const;
  size_t dimension() const;

 private:
  using Row = std::uint32_t;
  using SubkindCode = std::uint32_t;

  // Everything the lock guards. A load builds a new table without the lock and swaps it in.
  struct Table {
    std::vector<std::int64_t> ids;
    std::vector<NodeKind> kinds;
    std::vector<SubkindCode> subkinds;  // codes into subkindNames
    std::vector<float> matrix;          // rows × dimension, row-major
    size_t dimension = 0;
    std::unordered_map<std::int64_t, Row> positions;
    std::vector<std::string> subkindNames;
    std::unordered_map<std::string, SubkindCode> subkindCodes;

    void reserve(size_t rows);
    SubkindCode code(std::string_view subkind);
    // Inserts or replaces the row of `id`; `vector` has `dimension` floats.
    void put(std::int64_t id, NodeKind kind, std::string_view subkind, const float* vector);
    // The same from a stored blob of 4 × `dimension` bytes.
    void putStored(std::int64_t id, NodeKind kind, std::string_view subkind, const std::uint8_t* blob);
    // The row of `id`, appended with unset floats when new; the caller fills them.
    float* rowFor(std::int64_t id, NodeKind kind, std::string_view subkind);
  };

  void swapIn(Table& table);
  // Fills scores_ with every row's dot product with `query` (lock held).
  void scoreAll(const float* query) const;

  size_t searchThreads_;
  mutable std::mutex lock_;
  Table table_;
  struct Candidate {
    double score;
    Row row;
  };
  mutable std::vector<Candidate> candidates_;  // scratch for `search`
  mutable std::vector<float> scores_;          // scratch for `search`: one per row
};

template <class Nodes>
void VectorIndex::load(const Nodes& nodes) {
  Table table;
  table.dimension = std::empty(nodes) ? 0 : std::size(std::begin(nodes)->vector);
  if (table.dimension > 0) {
    table.reserve(std::size(nodes));
    for (const auto& node : nodes) {
      if (std::size(node.vector) == table.dimension) table.put(node.id, node.kind, node.subkind, std::data(node.vector));
    }
  }
  swapIn(table);
}

}  // namespace drovi
