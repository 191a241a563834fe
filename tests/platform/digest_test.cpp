/*
 * Checks the SHA-256 digest as lower-case hex, the comparison of two byte ranges and the form of
 * generated UUIDs.
 */
#include "drovi/platform/sha256.h"
#include "drovi/platform/uuid.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace drovi {
namespace {

TEST(Sha256, MatchesPublishedVectors) {
  // A million bytes are exactly 15,625 blocks of 64, so the padding needs a block of its own.
  struct Case {
    std::string in, hex;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      {std::string("a\0b", 3), "59b271ae1bbcb1d31d41929817f4b16fb439eb4f31520b5ad1d5ce98920a7138"},  // NUL inside
  };
  for (const auto& c : cases) EXPECT_EQ(sha256Hex(c.in), c.hex);
}

TEST(Sha256, SameBytesInConstantTimeComparesEveryByte) {
  const std::string key = "secret-key-0123";
  // The key has 15 bytes. The NUL case splits its literal because \0 followed by 0123 would be
  // read as the octal escape \012.
  struct Case {
    std::string given;
    bool same;
  } cases[] = {
      {"secret-key-0123", true},
      {"Secret-key-0123", false},  // the first byte
      {"secret-key-0124", false},  // the last byte
      {std::string("secret-key\0"
                   "0123",
                   15),
       false},  // a NUL in place of a byte
  };
  for (const auto& c : cases)
    EXPECT_EQ(sameBytesInConstantTime(c.given.data(), key.data(), key.size()), c.same) << c.given;
  // Length 0 compares nothing, so different bytes still count as the same.
  EXPECT_TRUE(sameBytesInConstantTime("a", "b", 0));
}

TEST(Uuid, RandomUpperCaseVersion4) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    std::string id = newUUID();
    ASSERT_EQ(id.size(), 36u);
    for (size_t k = 0; k < id.size(); ++k) {
      if (k == 8 || k == 13 || k == 18 || k == 23) {
        EXPECT_EQ(id[k], '-');
      } else {
        EXPECT_TRUE((id[k] >= '0' && id[k] <= '9') || (id[k] >= 'A' && id[k] <= 'F')) << id;
      }
    }
    // The version digit opens the third group, at index 14.
    EXPECT_EQ(id[14], '4');
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 100u);
}

}  // namespace
}  // namespace drovi
