#include "drovi/platform/text_cleaner.h"

#include <gtest/gtest.h>

#include <string>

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

}  // namespace
}  // namespace drovi
