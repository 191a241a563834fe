// VectorIndex: the shared copy's rows and the process's own, scored row by row with the
// dot-product kernel, kept in step with the database's generation of the vectors.
#include "drovi/graph/vector_index.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <iterator>
#include <mutex>
#include <thread>

#include "drovi/database/database_errors.h"
#include "drovi/database/id_chunks.h"
#include "drovi/database/sqlite_db.h"
#include "drovi/database/store.h"
#include "drovi/database/vector_store.h"
#include "drovi/platform/parallel_for.h"
#include "drovi/records/vector.h"

namespace drovi {

double VectorIndex::Hit::relevance() const { return std::max(0.0, std::min(1.0, z / 3.0)); }

namespace {

// Below this many floats per thread, starting a thread costs more than it saves.
constexpr size_t kFloatsPerThread = size_t{1} << 21;
// More threads than this seldom add memory bandwidth.
constexpr size_t kDefaultThreads = 4;
// The rows a process holds beside a copy before it takes a newer copy instead: at least
// this many, or this share of the copy's rows (reading the changed rows costs every process
// that starts from the copy; making a copy costs one process a pass over every vector).
constexpr size_t kFewestHeld = 1024;
constexpr size_t kHeldShare = 128;
// Reads of the database that another process's writes overtook are made again this often.
constexpr int kReadAttempts = 3;

size_t mostHeld(size_t copyRows) { return std::max(kFewestHeld, copyRows / kHeldShare); }

// One changed node as the database holds it now.
struct ChangedNode {
  std::optional<NodeKind> kind;
  std::string subkind;
  std::optional<std::vector<std::uint8_t>> embedding;
};

// The nodes changed since a generation: their ids in the order of their first change, and
// the rows of those that still exist.
struct VectorChanges {
  std::vector<std::int64_t> ids;
  std::unordered_map<std::int64_t, ChangedNode> nodes;
};

VectorChanges readVectorChanges(VectorStore& store, std::int64_t after, std::int64_t through) {
  VectorChanges changes;
  changes.ids = uniqueIDs(store.changedNodes(after, through));
  store.forEachStored(changes.ids, [&](std::int64_t id, std::string_view kind, std::string_view subkind,
                                       std::optional<std::span<const std::uint8_t>> embedding) {
    ChangedNode& node = changes.nodes[id];
    node.kind = nodeKindFromText(kind);
    node.subkind = std::string(subkind);
    if (embedding) node.embedding.emplace(embedding->begin(), embedding->end());
  });
  return changes;
}

}  // namespace

VectorIndex::VectorIndex(size_t searchThreads)
    : searchThreads_(searchThreads > 0 ? searchThreads
                                       : std::clamp<size_t>(std::thread::hardware_concurrency(), 1, kDefaultThreads)) {}
VectorIndex::~VectorIndex() = default;

// ---- The process's own rows --------------------------------------------------------------------

void VectorIndex::Table::reserve(size_t rows) {
  ids.reserve(rows);
  kinds.reserve(rows);
  subkinds.reserve(rows);
  replaces.reserve(rows);
  present.reserve(rows);
  matrix.reserve(rows * dimension);
  positions.reserve(rows);
}

VectorIndex::SubkindCode VectorIndex::Table::code(std::string_view subkind) {
  // Few distinct subkinds exist; the last one asked for is usually asked for again.
  if (!subkinds.empty() && subkindNames[subkinds.back()] == subkind) return subkinds.back();
  auto found = subkindCodes.find(std::string(subkind));
  if (found != subkindCodes.end()) return found->second;
  const auto next = static_cast<SubkindCode>(subkindNames.size());
  subkindNames.emplace_back(subkind);
  subkindCodes.emplace(subkindNames.back(), next);
  return next;
}

float* VectorIndex::Table::rowFor(std::int64_t id, NodeKind kind, std::string_view subkind, const VectorFile* copy) {
  const SubkindCode sub = code(subkind);
  auto [entry, created] = positions.try_emplace(id, static_cast<Row>(ids.size()));
  if (!created) {
    const Row row = entry->second;
    kinds[row] = kind;
    subkinds[row] = sub;
    present[row] = 1;
    return matrix.data() + static_cast<size_t>(row) * dimension;
  }
  ids.push_back(id);
  kinds.push_back(kind);
  subkinds.push_back(sub);
  const std::optional<std::uint32_t> copied = copy ? copy->find(id) : std::nullopt;
  replaces.push_back(copied ? static_cast<std::int64_t>(*copied) : kNoRow);
  present.push_back(1);
  matrix.resize(matrix.size() + dimension);
  return matrix.data() + matrix.size() - dimension;
}

void VectorIndex::Table::put(std::int64_t id, NodeKind kind, std::string_view subkind, const float* vector,
                             const VectorFile* copy) {
  float* row = rowFor(id, kind, subkind, copy);
  std::copy(vector, vector + dimension, row);
}

void VectorIndex::Table::putStored(std::int64_t id, NodeKind kind, std::string_view subkind, const std::uint8_t* blob,
                                   const VectorFile* copy) {
  float* row = rowFor(id, kind, subkind, copy);
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(row, blob, dimension * sizeof(float));  // the stored form is little-endian floats
  } else {
    const std::vector<float> floats = Vector::floats(std::span<const std::uint8_t>(blob, dimension * sizeof(float)));
    std::copy(floats.begin(), floats.end(), row);
  }
}

void VectorIndex::Table::remove(std::int64_t id, const VectorFile* copy) {
  if (auto found = positions.find(id); found != positions.end()) {
    present[found->second] = 0;
    return;
  }
  if (copy == nullptr || !copy->find(id)) return;
  // A row that hides the copy's; its floats are never read.
  rowFor(id, NodeKind::Entity, "", copy);
  present.back() = 0;
}

namespace {

// Whether a load would take the changed node at all (one of the four kinds, with a blob).
bool loadTakes(const ChangedNode* node) { return node != nullptr && node->kind && node->embedding; }

// Applies `changes` to `table`, which stands beside `copy`: a node whose vector has the copy's
// length gets its row, any other loses it. False, with nothing applied, when a change would
// move the node that fixed the dimension (a new first node, or the first one changed): only
// a new copy gives the dimension a load would.
bool applyChanges(auto& table, const VectorChanges& changes, const VectorFile& copy) {
  const std::optional<std::int64_t> first = copy.dimensionNode();
  const auto nodeOf = [&](std::int64_t id) -> const ChangedNode* {
    const auto found = changes.nodes.find(id);
    return found == changes.nodes.end() ? nullptr : &found->second;
  };
  for (const std::int64_t id : changes.ids) {
    const bool takes = loadTakes(nodeOf(id));
    if (!first ? takes : (id == *first || (takes && id < *first))) return false;
  }
  const size_t dimension = copy.dimension();
  for (const std::int64_t id : changes.ids) {
    const ChangedNode* node = nodeOf(id);
    if (loadTakes(node) && dimension > 0 && node->embedding->size() / sizeof(float) == dimension) {
      table.putStored(id, *node->kind, node->subkind, node->embedding->data(), &copy);
    } else {
      table.remove(id, &copy);
    }
  }
  return true;
}

}  // namespace

// ---- Replacing every row -----------------------------------------------------------------------

void VectorIndex::install(Table& table, std::shared_ptr<const VectorFile> copy, SQLiteDB* db, std::string path,
                          std::int64_t applied) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    std::swap(table_, table);
    std::swap(copy_, copy);
    db_ = db;
    path_ = std::move(path);
    applied_ = applied;
    hiddenStale_ = true;
    candidates_.clear();
    candidates_.shrink_to_fit();
    scores_.clear();
    scores_.shrink_to_fit();
    matched_.clear();
    matched_.shrink_to_fit();
    tableScores_.clear();
    tableScores_.shrink_to_fit();
  }
  // The old rows (and the old copy's mapping) are freed here, after the lock is released.
}

// ---- Keeping step with the database ------------------------------------------------------------

namespace {

// Makes a copy of every stored vector at one generation: into a file renamed over `path`,
// or in memory when `path` is empty. The rows are read by one statement, which sees one
// state of the database; the generation read before and after it names that state when the
// two agree. Null when the copy cannot be written.
std::shared_ptr<const VectorFile> buildVectorCopy(SQLiteDB& db, VectorStore& store, const std::string& path) {
  const auto attempt = [&]() -> std::optional<std::shared_ptr<const VectorFile>> {
    const VectorStore::State before = store.state();
    if (!before.generation) return nullptr;
    VectorFile::Builder builder(path);
    if (!builder.ready()) return nullptr;
    store.forEachStored(
        [&](std::int64_t id, std::string_view kind, std::string_view subkind,
            std::optional<std::span<const std::uint8_t>> embedding) { builder.offer(id, kind, subkind, embedding); });
    if (store.state().generation != before.generation) return std::nullopt;
    return builder.finish(*before.generation);
  };
  for (int i = 0; i < kReadAttempts; ++i) {
    if (std::optional<std::shared_ptr<const VectorFile>> built = attempt()) return *built;
  }
  // Still moving: read them once more inside a transaction, which holds writers off meanwhile.
  return db.transaction([&] { return attempt().value_or(nullptr); });
}

}  // namespace

bool VectorIndex::refreshHeld(SQLiteDB& db, const std::string& path, Refresh mode) const {
  VectorStore store(db);
  VectorStore::State state = store.state();
  if (!state.generation) state = store.watch();
  if (!state.generation) return false;

  std::shared_ptr<const VectorFile> copy;
  std::int64_t applied = 0;
  size_t held = 0;
  {
    std::lock_guard<std::mutex> guard(lock_);
    copy = copy_;
    applied = applied_;
    held = table_.ids.size();
  }
  const bool repairing = mode != Refresh::current || (copy && copy->torn());

  // The copy in hand, brought up to date from the log of changes when it is complete and short.
  if (!repairing && copy) {
    for (int i = 0; i < kReadAttempts; ++i) {
      const std::int64_t target = *state.generation;
      if (applied == target) return true;
      if (applied > target || state.pruned > applied || !store.passedThrough(applied, state) ||
          held + static_cast<size_t>(store.changeCount(applied, target)) > mostHeld(copy->rows())) {
        break;
      }
      const VectorChanges changes = readVectorChanges(store, applied, target);
      const VectorStore::State after = store.state();
      if (after != state) {
        state = after;
        if (!state.generation) return false;
        continue;
      }
      std::lock_guard<std::mutex> guard(lock_);
      if (copy_ != copy) return true;  // replaced meanwhile by a load of another kind
      if (!applyChanges(table_, changes, *copy)) break;
      applied_ = target;
      hiddenStale_ = true;
      return true;
    }
  }

  // Takes `found` when it is whole and at the current generation, or a few changes behind it.
  const auto adopt = [&](const std::shared_ptr<const VectorFile>& found) {
    if (!found || found->torn() || (repairing && copy && found->sameFile(*copy))) return false;
    for (int i = 0; i < kReadAttempts; ++i) {
      const VectorStore::State now = store.state();
      if (!now.generation) return false;
      const std::int64_t target = *now.generation;
      Table table;
      table.dimension = found->dimension();
      if (found->generation() != target) {
        if (found->generation() > target || now.pruned > found->generation() ||
            !store.passedThrough(found->generation(), now) ||
            static_cast<size_t>(store.changeCount(found->generation(), target)) > mostHeld(found->rows())) {
          return false;
        }
        const VectorChanges changes = readVectorChanges(store, found->generation(), target);
        if (store.state() != now) continue;
        if (!applyChanges(table, changes, *found)) return false;
      }
      std::lock_guard<std::mutex> guard(lock_);
      std::swap(table_, table);
      copy_ = found;
      applied_ = target;
      hiddenStale_ = true;
      return true;
    }
    return false;
  };

  if (mode != Refresh::repairInMemory && !path.empty()) {
    if (adopt(VectorFile::open(path))) return true;
    if (std::unique_ptr<VectorFile::Lock> building = VectorFile::lock(path)) {
      // Another process may have made one while this one waited.
      if (adopt(VectorFile::open(path))) return true;
      if (std::shared_ptr<const VectorFile> built = buildVectorCopy(db, store, path)) {
        // The log up to the new copy is needed no more; inside a caller's transaction it is
        // left for a later copy, as a rolled-back transaction would take the pruning with it.
        if (db.transactionDepth() == 0) withoutDatabaseError([&] { store.prune(built->generation()); });
        building.reset();
        if (adopt(built)) return true;
      }
    }
  }
  // No shared copy: one in this process's memory.
  return adopt(buildVectorCopy(db, store, {}));
}

bool VectorIndex::refresh(Refresh mode) const {
  SQLiteDB* db = nullptr;
  std::string path;
  {
    std::lock_guard<std::mutex> guard(lock_);
    db = db_;
    path = path_;
  }
  if (db == nullptr) return true;
  return db->exclusively([&] {
    {
      std::lock_guard<std::mutex> guard(lock_);
      if (db_ != db) return true;  // attached elsewhere meanwhile
    }
    bool current = false;
    withoutDatabaseError([&] { current = refreshHeld(*db, path, mode); });
    return current;
  });
}

void VectorIndex::load(Store& store) {
  SQLiteDB& db = store.db();
  std::string path = VectorFile::pathFor(db.path());
  db.exclusively([&] {
    // Like every reader of the store, a failing database gives nothing new.
    withoutDatabaseError([&] {
      VectorStore vectors(db);
      if (!vectors.watching()) vectors.watch();
      // A fresh index beside this one, attached to nothing, made current, then swapped in.
      VectorIndex fresh(searchThreads_);
      if (!fresh.refreshHeld(db, path, Refresh::current)) return;
      Table table;
      std::shared_ptr<const VectorFile> copy;
      std::int64_t applied = 0;
      {
        std::lock_guard<std::mutex> guard(fresh.lock_);
        std::swap(table, fresh.table_);
        copy = fresh.copy_;
        applied = fresh.applied_;
      }
      install(table, std::move(copy), &db, path, applied);
    });
  });
}

template <class Read>
auto VectorIndex::readFresh(Read&& read) const -> std::invoke_result_t<Read&> {
  refresh(Refresh::current);
  for (const Refresh repair : {Refresh::repair, Refresh::repairInMemory}) {
    try {
      std::lock_guard<std::mutex> guard(lock_);
      return read();
    } catch (const Torn&) {
    }
    refresh(repair);
  }
  try {
    std::lock_guard<std::mutex> guard(lock_);
    return read();
  } catch (const Torn&) {
    return {};
  }
}

// ---- Reading -----------------------------------------------------------------------------------

void VectorIndex::add(std::int64_t id, NodeKind kind, std::string_view subkind, std::span<const float> vector) {
  std::lock_guard<std::mutex> guard(lock_);
  if (table_.dimension == 0) table_.dimension = vector.size();
  if (table_.dimension < 1 || vector.size() != table_.dimension) return;
  table_.put(id, kind, subkind, vector.data(), copy_.get());
  hiddenStale_ = true;
}

const std::vector<VectorIndex::Row>& VectorIndex::hidden() const {
  if (hiddenStale_) {
    hidden_.clear();
    for (const std::int64_t replaced : table_.replaces) {
      if (replaced != kNoRow) hidden_.push_back(static_cast<Row>(replaced));
    }
    std::sort(hidden_.begin(), hidden_.end());
    hiddenStale_ = false;
  }
  return hidden_;
}

size_t VectorIndex::rowCount() const {
  size_t rows = copy_ ? copy_->rows() - hidden().size() : 0;
  for (const std::uint8_t present : table_.present) rows += present;
  return rows;
}

const float* VectorIndex::rowOf(std::int64_t id, std::vector<float>& buffer) const {
  if (auto found = table_.positions.find(id); found != table_.positions.end()) {
    if (!table_.present[found->second]) return nullptr;
    return table_.matrix.data() + static_cast<size_t>(found->second) * table_.dimension;
  }
  if (!copy_) return nullptr;
  const std::optional<std::uint32_t> row = copy_->find(id);
  if (!row) return nullptr;
  buffer.resize(copy_->dimension());
  if (!copy_->read(*row, buffer.data())) throw Torn{};
  return buffer.data();
}

namespace {

using Boosts = std::vector<std::pair<std::int64_t, double>>;

// The boosts in ascending ids, each id once: `given` itself when it is so, else a sorted
// copy in `sorted` that keeps the later value of an id given twice.
std::span<const std::pair<std::int64_t, double>> boostsByID(const Boosts& given, Boosts& sorted) {
  const auto notAscending = [](const auto& a, const auto& b) { return a.first >= b.first; };
  if (std::adjacent_find(given.begin(), given.end(), notAscending) == given.end()) return given;
  sorted = given;
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  Boosts kept;
  kept.reserve(sorted.size());
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    if (i + 1 < sorted.size() && sorted[i + 1].first == sorted[i].first) continue;
    kept.push_back(sorted[i]);
  }
  sorted = std::move(kept);
  return sorted;
}

// The first boost from `from` on whose id is not below `id` (the boosts are in ascending
// ids), found in steps that double: a walk through the rows' ascending ids then costs about
// the logarithms of the gaps between the boosts it passes, and one step where every row
// has a boost.
const std::pair<std::int64_t, double>* boostFrom(const std::pair<std::int64_t, double>* from,
                                                 const std::pair<std::int64_t, double>* end, std::int64_t id) {
  if (from == end || from->first >= id) return from;
  std::size_t below = 0;  // from[below].first < id
  std::size_t step = 1;
  const auto size = static_cast<std::size_t>(end - from);
  std::size_t above = 1;  // size, or from[above].first >= id once the steps stop
  while (above < size && from[above].first < id) {
    below = above;
    step *= 2;
    above = below + step;
  }
  above = std::min(above, size);
  while (above - below > 1) {
    const std::size_t middle = below + (above - below) / 2;
    (from[middle].first < id ? below : above) = middle;
  }
  return from + above;
}

}  // namespace

size_t VectorIndex::scoringThreads(size_t floats) const {
  return std::min(searchThreads_, std::max<size_t>(1, floats / kFloatsPerThread));
}

bool VectorIndex::scoreRows(std::span<const Row> rows, const float* query) const {
  const VectorFile& copy = *copy_;
  const size_t count = rows.size();
  const size_t dim = copy.dimension();
  scores_.resize(count);
  float* scores = scores_.data();
  std::atomic<bool> torn{false};
  // Rows [begin, end) of the list, read in ascending order through a buffer of the thread's
  // own: one forward stream through the copy.
  parallelForRanges(count, scoringThreads(count * dim), [=, &copy, &torn](size_t begin, size_t end) {
    std::vector<float> buffer;
    const bool whole = copy.readRows(rows.subspan(begin, end - begin), buffer, [&](size_t k, const float* row) {
      scores[begin + k] = Vector::dot(row, query, dim);
    });
    if (!whole) torn.store(true, std::memory_order_relaxed);
  });
  return !torn.load();
}

void VectorIndex::scoreTable(const float* query) const {
  const size_t rows = table_.ids.size();
  const size_t dim = table_.dimension;
  const float* matrix = table_.matrix.data();
  tableScores_.resize(rows);
  float* scores = tableScores_.data();
  // Every row, hidden or not: the matrix is then read as one sequential stream, which the
  // memory system serves faster than rows picked here and there.
  parallelForRanges(rows, scoringThreads(rows * dim), [=](size_t begin, size_t end) {
    for (size_t r = begin; r < end; ++r) scores[r] = Vector::dot(matrix + r * dim, query, dim);
  });
}

std::vector<VectorIndex::Hit> VectorIndex::search(std::span<const float> query, const SearchOptions& options) const {
  return readFresh([&] { return searchHeld(query, options); });
}

std::span<const VectorIndex::Row> VectorIndex::copyRowsAsked(const SearchOptions& options) const {
  const size_t copyRows = copy_ ? copy_->rows() : 0;
  if (copyRows == 0) return {};
  const bool byKind = options.kind.has_value();
  const NodeKind wantedKind = byKind ? *options.kind : NodeKind::Entity;
  const bool bySubkind = options.subkind.has_value();
  const std::vector<VectorFile::Group>& groups = copy_->groups();
  std::vector<std::uint8_t> wanted(groups.size(), 0);
  size_t matching = 0;
  size_t last = 0;
  for (size_t g = 0; g < groups.size(); ++g) {
    if ((byKind && groups[g].kind != wantedKind) || (bySubkind && groups[g].subkind != *options.subkind)) continue;
    wanted[g] = 1;
    ++matching;
    last = g;
  }
  if (matching == 1) return groups[last].rows;
  if (matching == 0) return {};
  matched_.clear();
  for (size_t r = 0; r < copyRows; ++r) {
    if (wanted[copy_->groupOf(r)]) matched_.push_back(static_cast<Row>(r));
  }
  return matched_;
}

VectorIndex::SearchAdjustments VectorIndex::adjustmentsOf(const SearchOptions& options) const {
  const size_t copyRows = copy_ ? copy_->rows() : 0;
  SearchAdjustments adjustments;
  adjustments.excludedHere.assign(table_.ids.size(), 0);
  for (std::int64_t id : options.excluding) {
    if (auto found = table_.positions.find(id); found != table_.positions.end()) {
      adjustments.excludedHere[found->second] = 1;
    } else if (copyRows > 0) {
      if (const std::optional<std::uint32_t> row = copy_->find(id)) adjustments.excluded.push_back(*row);
    }
  }
  std::sort(adjustments.excluded.begin(), adjustments.excluded.end());
  const std::span<const std::pair<std::int64_t, double>> boosts = boostsByID(options.boost, adjustments.sortedBoosts);
  adjustments.boosts = boosts;
  // The table's rows: each boost looked up among them, or each of them among the boosts,
  // whichever are fewer. A copy's row that a table row replaces is never a candidate, so
  // its boost does no harm.
  if (boosts.size() <= table_.ids.size()) {
    for (const auto& [id, boost] : boosts) {
      if (auto found = table_.positions.find(id); found != table_.positions.end()) {
        adjustments.boostsHere.emplace(found->second, boost);
      }
    }
  } else {
    for (size_t t = 0; t < table_.ids.size(); ++t) {
      const auto found = std::lower_bound(boosts.begin(), boosts.end(), table_.ids[t],
                                          [](const auto& boost, std::int64_t id) { return boost.first < id; });
      if (found != boosts.end() && found->first == table_.ids[t]) adjustments.boostsHere.emplace(t, found->second);
    }
  }
  return adjustments;
}

std::vector<VectorIndex::Candidate> VectorIndex::tableCandidates(const float* query, const SearchOptions& options,
                                                                 const SearchAdjustments& adjustments) const {
  const size_t copyRows = copy_ ? copy_->rows() : 0;
  const size_t tableRows = table_.ids.size();
  const bool byKind = options.kind.has_value();
  const NodeKind wantedKind = byKind ? *options.kind : NodeKind::Entity;
  const bool bySubkind = options.subkind.has_value();
  // The table's subkind filter compares codes; a subkind no row of it has matches none of them.
  std::optional<SubkindCode> tableSubkind;
  if (bySubkind) {
    if (auto found = table_.subkindCodes.find(*options.subkind); found != table_.subkindCodes.end()) {
      tableSubkind = found->second;
    }
  }
  std::vector<Candidate> fromTable;
  if (tableRows > 0) scoreTable(query);
  for (size_t t = 0; t < tableRows; ++t) {
    if (!table_.present[t] || adjustments.excludedHere[t]) continue;
    if (byKind && table_.kinds[t] != wantedKind) continue;
    if (bySubkind && (!tableSubkind || table_.subkinds[t] != *tableSubkind)) continue;
    double score = static_cast<double>(tableScores_[t]);
    if (auto found = adjustments.boostsHere.find(static_cast<Row>(t)); found != adjustments.boostsHere.end()) {
      score = found->second + score;
    }
    // A stored vector or boost that is not finite could only spoil the statistics.
    if (!std::isfinite(score)) continue;
    const std::int64_t replaced = table_.replaces[t];
    const std::uint64_t order = replaced != kNoRow ? static_cast<std::uint64_t>(replaced) : copyRows + t;
    fromTable.push_back({score, order, static_cast<std::int64_t>(t)});
  }
  std::sort(fromTable.begin(), fromTable.end(),
            [](const Candidate& a, const Candidate& b) { return a.order < b.order; });
  return fromTable;
}

std::vector<VectorIndex::Hit> VectorIndex::hitsOfBest(size_t n, double mean, double sd) const {
  std::vector<Hit> hits;
  hits.reserve(candidates_.size());
  for (const Candidate& c : candidates_) {
    Hit hit;
    if (c.tableRow == kNoRow) {
      const VectorFile::Group& group = copy_->groups()[copy_->groupOf(c.order)];
      hit.id = copy_->id(c.order);
      hit.kind = group.kind;
      hit.subkind = group.subkind;
    } else {
      const auto t = static_cast<size_t>(c.tableRow);
      hit.id = table_.ids[t];
      hit.kind = table_.kinds[t];
      hit.subkind = table_.subkindNames[table_.subkinds[t]];
    }
    hit.score = c.score;
    hit.z = (n >= 8 && sd > 0) ? (c.score - mean) / sd : 0.0;
    hits.push_back(std::move(hit));
  }
  return hits;
}

std::vector<VectorIndex::Hit> VectorIndex::searchHeld(std::span<const float> query,
                                                      const SearchOptions& options) const {
  const size_t dim = table_.dimension;
  if (dim == 0 || query.size() != dim || rowCount() == 0) return {};

  const std::span<const Row> rows = copyRowsAsked(options);
  const SearchAdjustments adjustments = adjustmentsOf(options);
  // Only the rows asked for are scored: with a filter, the copy's other rows are read only in
  // a block a quarter or more of which was asked for (vector_file.h), and never scored.
  if (!rows.empty() && !scoreRows(rows, query.data())) throw Torn{};
  const std::vector<Candidate> fromTable = tableCandidates(query.data(), options, adjustments);

  // Every candidate in row order, twice (for the statistics, then for the best), without a
  // list of them all: the copy's rows asked for that are neither replaced nor excluded, with
  // their boosts, and the table's between them.
  const std::vector<Row>& hiddenRows = hidden();
  const float* raws = scores_.data();
  const std::vector<Row>& excluded = adjustments.excluded;
  const std::pair<std::int64_t, double>* const boostsEnd = adjustments.boosts.data() + adjustments.boosts.size();
  const auto forEachCandidate = [&](auto&& visit) {
    auto nextHidden = hiddenRows.begin();
    auto nextExcluded = excluded.begin();
    const std::pair<std::int64_t, double>* nextBoost = adjustments.boosts.data();
    auto nextFromTable = fromTable.begin();
    for (size_t k = 0; k < rows.size(); ++k) {
      const Row r = rows[k];
      while (nextFromTable != fromTable.end() && nextFromTable->order < r) visit(*nextFromTable++);
      while (nextHidden != hiddenRows.end() && *nextHidden < r) ++nextHidden;
      if (nextHidden != hiddenRows.end() && *nextHidden == r) continue;
      while (nextExcluded != excluded.end() && *nextExcluded < r) ++nextExcluded;
      if (nextExcluded != excluded.end() && *nextExcluded == r) continue;
      double score = static_cast<double>(raws[k]);
      const std::int64_t id = copy_->id(r);
      nextBoost = boostFrom(nextBoost, boostsEnd, id);
      if (nextBoost != boostsEnd && nextBoost->first == id) score = nextBoost->second + score;
      if (!std::isfinite(score)) continue;
      visit(Candidate{score, r, kNoRow});
    }
    while (nextFromTable != fromTable.end()) visit(*nextFromTable++);
  };

  // The statistics are summed as differences from the first candidate's score, so equal
  // scores give a mean equal to that score and a spread of exactly 0.
  size_t n = 0;
  double shift = 0;
  double sum = 0;
  double sumSquares = 0;
  forEachCandidate([&](const Candidate& c) {
    if (n++ == 0) shift = c.score;
    const double d = c.score - shift;
    sum += d;
    sumSquares += d * d;
  });
  double threshold = options.minScore;
  double mean = 0;
  double sd = 0;
  if (n >= 8) {
    const double meanShift = sum / static_cast<double>(n);
    mean = shift + meanShift;
    sd = std::sqrt(std::max(0.0, sumSquares / static_cast<double>(n) - meanShift * meanShift));
    if (options.minZ) {
      const double raised = mean + *options.minZ * sd;
      if (raised >= options.minScore) threshold = raised;
    }
  }

  // The best `limit` of those at or above the threshold, best first; equal scores in row
  // order. Places are unique, so this order is total: the same hits a stable sort by score
  // would put first. Kept in a heap whose top is the worst kept.
  auto better = [](const Candidate& a, const Candidate& b) {
    return a.score > b.score || (a.score == b.score && a.order < b.order);
  };
  std::vector<Candidate>& best = candidates_;
  best.clear();
  if (options.limit > 0) {
    forEachCandidate([&](const Candidate& c) {
      if (c.score < threshold) return;
      if (best.size() < options.limit) {
        best.push_back(c);
        std::push_heap(best.begin(), best.end(), better);
      } else if (better(c, best.front())) {
        std::pop_heap(best.begin(), best.end(), better);
        best.back() = c;
        std::push_heap(best.begin(), best.end(), better);
      }
    });
  }
  std::sort_heap(best.begin(), best.end(), better);
  return hitsOfBest(n, mean, sd);
}

std::optional<std::vector<float>> VectorIndex::vector(std::int64_t id) const {
  return readFresh([&]() -> std::optional<std::vector<float>> {
    std::vector<float> buffer;
    const float* row = rowOf(id, buffer);
    if (row == nullptr) return std::nullopt;
    return std::vector<float>(row, row + table_.dimension);
  });
}

namespace {

// The rows the nearest rows are scored in, gathered from the copy: a tile that stays in the
// core's cache while every query passes over it.
constexpr size_t kNearestTileRows = 64;

// Whether `a` comes before `b` among the nearest: a higher score, or an equal one and a
// smaller id. A total order, so the rows kept do not depend on the order they are met in.
bool closer(const VectorIndex::Neighbour& a, const VectorIndex::Neighbour& b) {
  return a.score > b.score || (a.score == b.score && a.id < b.id);
}

// Keeps `found` among the `k` nearest in `kept` (best first).
void keepNearest(std::vector<VectorIndex::Neighbour>& kept, size_t k, const VectorIndex::Neighbour& found) {
  if (kept.size() == k) {
    if (!closer(found, kept.back())) return;
    kept.back() = found;
  } else {
    kept.push_back(found);
  }
  for (size_t at = kept.size() - 1; at > 0 && closer(kept[at], kept[at - 1]); --at) std::swap(kept[at], kept[at - 1]);
}

// Scores `rows` rows (row after row in `floats`, of `ids`) against every query and keeps the
// nearest of each in `kept`.
void scoreNearest(std::span<const float> queries, std::span<const std::int64_t> own, size_t dimension,
                  const float* floats, const std::int64_t* ids, size_t rows, size_t k, float minScore,
                  std::vector<std::vector<VectorIndex::Neighbour>>& kept) {
  for (size_t q = 0; q < own.size(); ++q) {
    const float* query = queries.data() + q * dimension;
    for (size_t r = 0; r < rows; ++r) {
      if (ids[r] == own[q]) continue;
      const float score = Vector::dot(query, floats + r * dimension, dimension);
      if (!(score >= minScore) || !std::isfinite(score)) continue;
      keepNearest(kept[q], k, {ids[r], score});
    }
  }
}

}  // namespace

std::optional<std::vector<std::vector<VectorIndex::Neighbour>>> VectorIndex::nearest(std::span<const float> queries,
                                                                                     std::span<const std::int64_t> own,
                                                                                     size_t dimension, NodeKind kind,
                                                                                     std::string_view subkind, size_t k,
                                                                                     float minScore) const {
  // A read whose refresh failed would answer for an older state of the vectors.
  if (!refresh(Refresh::current)) return std::nullopt;
  return readFresh([&] { return nearestHeld(queries, own, dimension, kind, subkind, k, minScore); });
}

std::optional<std::vector<std::vector<VectorIndex::Neighbour>>> VectorIndex::nearestHeld(
    std::span<const float> queries, std::span<const std::int64_t> own, size_t dimension, NodeKind kind,
    std::string_view subkind, size_t k, float minScore) const {
  const size_t dim = table_.dimension;
  if (dim == 0 || dimension != dim || queries.size() != own.size() * dim) return std::nullopt;
  std::vector<std::vector<Neighbour>> kept(own.size());
  if (own.empty() || k == 0) return kept;

  // The copy's rows of the kind and subkind that no row of the table stands for, read on up
  // to the search's threads, each keeping its own nearest, merged at its end.
  SearchOptions options;
  options.kind = kind;
  options.subkind = std::string(subkind);
  const std::span<const Row> asked = copyRowsAsked(options);
  const std::vector<Row>& hiddenRows = hidden();
  std::vector<Row> unhidden;
  std::span<const Row> rows = asked;
  if (!hiddenRows.empty() && !asked.empty()) {
    unhidden.reserve(asked.size());
    std::set_difference(asked.begin(), asked.end(), hiddenRows.begin(), hiddenRows.end(), std::back_inserter(unhidden));
    rows = unhidden;
  }
  std::atomic<bool> torn{false};
  std::mutex merging;
  parallelForRanges(rows.size(), scoringThreads(rows.size() * dim), [&](size_t begin, size_t end) {
    std::vector<std::vector<Neighbour>> rangeKept(own.size());
    std::vector<float> buffer;
    std::vector<float> tile(kNearestTileRows * dim);
    std::vector<std::int64_t> tileIDs(kNearestTileRows);
    size_t filled = 0;
    const std::span<const Row> range = rows.subspan(begin, end - begin);
    const bool whole = copy_->readRows(range, buffer, [&](size_t at, const float* row) {
      std::copy(row, row + dim, tile.data() + filled * dim);
      tileIDs[filled] = copy_->id(range[at]);
      if (++filled == kNearestTileRows) {
        scoreNearest(queries, own, dim, tile.data(), tileIDs.data(), filled, k, minScore, rangeKept);
        filled = 0;
      }
    });
    if (!whole) {
      torn.store(true, std::memory_order_relaxed);
      return;
    }
    scoreNearest(queries, own, dim, tile.data(), tileIDs.data(), filled, k, minScore, rangeKept);
    std::lock_guard<std::mutex> guard(merging);
    for (size_t q = 0; q < own.size(); ++q) {
      for (const Neighbour& found : rangeKept[q]) keepNearest(kept[q], k, found);
    }
  });
  if (torn.load()) throw Torn{};

  // The table's rows of the kind and subkind.
  for (size_t t = 0; t < table_.ids.size(); ++t) {
    if (!table_.present[t] || table_.kinds[t] != kind || table_.subkindNames[table_.subkinds[t]] != subkind) continue;
    scoreNearest(queries, own, dim, table_.matrix.data() + t * dim, &table_.ids[t], 1, k, minScore, kept);
  }
  return kept;
}

VectorIndex::Gathered VectorIndex::gather(std::span<const std::int64_t> ids) const {
  return readFresh([&] {
    Gathered result;
    result.dimension = table_.dimension;
    std::vector<float> buffer;
    for (size_t i = 0; i < ids.size(); ++i) {
      if (const float* row = rowOf(ids[i], buffer)) {
        result.found.push_back(i);
        result.matrix.insert(result.matrix.end(), row, row + table_.dimension);
      }
    }
    return result;
  });
}

size_t VectorIndex::count() const {
  return readFresh([&] { return rowCount(); });
}

size_t VectorIndex::dimension() const {
  return readFresh([&] { return table_.dimension; });
}

}  // namespace drovi
