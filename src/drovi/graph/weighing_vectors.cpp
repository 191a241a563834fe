// The factors of a weighing pass that come from vectors (weighing_vectors.h).
#include "drovi/graph/weighing_vectors.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <map>

#include "drovi/graph/vector_index.h"
#include "drovi/graph/vector_product.h"

namespace drovi::weighing {

namespace {

// The neighbours a new event's novelty is judged against.
constexpr std::size_t kNeighbours = 6;
constexpr std::size_t kConsequenceTerms = 3;

// Whether a question's weight counts in consequence.
bool counts(double questionWeight) { return questionWeight != 0 && std::isfinite(questionWeight); }

// A search's best hits of one row, best first; equal scores keep the earlier column.
struct NeighbourHit {
  float score;
  std::int64_t id;
};
using NeighbourHits = std::array<NeighbourHit, kNeighbours>;

// The three largest positive contributions of one row, largest first.
using ConsequenceTerms = std::array<double, kConsequenceTerms>;

// Adds the contribution of a question of weight `questionWeight` whose similarity to the
// event's vector is `similarity`: weight × (similarity − 0.45) when it is positive. Both ways
// of working consequence out (from vectors and from stored similarities) go through here and
// consequenceOf, so that they give the same bits.
void addTerm(ConsequenceTerms& terms, double questionWeight, double similarity) {
  if (!counts(questionWeight)) return;
  const double contribution = questionWeight * (similarity - 0.45);
  if (!(contribution > terms[kConsequenceTerms - 1])) return;
  std::size_t at = kConsequenceTerms - 1;
  while (at > 0 && terms[at - 1] < contribution) {
    terms[at] = terms[at - 1];
    --at;
  }
  terms[at] = contribution;
}

// 1 plus the three largest contributions, at most 1.5.
double consequenceOf(const ConsequenceTerms& terms) {
  double sum = 0;
  for (double term : terms) sum += term;
  return std::min(1.0 + sum, 1.5);
}

// The events whose vectors are held at once while every current event's vector is read: a
// block of them, or as many as the new events searched (whose vectors are held anyway).
constexpr std::size_t kVectorBlock = 4096;

// The new events' neighbours among one block of events: each row of `rows` keeps its best
// kNeighbours hits among `columns` in `hits`, `counts` of them so far, best first (equal
// scores keep the earlier column); an event is not its own neighbour.
void keepNeighbours(const VectorGroup& rows, const VectorGroup& columns, std::vector<NeighbourHits>& hits,
                    std::vector<std::size_t>& counts) {
  dotProductTiles(rows.rows(), columns.rows(), 0, [&](const ProductTile& tile) {
    for (std::size_t r = tile.rowBegin; r < tile.rowEnd; ++r) {
      NeighbourHits& top = hits[r];
      std::size_t& n = counts[r];
      for (std::size_t c = tile.columnBegin; c < tile.columnEnd; ++c) {
        const float score = tile.at(r, c);
        if (columns.ids[c] == rows.ids[r] || !(score >= -1.0f) || !std::isfinite(score)) continue;
        if (n == kNeighbours && !(score > top[n - 1].score)) continue;
        std::size_t at = std::min(n, kNeighbours - 1);
        while (at > 0 && top[at - 1].score < score) {
          if (at < kNeighbours) top[at] = top[at - 1];
          --at;
        }
        top[at] = {score, columns.ids[c]};
        if (n < kNeighbours) ++n;
      }
    }
  });
}

// Whether a similarity makes a question count in an event's consequence (for a positive weight).
bool closeEnough(float similarity) { return static_cast<double>(similarity) - 0.45 > 0; }

// The open questions of each length (those with a vector), with their weights.
std::map<std::size_t, std::pair<VectorGroup, std::vector<double>>> questionsByLength(
    const std::vector<QuestionInput>& questions) {
  std::map<std::size_t, std::pair<VectorGroup, std::vector<double>>> asked;
  for (const QuestionInput& q : questions) {
    if (q.vector.empty()) continue;
    auto& [group, weights] = asked[q.vector.size()];
    group.dimension = q.vector.size();
    group.ids.push_back(q.id);
    group.data.insert(group.data.end(), q.vector.begin(), q.vector.end());
    weights.push_back(q.weight);
  }
  return asked;
}

// The consequence of the events `rows`: 1 plus their three largest positive contributions
// weight × (similarity − 0.45) over the questions `asked` (of these `weights`), at most 1.5;
// and for each, the questions it is close enough to for a positive weight to count
// (similarity above 0.45), added to `bearing` as (question, event).
void weighConsequence(const VectorGroup& rows, const VectorGroup& asked, const std::vector<double>& weights,
                      std::vector<double>& consequence, const std::function<std::size_t(std::int64_t)>& indexOf,
                      std::vector<QuestionBearing>& bearing) {
  if (rows.ids.empty()) return;
  std::vector<ConsequenceTerms> top(rows.ids.size(), {0, 0, 0});
  std::vector<std::vector<std::pair<std::int64_t, float>>> near(rows.ids.size());
  dotProductTiles(rows.rows(), asked.rows(), 0, [&](const ProductTile& tile) {
    for (std::size_t r = tile.rowBegin; r < tile.rowEnd; ++r) {
      for (std::size_t c = tile.columnBegin; c < tile.columnEnd; ++c) {
        const float similarity = tile.at(r, c);
        if (closeEnough(similarity)) near[r].emplace_back(asked.ids[c], similarity);
        addTerm(top[r], weights[c], static_cast<double>(similarity));
      }
    }
  });
  for (std::size_t r = 0; r < rows.ids.size(); ++r) {
    consequence[indexOf(rows.ids[r])] = consequenceOf(top[r]);
    for (const auto& [question, similarity] : near[r]) bearing.push_back({question, rows.ids[r], similarity});
  }
}

void weighVectors(PassInputs& in, const std::vector<std::size_t>& novel, const std::vector<std::size_t>& bearing,
                  bool all, VectorFactors& out) {
  // The new events' own vectors, the rows searched for; each ends with its best hits.
  std::map<std::size_t, VectorGroup> queries;
  if (!novel.empty()) {
    std::vector<std::int64_t> ids;
    ids.reserve(novel.size());
    for (std::size_t event : novel) ids.push_back(in.events[event].id);
    std::sort(ids.begin(), ids.end());
    in.complete = in.readVectors(ids, queries) && in.complete;
  }
  std::map<std::size_t, std::vector<NeighbourHits>> best;
  std::map<std::size_t, std::vector<std::size_t>> found;
  for (const auto& [dimension, group] : queries) {
    best[dimension].resize(group.ids.size());
    found[dimension].assign(group.ids.size(), 0);
  }
  // The neighbours the vector index finds; the groups it cannot answer for are searched in
  // the database's vectors below.
  std::map<std::size_t, VectorGroup> answered;
  if (!queries.empty() && in.vectors) {
    const VectorIndex& index = in.vectors();
    for (auto group = queries.begin(); group != queries.end();) {
      const std::optional<std::vector<std::vector<VectorIndex::Neighbour>>> answer = index.nearest(
          group->second.data, group->second.ids, group->first, NodeKind::Event, "current", kNeighbours, -1.0f);
      if (!answer) {
        ++group;
        continue;
      }
      for (std::size_t r = 0; r < answer->size(); ++r) {
        const std::vector<VectorIndex::Neighbour>& hits = (*answer)[r];
        found[group->first][r] = hits.size();
        for (std::size_t h = 0; h < hits.size(); ++h) best[group->first][r][h] = {hits[h].score, hits[h].id};
      }
      answered.insert(queries.extract(group++));
    }
  }
  // The questions of each length, with their weights.
  std::map<std::size_t, std::pair<VectorGroup, std::vector<double>>> asked;
  if (!bearing.empty()) asked = questionsByLength(in.questions);
  std::vector<bool> wanted(in.events.size(), false);
  for (std::size_t event : bearing) wanted[event] = true;
  const std::function<std::size_t(std::int64_t)> position = [&](std::int64_t id) { return in.indexOf(id); };

  // The events whose vectors are read: every current event by id, or those bearing.
  std::vector<std::int64_t> ids;
  if (all || !queries.empty()) {
    ids = in.everyCurrentEvent();
  } else {
    for (std::size_t event : bearing) ids.push_back(in.events[event].id);
    std::sort(ids.begin(), ids.end());
  }
  const std::size_t block = std::max(kVectorBlock, novel.size());
  for (std::size_t from = 0; from < ids.size(); from += block) {
    std::map<std::size_t, VectorGroup> columns;
    const bool read =
        in.readVectors(std::span<const std::int64_t>(ids).subspan(from, std::min(block, ids.size() - from)), columns);
    in.complete = read && in.complete;
    for (const auto& [dimension, group] : columns) {
      // The new events' neighbours among this block, the blocks coming in the order of ids.
      if (const auto searched = queries.find(dimension); searched != queries.end()) {
        keepNeighbours(searched->second, group, best[dimension], found[dimension]);
      }
      // The consequence of the events of this block that bear on the questions.
      const auto questions = asked.find(dimension);
      if (questions == asked.end()) continue;
      VectorGroup rows;
      rows.dimension = dimension;
      for (std::size_t i = 0; i < group.ids.size(); ++i) {
        const std::size_t at = in.indexOf(group.ids[i]);
        if (at == PassInputs::kNoEvent || !wanted[at]) continue;
        rows.ids.push_back(group.ids[i]);
        const float* row = group.data.data() + i * dimension;
        rows.data.insert(rows.data.end(), row, row + dimension);
      }
      weighConsequence(rows, questions->second.first, questions->second.second, out.consequence, position, out.bearing);
    }
    if (!read) break;  // the walk ends at the first failed read
  }
  // Each new event's nearest earlier neighbour.
  queries.merge(answered);
  for (const auto& [dimension, rows] : queries) {
    const std::vector<NeighbourHits>& hits = best[dimension];
    const std::vector<std::size_t>& counted = found[dimension];
    for (std::size_t r = 0; r < rows.ids.size(); ++r) {
      const std::int64_t id = rows.ids[r];
      for (std::size_t h = 0; h < counted[r]; ++h) {
        if (hits[r][h].id < id) {
          out.nearest[in.indexOf(id)] = hits[r][h].score;
          break;
        }
      }
    }
  }
}

}  // namespace

std::optional<std::vector<QuestionBearing>> bearingOn(PassInputs& in, const std::vector<QuestionInput>& asked) {
  std::vector<QuestionBearing> bearing;
  const auto questions = questionsByLength(asked);
  if (questions.empty()) return bearing;
  std::vector<std::int64_t> ids;
  if (!in.weighing.forEachCurrentEventID([&](std::int64_t id) { ids.push_back(id); })) return std::nullopt;
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  for (std::size_t from = 0; from < ids.size(); from += kVectorBlock) {
    std::map<std::size_t, VectorGroup> columns;
    if (!in.readVectors(std::span<const std::int64_t>(ids).subspan(from, std::min(kVectorBlock, ids.size() - from)),
                        columns)) {
      return std::nullopt;
    }
    for (const auto& [dimension, group] : columns) {
      const auto same = questions.find(dimension);
      if (same == questions.end()) continue;
      const VectorGroup& questionRows = same->second.first;
      std::vector<std::vector<std::pair<std::int64_t, float>>> near(group.ids.size());
      dotProductTiles(group.rows(), questionRows.rows(), 0, [&](const ProductTile& tile) {
        for (std::size_t r = tile.rowBegin; r < tile.rowEnd; ++r) {
          for (std::size_t c = tile.columnBegin; c < tile.columnEnd; ++c) {
            if (closeEnough(tile.at(r, c))) near[r].emplace_back(questionRows.ids[c], tile.at(r, c));
          }
        }
      });
      for (std::size_t r = 0; r < group.ids.size(); ++r) {
        for (const auto& [question, similarity] : near[r]) bearing.push_back({question, group.ids[r], similarity});
      }
    }
  }
  std::sort(bearing.begin(), bearing.end());
  return bearing;
}

std::optional<double> consequenceFromBearing(std::span<const WeighingStore::Bearing> rows,
                                             const std::vector<QuestionInput>& questions) {
  ConsequenceTerms terms = {0, 0, 0};
  for (const WeighingStore::Bearing& row : rows) {
    const auto question = std::lower_bound(questions.begin(), questions.end(), row.questionID,
                                           [](const QuestionInput& q, std::int64_t id) { return q.id < id; });
    if (!row.similarity || question == questions.end() || question->id != row.questionID || question->vector.empty()) {
      return std::nullopt;
    }
    addTerm(terms, question->weight, *row.similarity);
  }
  return consequenceOf(terms);
}

VectorFactors weighByVectors(PassInputs& in, const std::optional<std::vector<std::int64_t>>& stale,
                             std::span<const std::pair<std::int64_t, double>> moved) {
  const std::size_t n = in.events.size();
  bool anyQuestion = false;
  for (const QuestionInput& q : in.questions) anyQuestion = anyQuestion || !q.vector.empty();

  std::vector<std::size_t> novel;
  std::vector<std::size_t> bearing;
  VectorFactors weighed;
  weighed.consequence.assign(n, 1.0);
  for (std::size_t i = 0; i < n; ++i) {
    if (!in.events[i].embedded) continue;
    const StoredRow* row = in.storedRows[i].present() ? &in.storedRows[i] : nullptr;
    const bool novelNow = !row || !row->surprise() || *row->surprise() == 0;
    if (stale && !novelNow && row->consequence() &&
        !std::binary_search(stale->begin(), stale->end(), in.events[i].id)) {
      const std::int64_t id = in.events[i].id;
      const auto byBearing = std::lower_bound(moved.begin(), moved.end(), id,
                                              [](const auto& entry, std::int64_t key) { return entry.first < key; });
      weighed.consequence[i] =
          byBearing != moved.end() && byBearing->first == id ? byBearing->second : *row->consequence();
      continue;
    }
    if (novelNow) novel.push_back(i);
    if (anyQuestion) bearing.push_back(i);
    if (stale) weighed.renewed.push_back(in.events[i].id);
  }
  weighed.nearest.resize(n);
  if (!novel.empty() || !bearing.empty()) {
    // Every event's vector when a pass over every event works out most consequences (or new
    // events are searched against all of them there); otherwise only those needed.
    // (A pass that reads a chunk at a time reads the vectors of the chunk's events alone.)
    const bool all = in.reading == PassInputs::Reading::Every && bearing.size() * 2 > n;
    weighVectors(in, novel, bearing, all, weighed);
  }
  return weighed;
}

}  // namespace drovi::weighing
