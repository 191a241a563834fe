// Lexicon: keyword scores read from the database's keyword index.
#include "drovi/graph/lexicon.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "drovi/database/keyword_store.h"
#include "drovi/platform/words.h"

namespace drovi {

std::unordered_set<std::string> Lexicon::tokens(std::string_view text) {
  std::string scratch;
  std::vector<std::string_view> found;
  words::keywords(text, scratch, found);
  std::unordered_set<std::string> set;
  for (std::string_view word : found) set.emplace(word);
  return set;
}

std::unordered_map<std::int64_t, double> Lexicon::scores(std::string_view text) const {
  std::vector<std::string> keywords;
  {
    std::string scratch;
    std::vector<std::string_view> found;
    words::keywords(text, scratch, found);
    keywords.assign(found.begin(), found.end());
  }
  if (keywords.empty()) return {};

  const KeywordStore::Holders holders = KeywordStore(db_).holders(keywords);
  const double n = static_cast<double>(std::max<std::int64_t>(holders.nodes, 1));
  std::vector<double> idf(keywords.size());
  double sum = 0;
  std::size_t most = 0;
  for (std::size_t k = 0; k < keywords.size(); ++k) {
    const double df = static_cast<double>(std::max<std::size_t>(holders.lists[k].size(), 1));
    idf[k] = std::log(n / df + 1.0);
    sum += idf[k];
    most = std::max(most, holders.lists[k].size());
  }
  if (!(sum > 0)) return {};

  std::unordered_map<std::int64_t, double> result;
  result.reserve(most);
  for (std::size_t k = 0; k < keywords.size(); ++k) {
    const double share = idf[k] / sum;
    for (std::int64_t id : holders.lists[k]) result[id] += share;
  }
  return result;
}

size_t Lexicon::count() const {
  return static_cast<size_t>(std::max<std::int64_t>(KeywordStore(db_).holders({}).nodes, 0));
}

}  // namespace drovi
