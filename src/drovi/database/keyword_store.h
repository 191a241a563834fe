#pragma once
// The keyword index of the node table, kept in the database itself, so that a search reads
// the lists of its own keywords and no process builds an index of its own.
//
// Three tables (made by the schema's script 16; the list of the nodes written since by 15):
//   "keyword_nodes", per keyword and block of 65,536 consecutive node ids (block b holds the
//   ids b × 65,536 up to b × 65,536 + 65,535), the ids of the block holding the keyword: as
//   their offsets within the block, 2 bytes each, little-endian and ascending, when fewer than
//   4,096 hold it, else as a bitmap of 8,192 bytes (bit i of byte j for offset 8j + i). A
//   keyword that every node holds is a few rows of 8 KB, not a list as long as the table;
//   a block no node of which holds a keyword has no row;
//   "node_keywords", the keywords of each indexed node as last indexed (platform/words.h's
//   keyword rule over the title, a space and the summary, sorted, joined by spaces), so that
//   a fold takes a changed node out of the blocks of the keywords it no longer holds;
//   "node_keywords_stale", the ids of the nodes written since they were last indexed:
//   triggers on the node table add the id in the statement that writes the row, so in that
//   row's transaction, whichever code, process or program writes it (the sqlite3 shell
//   too, since the triggers are plain SQL): an insert, a change of the id, title or summary,
//   a deletion.
// The number of nodes is kept by triggers too, in the settings key "nodes.count" (counted
// afresh when the key is missing).
// A search (`holders`) reads all of it in one statement and takes each stale node's keywords
// from its text as it stands now, so it is exact whatever waits to be indexed; `fold`
// brings the blocks up to date and empties the list (the engine's start does it), so that a
// search seldom has more than the latest writes to read again.
//
// Failure: both operations throw SQLiteError when a statement fails (DatabaseDamagedError
// for a damaged file); neither reads an error as no rows. `fold` writes all or nothing. A
// block whose stored bytes have neither form is read as the offsets their whole pairs give.
//
// Thread safety: every operation may be called from any thread; `holders` is one statement,
// which takes the database's lock for its duration and reads one state of the database;
// `fold` holds the lock for its transaction. Lifetime: keeps a reference to the database,
// which must outlive it; cheap to make.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "drovi/database/sqlite_db.h"

namespace drovi {

class KeywordStore {
 public:
  explicit KeywordStore(SQLiteDB& db) : db_(db) {}

  // The ids of a block, and its words of bits.
  static constexpr int kBlockBits = 16;
  static constexpr std::size_t kBlockIDs = std::size_t{1} << kBlockBits;
  static constexpr std::size_t kBlockWords = kBlockIDs / 64;

  // The ids of one block that hold a keyword, one bit each: bit i of bits[w] stands for the
  // id block × 65,536 + 64w + i.
  struct Block {
    std::int64_t block = 0;
    std::vector<std::uint64_t> bits;  // kBlockWords words
  };

  // What the nodes hold of some keywords, read as one state of the database.
  struct Holders {
    std::int64_t nodes = 0;                 // the number of nodes, keywords or not
    std::vector<std::vector<Block>> lists;  // per keyword asked, its blocks, ascending, none empty
  };
  // The number of nodes and, for each of `keywords` (as the keyword rule gives them), the
  // blocks of the nodes holding it; no block for a keyword no node holds.
  Holders holders(std::span<const std::string> keywords);

  // Indexes the keywords of every stale node (and takes deleted ones out) and empties the
  // stale list, in one transaction; with no stale node, returns 0 without beginning one.
  // Returns the number of nodes it read again.
  std::int64_t fold();

  // The block of `id` and the id's offset within it.
  static std::int64_t blockOf(std::int64_t id) { return id >> kBlockBits; }
  static std::size_t offsetOf(std::int64_t id) { return static_cast<std::size_t>(id & (kBlockIDs - 1)); }

  // A block's ids in their stored form (see above), and back: bits set by the offsets of
  // the stored bytes.
  static std::vector<std::uint8_t> encodeBlock(std::span<const std::uint64_t> bits);
  static std::vector<std::uint64_t> decodeBlock(std::span<const std::uint8_t> stored);

 private:
  SQLiteDB& db_;
};

}  // namespace drovi
