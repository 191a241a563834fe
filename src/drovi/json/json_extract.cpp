#include "drovi/json/json_extract.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>

#include "drovi/json/json_lexer.h"
#include "drovi/platform/text.h"

namespace drovi::JSONExtract {

namespace {

// Repeatedly removes the first "<think>" through the first "</think>" when that "<think>"
// begins before that "</think>". Done in one pass: `out` is the processed prefix (it never
// holds either tag), so a new first tag can only begin in its last few bytes or in `rest`;
// every byte scanned is either removed or moved into `out` once.
std::string removeReasoningBlocks(std::string_view text) {
  static constexpr std::string_view kOpenTag = "<think>";
  static constexpr std::string_view kCloseTag = "</think>";
  constexpr size_t kReach = kCloseTag.size() - 1;
  std::string out;
  std::string_view rest = text;
  for (;;) {
    const size_t k = std::min(out.size(), kReach);
    std::string window = out.substr(out.size() - k);
    window.append(rest.substr(0, kReach));
    // Position of the first `tag` in out + rest, or npos.
    auto first = [&](std::string_view tag) -> size_t {
      const size_t w = window.find(tag);
      if (w != std::string::npos && w < k) return out.size() - k + w;
      const size_t r = rest.find(tag);
      return r == std::string_view::npos ? std::string::npos : out.size() + r;
    };
    const size_t open = first(kOpenTag);
    if (open == std::string::npos) break;
    const size_t close = first(kCloseTag);
    if (close == std::string::npos || open >= close) break;
    // Keep out + rest before `open`, drop through the end of the closing tag. The closing
    // tag begins at or after the old end of `out` ("<think>" holds no "<" after its first).
    const size_t oldOut = out.size();
    if (open < oldOut)
      out.resize(open);
    else
      out.append(rest.substr(0, open - oldOut));
    rest.remove_prefix(close + kCloseTag.size() - oldOut);
  }
  out.append(rest);
  return out;
}

enum ByteClass : uint8_t { kOther, kOpen, kClose, kQuote, kBackslash };

int32_t clusterBreak(UChar32 c) { return u_getIntPropertyValue(c, UCHAR_GRAPHEME_CLUSTER_BREAK); }

// True when the ASCII byte at `i` is a user-perceived character of its own: the next code
// point does not extend it (Extend, ZWJ, SpacingMark) and the one before does not prepend
// itself to it (Prepend). `s` is well-formed UTF-8.
bool standsAlone(std::string_view s, size_t i) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(s.data());
  if (i + 1 < s.size() && bytes[i + 1] >= 0x80) {
    const int32_t len = static_cast<int32_t>(std::min<size_t>(4, s.size() - i - 1));
    int32_t j = 0;
    UChar32 c = 0;
    U8_NEXT(bytes + i + 1, j, len, c);
    if (c >= 0) {
      const int32_t gcb = clusterBreak(c);
      if (gcb == U_GCB_EXTEND || gcb == U_GCB_ZWJ || gcb == U_GCB_SPACING_MARK) return false;
    }
  }
  if (i > 0 && bytes[i - 1] >= 0x80) {
    const int32_t k = static_cast<int32_t>(std::min<size_t>(4, i));
    int32_t j = k;
    UChar32 c = 0;
    U8_PREV(bytes + i - k, 0, j, c);
    if (c >= 0 && clusterBreak(c) == U_GCB_PREPEND) return false;
  }
  return true;
}

std::vector<uint8_t> classify(std::string_view s) {
  std::vector<uint8_t> cls(s.size(), kOther);
  for (size_t i = 0; i < s.size(); ++i) {
    uint8_t c = kOther;
    switch (s[i]) {
      case '{':
      case '[':
        c = kOpen;
        break;
      case '}':
      case ']':
        c = kClose;
        break;
      case '"':
        c = kQuote;
        break;
      case '\\':
        c = kBackslash;
        break;
      default:
        continue;
    }
    if (standsAlone(s, i)) cls[i] = c;
  }
  return cls;
}

// The extraction scan over one text. `Index` is the integer type of positions (32 bits for
// every text below 4 GiB, halving the tables).
template <typename Index>
class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text), n_(text.size()), cls_(classify(text)) {
    computeMatchingEnds();
    memoEnd_.assign(n_, kUnknown);
    memoHeight_.assign(n_, 0);
  }

  // The value of the span that opens at `x`, when `x` is an opening bracket with a matching
  // end and the span is one complete JSON text; `end` is then the span's last byte.
  std::optional<JSONValue> spanAt(size_t x, size_t& end) {
    if (cls_[x] != kOpen) return std::nullopt;
    const Index e = closeAt_[x + 1];
    if (e == kNone) return std::nullopt;
    size_t valueEnd = 0;
    unsigned height = 0;
    if (!validate(x, valueEnd, height) || valueEnd != e || height > static_cast<unsigned>(JSONValue::kMaxDepth))
      return std::nullopt;
    try {
      end = e;
      return JSONValue::parse(text_.substr(x, e - x + 1));
    } catch (const JSONParseError&) {
      return std::nullopt;  // not expected: the span was just validated
    }
  }

 private:
  static constexpr Index kNone = std::numeric_limits<Index>::max();
  static constexpr Index kUnknown = std::numeric_limits<Index>::max();
  static constexpr Index kFail = std::numeric_limits<Index>::max() - 1;

  // closeAt_[p]: scanning from p outside a quoted text with depth 0, the first position
  // where the depth drops below 0 (kNone when the text ends first). The matching end of an
  // opening bracket at x is then closeAt_[x + 1]. Filled right to left in one pass; the end
  // of the quoted text that starts after a quote at p is carried along in two variables
  // (an escape skips one byte: the rest of an escaped character holds no special byte).
  void computeMatchingEnds() {
    closeAt_.assign(n_ + 1, kNone);
    Index quoteEnd1 = kNone;  // end of a quoted text whose content starts at p + 1
    Index quoteEnd2 = kNone;  // ... at p + 2
    for (size_t p = n_; p-- > 0;) {
      Index f;
      switch (cls_[p]) {
        case kClose:
          f = static_cast<Index>(p);
          break;
        case kOpen: {
          const Index inner = closeAt_[p + 1];
          f = inner == kNone ? kNone : closeAt_[inner + 1];
          break;
        }
        case kQuote:
          f = quoteEnd1 == kNone ? kNone : closeAt_[quoteEnd1 + 1];
          break;
        default:
          f = closeAt_[p + 1];
      }
      closeAt_[p] = f;
      const Index quoteEnd = cls_[p] == kQuote ? static_cast<Index>(p) : cls_[p] == kBackslash ? quoteEnd2 : quoteEnd1;
      quoteEnd2 = quoteEnd1;
      quoteEnd1 = quoteEnd;
    }
  }

  // Whether a JSON value (an array or object) starts at `x`; on success `end` is its last
  // byte and `height` its nesting depth (1 for a container of scalars). The grammar read
  // from a position does not depend on what precedes it, so the outcome of every container
  // met as a value is remembered: a later scan that meets it again skips it in one step,
  // and a container that failed fails every value around it at once. This keeps the scan
  // of all brackets linear. No depth limit applies here (nothing is built, no recursion).
  bool validate(size_t x, size_t& end, unsigned& height) {
    using namespace json_detail;
    if (memoEnd_[x] == kFail) return false;
    if (memoEnd_[x] != kUnknown) {
      end = memoEnd_[x];
      height = memoHeight_[x];
      return true;
    }
    const char* const begin = text_.data();
    const char* const stop = begin + n_;
    const char* p = begin + x;
    Failure fail;
    stack_.clear();

    auto failAll = [&] {
      for (const Frame& f : stack_) memoEnd_[f.start] = kFail;
      return false;
    };
    // After "{" or ",": white space, a key, white space, ":".
    auto readKey = [&] {
      p = skipSpace(p, stop);
      if (p == stop || *p != '"' || !scanString(p, stop, nullptr, fail)) return false;
      p = skipSpace(p, stop);
      if (p == stop || *p != ':') return false;
      ++p;
      return true;
    };

    for (;;) {
      // One value at p.
      p = skipSpace(p, stop);
      if (p == stop) return failAll();
      unsigned childHeight = 0;
      bool closing = false;
      const char c = *p;
      if (c == '[' || c == '{') {
        const size_t y = static_cast<size_t>(p - begin);
        const Index known = memoEnd_[y];
        if (known == kFail) return failAll();
        if (known != kUnknown) {
          childHeight = memoHeight_[y];
          p = begin + known + 1;
        } else {
          const bool isObject = c == '{';
          stack_.push_back({y, 0, isObject});
          ++p;
          p = skipSpace(p, stop);
          if (p < stop && *p == (isObject ? '}' : ']')) {
            closing = true;
          } else {
            if (isObject && !readKey()) return failAll();
            continue;
          }
        }
      } else if (c == '"') {
        if (!scanString(p, stop, nullptr, fail)) return failAll();
      } else if (c == 't' || c == 'f' || c == 'n') {
        int word = 0;
        if (!scanWord(p, stop, word, fail)) return failAll();
      } else if (c == '-' || (c >= '0' && c <= '9')) {
        if (!scanNumber(p, stop, nullptr, fail)) return failAll();
      } else {
        return failAll();
      }

      // The value is complete (or its container closes at p); close what ends here.
      for (;;) {
        Frame& top = stack_.back();
        if (!closing) {
          top.maxChild = std::max(top.maxChild, childHeight);
          p = skipSpace(p, stop);
          if (p == stop) return failAll();
          if (*p == ',') {
            ++p;
            if (top.isObject && !readKey()) return failAll();
            break;
          }
          if (*p != (top.isObject ? '}' : ']')) return failAll();
        }
        closing = false;
        const size_t closeAt = static_cast<size_t>(p - begin);
        const unsigned h = std::min<unsigned>(top.maxChild + 1, 0xFFFF);
        memoEnd_[top.start] = static_cast<Index>(closeAt);
        memoHeight_[top.start] = static_cast<uint16_t>(h);
        stack_.pop_back();
        ++p;
        if (stack_.empty()) {
          end = closeAt;
          height = h;
          return true;
        }
        childHeight = h;
      }
    }
  }

  struct Frame {
    size_t start;
    unsigned maxChild;
    bool isObject;
  };

  std::string_view text_;
  size_t n_;
  std::vector<uint8_t> cls_;
  std::vector<Index> closeAt_;
  std::vector<Index> memoEnd_;        // per container start: its end, kUnknown or kFail
  std::vector<uint16_t> memoHeight_;  // per container start: its height (saturating)
  std::vector<Frame> stack_;
};

// Calls `visit(x)` for the scan; `visit` returns the position to go on from.
template <typename Visit>
void scan(std::string_view text, Visit&& visit) {
  if (text.size() < std::numeric_limits<uint32_t>::max() - 2) {
    Scanner<uint32_t> scanner(text);
    visit(scanner);
  } else {
    Scanner<uint64_t> scanner(text);
    visit(scanner);
  }
}

// Well-formed UTF-8 of `text`: itself when valid, else repaired into `storage`.
std::string_view wellFormed(std::string_view text, std::string& storage) {
  if (text::isValidUTF8(text)) return text;
  storage = text::repairUTF8(text);
  return storage;
}

}  // namespace

std::optional<JSONValue> firstJSON(std::string_view input) {
  std::string repaired;
  const std::string text = removeReasoningBlocks(wellFormed(input, repaired));

  const std::string whole = text::trimmed(text);
  try {
    JSONValue v = JSONValue::parse(whole);
    if (v.kind() == JSONValue::Kind::Array || v.kind() == JSONValue::Kind::Object) return v;
  } catch (const JSONParseError&) {
  }

  std::optional<JSONValue> result;
  scan(text, [&](auto& scanner) {
    for (size_t x = 0; x < text.size() && !result; ++x) {
      size_t end = 0;
      result = scanner.spanAt(x, end);
    }
  });
  return result;
}

std::vector<JSONValue> allJSON(std::string_view input) {
  std::string repaired;
  const std::string_view text = wellFormed(input, repaired);
  std::vector<JSONValue> results;
  scan(text, [&](auto& scanner) {
    for (size_t x = 0; x < text.size(); ++x) {
      size_t end = 0;
      if (auto v = scanner.spanAt(x, end)) {
        results.push_back(std::move(*v));
        x = end;  // go on after the span
      }
    }
  });
  return results;
}

}  // namespace drovi::JSONExtract
