#include "drovi/platform/text_cleaner.h"

#include <iterator>
#include <utility>

#include "drovi/platform/text.h"

namespace drovi::TextCleaner {

namespace {

// The fixed references, replaced in this order (so "&amp;lt;" ends as "<", as a sequence of
// plain replacements gives).
constexpr std::pair<std::string_view, std::string_view> kReferences[] = {
    {"&amp;", "&"},    {"&lt;", "<"},       {"&gt;", ">"},      {"&quot;", "\""}, {"&apos;", "'"},  {"&#39;", "'"},
    {"&nbsp;", " "},   {"&lsquo;", "'"},    {"&rsquo;", "'"},   {"&#8216;", "'"}, {"&#8217;", "'"}, {"&ldquo;", "\""},
    {"&rdquo;", "\""}, {"&#8220;", "\""},   {"&#8221;", "\""},  {"&ndash;", "-"}, {"&mdash;", "-"}, {"&#8211;", "-"},
    {"&#8212;", "-"},  {"&hellip;", "..."}, {"&#8230;", "..."},
};

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// White space as a regular expression's "\s" sees it: tab, line feed, form feed, carriage
// return and the separators (Z*).
bool isSpace(char32_t c) { return text::isWhitespaceOrNewline(c) && c != 0x0B && c != 0x85; }

bool isASCIISpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// The code point of the well-formed sequence at `p`, and its length.
char32_t decode(const unsigned char* p, size_t& length) {
  if (p[0] < 0xE0) {
    length = 2;
    return static_cast<char32_t>(((p[0] & 0x1F) << 6) | (p[1] & 0x3F));
  }
  if (p[0] < 0xF0) {
    length = 3;
    return static_cast<char32_t>(((p[0] & 0x0F) << 12) | ((p[1] & 0x3F) << 6) | (p[2] & 0x3F));
  }
  length = 4;
  return static_cast<char32_t>(((p[0] & 0x07) << 18) | ((p[1] & 0x3F) << 12) | ((p[2] & 0x3F) << 6) | (p[3] & 0x3F));
}

// The plain text being written: runs of white space become one space between two pieces of
// text, and none at either end.
class PlainText {
 public:
  explicit PlainText(size_t capacity) { out_.reserve(capacity); }
  void space() { spacePending_ = !out_.empty(); }
  void text(std::string_view piece) {
    if (spacePending_) out_ += ' ';
    spacePending_ = false;
    out_ += piece;
  }
  // The text, trimmed of the white space that does not count as a run (vertical tab, next
  // line) where it stands at either end.
  std::string finish() {
    const std::string_view v = out_;
    if (v.starts_with('\x0b') || v.ends_with('\x0b') || v.starts_with("\xc2\x85") || v.ends_with("\xc2\x85")) {
      return text::trimmed(out_);
    }
    return std::move(out_);
  }

 private:
  std::string out_;
  bool spacePending_ = false;
};

// A replacement: the one of "&nbsp;" is white space like any other.
void put(PlainText& out, std::string_view replacement) {
  if (replacement == " ") {
    out.space();
  } else {
    out.text(replacement);
  }
}

// The length of "#" digits ";" at `at` (a decimal reference after its "&"), or 0.
size_t decimalReference(std::string_view s, size_t at) {
  if (at >= s.size() || s[at] != '#') return 0;
  size_t end = at + 1;
  while (end < s.size() && isDigit(s[end])) ++end;
  return end > at + 1 && end < s.size() && s[end] == ';' ? end + 1 - at : 0;
}

// Writes the reference that starts with the "&" at `at`, or the "&" itself, and returns
// where reading goes on. The references are matched as the replacements one after another
// would: "&amp;" gives an "&" that, with the text after it, may make another reference of
// the table or a decimal one ("&amp;lt;" ends as "<", "&amp;#160;" as a space); no other
// replacement can make a new reference.
size_t writeReference(std::string_view s, size_t at, PlainText& out) {
  const std::string_view rest = s.substr(at);
  for (size_t k = 0; k < std::size(kReferences); ++k) {
    const auto& [from, to] = kReferences[k];
    if (rest.size() < from.size() || rest[1] != from[1] || rest.substr(0, from.size()) != from) continue;
    if (k > 0) {
      put(out, to);
      return at + from.size();
    }
    const size_t after = at + from.size();
    const std::string_view following = s.substr(after);
    for (size_t j = 1; j < std::size(kReferences); ++j) {
      const std::string_view name = kReferences[j].first.substr(1);
      if (!following.empty() && following[0] == name[0] && following.substr(0, name.size()) == name) {
        put(out, kReferences[j].second);
        return after + name.size();
      }
    }
    if (const size_t length = decimalReference(s, after)) {
      out.space();
      return after + length;
    }
    out.text("&");
    return after;
  }
  if (const size_t length = decimalReference(s, at + 1)) {
    out.space();
    return at + 1 + length;
  }
  out.text("&");
  return at + 1;
}

}  // namespace

std::string plain(std::string_view input) {
  std::string repaired;
  std::string_view s = input;
  if (!text::isValidUTF8(s)) {
    repaired = text::repairUTF8(s);
    s = repaired;
  }
  // One pass doing what the steps do one after another: tags, references, white space.
  PlainText out(s.size());
  size_t nextClose = 0;   // the first ">" after the last "<" looked at
  bool closeLeft = true;  // whether any ">" is left to find
  const auto* bytes = reinterpret_cast<const unsigned char*>(s.data());
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = bytes[i];
    if (c == '<') {
      // A tag: "<", at least one character other than ">", then ">".
      if (closeLeft && nextClose <= i) {
        nextClose = s.find('>', i + 1);
        closeLeft = nextClose != std::string_view::npos;
      }
      if (closeLeft && nextClose > i + 1) {
        out.space();
        i = nextClose + 1;
      } else {
        out.text("<");
        ++i;
      }
    } else if (c == '&') {
      i = writeReference(s, i, out);
    } else if (c < 0x80) {
      if (isASCIISpace(c)) {
        out.space();
        ++i;
        continue;
      }
      size_t end = i + 1;
      while (end < s.size() && bytes[end] < 0x80 && bytes[end] != '<' && bytes[end] != '&' &&
             !isASCIISpace(bytes[end])) {
        ++end;
      }
      out.text(s.substr(i, end - i));
      i = end;
    } else {
      size_t length;
      const char32_t code = decode(bytes + i, length);
      if (isSpace(code)) {
        out.space();
      } else {
        out.text(s.substr(i, length));
      }
      i += length;
    }
  }
  return out.finish();
}

}  // namespace drovi::TextCleaner
