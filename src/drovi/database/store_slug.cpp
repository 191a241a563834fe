// Store: slugs, the identifiers made of titles.
#include "drovi/database/store.h"
#include "drovi/platform/text.h"

namespace drovi {

namespace {
constexpr std::size_t kSlugCharacters = 96;
}

std::string Store::slug(std::string_view text) {
  const std::u32string scalars = text::toUTF32(text::lowercased(text));
  std::string out;
  out.reserve(text.size());
  bool afterOther = true;  // the previous scalar was not alphanumeric (true at the start)
  for (const char32_t c : scalars) {
    if (text::isLetter(c) || text::isMark(c) || text::isNumber(c)) {
      text::appendUTF8(out, c);
      afterOther = false;
    } else {
      if (!afterOther) out.push_back('-');
      afterOther = true;
    }
  }
  while (!out.empty() && out.back() == '-') out.pop_back();
  return text::prefixCharacters(out, kSlugCharacters);
}

}  // namespace drovi
