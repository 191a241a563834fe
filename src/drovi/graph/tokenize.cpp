// The shared word splitter: the parts that need ICU.
#include "drovi/graph/tokenize.h"

#include "drovi/platform/text.h"

namespace drovi::graph_detail {

bool isASCII(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

bool isWordCodePoint(char32_t c) { return text::isLetter(c) || text::isMark(c) || text::isNumber(c); }

bool isLetterCodePoint(char32_t c) { return text::isLetter(c); }

size_t clusterCount(std::string_view s) { return text::characterCount(s); }

void lowerInto(std::string_view input, std::string& out) {
  if (isASCII(input)) {
    // ASCII lower-cases to itself under the full mapping, letter by letter.
    out.resize(input.size());
    for (size_t i = 0; i < input.size(); ++i) {
      const char c = input[i];
      out[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    return;
  }
  out = text::lowercased(input);
}

}  // namespace drovi::graph_detail
