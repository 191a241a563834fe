/*
 * Converts Effort to text with a switch and back by trying toText on each value, so the spellings
 * stand in one place.
 */
#include "drovi/records/effort.h"

namespace drovi {

std::string_view toText(Effort effort) {
  switch (effort) {
    case Effort::Low:
      return "low";
    case Effort::Medium:
      return "medium";
    case Effort::High:
      return "high";
  }
  return "low";
}

std::optional<Effort> effortFromText(std::string_view text) {
  for (Effort e : kAllEfforts)
    if (toText(e) == text) return e;
  return std::nullopt;
}

}  // namespace drovi
