// Lexicon: keyword scores read from the database's keyword index.
#include "drovi/graph/lexicon.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <vector>

#include "drovi/database/keyword_store.h"
#include "drovi/platform/words.h"

namespace drovi {

// Turns text into keywords and scores nodes by merging the keywords' bitmaps from the index. Both
// uses of the keyword splitter copy its views into owned strings while the scratch buffer still
// exists. Scoring goes over the bitmaps twice: first to count each keyword's holders and so fix
// its weight, then to add the weights up node by node. Nothing is cached, so each call reads the
// index again.
std::unordered_set<std::string> Lexicon::tokens(std::string_view text) {
  std::string scratch;
  std::vector<std::string_view> found;
  words::keywords(text, scratch, found);
  std::unordered_set<std::string> set;
  for (std::string_view word : found) set.emplace(word);
  return set;
}

Lexicon::Scores Lexicon::scores(std::string_view text) const {
  std::vector<std::string> keywords;
  {
    std::string scratch;
    std::vector<std::string_view> found;
    words::keywords(text, scratch, found);
    keywords.assign(found.begin(), found.end());
  }
  if (keywords.empty()) return {};

  // One call returns the node total and the bitmaps together, so N and df come from the same read.
  const KeywordStore::Holders holders = KeywordStore(db_).holders(keywords);
  const double n = static_cast<double>(std::max<std::int64_t>(holders.nodes, 1));
  std::vector<double> idf(keywords.size());
  double sum = 0;
  for (std::size_t k = 0; k < keywords.size(); ++k) {
    std::size_t held = 0;
    for (const KeywordStore::Block& block : holders.lists[k]) {
      for (std::uint64_t word : block.bits) held += static_cast<std::size_t>(std::popcount(word));
    }
    // A keyword no node holds counts as df 1: it still enters the sum and lowers every score. With
    // n = 100, df 1 weighs ln 101 = 4.62 and df 100 weighs ln 2 = 0.69, so a node holding only the
    // common one scores 0.69 / 5.31 = 0.13.
    const double df = static_cast<double>(std::max<std::size_t>(held, 1));
    idf[k] = std::log(n / df + 1.0);
    sum += idf[k];
  }
  if (!(sum > 0)) return {};

  // Block by block in ascending order, and within a block 64 ids at a time: each keyword's
  // share added to the ids holding it, in the order of the keywords, then those ids written
  // out in order.
  std::vector<std::int64_t> blocks;
  std::size_t entries = 0;
  for (const std::vector<KeywordStore::Block>& list : holders.lists) {
    for (const KeywordStore::Block& block : list) blocks.push_back(block.block);
  }
  std::sort(blocks.begin(), blocks.end());
  blocks.erase(std::unique(blocks.begin(), blocks.end()), blocks.end());
  // These cursors only move forward, so each keyword's list must be in ascending block order; a
  // block out of order would stall its list.
  std::vector<std::size_t> next(keywords.size(), 0);          // each keyword's next block
  std::vector<std::pair<const std::uint64_t*, double>> here;  // this block's bits and shares
  std::vector<std::uint64_t> held(KeywordStore::kBlockWords);
  Scores result;
  for (const std::int64_t number : blocks) {
    here.clear();
    std::fill(held.begin(), held.end(), 0);
    for (std::size_t k = 0; k < keywords.size(); ++k) {
      const std::vector<KeywordStore::Block>& list = holders.lists[k];
      if (next[k] >= list.size() || list[next[k]].block != number) continue;
      const std::vector<std::uint64_t>& bits = list[next[k]++].bits;
      here.emplace_back(bits.data(), idf[k] / sum);
      for (std::size_t w = 0; w < held.size(); ++w) held[w] |= bits[w];
    }
    for (std::uint64_t word : held) entries += static_cast<std::size_t>(std::popcount(word));
    // At least doubling keeps a long run of blocks from reallocating the result each time.
    if (entries > result.capacity()) result.reserve(std::max(entries, 2 * result.capacity()));
    const std::int64_t first = number * static_cast<std::int64_t>(KeywordStore::kBlockIDs);
    double score[64] = {};
    for (std::size_t w = 0; w < held.size(); ++w) {
      if (held[w] == 0) continue;
      for (const auto& [bits, share] : here) {
        // Clearing the lowest set bit each round visits only the ids present.
        for (std::uint64_t word = bits[w]; word != 0; word &= word - 1) score[std::countr_zero(word)] += share;
      }
      for (std::uint64_t word = held[w]; word != 0; word &= word - 1) {
        const int bit = std::countr_zero(word);
        // Block 2, word 3, bit 5 gives id 2 * 65,536 + 192 + 5 = 131,269.
        result.emplace_back(first + static_cast<std::int64_t>(w * 64) + bit, score[bit]);
        // The slots are shared by all words, so a leftover share would leak into the id 64 further
        // on.
        score[bit] = 0;
      }
    }
  }
  return result;
}

size_t Lexicon::count() const {
  // Clamped before the cast, since a negative total would become a huge unsigned count.
  return static_cast<size_t>(std::max<std::int64_t>(KeywordStore(db_).holders({}).nodes, 0));
}

}  // namespace drovi
