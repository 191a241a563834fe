#pragma once
// Small text helpers shared by the Store's query files (internal to src/drovi/database).

#include <string>
#include <string_view>

namespace drovi::store_text {

// Spaces and tabs removed from both ends (line breaks stay).
inline std::string_view trimBlanks(std::string_view text) {
  const auto start = text.find_first_not_of(" \t");
  if (start == std::string_view::npos) return {};
  return text.substr(start, text.find_last_not_of(" \t") - start + 1);
}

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
