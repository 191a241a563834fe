#pragma once
// Looking one node up in the keyword scores the lexicon gives (graph/lexicon.h).

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>

#include "drovi/graph/lexicon.h"

namespace drovi::test {

// The score of `id` among `scores` (sorted by id, as Lexicon::scores gives them), or nothing.
inline std::optional<double> scoreOf(const Lexicon::Scores& scores, std::int64_t id) {
  const auto found =
      std::lower_bound(scores.begin(), scores.end(), id,
                       [](const std::pair<std::int64_t, double>& s, std::int64_t i) { return s.first < i; });
  if (found == scores.end() || found->first != id) return std::nullopt;
  return found->second;
}

}  // namespace drovi::test
