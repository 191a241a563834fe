// The small hashes: FNV-1a against the published 64-bit test vectors (the embedder's stored
// feature-hashing vectors depend on every bit), and the hash fold against its formula.

#include "drovi/platform/hashing.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string_view>

namespace drovi {
namespace {

TEST(HashingTest, FNV1aGivesThePublishedValuesAndContinuesAcrossPieces) {
  const struct {
    std::string_view bytes;
    std::uint64_t hash;
  } cases[] = {
      {"", 0xcbf29ce484222325ULL},
      {"a", 0xaf63dc4c8601ec8cULL},
      {"foobar", 0x85944171f73967e8ULL},
      // Bytes above 0x7F are taken as unsigned: a signed char would mix in a different value.
      {"\xc3\xa9", 0x0ac21707b7181e01ULL},
      {std::string_view("\xff\x00", 2), 0x0a99a607b6f60beaULL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(fnv1a64(c.bytes), c.hash);
  }
  // Hashing a piece from the hash of what came before is hashing the whole.
  EXPECT_EQ(fnv1a64("bar", fnv1a64("foo")), fnv1a64("foobar"));
  EXPECT_EQ(fnv1a64("", fnv1a64("foo")), fnv1a64("foo"));
  static_assert(fnv1a64("a") == 0xaf63dc4c8601ec8cULL, "usable in constant expressions");
}

TEST(HashingTest, HashCombineFoldsInOrderWithTheGoldenRatioMix) {
  const struct {
    std::size_t seed;
    std::size_t value;
    std::size_t folded;
  } cases[] = {
      {0, 0, 0x9e3779b97f4a7c15ULL},
      {1, 2, 0x9e3779b97f4a7c56ULL},
      // The sum wraps around rather than saturating.
      {~std::size_t{0}, ~std::size_t{0}, 0x21c8864680b5842cULL},
  };
  for (const auto& c : cases) {
    std::size_t seed = c.seed;
    hashCombine(seed, c.value);
    EXPECT_EQ(seed, c.folded) << c.seed << " " << c.value;
  }
  std::size_t oneThenTwo = 0;
  hashCombine(oneThenTwo, 1);
  hashCombine(oneThenTwo, 2);
  std::size_t twoThenOne = 0;
  hashCombine(twoThenOne, 2);
  hashCombine(twoThenOne, 1);
  EXPECT_EQ(oneThenTwo, 0xcd94bf3ecef65c8aULL);
  EXPECT_NE(oneThenTwo, twoThenOne);
}

}  // namespace
}  // namespace drovi
