#include "drovi/platform/text.h"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace drovi::text {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// The length of the run of ASCII bytes at the start of `p`..`end`, read eight bytes at a time.
size_t asciiRun(const unsigned char* p, const unsigned char* end) {
  const unsigned char* q = p;
  while (end - q >= 8) {
    std::uint64_t word;
    std::memcpy(&word, q, 8);
    if ((word & 0x8080808080808080ULL) != 0) break;
    q += 8;
  }
  while (q < end && *q < 0x80) ++q;
  return static_cast<size_t>(q - p);
}

bool isASCII(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  return asciiRun(p, p + s.size()) == s.size();
}

// Decodes one code point at `p` (p < end). Sets `len` to the bytes consumed and returns
// the code point, or U+FFFD with `ok` false for an ill-formed sequence. An ill-formed
// sequence consumes its maximal subpart: the longest prefix of a well-formed sequence,
// or the one bad byte when even the lead byte (or its first follower) is wrong.
char32_t decodeOne(const unsigned char* p, const unsigned char* end, size_t& len, bool& ok) {
  const unsigned char b0 = p[0];
  ok = true;
  if (b0 < 0x80) {
    len = 1;
    return b0;
  }
  int need;                            // continuation bytes after the lead
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the first continuation byte
  char32_t cp;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;  // no overlong forms
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;  // no overlong forms
    if (b0 == 0xF4) hi = 0x8F;  // nothing past U+10FFFF
  } else {
    len = 1;
    ok = false;
    return kReplacement;
  }
  size_t i = 1;
  for (int k = 0; k < need; ++k, ++i) {
    if (p + i >= end) break;
    const unsigned char b = p[i];
    const unsigned char low = k == 0 ? lo : 0x80;
    const unsigned char high = k == 0 ? hi : 0xBF;
    if (b < low || b > high) break;
    cp = (cp << 6) | (b & 0x3F);
    if (k == need - 1) {
      len = i + 1;
      return cp;
    }
  }
  len = i;
  ok = false;
  return kReplacement;
}

// `s` itself when it is well-formed, else its repaired copy kept in `storage`.
std::string_view wellFormed(std::string_view s, std::string& storage) {
  if (isValidUTF8(s)) return s;
  storage = repairUTF8(s);
  return storage;
}

// ICU indexes text with 32-bit offsets.
void checkLength(std::string_view s) {
  if (s.size() > static_cast<size_t>(INT32_MAX)) {
    throw std::length_error("Text too long for Unicode processing (over 2 GiB)");
  }
}

void checkICU(UErrorCode status, const char* what) {
  if (U_FAILURE(status)) {
    throw std::runtime_error(std::string("Unicode error in ") + what + ": " + u_errorName(status));
  }
}

// A character (grapheme cluster) break iterator over well-formed UTF-8, whose positions
// are byte offsets into the text. Break iterators are costly to create and not
// thread-safe, so each thread keeps one and re-targets it.
class Clusters {
 public:
  explicit Clusters(std::string_view s) : iterator_(threadIterator()) {
    checkLength(s);
    UErrorCode status = U_ZERO_ERROR;
    UText* ut = utext_openUTF8(nullptr, s.data(), static_cast<int64_t>(s.size()), &status);
    checkICU(status, "utext_openUTF8");
    // The iterator keeps a shallow clone of the UText, so it can be closed at once;
    // the bytes themselves outlive this object.
    iterator_.setText(ut, status);
    utext_close(ut);
    checkICU(status, "BreakIterator::setText");
  }
  Clusters(const Clusters&) = delete;
  Clusters& operator=(const Clusters&) = delete;

  icu::BreakIterator* operator->() { return &iterator_; }

 private:
  static icu::BreakIterator& threadIterator() {
    thread_local std::unique_ptr<icu::BreakIterator> iterator = [] {
      UErrorCode status = U_ZERO_ERROR;
      std::unique_ptr<icu::BreakIterator> it(
          icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
      checkICU(status, "BreakIterator::createCharacterInstance");
      return it;
    }();
    return *iterator;
  }
  icu::BreakIterator& iterator_;
};

// Code points that always stand alone as a cluster when their neighbours do too: tab, line
// feed, printable ASCII, Latin-1 and the Latin and phonetic blocks up to U+02FF, and general
// punctuation, less the soft hyphen (a control), the carriage return (CR LF is one cluster)
// and the pictographs (which join emoji sequences). No grapheme rule joins two of them, so
// between two of them there is always a boundary.
bool standsAlone(char32_t c) {
  if (c < 0x80) return c == '\t' || c == '\n' || (c >= 0x20 && c < 0x7F);
  if (c >= 0xA0 && c < 0x300) return c != 0xA9 && c != 0xAD && c != 0xAE;
  if (c >= 0x2010 && c <= 0x2027) return true;
  return c >= 0x2030 && c <= 0x205E && c != 0x203C && c != 0x2049;
}

// In ASCII the only multi-character cluster is CR LF.
size_t asciiCount(std::string_view s) {
  size_t n = s.size();
  for (size_t i = 0; i + 1 < s.size(); ++i) {
    if (s[i] == '\r' && s[i + 1] == '\n') --n;
  }
  return n;
}

std::string caseMapped(std::string_view s, bool upper) {
  if (isASCII(s)) {
    std::string out(s);
    for (char& c : out) {
      if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  checkLength(s);
  // fromUTF8 reads ill-formed sequences as U+FFFD.
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  if (upper) {
    u.toUpper(icu::Locale::getRoot());
  } else {
    u.toLower(icu::Locale::getRoot());
  }
  std::string out;
  u.toUTF8String(out);
  return out;
}

}  // namespace

size_t characterCount(std::string_view s) {
  if (isASCII(s)) return asciiCount(s);
  std::string storage;
  std::string_view v = wellFormed(s, storage);
  Clusters clusters(v);
  size_t n = 0;
  clusters->first();
  while (clusters->next() != icu::BreakIterator::DONE) ++n;
  return n;
}

std::string prefixCharacters(std::string_view s, size_t n) {
  if (isASCII(s)) {
    size_t i = 0;
    for (size_t k = 0; k < n && i < s.size(); ++k) {
      i += (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') ? 2 : 1;
    }
    return std::string(s.substr(0, i));
  }
  // Text made of well-formed code points that stand alone is counted without the break
  // iterator; from the start of the last such code point before any other one (or a bad
  // sequence), the iterator takes over on the rest, repaired. That start is a boundary, no
  // rule looks back across it, and repairing never reaches back over well-formed bytes.
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t start = 0, previous = 0, counted = 0;
  while (true) {
    // Runs of printable ASCII, tab and line feed, one byte each.
    while (counted < n && start < s.size() && p[start] < 0x80 && standsAlone(p[start])) {
      previous = start++;
      ++counted;
    }
    if (start == s.size()) return std::string(s);
    size_t len;
    bool ok;
    const char32_t c = decodeOne(p + start, p + s.size(), len, ok);
    if (!ok || !standsAlone(c)) {
      if (counted > 0) {
        start = previous;
        --counted;
      }
      break;
    }
    if (counted == n) return std::string(s.substr(0, start));
    previous = start;
    start += len;
    ++counted;
  }
  std::string storage;
  const std::string_view rest = wellFormed(s.substr(start), storage);
  Clusters clusters(rest);
  int32_t end = clusters->first();
  for (size_t k = counted; k < n; ++k) {
    int32_t next = clusters->next();
    if (next == icu::BreakIterator::DONE) break;
    end = next;
  }
  std::string out(s.substr(0, start));
  out.append(rest.substr(0, static_cast<size_t>(end)));
  return out;
}

std::string suffixCharacters(std::string_view s, size_t n) {
  if (isASCII(s)) {
    size_t i = s.size();
    for (size_t k = 0; k < n && i > 0; ++k) {
      i -= (i >= 2 && s[i - 2] == '\r' && s[i - 1] == '\n') ? 2 : 1;
    }
    return std::string(s.substr(i));
  }
  std::string storage;
  std::string_view v = wellFormed(s, storage);
  Clusters clusters(v);
  int32_t start = clusters->last();
  for (size_t k = 0; k < n; ++k) {
    int32_t previous = clusters->previous();
    if (previous == icu::BreakIterator::DONE) break;
    start = previous;
  }
  return std::string(v.substr(static_cast<size_t>(start)));
}

std::string prefixBytes(std::string_view s, size_t maxBytes) {
  std::string storage;
  std::string_view v = wellFormed(s, storage);
  if (maxBytes >= v.size()) return std::string(v);
  if (isASCII(v)) {
    // Never split a CR LF pair.
    size_t end = maxBytes;
    if (end > 0 && v[end - 1] == '\r' && v[end] == '\n') --end;
    return std::string(v.substr(0, end));
  }
  // Back off to the start of a code point first: ICU moves an offset inside a sequence
  // to its start, which would make the boundary tests below skip one cluster.
  size_t cut = maxBytes;
  while (cut > 0 && (static_cast<unsigned char>(v[cut]) & 0xC0) == 0x80) --cut;
  Clusters clusters(v);
  const auto limit = static_cast<int32_t>(cut);
  int32_t end = clusters->isBoundary(limit) ? limit : clusters->preceding(limit);
  if (end == icu::BreakIterator::DONE || end < 0) end = 0;
  return std::string(v.substr(0, static_cast<size_t>(end)));
}

std::string lowercased(std::string_view s) { return caseMapped(s, false); }

std::string uppercased(std::string_view s) { return caseMapped(s, true); }

bool isLetter(char32_t c) { return (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_L_MASK) != 0; }

bool isMark(char32_t c) { return (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_M_MASK) != 0; }

bool isDecimalDigit(char32_t c) { return u_charType(static_cast<UChar32>(c)) == U_DECIMAL_DIGIT_NUMBER; }

bool isNumber(char32_t c) { return (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_N_MASK) != 0; }

bool isWhitespaceOrNewline(char32_t c) {
  // General category Z* (space, line and paragraph separators), U+0009...U+000D and
  // U+0085 (next line).
  if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D);
  if (c == 0x85) return true;
  return (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_Z_MASK) != 0;
}

std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
}

std::string replacedAll(std::string_view s, std::string_view from, std::string_view to) {
  if (from.empty()) return std::string(s);
  std::string out;
  out.reserve(s.size());
  std::size_t start = 0;
  for (std::size_t at = s.find(from); at != std::string_view::npos; at = s.find(from, start)) {
    out.append(s.substr(start, at - start));
    out.append(to);
    start = at + from.size();
  }
  out.append(s.substr(start));
  return out;
}

std::string trimmed(std::string_view s) {
  std::string storage;
  std::string_view v = wellFormed(s, storage);
  const auto* p = reinterpret_cast<const unsigned char*>(v.data());
  size_t begin = 0;
  while (begin < v.size()) {
    size_t len;
    bool ok;
    char32_t c = decodeOne(p + begin, p + v.size(), len, ok);
    if (!isWhitespaceOrNewline(c)) break;
    begin += len;
  }
  size_t end = v.size();
  while (end > begin) {
    // Step back to the start of the last code point (well-formed, so at most 4 bytes).
    size_t start = end - 1;
    while (start > begin && (p[start] & 0xC0) == 0x80) --start;
    size_t len;
    bool ok;
    char32_t c = decodeOne(p + start, p + end, len, ok);
    if (!isWhitespaceOrNewline(c)) break;
    end = start;
  }
  return std::string(v.substr(begin, end - begin));
}

std::string_view trimmedSpacesAndTabs(std::string_view s) { return trimmedOf(s, " \t"); }

std::string_view trimmedOf(std::string_view s, std::string_view set) {
  const size_t first = s.find_first_not_of(set);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(set) - first + 1);
}

namespace {

bool isHorizontalSpace(char32_t c) { return c == '\t' || (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_ZS_MASK) != 0; }

}  // namespace

std::string_view trimmedHorizontalSpace(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  size_t begin = 0;
  while (begin < s.size()) {
    size_t len;
    bool ok;
    const char32_t c = decodeOne(p + begin, p + s.size(), len, ok);
    if (!ok || !isHorizontalSpace(c)) break;
    begin += len;
  }
  size_t end = s.size();
  while (end > begin) {
    // The last code point starts at most three continuation bytes back; it counts only when
    // it is well-formed and reaches exactly to `end`, as reading forward would find it.
    size_t start = end - 1;
    while (start > begin && end - start < 4 && (p[start] & 0xC0) == 0x80) --start;
    size_t len;
    bool ok;
    const char32_t c = decodeOne(p + start, p + end, len, ok);
    if (!ok || start + len != end || !isHorizontalSpace(c)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

bool isValidUTF8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    p += asciiRun(p, end);
    if (p == end) break;
    size_t len;
    bool ok;
    decodeOne(p, end, len, ok);
    if (!ok) return false;
    p += len;
  }
  return true;
}

std::string repairUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    if (*p < 0x80) {
      out.push_back(static_cast<char>(*p++));
      continue;
    }
    size_t len;
    bool ok;
    decodeOne(p, end, len, ok);
    if (ok) {
      out.append(reinterpret_cast<const char*>(p), len);
    } else {
      appendUTF8(out, kReplacement);
    }
    p += len;
  }
  return out;
}

std::u32string toUTF32(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    size_t len;
    bool ok;
    out.push_back(decodeOne(p, end, len, ok));
    p += len;
  }
  return out;
}

std::string toUTF8(std::u32string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t c : s) appendUTF8(out, c);
  return out;
}

void appendUTF8(std::string& out, char32_t c) {
  if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) c = kReplacement;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

}  // namespace drovi::text
