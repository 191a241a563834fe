// The regular-expression wrapper: byte offsets into UTF-8 text, groups that took no part,
// case-insensitive matching, replacement, and the exact errors of a bad pattern or
// replacement.

#include "drovi/platform/regex.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace drovi {
namespace {

// The whole match and each group as "begin-end:text", "-" for a group that took no part.
std::vector<std::string> shown(const RegexMatch& match) {
  std::vector<std::string> out;
  for (const std::optional<RegexGroup>& group : match.groups) {
    out.push_back(group ? std::to_string(group->begin) + "-" + std::to_string(group->end) + ":" + group->text : "-");
  }
  return out;
}

TEST(RegexTest, MatchesGiveByteOffsetsAndTheGroupsThatTookPart) {
  // "é" and "—" are two and three bytes: offsets count bytes, not characters.
  const Regex price(R"((?<![\p{L}\d])(\d+)(?:\.(\d+))?\s*(k)?)");
  const std::vector<RegexMatch> all = price.findAll("é 12.5 k — 7 x9 ");
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(shown(all[0]), (std::vector<std::string>{"3-9:12.5 k", "3-5:12", "6-7:5", "8-9:k"}));
  EXPECT_EQ(shown(all[1]), (std::vector<std::string>{"14-16:7 ", "14-15:7", "-", "-"}));
  EXPECT_TRUE(all[1].has(1));
  EXPECT_FALSE(all[1].has(2));
  EXPECT_FALSE(all[1].has(9));
  EXPECT_EQ(all[1].text(2), "");
  EXPECT_EQ(all[0].text(), "12.5 k");

  ASSERT_TRUE(price.find("a 3").has_value());
  EXPECT_EQ(price.find("a 3")->text(1), "3");
  EXPECT_FALSE(price.find("no digits").has_value());
  // An expression that can match nothing moves on one character after each empty match.
  EXPECT_EQ(Regex("x*").findAll("éx").size(), 3u);
}

TEST(RegexTest, CaseInsensitiveMatchingFoldsUnicodeCase) {
  EXPECT_FALSE(Regex("straße").find("STRASSE").has_value());
  EXPECT_EQ(Regex("stra(ß|ss)e", {.caseInsensitive = true}).find("Die STRASSE")->text(), "STRASSE");
  EXPECT_EQ(Regex("ÉTÉ", {.caseInsensitive = true}).find("un été")->text(), "été");
}

TEST(RegexTest, ReplaceAllTakesGroupReferencesAndEscapes) {
  EXPECT_EQ(Regex(R"((\d)(st|nd|rd|th),)").replaceAll("May 1st, June 22nd,", "$1,"), "May 1, June 22,");
  EXPECT_EQ(Regex(R"(\s+)").replaceAll(" a \t b\n", " "), " a b ");
  EXPECT_EQ(Regex("<[^>]+>").replaceAll("<p>un <b>é</b></p>", ""), "un é");
  EXPECT_EQ(Regex("a").replaceAll("a", R"(\$1)"), "$1");
  EXPECT_EQ(Regex("z").replaceAll("no match", "y"), "no match");
}

TEST(RegexTest, TextThatIsNotUTF8IsMatchedAsRepaired) {
  // Each stray byte reads as U+FFFD (three bytes), so the word after them starts at byte 7.
  const std::optional<RegexMatch> match = Regex(R"(\p{L}+)").find("\xff\xff word");
  ASSERT_TRUE(match.has_value());
  EXPECT_EQ(shown(*match), (std::vector<std::string>{"7-11:word"}));
  EXPECT_EQ(Regex("\uFFFD").replaceAll("a\x80z", "?"), "a?z");
}

TEST(RegexTest, ABadPatternOrReplacementFailsWithICUsReason) {
  const struct {
    const char* pattern;
    const char* message;
  } bad[] = {
      {"(a", "The regular expression \"(a\" is not valid: U_REGEX_MISMATCHED_PAREN at offset 2"},
      {"a{2,1}", "The regular expression \"a{2,1}\" is not valid: U_REGEX_MAX_LT_MIN at offset 6"},
      {"(?<=a+)b", "The regular expression \"(?<=a+)b\" is not valid: U_REGEX_LOOK_BEHIND_LIMIT at offset 7"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.pattern);
    try {
      Regex regex(c.pattern);
      ADD_FAILURE() << "compiled";
    } catch (const RegexError& error) {
      EXPECT_STREQ(error.what(), c.message);
    }
  }
  try {
    Regex("(a)").replaceAll("a", "$2");
    ADD_FAILURE() << "replaced";
  } catch (const RegexError& error) {
    EXPECT_STREQ(
        error.what(),
        "Replacing the matches of the regular expression \"(a)\" with \"$2\" failed: U_INDEX_OUTOFBOUNDS_ERROR");
  }
}

TEST(RegexTest, OneRegexServesManyThreadsAtOnce) {
  const Regex word(R"(\b\w+\b)");
  std::vector<std::thread> threads;
  std::vector<std::size_t> counts(4, 0);
  for (std::size_t t = 0; t < counts.size(); ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) counts[t] += word.findAll("one two three").size();
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (const std::size_t count : counts) EXPECT_EQ(count, 600u);
}

}  // namespace
}  // namespace drovi
