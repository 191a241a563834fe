#pragma once
// StoryCluster: the hits of one search grouped into stories by the words of their headlines,
// repeated articles dropped, each story scored by how many outlets carry it, how fresh it is
// and how well it matches the search's focus. Pure computation on values.
//
// Thread safety: pure functions and value records, callable from any thread.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "drovi/intake/search.h"
#include "drovi/platform/clock.h"

namespace drovi {

struct StoryCluster {
  std::vector<SearchHit> hits;  // the story's articles in the order met; never empty from rank()
  double score = 0;

  // The hit with the longest snippet (in characters; the earliest of equally long ones).
  // Needs at least one hit.
  const SearchHit& lead() const;
  // The title of lead(); empty for a cluster without hits.
  std::string headline() const;
  // The distinct outlet hosts of the hits (SearchHit::host: an address without a host is
  // its own outlet), sorted by code point.
  std::vector<std::string> outlets() const;

  // The words that carry a story: the text lower-cased, split at every character that is
  // neither a letter nor a number, pieces of at least 3 characters that are not stop words;
  // each word once, in the order of its first appearance, so that everything built from a
  // word list (queries, key words) is the same on every run.
  static std::vector<std::string> words(std::string_view text);

  // Groups `hits` into stories and returns the best `keep`, highest score first (equal
  // scores in the order their first hits came). A hit whose canonical address was met
  // before is dropped; a hit joins the first story whose word set shares at least 2 words
  // and at least 0.34 of the union with its title's words (the story's set then grows by
  // them), else starts one. Score: 2 × outlets + freshness + focus match, where freshness is
  // 1 − age ÷ 48 h of the newest dated hit (between 0 and 1: a date after `now` counts as
  // `now`; 0.5 with no dated hit) and the focus match is 1.5 × the focus words in the story's
  // set ÷ min(6, focus words), at most 1.5 (0 without focus words).
  static std::vector<StoryCluster> rank(const std::vector<SearchHit>& hits, const std::vector<std::string>& focus,
                                        TimePoint now, std::size_t keep);
};

}  // namespace drovi
