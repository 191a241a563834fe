#pragma once
// Small text helpers shared by the Store's query files (internal to src/drovi/database).

#include <string>
#include <string_view>

namespace drovi::store_text {

// "%" + text + "%": a LIKE pattern that finds `text` anywhere (the text is still bound).
inline std::string containsPattern(std::string_view text) {
  std::string pattern;
  pattern.reserve(text.size() + 2);
  pattern += '%';
  pattern += text;
  pattern += '%';
  return pattern;
}

}  // namespace drovi::store_text
