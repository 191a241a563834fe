/*
 * Pins the text a node shows for its years and the strict reading of node kinds. Years are
 * fractional, with negative values before the common era.
 */
#include "drovi/records/node.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

namespace drovi {
namespace {

struct YearCase {
  std::optional<double> start;
  std::optional<double> end;
  const char* label;
};

// Two roundings are at work: cutting toward zero decides whether both ends are one year, and the
// floor gives the number written. So -2.5 to 3.0 cuts to -2 and 3, two years, and the start is
// written as 3 BCE.
TEST(NodeTest, YearLabelCutsBothEndsTowardZeroButWritesFloors) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const YearCase cases[] = {
      {14.6, 18.9, "14 \u2013 18"},
      {14.6, 14.95, "14"},  // both cut to 14: one year
      {1914.5, std::nullopt, "1914"},
      {-490.0, std::nullopt, "490 BCE"},
      {-44.2, std::nullopt, "45 BCE"},  // the floor of -44.2 is -45
      {-0.5, 0.5, "1 BCE"},             // both cut toward zero to 0: one year
      {-0.0, std::nullopt, "0"},        // never "-0"
      {-2.5, 3.0, "3 BCE \u2013 3"},
      {std::nullopt, 18.0, ""},                      // no start, no label
      {1e19, std::nullopt, "10000000000000000000"},  // beyond the 64-bit integers
      {-1e19, std::nullopt, "10000000000000000000 BCE"},
      {inf, std::nullopt, ""},
      {nan, 18.0, ""},
      {14.0, inf, "14"},
      {14.0, nan, "14"},
  };
  // A start that is missing or not finite gives an empty label, while such an end is treated as
  // absent. The -1 only stands in for a missing end in failure messages.
  for (const YearCase& c : cases) {
    Node node;
    node.tStart = c.start;
    node.tEnd = c.end;
    EXPECT_EQ(node.yearLabel(), c.label) << (c.start ? *c.start : -1) << " " << (c.end ? *c.end : -1);
  }
}

TEST(NodeTest, KindsReadOnlyTheirExactRawValues) {
  for (NodeKind kind : kAllNodeKinds) EXPECT_EQ(nodeKindFromText(toText(kind)), kind);
  for (const char* text : {"Event", "EVENT", " event", "event ", "", "factors", "entity:x"}) {
    EXPECT_EQ(nodeKindFromText(text), std::nullopt) << text;
  }
  EXPECT_EQ(label(NodeKind::Factor), "Human factors");
}

}  // namespace
}  // namespace drovi
