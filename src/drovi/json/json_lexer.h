#pragma once
// Internal to the JSON reader (json_value.cpp) and the extraction scan (json_extract.cpp):
// the byte-level pieces of RFC 8259 that both share: white space, strings (with UTF-8
// validation and strict \u surrogate pairing), numbers and the three words.
//
// Every scanner takes `p` at the first byte of its token and, on success, leaves it just
// past the token. On failure it returns false and sets `fail` (position and reason).
// Nothing here allocates unless a decoded string is asked for.

#include <cstdint>
#include <cstring>
#include <string>

namespace drovi::json_detail {

struct Failure {
  const char* at = nullptr;
  const char* reason = "";
};

inline bool isJSONSpace(unsigned char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

inline const char* skipSpace(const char* p, const char* end) {
  while (p < end && isJSONSpace(static_cast<unsigned char>(*p))) ++p;
  return p;
}

// Length of the well-formed UTF-8 sequence at p (a lead byte >= 0x80), or 0 when the bytes
// there are not one (overlong forms, surrogates, values past U+10FFFF, cut sequences).
inline int utf8SequenceLength(const unsigned char* p, const unsigned char* end) {
  const unsigned char c = p[0];
  auto cont = [&](int i, unsigned char lo, unsigned char hi) { return p + i < end && p[i] >= lo && p[i] <= hi; };
  if (c >= 0xC2 && c <= 0xDF) return cont(1, 0x80, 0xBF) ? 2 : 0;
  if (c == 0xE0) return cont(1, 0xA0, 0xBF) && cont(2, 0x80, 0xBF) ? 3 : 0;
  if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return cont(1, 0x80, 0xBF) && cont(2, 0x80, 0xBF) ? 3 : 0;
  if (c == 0xED) return cont(1, 0x80, 0x9F) && cont(2, 0x80, 0xBF) ? 3 : 0;
  if (c == 0xF0) return cont(1, 0x90, 0xBF) && cont(2, 0x80, 0xBF) && cont(3, 0x80, 0xBF) ? 4 : 0;
  if (c >= 0xF1 && c <= 0xF3) return cont(1, 0x80, 0xBF) && cont(2, 0x80, 0xBF) && cont(3, 0x80, 0xBF) ? 4 : 0;
  if (c == 0xF4) return cont(1, 0x80, 0x8F) && cont(2, 0x80, 0xBF) && cont(3, 0x80, 0xBF) ? 4 : 0;
  return 0;
}

inline void appendUTF8(std::string& out, uint32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    const char b[2] = {static_cast<char>(0xC0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3F))};
    out.append(b, 2);
  } else if (c < 0x10000) {
    const char b[3] = {static_cast<char>(0xE0 | (c >> 12)), static_cast<char>(0x80 | ((c >> 6) & 0x3F)),
                       static_cast<char>(0x80 | (c & 0x3F))};
    out.append(b, 3);
  } else {
    const char b[4] = {static_cast<char>(0xF0 | (c >> 18)), static_cast<char>(0x80 | ((c >> 12) & 0x3F)),
                       static_cast<char>(0x80 | ((c >> 6) & 0x3F)), static_cast<char>(0x80 | (c & 0x3F))};
    out.append(b, 4);
  }
}

// True when any of the 8 bytes in `w` is a quote, a backslash, below 0x20 or above 0x7F.
inline bool wordNeedsAttention(uint64_t w) {
  constexpr uint64_t ones = 0x0101010101010101ULL;
  constexpr uint64_t highs = 0x8080808080808080ULL;
  auto hasZero = [](uint64_t v) { return (v - ones) & ~v & highs; };
  const uint64_t quote = hasZero(w ^ (ones * '"'));
  const uint64_t slash = hasZero(w ^ (ones * '\\'));
  const uint64_t control = (w - ones * 0x20) & ~w & highs;
  return ((quote | slash | control) | (w & highs)) != 0;
}

// Skips bytes that need no attention inside a JSON string.
inline const char* skipPlainStringBytes(const char* p, const char* end) {
  while (end - p >= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    if (wordNeedsAttention(w)) break;
    p += 8;
  }
  while (p < end) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
    ++p;
  }
  return p;
}

inline int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

inline bool readHex4(const char* p, const char* end, uint32_t& out) {
  if (end - p < 4) return false;
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) {
    const int d = hexDigit(p[i]);
    if (d < 0) return false;
    v = (v << 4) | static_cast<uint32_t>(d);
  }
  out = v;
  return true;
}

// A string token; `p` at its opening quote. With `out`, the decoded text is appended to it.
inline bool scanString(const char*& p, const char* end, std::string* out, Failure& fail) {
  const char* q = p + 1;
  for (;;) {
    const char* run = q;
    q = skipPlainStringBytes(q, end);
    if (out && q != run) out->append(run, q);
    if (q == end) {
      fail = {p, "unterminated string"};
      return false;
    }
    const unsigned char c = static_cast<unsigned char>(*q);
    if (c == '"') {
      p = q + 1;
      return true;
    }
    if (c == '\\') {
      const char* esc = q;
      if (q + 1 == end) {
        fail = {esc, "unterminated escape in string"};
        return false;
      }
      char decoded = 0;
      switch (q[1]) {
        case '"':
          decoded = '"';
          break;
        case '\\':
          decoded = '\\';
          break;
        case '/':
          decoded = '/';
          break;
        case 'b':
          decoded = '\b';
          break;
        case 'f':
          decoded = '\f';
          break;
        case 'n':
          decoded = '\n';
          break;
        case 'r':
          decoded = '\r';
          break;
        case 't':
          decoded = '\t';
          break;
        case 'u': {
          uint32_t unit = 0;
          if (!readHex4(q + 2, end, unit)) {
            fail = {esc, "invalid \\u escape in string"};
            return false;
          }
          q += 6;
          if (unit >= 0xDC00 && unit <= 0xDFFF) {
            fail = {esc, "unpaired surrogate escape in string"};
            return false;
          }
          if (unit >= 0xD800 && unit <= 0xDBFF) {
            uint32_t low = 0;
            if (end - q < 6 || q[0] != '\\' || q[1] != 'u' || !readHex4(q + 2, end, low) || low < 0xDC00 ||
                low > 0xDFFF) {
              fail = {esc, "unpaired surrogate escape in string"};
              return false;
            }
            q += 6;
            unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
          }
          if (out) appendUTF8(*out, unit);
          continue;
        }
        default:
          fail = {esc, "invalid escape in string"};
          return false;
      }
      if (out) out->push_back(decoded);
      q += 2;
      continue;
    }
    if (c < 0x20) {
      fail = {q, "control character in string"};
      return false;
    }
    const int len =
        utf8SequenceLength(reinterpret_cast<const unsigned char*>(q), reinterpret_cast<const unsigned char*>(end));
    if (len == 0) {
      fail = {q, "invalid UTF-8 in string"};
      return false;
    }
    if (out) out->append(q, static_cast<size_t>(len));
    q += len;
  }
}

// Reads a number token's text into a double (see json_value.cpp). `p` at '-' or a digit.
bool scanNumber(const char*& p, const char* end, double* out, Failure& fail);

// One of the words true, false, null; `p` at its first letter. Sets `kind` to 0 for
// false, 1 for true, 2 for null.
inline bool scanWord(const char*& p, const char* end, int& kind, Failure& fail) {
  const size_t left = static_cast<size_t>(end - p);
  if (left >= 4 && std::memcmp(p, "true", 4) == 0) {
    kind = 1;
    p += 4;
    return true;
  }
  if (left >= 5 && std::memcmp(p, "false", 5) == 0) {
    kind = 0;
    p += 5;
    return true;
  }
  if (left >= 4 && std::memcmp(p, "null", 4) == 0) {
    kind = 2;
    p += 4;
    return true;
  }
  fail = {p, "invalid word"};
  return false;
}

}  // namespace drovi::json_detail
