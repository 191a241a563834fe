#include "drovi/platform/words.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "drovi/platform/text.h"

namespace drovi {
namespace {

// The splitter counts the clusters of pieces made of "simple" code points without ICU; that
// is only right if every such letter or number stands alone as a cluster between letters.
TEST(TokenizeTest, SimpleCodePointsNeverJoinTheirNeighbours) {
  size_t checked = 0;
  for (char32_t c = 0x80; c < 0xA000; ++c) {
    if (!words::isSimpleCodePoint(c) || !words::isWordCodePoint(c)) continue;
    ASSERT_FALSE(text::isMark(c)) << std::hex << static_cast<unsigned>(c);
    std::u32string s = U"x";
    s += c;
    s += c;
    s += U"x";
    ASSERT_EQ(text::characterCount(text::toUTF8(s)), 4u) << std::hex << static_cast<unsigned>(c);
    ++checked;
  }
  EXPECT_GT(checked, 20000u);
}

TEST(TokenizeTest, SplitsLowerCasedWordsAndCountsClusters) {
  struct Piece {
    std::string text;
    size_t characters;
    bool hasLetter;
    bool operator==(const Piece&) const = default;
  };
  struct Case {
    std::string text;
    size_t minimum;
    std::vector<Piece> pieces;
  };
  const Case cases[] = {
      {"Hello, WORLD 42x", 1, {{"hello", 5, true}, {"world", 5, true}, {"42x", 3, true}}},
      {"a bb ccc 1234", 3, {{"ccc", 3, true}, {"1234", 4, false}}},
      // Combining accents belong to the word and share the letter's cluster.
      {"Cafe\xCC\x81 e\xCC\x81"
       "e\xCC\x81"
       "e\xCC\x81",
       3,
       {{"cafe\xCC\x81", 4, true},
        {"e\xCC\x81"
         "e\xCC\x81"
         "e\xCC\x81",
         3, true}}},
      // Hangul jamo join into one syllable cluster.
      {"\xE1\x84\x80\xE1\x85\xA1\xE1\x86\xA8 \xEA\xB0\x81\xEA\xB0\x81\xEA\xB0\x81",
       2,
       {{"\xEA\xB0\x81\xEA\xB0\x81\xEA\xB0\x81", 3, true}}},
      {"ΣΊΣΥΦΟΣ—İstanbul", 1, {{"σίσυφος", 7, true}, {"i\xCC\x87stanbul", 8, true}}},
      {"\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA \xE2\x80\x94", 1, {}},
  };
  std::string scratch;
  for (const Case& c : cases) {
    std::vector<Piece> got;
    words::splitWords(c.text, c.minimum, scratch, [&](const words::Piece& p) {
      got.push_back({std::string(p.text), p.characters, p.hasLetter});
    });
    EXPECT_EQ(got, c.pieces) << c.text;
  }
}

}  // namespace
}  // namespace drovi
