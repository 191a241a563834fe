// The word splitter's parts that need ICU, and the keyword rule.
#include "drovi/platform/words.h"

#include <algorithm>
#include <unordered_set>

#include "drovi/platform/text.h"

namespace drovi::words {

namespace {

// Tested on the whole lower-cased piece, before keywords removes a final "s". Words under three
// characters need no entry, since keywords does not ask about them.
bool isStopword(std::string_view piece) {
  // Built once, by whichever thread asks first.
  static const std::unordered_set<std::string_view> kStopwords = {
      "the",   "and",   "for",    "but",   "not",   "any",   "all",    "are",   "was",     "were",   "has",
      "have",  "had",   "been",   "will",  "would", "could", "should", "does",  "did",     "its",    "his",
      "her",   "their", "them",   "they",  "this",  "that",  "these",  "those", "with",    "from",   "into",
      "over",  "under", "above",  "below", "than",  "then",  "more",   "most",  "less",    "least",  "what",
      "when",  "where", "which",  "who",   "whom",  "whose", "there",  "about", "between", "during", "until",
      "while", "also",  "before", "after", "still", "such",  "some",   "each",  "every",   "other",  "another",
      "only",  "even",  "ever",   "yes",   "per",   "day",   "days",   "year",  "years",   "date",   "end",
      "time",  "one",   "two",    "first", "new",   "may",   "can",    "out",   "off",     "being"};
  return kStopwords.count(piece) != 0;
}

}  // namespace

void keywords(std::string_view text, std::string& scratch, std::vector<std::string_view>& out) {
  out.clear();
  splitWords(text, 3, scratch, [&](const Piece& piece) {
    if (isStopword(piece.text) || !piece.hasLetter) return;
    std::string_view word = piece.text;
    // "graphs" becomes "graph", while "class" and the four-letter "news" stay whole. The length
    // test also guarantees that a second-last byte exists.
    if (piece.characters >= 5 && word.back() == 's' && word[word.size() - 2] != 's') word.remove_suffix(1);
    out.push_back(word);
  });
  // Sorting puts equal words side by side, which unique relies on; "graph" and "graphs" in one
  // text leave a single entry.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
}

bool isASCII(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// Marks count as part of a word, so a letter followed by a combining accent is not cut in two.
bool isWordCodePoint(char32_t c) { return text::isLetter(c) || text::isMark(c) || text::isNumber(c); }

bool isLetterCodePoint(char32_t c) { return text::isLetter(c); }

size_t clusterCount(std::string_view s) { return text::characterCount(s); }

void lowerInto(std::string_view input, std::string& out) {
  // This path writes into the buffer that out already has, so repeated calls with ASCII text need
  // no allocation once it is large enough.
  if (isASCII(input)) {
    // ASCII lower-cases to itself under the full mapping, letter by letter.
    out.resize(input.size());
    for (size_t i = 0; i < input.size(); ++i) {
      const char c = input[i];
      out[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    return;
  }
  // Full case mapping can change the number of bytes, so the result is built as a new string.
  out = text::lowercased(input);
}

}  // namespace drovi::words
