// KeywordStore: the node table's keyword index in the database, by block of ids.
#include "drovi/database/keyword_store.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <iterator>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "drovi/database/statements.h"
#include "drovi/json/json_value.h"
#include "drovi/platform/words.h"

namespace drovi {

namespace {

using Block = KeywordStore::Block;

// Below this many ids a block is stored as their offsets (at most 8,190 bytes), from it on as
// its bitmap (8,192 bytes): the stored length tells the two apart.
constexpr std::size_t kSparseBelow = 4096;
constexpr std::size_t kBitmapBytes = KeywordStore::kBlockIDs / 8;

// The number of nodes (term -1; counted when its key is missing), the stale nodes with their
// texts as they are now (term -2; the title, a space and the summary, NULL for a node deleted
// since), then the blocks of each keyword, the keyword by its place in the JSON array ?1, in
// the order of their numbers.
DROVI_SQL(kKeywordHolders,
          "SELECT -1 AS term, coalesce((SELECT CAST(value AS INTEGER) FROM kv WHERE key = 'nodes.count'),\n"
          "  (SELECT count(*) FROM node)) AS a, NULL AS b\n"
          "UNION ALL\n"
          "SELECT -2, stale.id, CASE WHEN node.id IS NULL THEN NULL ELSE\n"
          "  CASE WHEN typeof(node.title) = 'text' THEN node.title ELSE '' END || ' ' ||\n"
          "  CASE WHEN typeof(node.summary) = 'text' THEN node.summary ELSE '' END END\n"
          "FROM node_keywords_stale AS stale LEFT JOIN node ON node.id = stale.id\n"
          "UNION ALL\n"
          "SELECT term.key, keyword_nodes.block, keyword_nodes.ids\n"
          "FROM json_each(?1) AS term CROSS JOIN keyword_nodes ON keyword_nodes.keyword = term.value");
// The stale nodes after id ?1, a batch at a time, with their texts as they are now (as in
// kKeywordHolders) and the keywords they were last indexed with (NULL when never).
DROVI_SQL(kKeywordStaleBatch,
          "SELECT stale.id AS id, CASE WHEN node.id IS NULL THEN NULL ELSE\n"
          "  CASE WHEN typeof(node.title) = 'text' THEN node.title ELSE '' END || ' ' ||\n"
          "  CASE WHEN typeof(node.summary) = 'text' THEN node.summary ELSE '' END END AS text,\n"
          "  indexed.words AS words\n"
          "FROM node_keywords_stale AS stale LEFT JOIN node ON node.id = stale.id\n"
          "LEFT JOIN node_keywords AS indexed ON indexed.id = stale.id\n"
          "WHERE stale.id > ?1 ORDER BY stale.id LIMIT 4096");
DROVI_SQL(kKeywordForgetNode, "DELETE FROM node_keywords WHERE id = ?");
DROVI_SQL(kKeywordRememberNode, "INSERT OR REPLACE INTO node_keywords(id, words) VALUES(?, ?)");
DROVI_SQL(kKeywordReadBlock, "SELECT ids FROM keyword_nodes WHERE keyword = ? AND block = ?");
DROVI_SQL(kKeywordWriteBlock, "INSERT OR REPLACE INTO keyword_nodes(keyword, block, ids) VALUES(?, ?, ?)");
DROVI_SQL(kKeywordDropBlock, "DELETE FROM keyword_nodes WHERE keyword = ? AND block = ?");
DROVI_SQL(kKeywordStaleClear, "DELETE FROM node_keywords_stale");
DROVI_SQL(kKeywordStaleAny, "SELECT EXISTS(SELECT 1 FROM node_keywords_stale)");

std::size_t bitCount(std::span<const std::uint64_t> bits) {
  std::size_t count = 0;
  for (std::uint64_t word : bits) count += static_cast<std::size_t>(std::popcount(word));
  return count;
}

void setBit(std::vector<std::uint64_t>& bits, std::size_t offset) {
  bits[offset / 64] |= std::uint64_t{1} << (offset % 64);
}

void clearBit(std::vector<std::uint64_t>& bits, std::size_t offset) {
  bits[offset / 64] &= ~(std::uint64_t{1} << (offset % 64));
}

// The block numbered `block` of a list in ascending order, made empty where it is missing.
Block& blockIn(std::vector<Block>& list, std::int64_t block) {
  auto at = std::lower_bound(list.begin(), list.end(), block,
                             [](const Block& b, std::int64_t number) { return b.block < number; });
  if (at == list.end() || at->block != block) {
    at = list.insert(at, Block{block, std::vector<std::uint64_t>(KeywordStore::kBlockWords, 0)});
  }
  return *at;
}

// The keywords a node was indexed with, as stored in node_keywords.
std::vector<std::string_view> splitStored(std::string_view words) {
  std::vector<std::string_view> result;
  while (!words.empty()) {
    const std::size_t space = words.find(' ');
    const std::string_view word = words.substr(0, space);
    if (!word.empty()) result.push_back(word);
    if (space == std::string_view::npos) break;
    words.remove_prefix(space + 1);
  }
  std::sort(result.begin(), result.end());
  result.erase(std::unique(result.begin(), result.end()), result.end());
  return result;
}

// The changes a fold makes to one block of one keyword: the offsets to set and to clear.
struct BlockChange {
  std::vector<std::uint16_t> set;
  std::vector<std::uint16_t> cleared;
};

}  // namespace

std::vector<std::uint8_t> KeywordStore::encodeBlock(std::span<const std::uint64_t> bits) {
  std::vector<std::uint8_t> stored;
  if (bitCount(bits) >= kSparseBelow) {
    stored.resize(kBitmapBytes);
    if constexpr (std::endian::native == std::endian::little) {
      std::memcpy(stored.data(), bits.data(), std::min(kBitmapBytes, bits.size() * 8));
    } else {
      for (std::size_t w = 0; w < bits.size() && w * 8 < kBitmapBytes; ++w) {
        for (std::size_t b = 0; b < 8; ++b) stored[w * 8 + b] = static_cast<std::uint8_t>(bits[w] >> (8 * b));
      }
    }
    return stored;
  }
  for (std::size_t w = 0; w < bits.size(); ++w) {
    for (std::uint64_t word = bits[w]; word != 0; word &= word - 1) {
      const std::size_t offset = w * 64 + static_cast<std::size_t>(std::countr_zero(word));
      stored.push_back(static_cast<std::uint8_t>(offset));
      stored.push_back(static_cast<std::uint8_t>(offset >> 8));
    }
  }
  return stored;
}

std::vector<std::uint64_t> KeywordStore::decodeBlock(std::span<const std::uint8_t> stored) {
  std::vector<std::uint64_t> bits(kBlockWords, 0);
  if (stored.size() == kBitmapBytes) {
    if constexpr (std::endian::native == std::endian::little) {
      std::memcpy(bits.data(), stored.data(), kBitmapBytes);
    } else {
      for (std::size_t i = 0; i < kBitmapBytes; ++i) bits[i / 8] |= std::uint64_t{stored[i]} << (8 * (i % 8));
    }
    return bits;
  }
  for (std::size_t i = 0; i + 1 < stored.size(); i += 2) {
    setBit(bits, static_cast<std::size_t>(stored[i]) | static_cast<std::size_t>(stored[i + 1]) << 8);
  }
  return bits;
}

KeywordStore::Holders KeywordStore::holders(std::span<const std::string> keywords) {
  JSONValue list = JSONValue::array({});
  for (const std::string& keyword : keywords) list.push(keyword);
  Holders result;
  result.lists.resize(keywords.size());
  // The stale nodes: whether each still exists, and the keywords asked that its text holds.
  std::vector<std::pair<std::int64_t, std::vector<std::size_t>>> stale;
  std::unordered_map<std::string_view, std::vector<std::size_t>> asked;  // a keyword asked twice has two places
  for (std::size_t k = 0; k < keywords.size(); ++k) asked[keywords[k]].push_back(k);
  std::string scratch;
  std::vector<std::string_view> found;
  db_.forEachRow(kKeywordHolders, {list.text()}, [&](const Row& row) {
    const std::int64_t term = row.int64(0);
    if (term == -1) {
      result.nodes = row.int64(1);
    } else if (term == -2) {
      std::vector<std::size_t> held;
      if (const std::optional<std::string> now = row.optText(2)) {
        words::keywords(*now, scratch, found);
        for (std::string_view word : found) {
          const auto at = asked.find(word);
          if (at != asked.end()) held.insert(held.end(), at->second.begin(), at->second.end());
        }
      }
      stale.emplace_back(row.int64(1), std::move(held));
    } else if (term >= 0 && static_cast<std::size_t>(term) < result.lists.size()) {
      const std::optional<std::span<const std::uint8_t>> stored = row.blobView(2);
      result.lists[static_cast<std::size_t>(term)].push_back(
          Block{row.int64(1), decodeBlock(stored.value_or(std::span<const std::uint8_t>()))});
    }
  });
  for (std::vector<Block>& blocks : result.lists) {
    std::sort(blocks.begin(), blocks.end(), [](const Block& a, const Block& b) { return a.block < b.block; });
  }
  if (stale.empty()) return result;
  // A stale node counts by its text now, not by what the index last took from it.
  for (const auto& [id, held] : stale) {
    const std::int64_t block = blockOf(id);
    const std::size_t offset = offsetOf(id);
    for (std::vector<Block>& blocks : result.lists) {
      const auto at = std::lower_bound(blocks.begin(), blocks.end(), block,
                                       [](const Block& b, std::int64_t number) { return b.block < number; });
      if (at != blocks.end() && at->block == block) clearBit(at->bits, offset);
    }
    for (std::size_t k : held) setBit(blockIn(result.lists[k], block).bits, offset);
  }
  for (std::vector<Block>& blocks : result.lists) {
    std::erase_if(blocks, [](const Block& b) { return bitCount(b.bits) == 0; });
  }
  return result;
}

std::int64_t KeywordStore::fold() {
  // Nothing to do is found without a transaction, which would wait for another writer.
  if (db_.scalarInt(kKeywordStaleAny) == 0) return 0;
  return db_.transaction([&] {
    // The changes to one block at a time, by keyword: the nodes come in ascending ids, so a
    // block is done once a node of a later one comes.
    std::int64_t changedBlock = 0;
    std::unordered_map<std::string, BlockChange> changes;
    const auto writeChanges = [&] {
      for (const auto& [keyword, change] : changes) {
        const Rows stored = db_.query(kKeywordReadBlock, {keyword, changedBlock});
        std::vector<std::uint64_t> bits =
            stored.empty() ? std::vector<std::uint64_t>(kBlockWords, 0)
                           : decodeBlock(stored.front().blobView(0).value_or(std::span<const std::uint8_t>()));
        for (std::uint16_t offset : change.cleared) clearBit(bits, offset);
        for (std::uint16_t offset : change.set) setBit(bits, offset);
        if (bitCount(bits) == 0) {
          if (!stored.empty()) db_.execute(kKeywordDropBlock, {keyword, changedBlock});
        } else {
          db_.execute(kKeywordWriteBlock, {keyword, changedBlock, encodeBlock(bits)});
        }
      }
      changes.clear();
    };

    std::int64_t read = 0;
    std::int64_t after = std::numeric_limits<std::int64_t>::min();
    std::string scratch;
    std::vector<std::string_view> now;
    std::vector<std::string_view> gone;
    std::vector<std::string_view> gained;
    std::string joined;
    for (;;) {
      const Rows batch = db_.query(kKeywordStaleBatch, {after});
      if (batch.empty()) break;
      for (const Row& row : batch) {
        const std::int64_t id = row.int64("id");
        if (blockOf(id) != changedBlock) {
          writeChanges();
          changedBlock = blockOf(id);
        }
        const auto offset = static_cast<std::uint16_t>(offsetOf(id));
        const std::optional<std::string> text = row.optText("text");
        const std::optional<std::string> words = row.optText("words");
        const std::string indexed = words.value_or("");
        const std::vector<std::string_view> before = splitStored(indexed);
        now.clear();
        if (text) words::keywords(*text, scratch, now);  // sorted and distinct
        // Out of the blocks of the keywords it no longer holds, into those of its new ones.
        gone.clear();
        gained.clear();
        std::set_difference(before.begin(), before.end(), now.begin(), now.end(), std::back_inserter(gone));
        std::set_difference(now.begin(), now.end(), before.begin(), before.end(), std::back_inserter(gained));
        for (std::string_view word : gone) changes[std::string(word)].cleared.push_back(offset);
        for (std::string_view word : gained) changes[std::string(word)].set.push_back(offset);
        if (!text) {
          if (words) db_.execute(kKeywordForgetNode, {id});
        } else if (!words || !gone.empty() || !gained.empty()) {
          joined.clear();
          for (std::string_view word : now) {
            if (!joined.empty()) joined += ' ';
            joined += word;
          }
          db_.execute(kKeywordRememberNode, {id, joined});
        }
        after = id;
      }
      read += static_cast<std::int64_t>(batch.size());
    }
    writeChanges();
    if (read > 0) db_.execute(kKeywordStaleClear);
    return read;
  });
}

}  // namespace drovi
