/*
 * Checks TextCleaner::plain first against a table of fixed inputs, then against a slow reference
 * on random texts. The reference makes one whole pass per step: repair the UTF-8, turn tags into
 * spaces, replace the listed references, blank the remaining decimal ones, collapse white space
 * and trim. Each pass reads the previous one's output, so their order is part of the expected
 * result.
 */
#include "drovi/platform/text_cleaner.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "drovi/platform/text.h"

namespace drovi {
namespace {

TEST(TextCleaner, PlainTextOfMarkup) {
  struct Case {
    const char* input;
    const char* expected;
  } cases[] = {
      {"", ""},
      {"  \n\t ", ""},
      {"<p>Hello</p><p>world</p>", "Hello world"},
      {"<a href=\"x\">link</a>text", "link text"},
      {"a<>b", "a<>b"},                // "<>" is not a tag
      {"1 < 2 and 3", "1 < 2 and 3"},  // no closing ">"
      {"x<br\n/>y", "x y"},            // tags may span lines
      {"Tom &amp; Jerry &lt;3 &gt; &quot;q&quot; &apos;a&#39;", "Tom & Jerry <3 > \"q\" 'a'"},
      {"&lsquo;s&rsquo; &#8216;n&#8217; &ldquo;d&rdquo; &#8220;m&#8221;", "'s' 'n' \"d\" \"m\""},
      {"a&ndash;b&mdash;c&#8211;d&#8212;e", "a-b-c-d-e"},
      {"wait&hellip; more&#8230;", "wait... more..."},
      {"non&nbsp;breaking", "non breaking"},
      {"&amp;lt;", "<"},                                         // replacements apply one after another
      {"snow&#9731;man &#x2603; &#;", "snow man &#x2603; &#;"},  // other decimal references become a space
      {"&copy; stays", "&copy; stays"},
      {"a \t\r\n\f b\u00a0\u2003c", "a b c"},  // separators count as white space
      {"\xff<b>bad</b>", "\xef\xbf\xbd bad"},  // ill-formed UTF-8 is repaired
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TextCleaner::plain(c.input), c.expected) << "input: " << c.input;
  }
}

// The cleaning written as its steps, one after another over the whole text.
std::string plainByStep(std::string_view input) {
  // Once the text is valid UTF-8, the byte-wise passes below can't cut a character, since ASCII
  // bytes never occur inside a multi-byte sequence.
  std::string s = text::repairUTF8(input);
  std::string untagged;
  for (size_t i = 0; i < s.size();) {
    const size_t close = s[i] == '<' ? s.find('>', i + 1) : std::string::npos;
    // In "a<>b" the "<" is at 1 and close is 2, not above i + 1, so the "<" is copied as text.
    // Without the npos test, close + 1 would wrap to 0 and restart the scan.
    if (close != std::string::npos && close > i + 1) {
      untagged += ' ';
      i = close + 1;
    } else {
      untagged += s[i++];
    }
  }
  s = untagged;
  // "&amp;" must come first: "&amp;lt;" becomes "&lt;", which the next entry turns into "<". Tags
  // are already gone by then, so "&lt;b&gt;" ends as a literal "<b>".
  const std::pair<std::string, std::string> references[] = {
      {"&amp;", "&"},    {"&lt;", "<"},       {"&gt;", ">"},      {"&quot;", "\""}, {"&apos;", "'"},  {"&#39;", "'"},
      {"&nbsp;", " "},   {"&lsquo;", "'"},    {"&rsquo;", "'"},   {"&#8216;", "'"}, {"&#8217;", "'"}, {"&ldquo;", "\""},
      {"&rdquo;", "\""}, {"&#8220;", "\""},   {"&#8221;", "\""},  {"&ndash;", "-"}, {"&mdash;", "-"}, {"&#8211;", "-"},
      {"&#8212;", "-"},  {"&hellip;", "..."}, {"&#8230;", "..."},
  };
  for (const auto& [from, to] : references) {
    std::string replaced;
    size_t start = 0;
    // The search resumes after the match, so one entry never rereads its own output: "&amp;amp;"
    // gives "&amp;".
    for (size_t at; (at = s.find(from, start)) != std::string::npos; start = at + from.size()) {
      replaced += s.substr(start, at - start) + to;
    }
    s = replaced + s.substr(start);
  }
  std::string numeric;
  for (size_t i = 0; i < s.size();) {
    size_t j = i + 2;
    if (s.compare(i, 2, "&#") == 0) {
      while (j < s.size() && s[j] >= '0' && s[j] <= '9') ++j;
    }
    // At least one digit is required, so "&#;" stays, as does "&#x2603;".
    if (s.compare(i, 2, "&#") == 0 && j > i + 2 && j < s.size() && s[j] == ';') {
      numeric += ' ';
      i = j + 1;
    } else {
      numeric += s[i++];
    }
  }
  std::string collapsed;
  bool inSpace = false;
  for (char32_t c : text::toUTF32(numeric)) {
    // U+000B and U+0085 are kept inside the text, though trimmed() still strips U+0085 at the
    // ends.
    const bool space = text::isWhitespaceOrNewline(c) && c != 0x0B && c != 0x85;
    if (space && !inSpace) collapsed += ' ';
    if (!space) text::appendUTF8(collapsed, c);
    inSpace = space;
  }
  return text::trimmed(collapsed);
}

// Random texts of pieces that interact: tags, references whole and in parts, white space of
// every kind, controls, non-ASCII letters, a combining mark and bytes that are not UTF-8.
TEST(TextCleaner, PlainTextMatchesTheStepsOneAfterAnother) {
  const std::vector<std::string> pieces = {
      "<",
      ">",
      "<b>",
      "</p>",
      "<>",
      "&",
      "&amp;",
      "&lt;",
      "&gt;",
      "amp;",
      "lt;",
      "&#",
      "#",
      "8217;",
      "160;",
      "&#8217;",
      "&#160;",
      "&nbsp;",
      "nbsp;",
      "&hellip;",
      ";",
      "1",
      "a",
      "Z",
      " ",
      "  ",
      "\t",
      "\n",
      "\r\n",
      "\f",
      "\x0b",
      "\x1c",
      std::string(1, '\0'),
      "\xc2\x85",
      "\xc2\xa0",
      "\xe2\x80\x83",
      "\xe2\x80\xa8",
      "\xc3\xa9",
      "\xcc\x81",
      "\xe2\x80\x99",
      "\xff",
      "\xe2\x80",
      "\xf0\x9f\x91\x8d",
  };
  // The fixed seed, with plain modulo instead of a library distribution, yields the same texts on
  // every run.
  std::mt19937 random(2024);
  for (int round = 0; round < 20000; ++round) {
    std::string input;
    // Zero to 23 pieces, so empty input occurs too.
    const size_t count = random() % 24;
    for (size_t i = 0; i < count; ++i) input += pieces[random() % pieces.size()];
    ASSERT_EQ(TextCleaner::plain(input), plainByStep(input)) << "input: " << input;
  }
}

}  // namespace
}  // namespace drovi
