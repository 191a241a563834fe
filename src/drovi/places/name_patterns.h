#pragma once
// The four name patterns behind Places::mentions, origin and organisations, and two ways of
// running them that give identical matches:
//
// - findNamesByRegex: one ICU alternation per pattern, built from the names longest first
//   (escaped one character at a time), between a look-behind and a look-ahead that refuse a
//   letter or digit of any script next to the name. This is the reference; it costs several
//   milliseconds per report with some two thousand names.
// - findNames: a trie over the same names in the same order, walking the text's full case
//   folding (as ICU's case-insensitive matching of literal text does) and taking, at the
//   leftmost position that matches, the name that comes first in the alternation and passes
//   the boundary test after it; for the speaker pattern, the first name whose tail (optional
//   possessive word, a space and a verb of speech) fits.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace drovi::Places {

enum class NamePattern {
  places,               // names and aliases, case-insensitive (no "=" aliases, no short capitals)
  placesCaseSensitive,  // "=" aliases without the "=", and short capitals ("ICC", "SJC2")
  organisations,        // organisations, case-sensitive
  speakers,             // seats of power and organisations followed by a verb of speech
};

struct NameMatch {
  size_t begin = 0;  // byte offsets of the whole match in the text (repaired to UTF-8 first)
  size_t end = 0;
  std::string name;  // the matched name as written in the text
  friend bool operator==(const NameMatch&, const NameMatch&) = default;
};

// The names of a pattern in alternation order (longest first).
const std::vector<std::string>& patternNames(NamePattern pattern);

// Non-overlapping matches, left to right.
std::vector<NameMatch> findNames(NamePattern pattern, std::string_view text);
std::vector<NameMatch> findNamesByRegex(NamePattern pattern, std::string_view text);

}  // namespace drovi::Places
