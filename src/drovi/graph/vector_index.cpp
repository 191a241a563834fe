// VectorIndex: one contiguous row-major matrix, scored row by row with the dot-product kernel.
#include "drovi/graph/vector_index.h"

#include <algorithm>
#include <cmath>

#include "drovi/graph/vector.h"

namespace drovi {

double VectorIndex::Hit::relevance() const { return std::max(0.0, std::min(1.0, z / 3.0)); }

VectorIndex::VectorIndex() = default;
VectorIndex::~VectorIndex() = default;

void VectorIndex::beginLoad(size_t dimension, size_t rows) {
  ids_.clear();
  kinds_.clear();
  subkinds_.clear();
  matrix_.clear();
  positions_.clear();
  subkindNames_.clear();
  subkindCodes_.clear();
  candidates_.clear();
  dimension_ = dimension;
  if (dimension == 0) return;
  ids_.reserve(rows);
  kinds_.reserve(rows);
  subkinds_.reserve(rows);
  matrix_.reserve(rows * dimension);
  positions_.reserve(rows);
}

VectorIndex::SubkindCode VectorIndex::code(std::string_view subkind) {
  // Few distinct subkinds exist; the last one asked for is usually asked for again.
  if (!subkinds_.empty() && subkindNames_[subkinds_.back()] == subkind) return subkinds_.back();
  auto [entry, created] = subkindCodes_.try_emplace(std::string(subkind), static_cast<SubkindCode>(subkindNames_.size()));
  if (created) subkindNames_.emplace_back(subkind);
  return entry->second;
}

void VectorIndex::put(std::int64_t id, NodeKind kind, std::string_view subkind, const float* vector) {
  const SubkindCode sub = code(subkind);
  auto [entry, created] = positions_.try_emplace(id, static_cast<Row>(ids_.size()));
  if (!created) {
    const Row row = entry->second;
    kinds_[row] = kind;
    subkinds_[row] = sub;
    std::copy(vector, vector + dimension_, matrix_.begin() + static_cast<std::ptrdiff_t>(row * dimension_));
    return;
  }
  ids_.push_back(id);
  kinds_.push_back(kind);
  subkinds_.push_back(sub);
  matrix_.insert(matrix_.end(), vector, vector + dimension_);
}

void VectorIndex::add(std::int64_t id, NodeKind kind, std::string_view subkind, std::span<const float> vector) {
  std::lock_guard<std::mutex> guard(lock_);
  if (dimension_ == 0) dimension_ = vector.size();
  if (dimension_ < 1 || vector.size() != dimension_) return;
  put(id, kind, subkind, vector.data());
}

std::vector<VectorIndex::Hit> VectorIndex::search(std::span<const float> query, const SearchOptions& options) const {
  std::lock_guard<std::mutex> guard(lock_);
  const size_t rows = ids_.size();
  if (rows == 0 || query.size() != dimension_) return {};

  // The subkind filter compares codes; a subkind no row has matches nothing.
  SubkindCode wantedSubkind = 0;
  if (options.subkind) {
    auto found = subkindCodes_.find(*options.subkind);
    if (found == subkindCodes_.end()) return {};
    wantedSubkind = found->second;
  }
  // Excluded ids and boosts as sorted row numbers, walked alongside the rows.
  std::vector<Row> excluded;
  excluded.reserve(options.excluding.size());
  for (std::int64_t id : options.excluding) {
    if (auto found = positions_.find(id); found != positions_.end()) excluded.push_back(found->second);
  }
  std::sort(excluded.begin(), excluded.end());
  std::vector<std::pair<Row, double>> boosts;
  boosts.reserve(options.boost.size());
  for (const auto& [id, boost] : options.boost) {
    if (auto found = positions_.find(id); found != positions_.end()) boosts.emplace_back(found->second, boost);
  }
  std::sort(boosts.begin(), boosts.end());

  const bool byKind = options.kind.has_value();
  const NodeKind wantedKind = byKind ? *options.kind : NodeKind::Entity;
  const bool bySubkind = options.subkind.has_value();
  const float* matrix = matrix_.data();
  const float* q = query.data();
  const size_t dim = dimension_;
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
  for (Row r = 0; r < rows; ++r) {
    const float raw = Vector::dot(matrix + static_cast<size_t>(r) * dim, q, dim);
    if (byKind && kinds_[r] != wantedKind) continue;
    if (bySubkind && subkinds_[r] != wantedSubkind) continue;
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
    hit.id = ids_[c.row];
    hit.kind = kinds_[c.row];
    hit.subkind = subkindNames_[subkinds_[c.row]];
    hit.score = c.score;
    hit.z = (n >= 8 && sd > 0) ? (c.score - mean) / sd : 0.0;
    hits.push_back(std::move(hit));
  }
  return hits;
}

std::optional<std::vector<float>> VectorIndex::vector(std::int64_t id) const {
  std::lock_guard<std::mutex> guard(lock_);
  auto found = positions_.find(id);
  if (found == positions_.end()) return std::nullopt;
  const auto begin = matrix_.begin() + static_cast<std::ptrdiff_t>(static_cast<size_t>(found->second) * dimension_);
  return std::vector<float>(begin, begin + static_cast<std::ptrdiff_t>(dimension_));
}

size_t VectorIndex::count() const {
  std::lock_guard<std::mutex> guard(lock_);
  return ids_.size();
}

size_t VectorIndex::dimension() const {
  std::lock_guard<std::mutex> guard(lock_);
  return dimension_;
}

}  // namespace drovi
