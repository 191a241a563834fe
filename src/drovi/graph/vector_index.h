#pragma once
// VectorIndex: nearest-neighbour search over the embedded graph nodes. One row per node (id,
// kind, subkind, vector of 32-bit floats). A search scores the rows against a query by dot
// product (the cosine similarity, since every stored vector has unit length), adds per-node
// boosts, filters, optionally raises the minimum score by a z-score over the candidates, and
// returns the best hits first.
//
// Where the rows live. Attached to a store (`load(Store&)`, the engine's start-up), the index
// reads the vectors from the shared copy beside the database (graph/vector_file.h) through a
// small buffer per scoring thread, so every process that searches reads the same page-cache
// pages and none holds the vectors in memory of its own; only the rows added or changed since
// the copy was made (`add`, and changes read from the database) are held by the process
// itself, and a search scores only the rows of the kind and subkind it asks for, reading
// the copy only in the blocks that hold them (vector_file.h). Without a
// store (the other `load` forms and `add` alone) every row is held in one row-major matrix of
// the process, and nothing is persisted.
//
// Keeping step with the database. Every read of an attached index (search, vector, gather,
// count, dimension) first compares the generation the database holds for its vectors
// (database/vector_store.h; triggers on the node and vector tables move it on in the transaction of every
// vector write, whichever process makes it) with the one the index reflects. When they
// differ it reads the changes logged since, when they are few (at most 1,024 rows, or one in
// 128 of the copy's rows, held by the process) and the log shows that the database passed
// through the generation it starts from (not one rolled back, nor one of another database
// put in place of this one), else takes the copy another process made at
// the current generation, else makes one: the rows read in id order into a temporary file
// renamed over the old copy, with one builder at a time across processes (a flock) and the
// log pruned up to the new copy's generation. A copy that is missing, torn (its size,
// header or tables not matching their digests, or a row read not matching its own) or at
// another generation is never searched: a read that meets a torn row makes a new copy and
// reads again. When no file can be written beside the database, the copy is
// made in the process's memory instead. So a search sees every vector committed before it
// started, and the ones this process added itself; rows added with `add` but never stored
// last until the next copy is taken.
//
// The dimension is fixed by the first vector accepted after creation or by the first node of
// a `load` or copy (in id order); vectors of any other length are ignored by `add` and left
// out by `load`, and a query of another length finds nothing. Row order, which orders equal
// scores, is the nodes' id order for the rows of a copy (the order the node table gives them),
// then the rows added since in the order they came; a row replaced keeps its place.
//
// Thread safety: every member may be called from any thread. Each holds the index's one lock
// for its run (searches included, which may score on several threads of their own, all joined
// before the search returns); a read of an attached index first brings it up to date holding
// the database's lock (taken before the index's, never after), and `load(Store&)` is called
// with the database's lock or without any. Failure: a database error while bringing the index
// up to date leaves it as it was (and is retried at the next read); a damaged database file
// (DatabaseDamagedError) passes through every read of an attached index. Otherwise never fails
// (beyond memory: std::bad_alloc, also of a scoring thread, reaches the caller once every
// scoring thread has been joined); bad input gives no hits rather than an error.
//
// Lifetime: the store given to `load(Store&)` must outlive the index's reads until another
// `load` replaces its rows.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "drovi/graph/vector_file.h"
#include "drovi/records/node.h"

namespace drovi {

class SQLiteDB;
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
    std::optional<NodeKind> kind;                // only rows of this kind; absent: any
    std::optional<std::string> subkind;          // only rows of exactly this subkind; absent: any
    size_t limit = 10;                           // at most this many hits
    std::unordered_set<std::int64_t> excluding;  // ids left out
    // Hits scoring below this are dropped (a score equal to it stays).
    double minScore = -std::numeric_limits<double>::infinity();
    // With 8 or more candidates, raises the minimum to mean + minZ × sd when that is higher.
    std::optional<double> minZ;
    // Added to the score of these ids. Best in ascending ids (as Lexicon::scores gives them),
    // which a search walks beside its rows; in any other order it sorts a copy, and of an id
    // given twice the later value counts.
    std::vector<std::pair<std::int64_t, double>> boost;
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

  // The engine's start-up load: attaches the index to `store` (see above) and brings it up to
  // date, taking or making the shared copy of the rows as a first search would. The rows are
  // those the node table holds with a vector of one of the four kinds, in id order. On a
  // database error (or when no copy can be made) the index is left as it was, attached as
  // before. Takes the database's lock, then the index's.
  void load(Store& store);

  // Inserts the row of `id`, or replaces its vector, kind and subkind in place (keeping its
  // position). A vector of another length than the index's is ignored; the first vector of
  // an empty index fixes the dimension. Touches no database.
  void add(std::int64_t id, NodeKind kind, std::string_view subkind, std::span<const float> vector);

  // The hits for `query`, best first, equal scores in row order (see above). Candidates are
  // the rows passing the kind, subkind and excluded-id filters whose score is finite; with 8
  // or more of them each hit's z is computed (when the spread is above 0). Empty when the
  // index is empty or the query's length differs from the dimension. Only the rows of the
  // kind and subkind asked for are read.
  std::vector<Hit> search(std::span<const float> query, const SearchOptions& options) const;

  // A copy of the row of `id`, or nothing.
  std::optional<std::vector<float>> vector(std::int64_t id) const;

  // One row near a query, with its dot product.
  struct Neighbour {
    std::int64_t id = 0;
    float score = 0;
    bool operator==(const Neighbour&) const = default;
  };
  // For each of `queries` (row after row, `dimension` floats each; `own` names the node each
  // stands for), its `k` nearest rows of `kind` and `subkind`: those of the highest dot
  // product (Vector::dot of the query and the row, the value a search scores), best first,
  // equal scores in ascending ids, wherever the rows are held; the query's own row, and rows
  // scoring below `minScore` or not finite, are left out. Absent when the index cannot answer
  // for every row the database holds: `dimension` is not the index's (rows of that length are
  // not in it), the index could not be brought up to date with its database, or its copy
  // could not be read.
  std::optional<std::vector<std::vector<Neighbour>>> nearest(std::span<const float> queries,
                                                             std::span<const std::int64_t> own, size_t dimension,
                                                             NodeKind kind, std::string_view subkind, size_t k,
                                                             float minScore) const;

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
  static constexpr std::int64_t kNoRow = -1;

  // The rows the process holds itself: every row without a copy; with one, those added or
  // changed since the copy was made.
  struct Table {
    std::vector<std::int64_t> ids;
    std::vector<NodeKind> kinds;
    std::vector<SubkindCode> subkinds;   // codes into subkindNames
    std::vector<float> matrix;           // rows × dimension, row-major
    std::vector<std::int64_t> replaces;  // per row: the copy's row it stands for, or kNoRow
    std::vector<std::uint8_t> present;   // per row: 0 once the node has no row (it hides the copy's)
    size_t dimension = 0;
    std::unordered_map<std::int64_t, Row> positions;
    std::vector<std::string> subkindNames;
    std::unordered_map<std::string, SubkindCode> subkindCodes;

    void reserve(size_t rows);
    SubkindCode code(std::string_view subkind);
    // Inserts or replaces the row of `id`; `vector` has `dimension` floats. A new row stands
    // for the row of `id` in `copy`, if any.
    void put(std::int64_t id, NodeKind kind, std::string_view subkind, const float* vector,
             const VectorFile* copy = nullptr);
    // The same from a stored blob of 4 × `dimension` bytes.
    void putStored(std::int64_t id, NodeKind kind, std::string_view subkind, const std::uint8_t* blob,
                   const VectorFile* copy = nullptr);
    // The row of `id`, appended with unset floats when new; the caller fills them.
    float* rowFor(std::int64_t id, NodeKind kind, std::string_view subkind, const VectorFile* copy);
    // Hides the row of `id`, here or in `copy`.
    void remove(std::int64_t id, const VectorFile* copy);
  };

  // What a refresh must do beyond reading the generation: nothing more, or replace a torn
  // copy (with a new shared one, or one in this process's memory).
  enum class Refresh { current, repair, repairInMemory };
  // Thrown by a read that meets a torn row of the copy.
  struct Torn {};
  // A row a search may return, with its score.
  struct Candidate {
    double score;
    std::uint64_t order;    // place in row order
    std::int64_t tableRow;  // kNoRow: the copy's row `order`
  };
  // A search's excluded ids and boosts: as sorted rows of the copy, walked beside its rows,
  // and as flags and a map for the table's rows (a row of the table replaces the copy's row
  // of its id).
  struct SearchAdjustments {
    std::vector<Row> excluded;
    std::vector<std::uint8_t> excludedHere;  // per table row
    // The boosts in ascending ids, each id once: the options' own list when it is so, else
    // `sortedBoosts` (whose elements stay in place when the adjustments are moved). The
    // copy's rows are matched to them by id while they are walked, so a boost of every node
    // costs one pass beside the rows asked, not a lookup per boost.
    std::span<const std::pair<std::int64_t, double>> boosts;
    std::vector<std::pair<std::int64_t, double>> sortedBoosts;
    std::unordered_map<Row, double> boostsHere;
  };

  // Replaces every row (lock taken here) and the attachment.
  void install(Table& table, std::shared_ptr<const VectorFile> copy, SQLiteDB* db, std::string path,
               std::int64_t applied);
  // Brings an attached index up to date (the database's lock, then the index's). Returns
  // false when the database could not be read.
  bool refresh(Refresh mode) const;
  bool refreshHeld(SQLiteDB& db, const std::string& path, Refresh mode) const;
  // Runs `read` under the index's lock after bringing the index up to date; when it meets a
  // torn row (Torn), repairs the copy and runs it again, twice at most (then: nothing).
  template <class Read>
  auto readFresh(Read&& read) const -> std::invoke_result_t<Read&>;
  // The row of `id` (lock held): its floats (in the table, or read into `buffer`), or null
  // when it has none; throws Torn.
  const float* rowOf(std::int64_t id, std::vector<float>& buffer) const;
  size_t rowCount() const;  // lock held
  // The copy's rows the table stands for, ascending (lock held).
  const std::vector<Row>& hidden() const;
  // A search, lock held; throws Torn.
  std::vector<Hit> searchHeld(std::span<const float> query, const SearchOptions& options) const;
  // The stages of searchHeld, in its order (lock held). The copy's rows of the kind and subkind
  // asked for, ascending: one group's list, or the rows of every matching group (matched_).
  std::span<const Row> copyRowsAsked(const SearchOptions& options) const;
  SearchAdjustments adjustmentsOf(const SearchOptions& options) const;
  // The table's candidates of the kind and subkind asked for, scored against `query`, in row
  // order: a replacing row at the copy's row, a new one after all of the copy's.
  std::vector<Candidate> tableCandidates(const float* query, const SearchOptions& options,
                                         const SearchAdjustments& adjustments) const;
  // The hits of the best candidates (candidates_), best first, each with its z-score when
  // the statistics of `n` candidates count (8 or more).
  std::vector<Hit> hitsOfBest(size_t n, double mean, double sd) const;
  // The threads a pass over `floats` floats is scored with.
  size_t scoringThreads(size_t floats) const;
  // Fills scores_ with the dot product of the copy's rows `rows` with `query` (lock held);
  // false when one of them is torn.
  bool scoreRows(std::span<const Row> rows, const float* query) const;
  // Fills tableScores_ with every table row's dot product with `query` (lock held).
  void scoreTable(const float* query) const;
  // nearest, lock held; throws Torn.
  std::optional<std::vector<std::vector<Neighbour>>> nearestHeld(std::span<const float> queries,
                                                                 std::span<const std::int64_t> own, size_t dimension,
                                                                 NodeKind kind, std::string_view subkind, size_t k,
                                                                 float minScore) const;

  size_t searchThreads_;
  mutable std::mutex lock_;
  // Guarded by the lock; changed only by install and refreshes (which also hold the database's).
  mutable Table table_;
  mutable std::shared_ptr<const VectorFile> copy_;
  mutable std::int64_t applied_ = 0;  // the generation copy_ and table_ reflect
  SQLiteDB* db_ = nullptr;            // the attached store's database, or null
  std::string path_;                  // the shared copy's path
  mutable std::vector<Row> hidden_;   // see hidden(); rebuilt when hiddenStale_
  mutable bool hiddenStale_ = true;
  mutable std::vector<Candidate> candidates_;  // scratch for `search`: the best kept
  mutable std::vector<float> scores_;          // scratch for `search`: one per copy row read
  mutable std::vector<float> tableScores_;     // scratch for `search`: one per table row
  mutable std::vector<Row> matched_;           // scratch for `search`: the copy's rows read
};

template <class Nodes>
void VectorIndex::load(const Nodes& nodes) {
  Table table;
  table.dimension = std::empty(nodes) ? 0 : std::size(std::begin(nodes)->vector);
  if (table.dimension > 0) {
    table.reserve(std::size(nodes));
    for (const auto& node : nodes) {
      if (std::size(node.vector) == table.dimension)
        table.put(node.id, node.kind, node.subkind, std::data(node.vector));
    }
  }
  install(table, nullptr, nullptr, {}, 0);
}

}  // namespace drovi
