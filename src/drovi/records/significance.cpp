// The kinds of evidence and the effective weight of an event.
#include "drovi/records/significance.h"

#include <cmath>

namespace drovi {

std::string_view toText(Nature nature) {
  switch (nature) {
    case Nature::Action:
      return "action";
    case Nature::Decision:
      return "decision";
    case Nature::Data:
      return "data";
    case Nature::Statement:
      return "statement";
    case Nature::Forecast:
      return "forecast";
    case Nature::Rumour:
      return "rumour";
    case Nature::Structural:
      return "structural";
  }
  return "statement";
}

std::optional<Nature> natureFromText(std::string_view text) {
  for (Nature nature : kAllNatures) {
    if (toText(nature) == text) return nature;
  }
  return std::nullopt;
}

double cost(Nature nature) {
  switch (nature) {
    case Nature::Action:
      return 1.0;
    case Nature::Decision:
      return 0.9;
    case Nature::Data:
      return 0.85;
    case Nature::Statement:
      return 0.55;
    case Nature::Forecast:
      return 0.4;
    case Nature::Rumour:
      return 0.25;
    case Nature::Structural:
      return 0.8;
  }
  return 0.55;
}

double Significance::effective() const {
  const double value = base * (cost / 0.7) * decay * (reliability + 0.5) * independence * surprise * consequence *
                       centrality * confirmation;
  if (!(value >= 0)) return 0;  // negative or NaN
  return value > 1.5 ? 1.5 : value;
}

}  // namespace drovi
