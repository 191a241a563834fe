// The graph records: kind texts and a node's year label.
#include "drovi/records/node.h"

#include <fmt/format.h>

#include <cmath>

namespace drovi {

std::string_view toText(NodeKind kind) {
  switch (kind) {
    case NodeKind::Event:
      return "event";
    case NodeKind::Entity:
      return "entity";
    case NodeKind::Factor:
      return "factor";
    case NodeKind::Pattern:
      return "pattern";
  }
  return "entity";
}

std::optional<NodeKind> nodeKindFromText(std::string_view text) {
  for (NodeKind kind : kAllNodeKinds) {
    if (toText(kind) == text) return kind;
  }
  return std::nullopt;
}

std::string_view label(NodeKind kind) {
  switch (kind) {
    case NodeKind::Event:
      return "Events";
    case NodeKind::Entity:
      return "Entities";
    case NodeKind::Factor:
      return "Human factors";
    case NodeKind::Pattern:
      return "Patterns";
  }
  return "Entities";
}

namespace {

// The year of a finite decimal year, from its floor. Everything stays in floating point, so
// no value is too large to write.
std::string yearText(double year) {
  const double whole = std::floor(year);
  // Adding 0.0 turns a negative zero into zero, so "-0" is never written.
  if (whole >= 0) return fmt::format("{:.0f}", whole + 0.0);
  return fmt::format("{:.0f} BCE", -whole);
}

}  // namespace

std::string Node::yearLabel() const {
  if (!tStart || !std::isfinite(*tStart)) return "";
  if (tEnd && std::isfinite(*tEnd) && std::trunc(*tStart) != std::trunc(*tEnd)) {
    return yearText(*tStart) + " \u2013 " + yearText(*tEnd);
  }
  return yearText(*tStart);
}

}  // namespace drovi
