/*
 * Rounds numbers, replaces those a document can't hold and shortens texts.
 */
#include "drovi/viewer/viewer_support.h"

#include <cmath>

#include "drovi/platform/text.h"

namespace drovi::viewer {

double finite(double value) { return std::isfinite(value) ? value : 0.0; }

double rounded(double value, int decimals) {
  const double scale = std::pow(10.0, decimals);
  // Checked last, so an overflow while scaling also gives 0, as with 1e308 to three decimals.
  return finite(std::round(value * scale) / scale);
}

std::string cut(std::string_view text, std::size_t count) { return text::prefixCharacters(text, count); }

}  // namespace drovi::viewer
