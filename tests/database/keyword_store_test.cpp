// The stored form of the keyword index's blocks (database/keyword_store.h): offsets below
// 4,096 ids, a bitmap from there on, told apart by their length. The index's scores against
// a scan of the node table are the lexicon's tests (tests/graph/lexicon_test.cpp).
#include "drovi/database/keyword_store.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "drovi/database/schema.h"
#include "drovi/database/sqlite_db.h"
#include "support/temp_dir.h"
#include "support/test_sql.h"

namespace drovi {
namespace {

std::vector<std::uint64_t> bitsOf(const std::vector<std::size_t>& offsets) {
  std::vector<std::uint64_t> bits(KeywordStore::kBlockWords, 0);
  for (std::size_t offset : offsets) bits[offset / 64] |= std::uint64_t{1} << (offset % 64);
  return bits;
}

// Every `step`-th offset of a block, `count` of them.
std::vector<std::size_t> everyNth(std::size_t step, std::size_t count) {
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < count; ++i) offsets.push_back(i * step);
  return offsets;
}

TEST(KeywordBlocks, EachFormRoundTripsAndItsLengthTellsWhichItIs) {
  struct Case {
    const char* what;
    std::vector<std::size_t> offsets;
    std::size_t bytes;
  };
  const Case cases[] = {
      {"none", {}, 0},
      {"the last id of the block", {65535}, 2},
      {"one short of the bitmap", everyNth(16, 4095), 8190},
      {"enough for the bitmap", everyNth(16, 4096), 8192},
      {"every id", everyNth(1, 65536), 8192},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<std::uint64_t> bits = bitsOf(c.offsets);
    const std::vector<std::uint8_t> stored = KeywordStore::encodeBlock(bits);
    EXPECT_EQ(stored.size(), c.bytes);
    EXPECT_EQ(KeywordStore::decodeBlock(stored), bits);
  }
  // Offsets are little-endian and ascending; a bitmap's byte j holds offsets 8j to 8j + 7.
  EXPECT_EQ(KeywordStore::encodeBlock(bitsOf({258, 1})), (std::vector<std::uint8_t>{1, 0, 2, 1}));
  const std::vector<std::uint8_t> bitmap = KeywordStore::encodeBlock(bitsOf(everyNth(9, 5000)));
  ASSERT_EQ(bitmap.size(), 8192u);
  EXPECT_EQ(bitmap[0], 0x01);  // offset 0
  EXPECT_EQ(bitmap[1], 0x02);  // offset 9
  EXPECT_EQ(bitmap[2], 0x04);  // offset 18
}

TEST(KeywordBlocks, BytesOfNeitherFormGiveTheOffsetsOfTheirWholePairs) {
  EXPECT_EQ(KeywordStore::decodeBlock(std::vector<std::uint8_t>{5, 0, 1}), bitsOf({5}));
  EXPECT_EQ(KeywordStore::decodeBlock(std::vector<std::uint8_t>(8191, 0)), bitsOf({0}));
  EXPECT_EQ(KeywordStore::decodeBlock(std::vector<std::uint8_t>(8194, 0xff)), bitsOf({65535}));
}

TEST(KeywordBlocks, IdsFallIntoBlocksOf65536) {
  struct Case {
    std::int64_t id;
    std::int64_t block;
    std::size_t offset;
  };
  const Case cases[] = {
      {0, 0, 0},       {65535, 0, 65535}, {65536, 1, 0},       {(std::int64_t{1} << 40) + 7, std::int64_t{1} << 24, 7},
      {-1, -1, 65535}, {-65536, -1, 0},   {-65537, -2, 65535},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(KeywordStore::blockOf(c.id), c.block) << c.id;
    EXPECT_EQ(KeywordStore::offsetOf(c.id), c.offset) << c.id;
    EXPECT_EQ(KeywordStore::blockOf(c.id) * 65536 + static_cast<std::int64_t>(KeywordStore::offsetOf(c.id)), c.id);
  }
}

// A keyword asked twice gets the same holders in both places, folded or not yet.
TEST(KeywordStoreHolders, AKeywordAskedTwiceHasItsHoldersInBothPlaces) {
  test::TempDir folder;
  SQLiteDB db(folder.file("keywords.sqlite").string());
  schema::migrate(db);
  db.execute("INSERT INTO node(id, kind, title, key, created_at, updated_at) VALUES(7, 'event', 'Grain', 'a', 0, 0)");
  const std::vector<std::string> asked = {"grain", "harvest", "grain"};
  for (const bool folded : {false, true}) {
    SCOPED_TRACE(folded);
    if (folded) {
      KeywordStore(db).fold();
    }
    const KeywordStore::Holders holders = KeywordStore(db).holders(asked);
    EXPECT_EQ(holders.nodes, 1);
    ASSERT_EQ(holders.lists.size(), 3u);
    for (const std::size_t k : {std::size_t{0}, std::size_t{2}}) {
      ASSERT_EQ(holders.lists[k].size(), 1u) << k;
      EXPECT_EQ(holders.lists[k][0].block, 0);
      EXPECT_EQ(holders.lists[k][0].bits, bitsOf({7})) << k;
    }
    EXPECT_TRUE(holders.lists[1].empty());
  }
}

}  // namespace
}  // namespace drovi
