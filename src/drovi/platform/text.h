#pragma once
// UTF-8 text helpers on ICU. Every string in the system is UTF-8; "characters" means
// user-perceived characters (extended grapheme clusters), and no helper ever cuts a
// UTF-8 sequence or a cluster in two. Invalid UTF-8 is treated as if repaired first
// (each bad byte read as U+FFFD) unless a function says otherwise.
//
// Thread safety: every function is pure and may be called from any thread.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace drovi::text {

// Number of grapheme clusters in `s`.
size_t characterCount(std::string_view s);

// The first `n` grapheme clusters of `s` (all of `s` when it has fewer).
std::string prefixCharacters(std::string_view s, size_t n);

// The last `n` grapheme clusters of `s` (all of `s` when it has fewer).
std::string suffixCharacters(std::string_view s, size_t n);

// The longest prefix of `s` that is at most `maxBytes` bytes and ends on a cluster boundary.
std::string prefixBytes(std::string_view s, size_t maxBytes);

// `s` with every `from` replaced by `to`, left to right, each replacement's text never searched
// again; `s` unchanged when `from` is empty. Bytes, not characters: `from` and `to` are whole
// UTF-8 sequences, so no sequence is split.
std::string replacedAll(std::string_view s, std::string_view from, std::string_view to);

// Full Unicode case mapping (root locale): "ß" upper-cases to "SS", "İ" lower-cases to "i̇".
std::string lowercased(std::string_view s);
std::string uppercased(std::string_view s);

// Code-point categories, for scanning: letters (L*), marks (M*), decimal digits (Nd),
// numbers of any kind (N*), Unicode white space (White_Space), and white space or line
// breaks as the platform's whitespacesAndNewlines (White_Space plus the line separators).
bool isLetter(char32_t c);
bool isMark(char32_t c);
bool isDecimalDigit(char32_t c);
bool isNumber(char32_t c);
bool isWhitespaceOrNewline(char32_t c);

// The trims. Each removes from both ends of `s` what its name says and nothing else; they
// differ in what counts as a blank, so a caller picks the one whose set it means.
//
// `s` with white space and line breaks (isWhitespaceOrNewline) removed from both ends,
// code point by code point as the desktop platform trims: a combining mark that follows
// a leading blank stays (the one exception to the no-split rule above). Ill-formed UTF-8 is
// repaired first, so the result is always well-formed.
std::string trimmed(std::string_view s);

// `s` without ASCII spaces and tabs at either end; line breaks and every other byte stay.
// A view into `s`, never a repair.
std::string_view trimmedSpacesAndTabs(std::string_view s);

// ASCII white space and line breaks, a set for trimmedOf: space, tab, LF, CR, VT and FF.
inline constexpr std::string_view kASCIIWhiteSpace = " \t\n\r\v\f";

// `s` without the bytes of `set` at either end (`set` names ASCII characters: a byte of a
// longer UTF-8 sequence in it would cut that sequence). A view into `s`.
std::string_view trimmedOf(std::string_view s, std::string_view set);

// `s` without horizontal space at either end: the tab and every space separator (category
// Zs: U+0020, U+00A0, U+1680, U+2000..U+200A, U+202F, U+205F, U+3000), which is Unicode
// white space less the line breaks (U+000A..U+000D, U+0085, U+2028 and U+2029 stay). A
// view into `s`, never a repair: an ill-formed sequence is not space and stops the trim
// (repairing the result gives the trim of the repaired text).
std::string_view trimmedHorizontalSpace(std::string_view s);

// The parts in order with `separator` between each two ("" for no parts).
std::string joined(const std::vector<std::string>& parts, std::string_view separator);

// True when `s` is well-formed UTF-8 (no surrogates, no overlong forms).
bool isValidUTF8(std::string_view s);

// `s` with every ill-formed sequence replaced by U+FFFD (the standard "maximal subpart" rule).
std::string repairUTF8(std::string_view s);

// Decodes `s` into code points (ill-formed sequences become U+FFFD).
std::u32string toUTF32(std::string_view s);

// Encodes code points as UTF-8 (surrogates and values past U+10FFFF become U+FFFD).
std::string toUTF8(std::u32string_view s);
void appendUTF8(std::string& out, char32_t c);

}  // namespace drovi::text
