#include "drovi/platform/text_cleaner.h"

#include <utility>

#include "drovi/platform/text.h"

namespace drovi {

namespace {

// The fixed references, replaced in this order (so "&amp;lt;" ends as "<", as a sequence of
// plain replacements gives).
constexpr std::pair<std::string_view, std::string_view> kReferences[] = {
    {"&amp;", "&"},      {"&lt;", "<"},       {"&gt;", ">"},       {"&quot;", "\""},    {"&apos;", "'"},
    {"&#39;", "'"},      {"&nbsp;", " "},     {"&lsquo;", "'"},    {"&rsquo;", "'"},    {"&#8216;", "'"},
    {"&#8217;", "'"},    {"&ldquo;", "\""},   {"&rdquo;", "\""},   {"&#8220;", "\""},   {"&#8221;", "\""},
    {"&ndash;", "-"},    {"&mdash;", "-"},    {"&#8211;", "-"},    {"&#8212;", "-"},    {"&hellip;", "..."},
    {"&#8230;", "..."},
};

std::string replaceAll(const std::string& s, std::string_view from, std::string_view to) {
  std::string out;
  size_t start = 0;
  for (size_t at; (at = s.find(from, start)) != std::string::npos; start = at + from.size()) {
    out.append(s, start, at - start);
    out.append(to);
  }
  if (start == 0) return s;
  out.append(s, start, std::string::npos);
  return out;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// White space as a regular expression's "\s" sees it: tab, line feed, form feed, carriage
// return and the separators (Z*).
bool isSpace(char32_t c) { return text::isWhitespaceOrNewline(c) && c != 0x0B && c != 0x85; }

}  // namespace

std::string TextCleaner::plain(std::string_view input) {
  const std::string repaired = text::repairUTF8(input);

  // Tags. A "<" with no ">" after it, or directly followed by ">", is kept as it is.
  std::string untagged;
  untagged.reserve(repaired.size());
  for (size_t i = 0; i < repaired.size();) {
    if (repaired[i] == '<') {
      const size_t close = repaired.find('>', i + 1);
      if (close != std::string::npos && close > i + 1) {
        untagged.push_back(' ');
        i = close + 1;
        continue;
      }
    }
    untagged.push_back(repaired[i++]);
  }

  std::string s = std::move(untagged);
  for (const auto& [from, to] : kReferences) s = replaceAll(s, from, to);

  // Other decimal references.
  std::string dereferenced;
  dereferenced.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    if (s.compare(i, 2, "&#") == 0) {
      size_t j = i + 2;
      while (j < s.size() && isDigit(s[j])) ++j;
      if (j > i + 2 && j < s.size() && s[j] == ';') {
        dereferenced.push_back(' ');
        i = j + 1;
        continue;
      }
    }
    dereferenced.push_back(s[i++]);
  }

  // Runs of white space become one space.
  std::string collapsed;
  collapsed.reserve(dereferenced.size());
  bool inSpace = false;
  for (char32_t c : text::toUTF32(dereferenced)) {
    if (isSpace(c)) {
      if (!inSpace) collapsed.push_back(' ');
      inSpace = true;
    } else {
      text::appendUTF8(collapsed, c);
      inSpace = false;
    }
  }
  return text::trimmed(collapsed);
}

}  // namespace drovi
