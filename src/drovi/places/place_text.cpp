/*
 * Trims by decoding to UTF-32, so that a multi-byte space is tested as one character. A line break
 * counts as content and stops the trimming, so blanks behind it stay.
 */
#include "drovi/places/place_text.h"

#include "drovi/platform/text.h"

namespace drovi::places {

namespace {

bool isBlank(char32_t c) {
  switch (c) {
    case U'\n':
    case U'\v':
    case U'\f':
    case U'\r':
    case U'\u0085':
    case U'\u2028':
    case U'\u2029':
      return false;
    default:
      return text::isWhitespace(c);
  }
}

}  // namespace

std::string trimBlanks(std::string_view text) {
  const std::u32string wide = text::toUTF32(text);
  size_t start = 0;
  size_t end = wide.size();
  while (start < end && isBlank(wide[start])) ++start;
  while (end > start && isBlank(wide[end - 1])) --end;
  // Untouched text is returned byte for byte, without re-encoding.
  if (start == 0 && end == wide.size()) return std::string(text);
  return text::toUTF8(std::u32string_view(wide).substr(start, end - start));
}

}  // namespace drovi::places
