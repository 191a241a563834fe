#include "drovi/platform/text_cleaner.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <utility>

#include "drovi/platform/text.h"
#include "drovi/platform/time.h"
#include "drovi/records/time_util.h"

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

// The date patterns feeds use, tried in this order.
constexpr std::string_view kDatePatterns[] = {
    "EEE, dd MMM yyyy HH:mm:ss Z", "EEE, dd MMM yyyy HH:mm:ss zzz", "EEE, d MMM yyyy HH:mm:ss Z",
    "dd MMM yyyy HH:mm:ss Z",      "EEE, dd MMM yyyy HH:mm Z",      "yyyy-MM-dd HH:mm:ss",
};

// Days since 1970-01-01 of a Gregorian date.
int64_t daysFromCivil(int64_t y, int m, int d) {
  y -= m <= 2 ? 1 : 0;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// The number written by `count` ASCII digits at `at`, or -1.
int digitsAt(std::string_view s, size_t at, size_t count) {
  int value = 0;
  for (size_t i = at; i < at + count; ++i) {
    if (!isDigit(s[i])) return -1;
    value = value * 10 + (s[i] - '0');
  }
  return value;
}

// The most common feed date, "Tue, 05 Mar 2024 10:00:00 +0000" (or "GMT" for the zone),
// read without the date formatter: only the plain form with English abbreviations as
// written here, fields within their ranges and a year from 1600 on, so that every text read
// here is one the first pattern reads, to the same time. Everything else is left to the
// formatter (none here).
std::optional<TimePoint> mailDate(std::string_view s) {
  if (s.size() != 29 && s.size() != 31) return std::nullopt;
  if (s.substr(3, 2) != ", " || s[7] != ' ' || s[11] != ' ' || s[16] != ' ' || s[19] != ':' || s[22] != ':' ||
      s[25] != ' ') {
    return std::nullopt;
  }
  constexpr std::string_view kDays[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
  constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  if (std::find(std::begin(kDays), std::end(kDays), s.substr(0, 3)) == std::end(kDays)) return std::nullopt;
  const auto month = std::find(std::begin(kMonths), std::end(kMonths), s.substr(8, 3));
  if (month == std::end(kMonths)) return std::nullopt;
  const int m = static_cast<int>(month - std::begin(kMonths)) + 1;
  const int day = digitsAt(s, 5, 2), year = digitsAt(s, 12, 4);
  const int hour = digitsAt(s, 17, 2), minute = digitsAt(s, 20, 2), second = digitsAt(s, 23, 2);
  if (year < 1600 || hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59) {
    return std::nullopt;
  }
  static constexpr int kMonthDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (day < 1 || day > kMonthDays[m - 1] + (m == 2 && leap ? 1 : 0)) return std::nullopt;
  int offset = 0;
  const std::string_view zone = s.substr(26);
  if (zone.size() == 5 && (zone[0] == '+' || zone[0] == '-')) {
    const int zoneHours = digitsAt(zone, 1, 2), zoneMinutes = digitsAt(zone, 3, 2);
    if (zoneHours < 0 || zoneHours > 23 || zoneMinutes < 0 || zoneMinutes > 59) return std::nullopt;
    offset = (zoneHours * 60 + zoneMinutes) * 60 * (zone[0] == '-' ? -1 : 1);
  } else if (zone != "GMT") {
    return std::nullopt;
  }
  const int64_t seconds = daysFromCivil(year, m, day) * 86400 + hour * 3600 + minute * 60 + second - offset;
  return static_cast<TimePoint>(seconds);
}

}  // namespace

std::string TextCleaner::plain(std::string_view input) {
  std::string repaired;
  std::string_view s = input;
  if (!text::isValidUTF8(s)) {
    repaired = text::repairUTF8(s);
    s = repaired;
  }
  // One pass doing what the steps do one after another: tags, references, white space.
  PlainText out(s.size());
  size_t nextClose = 0;     // the first ">" after the last "<" looked at
  bool closeLeft = true;    // whether any ">" is left to find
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

std::optional<TimePoint> TextCleaner::date(std::string_view input) {
  const std::string trimmed = text::trimmed(input);
  if (trimmed.empty()) return std::nullopt;
  if (const std::optional<TimePoint> read = TimeUtil::parseDate(trimmed)) {
    // A read date means the text begins with ten ASCII characters "yyyy-MM-dd", so byte 10
    // starts the eleventh character.
    const std::string eleventh = text::prefixCharacters(std::string_view(trimmed).substr(10), 1);
    if (eleventh.empty() || eleventh == "T" || eleventh == "t") return read;
  }
  if (const std::optional<TimePoint> read = mailDate(trimmed)) return read;
  for (std::string_view pattern : kDatePatterns) {
    if (auto read = dates::parseDate(trimmed, pattern, "UTC", "en_US_POSIX")) return read;
  }
  return std::nullopt;
}

}  // namespace drovi
