#pragma once
// Words of a text, as the hashing embedding and the keyword index see them.
//
// `splitWords`: the text is lower-cased (full Unicode case mapping) and cut at every code
// point that is not a letter, a mark or a number of any script; the pieces between the cuts
// come out in text order.
//
// `keywords`: the keyword rule of the keyword index (the node table's full-text index in the
// database and its scoring in graph/lexicon.h): the pieces of 3 or more characters, stopwords
// and pieces without a letter dropped; a piece of 5 or more characters ending in "s" but not
// "ss" loses the "s".
//
// Thread safety: pure, callable from any thread.

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace drovi::words {

// One piece of a split text.
struct Piece {
  std::string_view text;  // lower-cased UTF-8, never empty; valid only during the callback
  size_t characters;      // grapheme clusters
  bool hasLetter;         // at least one code point is a letter
};

// Splits `text` as described above and calls `visit(piece)` for each piece with at least
// `minCharacters` grapheme clusters, in text order. `scratch` holds the lower-cased text
// between calls so that repeated splitting allocates nothing.
template <class Visit>
void splitWords(std::string_view text, size_t minCharacters, std::string& scratch, Visit&& visit);

// The distinct keywords of `text`, sorted, as views into `scratch` (valid until it is next
// used); `out` is emptied first.
void keywords(std::string_view text, std::string& scratch, std::vector<std::string_view>& out);

// Implementation details.
bool isASCII(std::string_view s);
bool isWordCodePoint(char32_t c);
bool isLetterCodePoint(char32_t c);

// True for the code points of the alphabets read most (Latin, Greek, Cyrillic, kana, the
// common CJK ideographs) that are letters or numbers and never join a neighbour into one
// grapheme cluster: a piece made only of these has one cluster per code point, and its
// clusters need not be counted by ICU.
inline bool isSimpleCodePoint(char32_t c) {
  return c < 0x300 || (c >= 0x370 && c < 0x483) || (c >= 0x48A && c < 0x530) || (c >= 0x3041 && c < 0x3097) ||
         (c >= 0x30A1 && c < 0x30FB) || (c >= 0x4E00 && c < 0xA000);
}
size_t clusterCount(std::string_view s);
void lowerInto(std::string_view text, std::string& out);

// The code point of the multi-byte sequence starting at `i` (its lead byte is 0x80 or above)
// and its length in bytes. `s` is well-formed UTF-8 (lower-cased text); a sequence cut short
// by the end of `s` is decoded as far as it goes.
inline std::pair<char32_t, size_t> decodeMultiByte(std::string_view s, size_t i) {
  const unsigned char b = static_cast<unsigned char>(s[i]);
  char32_t c;
  size_t len;
  if (b >= 0xF0) {
    c = b & 0x07u, len = 4;
  } else if (b >= 0xE0) {
    c = b & 0x0Fu, len = 3;
  } else {
    c = b & 0x1Fu, len = 2;
  }
  for (size_t k = 1; k < len && i + k < s.size(); ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3Fu);
  return {c, len};
}

template <class Visit>
void splitWords(std::string_view text, size_t minCharacters, std::string& scratch, Visit&& visit) {
  lowerInto(text, scratch);
  const std::string_view s = scratch;
  const size_t n = s.size();
  size_t i = 0;
  while (i < n) {
    // Skip to the start of the next piece.
    size_t start = n;
    while (i < n) {
      const unsigned char b = static_cast<unsigned char>(s[i]);
      if (b < 0x80) {
        if ((b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || (b >= 'A' && b <= 'Z')) {
          start = i;
          break;
        }
        ++i;
        continue;
      }
      const auto [c, len] = decodeMultiByte(s, i);
      if (isWordCodePoint(c)) {
        start = i;
        break;
      }
      i += len;
    }
    if (start == n) break;
    // Take the piece.
    bool ascii = true;
    bool simple = true;
    size_t codePoints = 0;
    bool letter = false;
    while (i < n) {
      const unsigned char b = static_cast<unsigned char>(s[i]);
      if (b < 0x80) {
        const bool alpha = (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z');
        if (!alpha && !(b >= '0' && b <= '9')) break;
        letter = letter || alpha;
        ++codePoints;
        ++i;
        continue;
      }
      const auto [c, len] = decodeMultiByte(s, i);
      if (!isWordCodePoint(c)) break;
      ascii = false;
      simple = simple && isSimpleCodePoint(c);
      letter = letter || isLetterCodePoint(c);
      ++codePoints;
      i += len;
    }
    const std::string_view piece = s.substr(start, i - start);
    if (ascii) {
      if (piece.size() >= minCharacters) visit(Piece{piece, piece.size(), letter});
    } else {
      // A piece never has more clusters than code points, so a short one is dropped unmeasured.
      if (codePoints < minCharacters) continue;
      const size_t clusters = simple ? codePoints : clusterCount(piece);
      if (clusters >= minCharacters) visit(Piece{piece, clusters, letter});
    }
  }
}

}  // namespace drovi::words
