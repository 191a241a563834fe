/*
 * Cuts delimited text into views and turns fields into numbers and stakes. The views point into
 * the caller's text, which must outlive them.
 */
#include "drovi/places/place_fields.h"

#include "drovi/platform/numbers.h"

namespace drovi::place_fields {

std::vector<std::string_view> lines(std::string_view text) { return split(text, '\n', true); }

std::vector<std::string_view> split(std::string_view s, char separator, bool dropEmpty) {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  while (true) {
    size_t at = s.find(separator, start);
    std::string_view piece = s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start);
    if (!dropEmpty || !piece.empty()) pieces.push_back(piece);
    // The last piece is taken before this stop, so "a||b" gives "a", "" and "b", and an empty text
    // gives one empty piece unless empties are dropped.
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  return pieces;
}

std::optional<double> number(std::string_view s) { return parseNumber<double>(s, {.plus = true, .finite = false}); }

std::optional<long> wholeNumber(std::string_view s) { return parseNumber<long>(s, {.plus = true}); }

std::vector<StrategicPlace::Stake> stakes(std::string_view field) {
  std::vector<StrategicPlace::Stake> out;
  for (std::string_view piece : split(field, ';', true)) {
    auto parts = split(piece, ':', true);
    // "A:3;B" yields only A with 3, since "B" has no weight.
    if (parts.size() != 2) continue;
    if (auto weight = number(parts[1])) out.push_back({std::string(parts[0]), *weight});
  }
  return out;
}

}  // namespace drovi::place_fields
