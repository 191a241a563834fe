#include "drovi/platform/text_cleaner.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "drovi/platform/text.h"
#include "drovi/platform/time.h"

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
      {"a<>b", "a<>b"},          // "<>" is not a tag
      {"1 < 2 and 3", "1 < 2 and 3"},  // no closing ">"
      {"x<br\n/>y", "x y"},       // tags may span lines
      {"Tom &amp; Jerry &lt;3 &gt; &quot;q&quot; &apos;a&#39;", "Tom & Jerry <3 > \"q\" 'a'"},
      {"&lsquo;s&rsquo; &#8216;n&#8217; &ldquo;d&rdquo; &#8220;m&#8221;", "'s' 'n' \"d\" \"m\""},
      {"a&ndash;b&mdash;c&#8211;d&#8212;e", "a-b-c-d-e"},
      {"wait&hellip; more&#8230;", "wait... more..."},
      {"non&nbsp;breaking", "non breaking"},
      {"&amp;lt;", "<"},          // replacements apply one after another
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
  std::string s = text::repairUTF8(input);
  std::string untagged;
  for (size_t i = 0; i < s.size();) {
    const size_t close = s[i] == '<' ? s.find('>', i + 1) : std::string::npos;
    if (close != std::string::npos && close > i + 1) {
      untagged += ' ';
      i = close + 1;
    } else {
      untagged += s[i++];
    }
  }
  s = untagged;
  const std::pair<std::string, std::string> references[] = {
      {"&amp;", "&"},    {"&lt;", "<"},       {"&gt;", ">"},       {"&quot;", "\""},   {"&apos;", "'"},
      {"&#39;", "'"},    {"&nbsp;", " "},     {"&lsquo;", "'"},    {"&rsquo;", "'"},    {"&#8216;", "'"},
      {"&#8217;", "'"},  {"&ldquo;", "\""},  {"&rdquo;", "\""},  {"&#8220;", "\""},  {"&#8221;", "\""},
      {"&ndash;", "-"},  {"&mdash;", "-"},    {"&#8211;", "-"},    {"&#8212;", "-"},    {"&hellip;", "..."},
      {"&#8230;", "..."},
  };
  for (const auto& [from, to] : references) {
    std::string replaced;
    size_t start = 0;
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
      "<", ">", "<b>", "</p>", "<>", "&", "&amp;", "&lt;", "&gt;", "amp;", "lt;", "&#", "#", "8217;", "160;",
      "&#8217;", "&#160;", "&nbsp;", "nbsp;", "&hellip;", ";", "1", "a", "Z", " ", "  ", "\t", "\n", "\r\n",
      "\f", "\x0b", "\x1c", std::string(1, '\0'), "\xc2\x85", "\xc2\xa0", "\xe2\x80\x83", "\xe2\x80\xa8",
      "\xc3\xa9", "\xcc\x81", "\xe2\x80\x99", "\xff", "\xe2\x80", "\xf0\x9f\x91\x8d",
  };
  std::mt19937 random(2024);
  for (int round = 0; round < 20000; ++round) {
    std::string input;
    const size_t count = random() % 24;
    for (size_t i = 0; i < count; ++i) input += pieces[random() % pieces.size()];
    ASSERT_EQ(TextCleaner::plain(input), plainByStep(input)) << "input: " << input;
  }
}

// 2024-03-05 00:00:00 UTC.
constexpr TimePoint kMarch5 = 1'709'596'800;
constexpr double kHour = 3600;

TEST(TextCleaner, DatesOfFeeds) {
  struct Case {
    const char* text;
    std::optional<TimePoint> expected;
  } cases[] = {
      {"", std::nullopt},
      {" \n\t", std::nullopt},
      // A bare day and an internet date-time are read as they are.
      {"2024-03-05", kMarch5},
      {"2024-03-05T10:00:00Z", kMarch5 + 10 * kHour},
      {"  2024-03-05T10:00:00+02:00\n", kMarch5 + 8 * kHour},
      {"2024-03-05t10:00:00z", kMarch5 + 10 * kHour},
      // A day followed by "T" keeps the day even when the rest does not read.
      {"2024-03-05T10:00", kMarch5},
      // A day followed by anything else is not cut to midnight: the time is read, or
      // nothing is (the "T" of a zone name or a word does not count).
      {"2024-03-05 10:00:00", kMarch5 + 10 * kHour},
      {"2024-03-05 10:00:00 GMT", std::nullopt},
      {"2024-03-05 Tuesday", std::nullopt},
      // The mail-style spellings.
      {"Tue, 05 Mar 2024 10:00:00 GMT", kMarch5 + 10 * kHour},
      {"Tue, 05 Mar 2024 10:00:00 +0000", kMarch5 + 10 * kHour},
      {"Tue, 05 Mar 2024 10:00:00 -0500", kMarch5 + 15 * kHour},
      {"Tue, 5 Mar 2024 10:00:00 +0100", kMarch5 + 9 * kHour},
      {"05 Mar 2024 10:00:00 +0000", kMarch5 + 10 * kHour},
      {"Tue, 05 Mar 2024 10:00 +0000", kMarch5 + 10 * kHour},
      {"Tue, 05 Mar 2024 10:00:00 EST", kMarch5 + 15 * kHour},
      // Unreadable texts.
      {"Tue, 32 Mar 2024 10:00:00 GMT", std::nullopt},
      {"Tue, 05 Mar 2024 10:00:00 GMT trailing", std::nullopt},
      {"yesterday", std::nullopt},
      {"2024-13-05", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(TextCleaner::date(c.text), c.expected) << "text: " << c.text;
}

// Mail-style dates of every shape around the common one, read as the first of the six
// patterns that reads them in the date formatter would.
TEST(TextCleaner, MailDatesReadAsThePatternsReadThem) {
  const char* days[] = {"Tue", "Sun", "Fri", "tue", "TUE", "Tuesday", "Xyz"};
  const char* dayNumbers[] = {"05", "5", "01", "00", "28", "29", "30", "31", "32"};
  const char* months[] = {"Mar", "Feb", "Dec", "mar", "MAR", "March", "Foo"};
  const char* years[] = {"2024", "2023", "2000", "1900", "1600", "1599", "0999", "24"};
  const char* times[] = {"10:00:00", "00:00:00", "23:59:59", "24:00:00", "10:60:00", "10:00:60", "10:00", "1:02:03"};
  const char* zones[] = {"+0000", "-0500", "+0100", "+2359", "+2400", "+0060", "-0000", "GMT", "UTC", "EST",
                         "Z",     "+01:00", "gmt", ""};
  std::mt19937 random(822);
  for (int round = 0; round < 6000; ++round) {
    const auto pick = [&](const auto& list) { return std::string(list[random() % std::size(list)]); };
    const std::string text = pick(days) + ", " + pick(dayNumbers) + " " + pick(months) + " " + pick(years) + " " +
                             pick(times) + " " + pick(zones);
    std::optional<TimePoint> expected;
    for (const char* pattern : {"EEE, dd MMM yyyy HH:mm:ss Z", "EEE, dd MMM yyyy HH:mm:ss zzz",
                                "EEE, d MMM yyyy HH:mm:ss Z", "dd MMM yyyy HH:mm:ss Z", "EEE, dd MMM yyyy HH:mm Z",
                                "yyyy-MM-dd HH:mm:ss"}) {
      expected = dates::parseDate(text::trimmed(text), pattern, "UTC", "en_US_POSIX");
      if (expected) break;
    }
    ASSERT_EQ(TextCleaner::date(text), expected) << "text: " << text;
  }
}

}  // namespace
}  // namespace drovi
