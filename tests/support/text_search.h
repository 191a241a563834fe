#pragma once
// Searching a program's output or a request's body for a part of text.

#include <cstddef>
#include <string>
#include <string_view>

namespace drovi::test {

// True when `part` stands anywhere in `text`.
inline bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// How many times `part` (not empty) stands in `text`, without overlaps.
inline int occurrences(std::string_view text, std::string_view part) {
  int n = 0;
  for (std::size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

}  // namespace drovi::test
