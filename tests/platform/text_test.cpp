#include "drovi/platform/text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace drovi::text {
namespace {

// Combining acute (U+0301), family ZWJ sequence, the flag of Germany, a skin-tone thumb.
const std::string kEAcute = "e\xCC\x81";
const std::string kFamily = "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";
const std::string kFlagDE = "\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA";
const std::string kThumb = "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD";

TEST(TextClusters, CountsUserPerceivedCharacters) {
  struct Case {
    std::string text;
    size_t count;
  } cases[] = {
      {"", 0},
      {"abc", 3},
      {"a\r\nb", 3},  // CR LF is one character
      {"\r\r\n", 2},
      {kEAcute, 1},
      {"a" + kEAcute + "b", 3},
      {kFamily, 1},
      {kFlagDE + kFlagDE, 2},
      {kThumb + "x", 2},
      {"\xE4\xBD\xA0\xE5\xA5\xBD", 2},  // two CJK ideographs
      {"a\xFF"
       "b",
       3},  // a bad byte counts as one U+FFFD
  };
  for (const auto& c : cases) EXPECT_EQ(characterCount(c.text), c.count) << c.text;
}

TEST(TextClusters, PrefixAndSuffixNeverSplitACluster) {
  const std::string s = "x" + kFamily + kEAcute + kFlagDE + "\r\n";
  EXPECT_EQ(prefixCharacters(s, 0), "");
  EXPECT_EQ(prefixCharacters(s, 1), "x");
  EXPECT_EQ(prefixCharacters(s, 2), "x" + kFamily);
  EXPECT_EQ(prefixCharacters(s, 3), "x" + kFamily + kEAcute);
  EXPECT_EQ(prefixCharacters(s, 99), s);
  EXPECT_EQ(suffixCharacters(s, 1), "\r\n");
  EXPECT_EQ(suffixCharacters(s, 2), kFlagDE + "\r\n");
  EXPECT_EQ(suffixCharacters(s, 4), kFamily + kEAcute + kFlagDE + "\r\n");
  EXPECT_EQ(suffixCharacters(s, 99), s);
  EXPECT_EQ(suffixCharacters(s, 0), "");
  EXPECT_EQ(prefixCharacters("ab\r\ncd", 3), "ab\r\n");
  EXPECT_EQ(suffixCharacters("ab\r\ncd", 3), "\r\ncd");
}

// Random texts where letters that always stand alone meet marks, joiners, pictographs,
// regional indicators, Hangul jamo, CR LF and bad bytes: every prefix has the number of
// characters asked for (or all of them) and ends on a boundary of the whole text.
TEST(TextClusters, PrefixesOfMixedTextEndOnBoundaries) {
  const std::vector<std::string> pieces = {
      "a",
      " ",
      "\t",
      "\n",
      "\r",
      "\r\n",
      "~",
      "\xC3\xA9",
      "\xC2\xA0",
      "\xC2\xA9",
      "\xC2\xAD",
      "\xC2\xAE",
      "\xCB\x86",
      "\xCC\x81",
      "\xE2\x80\x99",
      "\xE2\x80\xBC",
      "\xE2\x81\x89",
      "\xE2\x80\x8D",
      "\xE2\x80\x8B",
      "\xE2\x80\xA8",
      "\xE0\xA4\x83",
      "\xD8\x80",
      "\xE1\x84\x80",
      "\xE1\x85\xA1",
      "\xEA\xB0\x80",
      "\xF0\x9F\x87\xA9",
      "\xF0\x9F\x91\x8D",
      "\xF0\x9F\x8F\xBD",
      "\xFF",
      kEAcute,
  };
  std::mt19937 random(7);
  for (int round = 0; round < 5000; ++round) {
    std::string s;
    const size_t count = random() % 12;
    for (size_t i = 0; i < count; ++i) s += pieces[random() % pieces.size()];
    const std::string whole = repairUTF8(s);
    const size_t total = characterCount(whole);
    for (size_t n = 0; n <= total + 1; ++n) {
      const std::string prefix = prefixCharacters(s, n);
      ASSERT_EQ(whole.compare(0, prefix.size(), prefix), 0) << s;
      ASSERT_EQ(characterCount(prefix), std::min(n, total)) << s << " n=" << n;
      ASSERT_EQ(characterCount(prefix) + characterCount(whole.substr(prefix.size())), total) << s << " n=" << n;
    }
  }
}

TEST(TextClusters, PrefixBytesEndsOnAClusterBoundary) {
  const std::string s = "ab" + kEAcute + kFamily + "z";  // 2 + 3 + 18 + 1 bytes
  struct Case {
    size_t maxBytes;
    std::string expected;
  } cases[] = {
      {0, ""},
      {2, "ab"},
      {3, "ab"},  // inside e + combining mark
      {4, "ab"},
      {5, "ab" + kEAcute},
      {6, "ab" + kEAcute},  // the first byte of the ZWJ sequence
      {22, "ab" + kEAcute},
      {23, "ab" + kEAcute + kFamily},
      {100, s},
  };
  for (const auto& c : cases) EXPECT_EQ(prefixBytes(s, c.maxBytes), c.expected) << c.maxBytes;
  EXPECT_EQ(prefixBytes("a\r\nb", 2), "a");
  EXPECT_EQ(prefixBytes("a\r\nb", 3), "a\r\n");
}

// Left to right, a replacement's own text never searched again, an empty pattern changing
// nothing (it would match everywhere).
TEST(TextReplace, ReplacesEveryOccurrenceOnce) {
  struct Case {
    std::string_view s, from, to, expected;
  };
  const Case cases[] = {
      {"a<p>b<p>", "<p>", " ", "a b "},
      {"factor:war factor:x", "factor:", "", "war x"},
      {"aaa", "aa", "a", "aa"},
      {"abc", "b", "bb", "abbc"},
      {"abc", "", "x", "abc"},
      {"", "a", "b", ""},
      {"Ölpreis &amp; Öl", "&amp;", "&", "Ölpreis & Öl"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(text::replacedAll(c.s, c.from, c.to), c.expected) << c.s << " / " << c.from;
  }
}

TEST(TextCase, FullMappingInTheRootLocale) {
  EXPECT_EQ(uppercased("stra\xC3\x9F"
                       "e"),
            "STRASSE");                                           // ß -> SS
  EXPECT_EQ(lowercased("\xC4\xB0"), "i\xCC\x87");                 // İ -> i + combining dot
  EXPECT_EQ(uppercased("i"), "I");                                // no Turkish dotted I
  EXPECT_EQ(lowercased("I"), "i");                                // no Turkish dotless i
  EXPECT_EQ(lowercased("\xCE\xA3\xCE\x91"), "\xCF\x83\xCE\xB1");  // ΣΑ -> σα
  EXPECT_EQ(lowercased("MiXeD 123"), "mixed 123");
  EXPECT_EQ(uppercased("a\xFF"), "A\xEF\xBF\xBD");  // bad byte becomes U+FFFD
}

TEST(TextCategories, ClassifyCodePoints) {
  EXPECT_TRUE(isLetter(U'a'));
  EXPECT_TRUE(isLetter(U'\u00E9'));
  EXPECT_TRUE(isLetter(U'\u4E2D'));
  EXPECT_FALSE(isLetter(U'1'));
  EXPECT_FALSE(isLetter(U'\u0301'));
  EXPECT_TRUE(isMark(U'\u0301'));
  EXPECT_TRUE(isDecimalDigit(U'7'));
  EXPECT_TRUE(isDecimalDigit(U'\u0663'));  // Arabic-Indic three
  EXPECT_FALSE(isDecimalDigit(U'\u00BD'));
  EXPECT_TRUE(isNumber(U'\u00BD'));  // vulgar fraction one half
  EXPECT_TRUE(isNumber(U'\u2167'));  // Roman numeral eight
  EXPECT_FALSE(isNumber(U'x'));
  for (char32_t c : {U' ', U'\t', U'\n', U'\r', U'\u00A0', U'\u2003', U'\u3000', U'\u0085'}) {
    EXPECT_TRUE(isWhitespaceOrNewline(c)) << static_cast<uint32_t>(c);
  }
  for (char32_t c : {U'\u2028', U'\u2029', U'\v', U'\f'}) {
    EXPECT_TRUE(isWhitespaceOrNewline(c)) << static_cast<uint32_t>(c);
  }
  for (char32_t c : {U'a', U'\u200B', U'\uFEFF', U'\0'}) {
    EXPECT_FALSE(isWhitespaceOrNewline(c)) << static_cast<uint32_t>(c);
  }
}

TEST(TextTrim, RemovesWhiteSpaceAndLineBreaksAtBothEnds) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"   ", ""},
      {" \t\r\n a b \n", "a b"},
      {"\xC2\xA0x\xE2\x80\xA8", "x"},                            // no-break space, line separator
      {"\xE3\x80\x80\xE4\xB8\xAD\xE3\x80\x80", "\xE4\xB8\xAD"},  // ideographic spaces
      {"\xC2\x85"
       "x\xC2\x85",
       "x"},  // next line
      {"x", "x"},
      {" " + kEAcute + " ", kEAcute},
  };
  for (const auto& c : cases) EXPECT_EQ(trimmed(c.in), c.out) << c.in;
}

// The other trims each take away their own set and nothing else, and never repair.
TEST(TextTrim, EachTrimRemovesOnlyItsOwnSet) {
  struct Case {
    std::string in, spacesAndTabs, horizontal;
  } cases[] = {
      {"", "", ""},
      {" \t ", "", ""},
      {" \ta b\t ", "a b", "a b"},
      {"\n a \n", "\n a \n", "\n a \n"},                        // line feeds stay
      {"\r\va\f", "\r\va\f", "\r\va\f"},                        // so do CR, VT and FF
      {"\xC2\xA0x\xE3\x80\x80", "\xC2\xA0x\xE3\x80\x80", "x"},  // no-break, ideographic
      {"\xE1\x9A\x80\xE2\x80\x8A x \xE2\x80\xAF\xE2\x81\x9F",   // U+1680, U+200A, U+202F, U+205F
       "\xE1\x9A\x80\xE2\x80\x8A x \xE2\x80\xAF\xE2\x81\x9F", "x"},
      {"\xE2\x80\xA8x\xE2\x80\xA9", "\xE2\x80\xA8x\xE2\x80\xA9", "\xE2\x80\xA8x\xE2\x80\xA9"},  // line, paragraph
      {"\xC2\x85x\xC2\x85", "\xC2\x85x\xC2\x85", "\xC2\x85x\xC2\x85"},                          // next line
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},                                      // zero width: no space
      {" " + kEAcute + " ", kEAcute, kEAcute},
      {" \xFF x \xFF ", "\xFF x \xFF", "\xFF x \xFF"},                  // never repaired
      {" \xE2\x80 ", "\xE2\x80", "\xE2\x80"},                           // a cut sequence stops
      {"\xC0\xA0x\xC0\xA0", "\xC0\xA0x\xC0\xA0", "\xC0\xA0x\xC0\xA0"},  // an overlong space is none
      {"x\xE2\x80\x80\x80", "x\xE2\x80\x80\x80", "x\xE2\x80\x80\x80"},  // a space, then a stray byte
  };
  for (const Case& c : cases) {
    EXPECT_EQ(trimmedSpacesAndTabs(c.in), c.spacesAndTabs) << c.in;
    EXPECT_EQ(trimmedHorizontalSpace(c.in), c.horizontal) << c.in;
  }
  EXPECT_EQ(trimmedOf("?. what now? .", "?. "), "what now");
  EXPECT_EQ(trimmedOf("\"'a phrase'\" ", " \"'"), "a phrase");
  EXPECT_EQ(trimmedOf("///", "/"), "");
  EXPECT_EQ(trimmedOf("/a/b/", "/"), "a/b");
  EXPECT_EQ(trimmedOf(" a ", ""), " a ");
}

// Trimming horizontal space and then repairing gives what trimming the repaired text code
// point by code point gives, on texts made of spaces, line breaks, letters and broken bytes.
TEST(TextTrim, HorizontalSpaceAgreesWithTheRepairedText) {
  const std::vector<std::string> pieces = {
      " ",        "\t",   "\n",   "\xC2\xA0", "\xE3\x80\x80", "\xE2\x80\xA8", "\xE2\x80\x80", "a",
      "\xC3\xA9", "\xFF", "\x80", "\xE2",     "\xE2\x80",     "\xC0\xA0",     "\xED\xA0\x80"};
  const auto reference = [](const std::string& text) {
    const std::u32string points = toUTF32(repairUTF8(text));
    const auto blank = [](char32_t c) {
      return isWhitespaceOrNewline(c) && !((c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029);
    };
    std::size_t begin = 0;
    std::size_t end = points.size();
    while (begin < end && blank(points[begin])) ++begin;
    while (end > begin && blank(points[end - 1])) --end;
    return toUTF8(std::u32string_view(points).substr(begin, end - begin));
  };
  std::mt19937 random(20240611);
  for (int round = 0; round < 5000; ++round) {
    std::string text;
    const int length = static_cast<int>(random() % 7);
    for (int i = 0; i < length; ++i) text += pieces[random() % pieces.size()];
    ASSERT_EQ(repairUTF8(trimmedHorizontalSpace(text)), reference(text)) << testing::PrintToString(text);
  }
}

TEST(TextJoin, PutsTheSeparatorBetweenParts) {
  EXPECT_EQ(joined({}, ", "), "");
  EXPECT_EQ(joined({"a"}, ", "), "a");
  EXPECT_EQ(joined({"a", "", "c"}, ", "), "a, , c");
  EXPECT_EQ(joined({"x", "y"}, ""), "xy");
}

TEST(TextUTF8, ValidatesAndRepairsByMaximalSubparts) {
  const std::string R = "\xEF\xBF\xBD";
  struct Case {
    std::string in;
    bool valid;
    std::string repaired;
  } cases[] = {
      {"plain", true, "plain"},
      {"\xC3\xA9\xF0\x9F\x98\x80", true, "\xC3\xA9\xF0\x9F\x98\x80"},
      {"\xF4\x8F\xBF\xBF", true, "\xF4\x8F\xBF\xBF"},  // U+10FFFF
      {"\xC0\xAF", false, R + R},                      // overlong "/"
      {"\xE0\x80\xAF", false, R + R + R},              // overlong, 3 bytes
      {"\xF0\x80\x80\xAF", false, R + R + R + R},      // overlong, 4 bytes
      {"\xED\xA0\x80", false, R + R + R},              // surrogate U+D800
      {"\xF4\x90\x80\x80", false, R + R + R + R},      // past U+10FFFF
      {"a\xE2\x82", false, "a" + R},                   // truncated at the end
      {"\xE2\x82"
       "b",
       false, R + "b"},  // truncated, then ASCII
      {"\xF0\x9F\x98"
       "\xC3\xA9",
       false, R + "\xC3\xA9"},     // truncated, then valid
      {"\x80\xBF", false, R + R},  // lone continuation bytes
      {"\xFE\xFF", false, R + R},
      {"\xE1\x80\xE2\xF0\x91\x92\xF1\xBF\x41", false, R + R + R + R + "A"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isValidUTF8(c.in), c.valid) << c.in;
    EXPECT_EQ(repairUTF8(c.in), c.repaired) << c.in;
    EXPECT_TRUE(isValidUTF8(repairUTF8(c.in)));
  }
}

TEST(TextUTF8, ConvertsBetweenUTF8AndCodePoints) {
  EXPECT_EQ(toUTF32("a\xC3\xA9\xF0\x9F\x98\x80"), (std::u32string{U'a', U'\u00E9', U'\U0001F600'}));
  EXPECT_EQ(toUTF32("a\xC0\xAF"), (std::u32string{U'a', 0xFFFD, 0xFFFD}));
  EXPECT_EQ(toUTF8(std::u32string{U'a', U'\u00E9', U'\U0001F600'}), "a\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_EQ(toUTF8(std::u32string{0xD800, 0x110000}), "\xEF\xBF\xBD\xEF\xBF\xBD");
  std::string out = "x";
  appendUTF8(out, U'\u07FF');
  appendUTF8(out, U'\u0800');
  appendUTF8(out, U'\U00010000');
  EXPECT_EQ(out, "x\xDF\xBF\xE0\xA0\x80\xF0\x90\x80\x80");
}

TEST(TextUTF8, ClusterHelpersRepairBadInputFirst) {
  EXPECT_EQ(prefixCharacters("\xC3\xA9\xFF"
                             "abc",
                             2),
            "\xC3\xA9\xEF\xBF\xBD");
  EXPECT_EQ(trimmed(" \xFF "), "\xEF\xBF\xBD");
  EXPECT_TRUE(isValidUTF8(prefixBytes("ab\xE2\x82", 3)));
}

}  // namespace
}  // namespace drovi::text
