// VectorIndex: one contiguous row-major matrix, scored row by row with the dot-product kernel.
#include "drovi/graph/vector_index.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <system_error>
#include <thread>
#include <variant>
#include <cmath>

#include "drovi/database/database_errors.h"
#include "drovi/database/embedding_store.h"
#include "drovi/database/sqlite_db.h"
#include "drovi/database/store.h"
#include "drovi/records/vector.h"

namespace drovi {

double VectorIndex::Hit::relevance() const { return std::max(0.0, std::min(1.0, z / 3.0)); }

namespace {

// Below this many floats per thread, starting a thread costs more than it saves.
constexpr size_t kFloatsPerThread = size_t{1} << 21;
// More threads than this seldom add memory bandwidth.
constexpr size_t kDefaultThreads = 4;

}  // namespace

VectorIndex::VectorIndex(size_t searchThreads)
    : searchThreads_(searchThreads > 0 ? searchThreads
                                       : std::clamp<size_t>(std::thread::hardware_concurrency(), 1, kDefaultThreads)) {}
VectorIndex::~VectorIndex() = default;

void VectorIndex::Table::reserve(size_t rows) {
  ids.reserve(rows);
  kinds.reserve(rows);
  subkinds.reserve(rows);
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

float* VectorIndex::Table::rowFor(std::int64_t id, NodeKind kind, std::string_view subkind) {
  const SubkindCode sub = code(subkind);
  auto [entry, created] = positions.try_emplace(id, static_cast<Row>(ids.size()));
  if (!created) {
    const Row row = entry->second;
    kinds[row] = kind;
    subkinds[row] = sub;
    return matrix.data() + static_cast<size_t>(row) * dimension;
  }
  ids.push_back(id);
  kinds.push_back(kind);
  subkinds.push_back(sub);
  matrix.resize(matrix.size() + dimension);
  return matrix.data() + matrix.size() - dimension;
}

void VectorIndex::Table::put(std::int64_t id, NodeKind kind, std::string_view subkind, const float* vector) {
  float* row = rowFor(id, kind, subkind);
  std::copy(vector, vector + dimension, row);
}

void VectorIndex::Table::putStored(std::int64_t id, NodeKind kind, std::string_view subkind, const std::uint8_t* blob) {
  float* row = rowFor(id, kind, subkind);
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(row, blob, dimension * sizeof(float));  // the stored form is little-endian floats
  } else {
    const std::vector<float> floats = Vector::floats(std::span<const std::uint8_t>(blob, dimension * sizeof(float)));
    std::copy(floats.begin(), floats.end(), row);
  }
}

void VectorIndex::swapIn(Table& table) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    std::swap(table_, table);
    candidates_.clear();
    candidates_.shrink_to_fit();
    scores_.clear();
    scores_.shrink_to_fit();
  }
  // The old rows are freed here, after the lock is released.
}

void VectorIndex::loadStored(const std::function<void(const StoredNodeSink&)>& produce, size_t expectedRows) {
  Table table;
  bool first = true;
  produce([&](std::int64_t id, NodeKind kind, std::string_view subkind, std::span<const std::uint8_t> blob) {
    const size_t length = blob.size() / sizeof(float);  // trailing bytes are ignored
    if (first) {
      first = false;
      table.dimension = length;
      if (length > 0) table.reserve(expectedRows);
    }
    if (table.dimension > 0 && length == table.dimension) table.putStored(id, kind, subkind, blob.data());
  });
  swapIn(table);
}

void VectorIndex::load(Store& store) {
  EmbeddingStore vectors(store.db());
  // Like every reader of the store, a failing database gives nothing new.
  orEmpty([&] {
    // Every node may have a vector: their number sizes the matrix once.
    const std::int64_t nodes = vectors.nodeRowCount();
    loadStored(
        [&](const StoredNodeSink& sink) {
          vectors.forEachNodeVector(
              [&](std::int64_t id, std::string_view kindText, std::string_view subkind,
                  std::span<const std::uint8_t> blob) {
                // The blob is read where the row holds it, not copied out.
                if (const std::optional<NodeKind> kind = nodeKindFromText(kindText)) sink(id, *kind, subkind, blob);
              });
        },
        nodes > 0 ? static_cast<size_t>(nodes) : 0);
  });
}

void VectorIndex::add(std::int64_t id, NodeKind kind, std::string_view subkind, std::span<const float> vector) {
  std::lock_guard<std::mutex> guard(lock_);
  if (table_.dimension == 0) table_.dimension = vector.size();
  if (table_.dimension < 1 || vector.size() != table_.dimension) return;
  table_.put(id, kind, subkind, vector.data());
}

void VectorIndex::scoreAll(const float* query) const {
  const size_t rows = table_.ids.size();
  const size_t dim = table_.dimension;
  const float* matrix = table_.matrix.data();
  scores_.resize(rows);
  float* scores = scores_.data();
  // Rows in [begin, end) as one sequential stream through the matrix.
  auto scoreRange = [=](size_t begin, size_t end) {
    for (size_t r = begin; r < end; ++r) scores[r] = Vector::dot(matrix + r * dim, query, dim);
  };
  const size_t threads = std::min(searchThreads_, std::max<size_t>(1, rows * dim / kFloatsPerThread));
  if (threads <= 1) {
    scoreRange(0, rows);
    return;
  }
  const size_t chunk = (rows + threads - 1) / threads;
  std::vector<std::thread> helpers;
  helpers.reserve(threads - 1);
  size_t inline_from = rows;  // chunks no thread could be started for are scored here
  for (size_t t = 1; t < threads; ++t) {
    const size_t begin = t * chunk;
    const size_t end = std::min(rows, begin + chunk);
    if (begin >= end) break;
    try {
      helpers.emplace_back(scoreRange, begin, end);
    } catch (const std::system_error&) {
      inline_from = begin;
      break;
    }
  }
  scoreRange(0, std::min(rows, chunk));
  if (inline_from < rows) scoreRange(inline_from, rows);
  for (std::thread& helper : helpers) helper.join();
}

std::vector<VectorIndex::Hit> VectorIndex::search(std::span<const float> query, const SearchOptions& options) const {
  std::lock_guard<std::mutex> guard(lock_);
  const size_t rows = table_.ids.size();
  if (rows == 0 || query.size() != table_.dimension) return {};

  // The subkind filter compares codes; a subkind no row has matches nothing.
  SubkindCode wantedSubkind = 0;
  if (options.subkind) {
    auto found = table_.subkindCodes.find(*options.subkind);
    if (found == table_.subkindCodes.end()) return {};
    wantedSubkind = found->second;
  }
  // Excluded ids and boosts as sorted row numbers, walked alongside the rows.
  std::vector<Row> excluded;
  excluded.reserve(options.excluding.size());
  for (std::int64_t id : options.excluding) {
    if (auto found = table_.positions.find(id); found != table_.positions.end()) excluded.push_back(found->second);
  }
  std::sort(excluded.begin(), excluded.end());
  std::vector<std::pair<Row, double>> boosts;
  boosts.reserve(options.boost.size());
  for (const auto& [id, boost] : options.boost) {
    if (auto found = table_.positions.find(id); found != table_.positions.end()) boosts.emplace_back(found->second, boost);
  }
  std::sort(boosts.begin(), boosts.end());

  const bool byKind = options.kind.has_value();
  const NodeKind wantedKind = byKind ? *options.kind : NodeKind::Entity;
  const bool bySubkind = options.subkind.has_value();
  auto nextExcluded = excluded.begin();
  auto nextBoost = boosts.begin();

  // The statistics are summed as differences from the first candidate's score, so equal
  // scores give a mean equal to that score and a spread of exactly 0.
  candidates_.clear();
  double shift = 0;
  double sum = 0;
  double sumSquares = 0;
  // Every row is scored, filtered or not: the matrix is then read as one sequential stream,
  // which the memory system serves faster than rows picked here and there.
  scoreAll(query.data());
  const float* raws = scores_.data();
  for (Row r = 0; r < rows; ++r) {
    const float raw = raws[r];
    if (byKind && table_.kinds[r] != wantedKind) continue;
    if (bySubkind && table_.subkinds[r] != wantedSubkind) continue;
    while (nextExcluded != excluded.end() && *nextExcluded < r) ++nextExcluded;
    if (nextExcluded != excluded.end() && *nextExcluded == r) continue;
    double score = static_cast<double>(raw);
    while (nextBoost != boosts.end() && nextBoost->first < r) ++nextBoost;
    if (nextBoost != boosts.end() && nextBoost->first == r) score = nextBoost->second + score;
    // A stored vector or boost that is not finite could only spoil the statistics.
    if (!std::isfinite(score)) continue;
    if (candidates_.empty()) shift = score;
    candidates_.push_back({score, r});
    const double d = score - shift;
    sum += d;
    sumSquares += d * d;
  }

  const size_t n = candidates_.size();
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
  auto kept = std::remove_if(candidates_.begin(), candidates_.end(),
                             [threshold](const Candidate& c) { return c.score < threshold; });
  candidates_.erase(kept, candidates_.end());

  // Best first; equal scores in row order. Rows are unique, so this order is total and the
  // first `limit` of it are exactly those a stable sort by score would put first.
  auto better = [](const Candidate& a, const Candidate& b) {
    return a.score > b.score || (a.score == b.score && a.row < b.row);
  };
  const size_t take = std::min(options.limit, candidates_.size());
  if (take < candidates_.size()) {
    std::nth_element(candidates_.begin(), candidates_.begin() + static_cast<std::ptrdiff_t>(take), candidates_.end(),
                     better);
  }
  std::sort(candidates_.begin(), candidates_.begin() + static_cast<std::ptrdiff_t>(take), better);

  std::vector<Hit> hits;
  hits.reserve(take);
  for (size_t i = 0; i < take; ++i) {
    const Candidate& c = candidates_[i];
    Hit hit;
    hit.id = table_.ids[c.row];
    hit.kind = table_.kinds[c.row];
    hit.subkind = table_.subkindNames[table_.subkinds[c.row]];
    hit.score = c.score;
    hit.z = (n >= 8 && sd > 0) ? (c.score - mean) / sd : 0.0;
    hits.push_back(std::move(hit));
  }
  return hits;
}

std::optional<std::vector<float>> VectorIndex::vector(std::int64_t id) const {
  std::lock_guard<std::mutex> guard(lock_);
  auto found = table_.positions.find(id);
  if (found == table_.positions.end()) return std::nullopt;
  const float* row = table_.matrix.data() + static_cast<size_t>(found->second) * table_.dimension;
  return std::vector<float>(row, row + table_.dimension);
}

VectorIndex::Gathered VectorIndex::gather(std::span<const std::int64_t> ids) const {
  std::lock_guard<std::mutex> guard(lock_);
  Gathered result;
  result.dimension = table_.dimension;
  for (size_t i = 0; i < ids.size(); ++i) {
    if (table_.positions.contains(ids[i])) result.found.push_back(i);
  }
  result.matrix.resize(result.found.size() * table_.dimension);
  float* out = result.matrix.data();
  for (const size_t i : result.found) {
    const float* row = table_.matrix.data() + static_cast<size_t>(table_.positions.at(ids[i])) * table_.dimension;
    out = std::copy(row, row + table_.dimension, out);
  }
  return result;
}

size_t VectorIndex::count() const {
  std::lock_guard<std::mutex> guard(lock_);
  return table_.ids.size();
}

size_t VectorIndex::dimension() const {
  std::lock_guard<std::mutex> guard(lock_);
  return table_.dimension;
}

}  // namespace drovi
