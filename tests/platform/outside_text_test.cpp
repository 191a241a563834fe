/*
 * Checks how text from outside is made fit to print: withoutControls drops control characters,
 * forTerminal and inOneLine also take out the characters that turn a line's direction, and
 * cleanOutsideText and cutCharacters shorten a text and mark the cut. Each test is a table of
 * inputs and exact results. On top of these, the byte scan holdsControl and the UTF-8 check look
 * at most cleaned results for anything left behind. Limits are counted in bytes by
 * cleanOutsideText and in whole characters by cutCharacters, and in both the mark counts towards
 * the limit.
 */
#include "drovi/platform/outside_text.h"

#include <gtest/gtest.h>

#include <string>

#include "drovi/platform/text.h"

namespace drovi::outside_text {
namespace {

// One character but three bytes in UTF-8, which is what the byte limits below have to leave room
// for.
const std::string kMark = "\u2026";
// e + combining acute (one character, three bytes); man ZWJ woman (one character, 11 bytes).
const std::string kAccented = "e\xCC\x81";
const std::string kCouple = "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9";

std::string repeat(const std::string& unit, std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += unit;
  return s;
}

// Every byte a terminal could act on.
bool holdsControl(const std::string& s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Where char is signed, bytes from 0x80 up are negative and would pass for values below 0x20,
    // so every accented letter would count as a control.
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b < 0x20 && b != '\n' && b != '\t') || b == 0x7F) return true;
    // The C1 controls U+0080 to U+009F are written in UTF-8 as C2 followed by 80 to 9F. C2 A0, the
    // no-break space, lies just past them and is not counted, nor is a C2 that ends the text.
    if (b == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(s[i + 1]) <= 0x9F) {
      return true;
    }
  }
  return false;
}

TEST(OutsideText, ControlsAreDroppedAndTheRestKept) {
  struct Case {
    const char* name;
    // Some literals are split in two because a hex escape takes every hex digit that follows:
    // "\x9B2" would be read as one escape. The row with a NUL gives its length, since a plain
    // literal would end there.
    std::string in;
    // Only the control itself goes and the rest of its sequence stays as harmless-looking text:
    // ESC [2J leaves "[2J". Invalid bytes become U+FFFD, so a lone 9B ends up as that character
    // and is not dropped.
    std::string out;
  };
  const Case cases[] = {
      {"plain", "plain text", "plain text"},
      {"erase display", "a\x1b[2Jb", "a[2Jb"},
      {"OSC title ended by BEL", "\x1b]0;x\x07title", "]0;xtitle"},
      {"OSC title ended by ST", "\x1b]0;x\x1b\\title", "]0;x\\title"},
      {"bell", "ding\x07", "ding"},
      {"C1 CSI in UTF-8",
       "a\xC2\x9B"
       "2Jb",
       "a2Jb"},
      {"C1 NEL and the first C1", "\xC2\x85x\xC2\x80y", "xy"},
      {"NUL", std::string("a\0b", 3), "ab"},
      {"DEL",
       "a\x7F"
       "b",
       "ab"},
      {"backspace and form feed", "a\bb\fc", "abc"},
      {"tab and line feed kept", "a\tb\nc", "a\tb\nc"},
      {"CR LF is one line break", "a\r\nb", "a\nb"},
      {"lone CR dropped", "a\rb\r", "ab"},
      {"the first printable after C1 stays", "\xC2\xA0nbsp", "\xC2\xA0nbsp"},
      {"multi-byte kept", "caf\xC3\xA9 " + kCouple + kAccented, "caf\xC3\xA9 " + kCouple + kAccented},
      {"invalid UTF-8 repaired",
       "a\xFF"
       "b\xC2",
       "a\xEF\xBF\xBD"
       "b\xEF\xBF\xBD"},
      {"a stray C1 byte is no control once repaired",
       "a\x9B"
       "2J",
       "a\xEF\xBF\xBD"
       "2J"},
      {"long clean ASCII", repeat("abcdefgh", 20), repeat("abcdefgh", 20)},
      {"control after eight clean bytes",
       "abcdefghij\x1b"
       "k",
       "abcdefghijk"},
  };
  for (const Case& c : cases) {
    const std::string out = withoutControls(c.in);
    EXPECT_EQ(out, c.out) << c.name;
    EXPECT_FALSE(holdsControl(out)) << c.name;
    EXPECT_TRUE(text::isValidUTF8(out)) << c.name;
    // isClean has to say yes exactly when withoutControls would change nothing, so a caller could
    // use either to learn whether a text needs work.
    EXPECT_EQ(isClean(c.in), c.in == c.out) << c.name;
    EXPECT_TRUE(isClean(out)) << c.name;
  }
}

// What a command prints of an outside text: forTerminal keeps the lines of a text of several
// lines, inOneLine makes it one line; neither leaves a control or a character that turns the
// direction of the line, and text in any script stays as it is.
TEST(OutsideText, PrintedTextHoldsNoControlAndNoBidiCharacter) {
  struct Case {
    const char* name;
    std::string in;
    // Line feeds, blank runs and the separators U+2028 and U+2029 stay; a tab becomes one space
    // and CR LF becomes one line feed.
    std::string terminal;  // forTerminal
    // Each run of blanks and line breaks becomes one space and the ends are trimmed: "  a \n\n b
    // " gives "a b".
    std::string line;      // inOneLine
  };
  const Case cases[] = {
      {"line feed", "Will it\nrain?", "Will it\nrain?", "Will it rain?"},
      {"tab", "Will\tit rain?", "Will it rain?", "Will it rain?"},
      {"CR LF and a lone CR", "Will it\r\nrain?\r", "Will it\nrain?", "Will it rain?"},
      {"right-to-left override", "Will it \u202Eniar?", "Will it niar?", "Will it niar?"},
      {"every embedding and override", "a\u202Ab\u202Bc\u202Cd\u202De", "abcde", "abcde"},
      {"isolates", "\u2066x\u2069 \u2067y\u2068", "x y", "x y"},
      {"marks", "a\u200Eb\u200Fc\u061Cd", "abcd", "abcd"},
      {"line and paragraph separators", "a\u2028b\u2029c", "a\u2028b\u2029c", "a b c"},
      {"erase display", "a\x1b[2Jb", "a[2Jb", "a[2Jb"},
      {"OSC title", "\x1b]0;owned\x07title", "]0;ownedtitle", "]0;ownedtitle"},
      {"C1 CSI",
       "a\xC2\x9B"
       "2Jb",
       "a2Jb", "a2Jb"},
      {"the line a model proposed", "\u202E?ti lliW\n\tNext line", "?ti lliW\n Next line", "?ti lliW Next line"},
      {"blank runs and ends", "  a \n\n b  ", "  a \n\n b  ", "a b"},
      // Text that must stay as it is: scripts written right to left, joiners, accents and
      // characters that share their first bytes with the ones taken out.
      {"Arabic", "\u0647\u0644 \u0633\u062A\u0645\u0637\u0631\u061F",
       "\u0647\u0644 \u0633\u062A\u0645\u0637\u0631\u061F", "\u0647\u0644 \u0633\u062A\u0645\u0637\u0631\u061F"},
      {"Hebrew", "\u05D4\u05D0\u05DD \u05D9\u05E8\u05D3 \u05D2\u05E9\u05DD?",
       "\u05D4\u05D0\u05DD \u05D9\u05E8\u05D3 \u05D2\u05E9\u05DD?",
       "\u05D4\u05D0\u05DD \u05D9\u05E8\u05D3 \u05D2\u05E9\u05DD?"},
      {"Chinese, Greek, Cyrillic",
       "\u4F1A\u4E0B\u96E8\u5417 \u03B2\u03C1\u03BF\u03C7\u03AE \u0434\u043E\u0436\u0434\u044C",
       "\u4F1A\u4E0B\u96E8\u5417 \u03B2\u03C1\u03BF\u03C7\u03AE \u0434\u043E\u0436\u0434\u044C",
       "\u4F1A\u4E0B\u96E8\u5417 \u03B2\u03C1\u03BF\u03C7\u03AE \u0434\u043E\u0436\u0434\u044C"},
      {"joiners, accents, dashes and quotes", kCouple + " caf" + kAccented + " \u2013 \u201Cx\u201D \u2026 \u20AC",
       kCouple + " caf" + kAccented + " \u2013 \u201Cx\u201D \u2026 \u20AC",
       kCouple + " caf" + kAccented + " \u2013 \u201Cx\u201D \u2026 \u20AC"},
      {"a letter beside the Arabic letter mark's lead byte", "\u0618\u061B\u061D", "\u0618\u061B\u061D",
       "\u0618\u061B\u061D"},
      {"a bidi control cut short at the end", "ab\xE2\x80", "ab\xEF\xBF\xBD", "ab\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(forTerminal(c.in), c.terminal);
    EXPECT_EQ(inOneLine(c.in), c.line);
    for (const std::string& out : {forTerminal(c.in), inOneLine(c.in)}) {
      EXPECT_FALSE(holdsControl(out));
      EXPECT_FALSE(holdsBidiControl(out));
      // Checked on its own because holdsControl lets tabs through, while neither function may
      // leave one.
      EXPECT_EQ(out.find('\t'), std::string::npos);
      EXPECT_TRUE(text::isValidUTF8(out));
    }
    // A second pass must change nothing, so text already put on one line can go through again.
    EXPECT_EQ(inOneLine(c.line), c.line);
    EXPECT_FALSE(holdsLayoutControl(c.line));
    EXPECT_EQ(c.line.find('\n'), std::string::npos);
  }
  EXPECT_TRUE(holdsBidiControl("x\u200F"));
  EXPECT_TRUE(holdsBidiControl("\u061C"));
  // These share their leading bytes with characters that are bidi controls: U+200D is E2 80 8D
  // beside U+200F, E2 80 8F, and U+061B is D8 9B beside U+061C, D8 9C. Only the last byte decides.
  EXPECT_FALSE(holdsBidiControl("\u2028 \u200D \u061B"));
}

TEST(OutsideText, ACutEndsOnACharacterWithTheMark) {
  struct Case {
    const char* name;
    std::string in;
    // Measured after the controls are gone, mark included. Eight letters with a limit of 6 leave 6
    // - 3 = 3 bytes, hence "abc" and the mark. The 11-byte emoji just fits at 14; at 13 only 10
    // bytes are left, so the mark stands alone. A limit of 2 cannot hold the mark, and the text is
    // cut without it.
    std::size_t maxBytes;
    std::string out;
  };
  const Case cases[] = {
      {"fits", "abcdef", 6, "abcdef"},
      {"ascii over", "abcdefgh", 6, "abc" + kMark},
      {"controls do not count", "ab\x1b\x1b\x1b\x1b", 2, "ab"},
      {"never inside a two-byte sequence", "ab\xC3\xA9\xC3\xA9", 5, "ab" + kMark},
      {"never inside a cluster", "a" + kAccented + kAccented, 6, "a" + kMark},
      {"a whole joined emoji or nothing", kCouple + kCouple, 14, kCouple + kMark},
      {"a joined emoji over the cap", kCouple + kCouple, 13, kMark},
      {"CR LF counted as its line feed", "ab\r\ncd", 5, "ab\ncd"},
      {"cap below the mark", "abcdef", 2, "ab"},
      {"empty", "", 0, ""},
  };
  for (const Case& c : cases) {
    const std::string out = cleanOutsideText(c.in, c.maxBytes);
    EXPECT_EQ(out, c.out) << c.name;
    EXPECT_LE(out.size(), c.maxBytes) << c.name;
    EXPECT_TRUE(text::isValidUTF8(out)) << c.name;
  }
}

TEST(OutsideText, AHugeTextIsCappedQuickly) {
  // Several megabytes of escape sequences and text: the result is within the cap, holds no
  // control and ends with the mark.
  const std::string huge = repeat("\x1b[2J judgement \xC3\xA9\x07", 400000);
  const std::string out = cleanOutsideText(huge, kJudgementBytes);
  EXPECT_LE(out.size(), kJudgementBytes);
  // The longest character in this text has two bytes, so stopping at a character's end wastes at
  // most one byte. A result much shorter than the limit would mean that too much was cut.
  EXPECT_GT(out.size(), kJudgementBytes - 8);
  EXPECT_EQ(out.substr(out.size() - kMark.size()), kMark);
  EXPECT_FALSE(holdsControl(out));
  EXPECT_TRUE(text::isValidUTF8(out));
}

TEST(OutsideText, CutCharactersCountsClustersAndMarksTheCut) {
  struct Case {
    const char* name;
    std::string in;
    // Counts characters as a reader sees them, the mark being one of them: "abcd" with 3 keeps two
    // letters and the mark. Bytes play no part, so three accented letters fit in 3 although they
    // take nine bytes. Zero leaves no room even for the mark.
    std::size_t max;
    std::string out;
  };
  const Case cases[] = {
      {"fits", "abc", 3, "abc"},
      {"over", "abcd", 3, "ab" + kMark},
      {"clusters fit though the bytes are over", repeat(kAccented, 3), 3, repeat(kAccented, 3)},
      {"clusters over", repeat(kAccented, 4), 3, repeat(kAccented, 2) + kMark},
      {"joined emoji over", repeat(kCouple, 4), 2, kCouple + kMark},
      {"zero", "abc", 0, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(cutCharacters(c.in, c.max), c.out) << c.name;
}

}  // namespace
}  // namespace drovi::outside_text
