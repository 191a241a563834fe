// The distribution arithmetic: a member's percentiles as a CDF, the reshaping to the site's
// rules, pooling, the acceptance check, quantiles, the scale, and option pooling.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "drovi/llm/llm.h"
#include "drovi/metaculus/cdf.h"
#include "support/metaculus_site_rules.h"

namespace drovi {
namespace {

// NaN compares false with every number, so a range check written as "reject if below or above"
// would let it through. The raw and the acceptance cases both feed it in for that reason.
constexpr double kCdfNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kCdfInf = std::numeric_limits<double>::infinity();

// The argument order differs from the field order of NumericSpec, which starts with both range
// ends and then the zero point. Leaving out the zero point gives a linear scale. The size counts
// points, not steps: 201 points make 200 steps.
NumericSpec cdfSpec(double rangeMin, double rangeMax, bool openLower, bool openUpper, int size,
                    std::optional<double> zeroPoint = std::nullopt) {
  NumericSpec axis;
  axis.rangeMin = rangeMin;
  axis.rangeMax = rangeMax;
  axis.zeroPoint = zeroPoint;
  axis.openLower = openLower;
  axis.openUpper = openUpper;
  axis.size = size;
  return axis;
}

// Point k at k / (n − 1): the uniform CDF of a closed range.
std::vector<double> uniformCdf(int n) {
  // n must be at least 2, since n = 1 would divide 0 by 0 and give NaN. The cast comes before the
  // division, which would otherwise be done in integers and give 0 for all points but the last.
  std::vector<double> points;
  for (int k = 0; k < n; ++k) points.push_back(static_cast<double>(k) / (n - 1));
  return points;
}

// The size check is fatal because the loop indexes both vectors. It only leaves this helper,
// though: the calling test goes on after a mismatch.
void expectPoints(const std::vector<double>& actual, const std::vector<double>& expected, double tolerance) {
  ASSERT_EQ(actual.size(), expected.size());
  for (std::size_t k = 0; k < expected.size(); ++k) EXPECT_NEAR(actual[k], expected[k], tolerance) << "point " << k;
}

// Locations outside 0 to 1 must carry on along the scale, not stop at the bounds. On −10 to 30 the
// width is 40, so location 1.5 is −10 + 1.5 × 40 = 50.
TEST(NumericSpecValue, LinearAndLogarithmicScalesWithoutClamping) {
  const NumericSpec linear = cdfSpec(-10, 30, false, false, 201);
  EXPECT_DOUBLE_EQ(linear.value(0), -10);
  EXPECT_DOUBLE_EQ(linear.value(0.25), 0);
  EXPECT_DOUBLE_EQ(linear.value(1), 30);
  EXPECT_DOUBLE_EQ(linear.value(1.5), 50);
  // Zero point below the range: 1 to 100 around 0 is a factor of 10 per half.
  const NumericSpec below = cdfSpec(1, 100, false, false, 201, 0.0);
  // The distance to the zero point grows by 100 / 1 over the whole range, so location x is 100^x:
  // 10 at a half, and 0.1 at −0.5, which is below the range but still above the zero point.
  EXPECT_NEAR(below.value(0), 1, 1e-12);
  EXPECT_NEAR(below.value(0.5), 10, 1e-12);
  EXPECT_NEAR(below.value(1), 100, 1e-12);
  EXPECT_NEAR(below.value(-0.5), 0.1, 1e-12);
  // Zero point above the range: distances to 110 shrink from 100 to 1.
  const NumericSpec above = cdfSpec(10, 109, false, false, 201, 110.0);
  // Here the distance falls from 100 to 1, so halfway it is 10 and the value is 110 − 10 = 100.
  // The scale is densest next to the upper end.
  EXPECT_NEAR(above.value(0.5), 100, 1e-9);
  EXPECT_NEAR(above.value(1), 109, 1e-9);
}

struct RawCase {
  const char* name;
  NumericSpec axis;
  std::vector<Percentile> percentiles;
  std::vector<double> expected;  // empty: none
};

// Each usable percentile becomes a knot (location, fraction), and the points are read off the
// lines between knots. A closed bound adds a knot of 0 or 1 at its end. In the second case p99 at
// 1000 moves to 999, so location 0.5 lies between the knots 0.3 and 0.999 and gets 0.5 + 0.2 ×
// 0.49 / 0.699, about 0.640.
TEST(CdfRaw, PercentilesToPoints) {
  // Two more traces. With p50 at 50 and p99 at 150 on an open 0 to 100, the last point is a third
  // of nothing special: it lies halfway between the knots, so 0.5 + 0.49 / 2 = 0.745. With p40 at
  // 600 and p60 at 500, p40 stays where it is and p60 moves up, so 500 lies on the line from 0 to
  // 600 and gets 0.4 × 5 / 6.
  const std::vector<RawCase> cases = {
      {"out of order, with fraction 0 and 1, NaN and infinite values dropped",
       cdfSpec(0, 100, false, false, 5),
       {{0.5, 50}, {0.1, 10}, {0, 5}, {1, 7}, {0.3, kCdfNaN}, {0.4, kCdfInf}, {kCdfNaN, 20}},
       {0, 0.25, 0.5, 0.75, 1}},
      {"a closed range over 100 keeps values 1 off each bound",
       cdfSpec(0, 1000, false, false, 3),
       {{0.01, 0}, {0.5, 300}, {0.99, 1000}},
       {0, 0.5 + (0.5 - 0.3) * (0.99 - 0.5) / (0.999 - 0.3), 1}},
      {"a closed range of 50 keeps values 0.5 off each bound",
       cdfSpec(0, 50, false, false, 3),
       {{0.2, 0}, {0.6, 50}},
       {0, 0.4, 1}},
      {"open upper bound with p99 inside: a knot halfway to 1 at rangeMax",
       cdfSpec(0, 100, false, true, 3),
       {{0.5, 50}, {0.99, 80}},
       {0, 0.5, 0.995}},
      {"open upper bound with p99 beyond: the last point interpolated",
       cdfSpec(0, 100, false, true, 3),
       {{0.5, 50}, {0.99, 150}},
       {0, 0.5, 0.745}},
      {"open lower bound with p20 inside: a knot at half its fraction",
       cdfSpec(0, 100, true, false, 3),
       {{0.2, 40}, {0.6, 60}},
       {0.1, 0.4, 1}},
      {"logarithmic scale", cdfSpec(1, 100, false, false, 3, 0.0), {{0.2, 2}, {0.5, 10}, {0.8, 30}}, {0, 0.5, 1}},
      {"a falling value is nudged just above the one before",
       cdfSpec(0, 1000, false, false, 3),
       {{0.4, 600}, {0.6, 500}},
       {0, 0.5 * 0.4 / 0.6, 1}},
      {"fewer than two usable percentiles", cdfSpec(0, 100, false, false, 201), {{0.5, 50}, {1, 90}}, {}},
      {"a zero point inside the range", cdfSpec(1, 100, false, false, 201, 50.0), {{0.2, 20}, {0.8, 80}}, {}},
      {"a value beyond the zero point", cdfSpec(1, 100, true, false, 201, 0.0), {{0.2, -5}, {0.8, 80}}, {}},
      {"a size below 2", cdfSpec(0, 100, false, false, 1), {{0.2, 20}, {0.8, 80}}, {}},
      {"a size of 0", cdfSpec(0, 100, false, false, 0), {{0.2, 20}, {0.8, 80}}, {}},
  };
  for (const RawCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<std::vector<double>> points = CDF::raw(c.percentiles, c.axis);
    // An empty expectation means that no CDF may come back at all, which is not the same as an
    // empty one. The continue keeps the loop from dereferencing an optional without a value.
    if (c.expected.empty()) {
      EXPECT_FALSE(points.has_value());
      continue;
    }
    ASSERT_TRUE(points.has_value());
    expectPoints(*points, c.expected, 1e-9);
  }
}

// The spacing can only be seen on a grid whose step is half a nudge. In the first case the step is
// 1000 / 2000000 = 0.0005 against a nudge of 0.001, so the knots fall on points 1000000 and
// 1000002.
TEST(CdfRaw, RepeatedValuesAreNudgedByAMillionthOfTheWidth) {
  // Two equal values become knots one nudge apart; a grid fine enough puts a point halfway.
  struct NudgeCase {
    NumericSpec axis;
    double value;
    std::size_t halfway;  // the point between the two knots
  };
  // The second case needs a nudge larger than its width alone would give: a millionth of 0.0005 is
  // 5e-10, yet the knots are expected 1e-9 apart. With 5e-10 the second knot would already sit on
  // the halfway point, which would then read 0.6 instead of 0.5.
  const std::vector<NudgeCase> cases = {
      {cdfSpec(0, 1000, false, false, 2000001), 500, 1000001},     // nudge 0.001: 1e-6 of location
      {cdfSpec(0, 0.0005, true, true, 1000001), 0.00025, 500001},  // nudge 1e-9: 2e-6 of location
  };
  for (const NudgeCase& c : cases) {
    SCOPED_TRACE(c.axis.rangeMax);
    const auto points = CDF::raw({{0.4, c.value}, {0.6, c.value}}, c.axis);
    ASSERT_TRUE(points.has_value());
    // The neighbours are checked as well, because 0.5 at the halfway point would also fit a wider
    // gap between the knots. Only 0.4 and 0.6 right beside it fix the nudge at two grid steps.
    EXPECT_NEAR((*points)[c.halfway - 1], 0.4, 1e-6);
    EXPECT_NEAR((*points)[c.halfway], 0.5, 1e-6);
    EXPECT_NEAR((*points)[c.halfway + 1], 0.6, 1e-6);
  }
}

TEST(CdfRaw, ValueAtTheZeroPointIsRaisedBeforeTheLogarithm) {
  // Open lower bound on 1..100 around 0: a percentile of exactly 0 sits far below location 0.
  const NumericSpec axis = cdfSpec(1, 100, true, false, 3, 0.0);
  const auto points = CDF::raw({{0.1, 0}, {0.5, 10}}, axis);
  ASSERT_TRUE(points.has_value());
  // On this scale the value 10 is at location 0.5, so the middle point falls on the p50 knot
  // however far down the p10 knot lies.
  EXPECT_NEAR((*points)[1], 0.5, 1e-12);
  // The distance of the value 0 to the zero point is 0, whose logarithm is minus infinity. With a
  // finite knot far below the range, location 0 lies between the two knots and must read more than
  // p10's fraction.
  EXPECT_GT((*points)[0], 0.1);
}

TEST(CdfRaw, PercentilesAHairApartStayBetweenTheirKnots) {
  // Closed 0 to 100: p40 and p50 1e-11 apart straddle location 0.5 within the knot
  // tolerance; the line through them climbs 0.1 per 1e-13 of location.
  const NumericSpec axis = cdfSpec(0, 100, false, false, 201);
  // Both values lie about 1e-8 under 50, one just below and one just above location 0.5 − 1e-10.
  // On 201 points, point 100 is exactly location 0.5, so it is the one point that comes this close
  // to the pair.
  const double p40 = 49.999999989995;
  const std::vector<Percentile> hair = {{0.01, 2},  {0.05, 10},         {0.1, 20}, {0.2, 30}, {0.3, 40},
                                        {0.4, p40}, {0.5, p40 + 1e-11}, {0.6, 60}, {0.7, 70}, {0.8, 80},
                                        {0.9, 90},  {0.95, 95},         {0.99, 98}};
  const auto points = CDF::raw(hair, axis);
  ASSERT_TRUE(points.has_value());
  // Carrying the steep line on from p40 to location 0.5 would add about 0.1 × 1e-10 / 1e-13 = 100
  // to the fraction. The range check over all points catches any such overshoot, wherever it
  // lands.
  for (std::size_t k = 0; k < points->size(); ++k) {
    EXPECT_GE((*points)[k], 0) << "point " << k;
    EXPECT_LE((*points)[k], 1) << "point " << k;
  }
  // Point 100 may take any value between the two knots' fractions; which one depends on rounding,
  // so no exact value is asked for.
  EXPECT_GE((*points)[100], 0.4);
  EXPECT_LE((*points)[100], 0.5);

  // A member with such a jump must still be usable in a pool. Averaged with an ordinary member and
  // reshaped, the result has to pass both the acceptance check and the stub site's own rules,
  // where nullopt means not refused.
  const auto sound = CDF::raw({{0.1, 20}, {0.5, 50}, {0.9, 80}}, axis);
  ASSERT_TRUE(sound.has_value());
  const auto pool = CDF::pooled({{*points, 1}, {*sound, 1}}, axis);
  ASSERT_TRUE(pool.has_value());
  EXPECT_TRUE(CDF::acceptable(*pool, axis));
  EXPECT_EQ(test::siteRefusesCdf(*pool, axis.size, axis.openLower, axis.openUpper), std::nullopt);
}

// Reshaping adds a small even ramp and scales the rest down to make room. On an even CDF the two
// add up to the same even CDF, whatever the number of points. The tolerance covers only rounding.
TEST(CdfStandardized, UniformComesBackUnchanged) {
  for (const int n : {2, 11, 201}) {
    SCOPED_TRACE(n);
    expectPoints(CDF::standardized(uniformCdf(n), cdfSpec(0, 1, false, false, n)), uniformCdf(n), 1e-10);
  }
}

TEST(CdfStandardized, BoundsSetTheEnds) {
  // A member with some mass outside the range on both sides.
  std::vector<double> points;
  // The points run from 0.1 to 0.9, leaving 0.1 of the mass below the range and 0.1 above it.
  for (int k = 0; k < 201; ++k) points.push_back(0.1 + 0.8 * k / 200.0);
  struct Ends {
    bool openLower, openUpper;
    double first, last;
  };
  // A closed bound drops the mass beyond it and rescales what remains; an open one keeps it, at
  // least 0.001 away from 0 or 1. Closed below and open above: the member ends at 0.8 / 0.9, and
  // 0.01 + 0.989 × 0.8 / 0.9 is about 0.889. Both open: the first point is 0.001 + 0.988 × 0.1 =
  // 0.0998. The factors 0.989 and 0.988 are what is left of 1 after the ramp's 0.01 and 0.001 for
  // each open bound.
  const std::vector<Ends> ends = {
      {false, false, 0, 1},
      {false, true, 0, 0.01 + 0.989 * 0.8 / 0.9},
      {true, false, 0.001 + 0.989 * 0.1 / 0.9, 1},
      {true, true, 0.001 + 0.988 * 0.1, 0.001 + 0.01 + 0.988 * 0.9},
  };
  for (const Ends& e : ends) {
    SCOPED_TRACE(::testing::Message() << "open lower " << e.openLower << ", open upper " << e.openUpper);
    const NumericSpec axis = cdfSpec(0, 1, e.openLower, e.openUpper, 201);
    const std::vector<double> result = CDF::standardized(points, axis);
    ASSERT_EQ(result.size(), 201u);
    EXPECT_NEAR(result.front(), e.first, 1e-10);
    EXPECT_NEAR(result.back(), e.last, 1e-10);
    EXPECT_TRUE(CDF::acceptable(result, axis));
  }
}

TEST(CdfStandardized, OneJumpAboveTheCapIsSpreadOverTheOtherSteps) {
  // 0.6 in the one step into point 100; 0.4 spread evenly over the others.
  std::vector<double> points;
  // The step into point 100 also gets its even share, so it is 0.602 while the other 199 steps are
  // 0.002 each.
  for (int k = 0; k < 201; ++k) points.push_back(0.4 * k / 200.0 + (k >= 100 ? 0.6 : 0));
  const NumericSpec axis = cdfSpec(0, 10, false, false, 201);
  const std::vector<double> result = CDF::standardized(points, axis);
  ASSERT_EQ(result.size(), 201u);
  // The ends of a closed range are compared exactly: spreading the excess must not leave a
  // rounding error at 0 or 1.
  EXPECT_EQ(result.front(), 0);
  EXPECT_EQ(result.back(), 1);
  const double jump = result[100] - result[99];
  // The jump has to end at about 0.19, just under the 0.2 that a step may have on 201 points. The
  // small allowance on both sides shows that the cap is met approximately, not to the last digit.
  EXPECT_GT(jump, 0.19 - 1e-6);
  EXPECT_LT(jump, 0.19 * 1.001);
  // Every other step takes an equal share of what the jump gave up.
  const double other = (1 - jump) / 199;
  for (int k = 1; k < 201; ++k) {
    if (k != 100) {
      EXPECT_NEAR(result[k] - result[k - 1], other, 1e-9) << "step " << k;
    }
  }
  EXPECT_TRUE(CDF::acceptable(result, axis));
}

TEST(CdfStandardized, FewerThanTwoPointsComeBackAsGiven) {
  EXPECT_EQ(CDF::standardized({}, cdfSpec(0, 1, false, false, 0)), std::vector<double>{});
  EXPECT_EQ(CDF::standardized({0.3}, cdfSpec(0, 1, false, false, 1)), std::vector<double>{0.3});
}

// The third member has 2 points instead of 5, and the last two have weights of 0 and −1, so just
// the first two count. At point 1 that gives (0.5 + 3 × 0.1) / 4 = 0.2.
TEST(CdfPooled, WeightedMeanOfTheMembersThatFit) {
  const NumericSpec axis = cdfSpec(0, 100, false, false, 5);
  const std::vector<double> a = {0, 0.5, 0.8, 0.9, 1};
  const std::vector<double> b = {0, 0.1, 0.2, 0.5, 1};
  std::vector<double> mean;
  for (int k = 0; k < 5; ++k) mean.push_back((a[k] + 3 * b[k]) / 4);
  const auto pool = CDF::pooled({{a, 1}, {b, 3}, {{0, 1}, 5}, {uniformCdf(5), 0}, {uniformCdf(5), -1}}, axis);
  ASSERT_TRUE(pool.has_value());
  // The mean is taken first and reshaped once afterwards. The comparison is exact, so changing the
  // order of the arithmetic in the pooling can break it through rounding alone.
  EXPECT_EQ(*pool, CDF::standardized(mean, axis));

  // A pool without members gives nothing, and neither does one where each member drops out for its
  // own reason: 4 points on an axis of 5, or a weight of 0. A single point matches an axis of size
  // 1 but still makes no CDF.
  EXPECT_FALSE(CDF::pooled({}, axis).has_value());
  EXPECT_FALSE(CDF::pooled({{uniformCdf(4), 1}, {uniformCdf(5), 0}}, axis).has_value());
  EXPECT_FALSE(CDF::pooled({{{0.5}, 1}}, cdfSpec(0, 100, false, false, 1)).has_value());
}

// A CDF the site takes, changed in one place.
struct AcceptCase {
  const char* name;
  bool openLower, openUpper;
  std::vector<double> cdf;
  bool acceptable;
};

// The CDF is taken by value, so one base can serve many cases. k must be a valid index, as nothing
// checks it.
std::vector<double> withPoint(std::vector<double> cdf, std::size_t k, double value) {
  cdf[k] = value;
  return cdf;
}

// Each case starts from a CDF that passes and disturbs it, so that a rule which stops being
// enforced shows up as a case accepted by mistake.
TEST(CdfAcceptable, EveryRuleOfTheSite) {
  const std::vector<double> closed = uniformCdf(201);
  std::vector<double> open;  // 0.001 to 0.999
  for (int k = 0; k < 201; ++k) open.push_back(0.001 + 0.998 * k / 200.0);
  // The steps are 0.19 / 200 = 0.00095, well within the limits for a step, and both ends suit open
  // bounds. Only the spread between first and last point is left to refuse it.
  std::vector<double> narrow;  // spread 0.19
  for (int k = 0; k < 201; ++k) narrow.push_back(0.4 + 0.19 * k / 200.0);
  std::vector<double> jump = closed;     // one step of 0.195, the rest even
  std::vector<double> tooHigh = closed;  // one step of 0.205
  for (int k = 0; k < 201; ++k) {
    // With s = 0.805 / 199, point 99 is 99s and point 100 is 0.195 + 99s, so that step is exactly
    // the odd one. Point 200 comes to 0.195 + 199s = 1. The second curve does the same with 0.205,
    // so the two lie on either side of the limit of 0.2.
    jump[k] = k < 100 ? k * (0.805 / 199) : 0.195 + k * (0.805 / 199) - 0.805 / 199;
    tooHigh[k] = k < 100 ? k * (0.795 / 199) : 0.205 + k * (0.795 / 199) - 0.795 / 199;
  }
  // The sum may miss 1 by a rounding error, so the ends are set outright to keep the closed upper
  // bound out of the result.
  jump.back() = 1;
  tooHigh.back() = 1;
  const std::vector<AcceptCase> cases = {
      {"closed, uniform", false, false, closed, true},
      {"open, inside both bounds", true, true, open, true},
      {"wrong number of points", false, false, uniformCdf(200), false},
      {"NaN", false, false, withPoint(closed, 50, kCdfNaN), false},
      {"a point of 1.0000001", false, false, withPoint(closed, 200, 1.0000001), false},
      {"a negative point", true, false, withPoint(withPoint(open, 0, -0.001), 200, 1), false},
      {"two equal neighbouring points", false, false, withPoint(closed, 51, closed[50]), false},
      {"a falling point", false, false, withPoint(closed, 51, closed[50] - 0.001), false},
      {"a step below 0.00005", false, false, withPoint(closed, 51, closed[50] + 0.00004), false},
      {"a step of 0.00005 less the rounding", false, false, withPoint(closed, 51, closed[50] + 0.00004999995), true},
      {"closed lower bound, first point 0.000002", false, false, withPoint(closed, 0, 0.000002), false},
      {"closed lower bound, first point 0.000001", false, false, withPoint(closed, 0, 0.000001), true},
      {"open lower bound, first point 0.0005", true, true, withPoint(open, 0, 0.0005), false},
      {"open lower bound, first point 0", true, false, closed, false},
      {"closed upper bound, last point 0.99999", false, false, withPoint(closed, 200, 0.99999), false},
      {"open upper bound, last point 0.9995", true, true, withPoint(open, 200, 0.9995), false},
      {"open upper bound, last point 1", false, true, closed, false},
      {"a step of 0.195", false, false, jump, true},
      {"a step of 0.205", false, false, tooHigh, false},
      {"spread 0.19", true, true, narrow, false},
  };
  for (const AcceptCase& c : cases) {
    SCOPED_TRACE(c.name);
    const NumericSpec axis = cdfSpec(0, 1, c.openLower, c.openUpper, 201);
    EXPECT_EQ(CDF::acceptable(c.cdf, axis), c.acceptable);
    // The site's own check agrees on every case.
    EXPECT_EQ(!test::siteRefusesCdf(c.cdf, 201, c.openLower, c.openUpper).has_value(), c.acceptable);
  }
  // Fewer than two points: no spread, no steps.
  EXPECT_FALSE(CDF::acceptable({0.5}, cdfSpec(0, 1, true, true, 1)));
  EXPECT_FALSE(CDF::acceptable({}, cdfSpec(0, 1, true, true, 0)));
}

// The limits are 0.01 and 40 divided by the number of steps. On 201 points that gives 0.00005 and
// 0.2.
TEST(CdfAcceptable, StepLimitsFollowTheSize) {
  // 11 points: steps between 0.001 and 4 (no upper limit in practice); 2 points: 0.01 and 40.
  const NumericSpec eleven = cdfSpec(0, 1, false, false, 11);
  EXPECT_TRUE(CDF::acceptable(uniformCdf(11), eleven));
  // Lowering point 1 to 0.0009 makes the first step too small and the second 0.1991, which is far
  // below 4. The refusal can thus come from the lower limit only.
  EXPECT_FALSE(CDF::acceptable(withPoint(uniformCdf(11), 1, 0.0009), eleven));
  EXPECT_TRUE(CDF::acceptable(withPoint(uniformCdf(11), 1, 0.001), eleven));
  EXPECT_TRUE(CDF::acceptable({0, 1}, cdfSpec(0, 1, false, false, 2)));
}

// A probability below the first point gives the lower end of the range, and one above the last
// point the upper end. On the open CDF 0.875 lies halfway between points 8 and 9, so the value is
// 85. Where the CDF is flat at 0.5 the first point to reach it counts: point 1 of 0 to 3, not
// point 2. An empty CDF never reaches anything and gives the upper end.
TEST(CdfQuantile, ValueWhereTheCdfReachesAProbability) {
  const NumericSpec linear = cdfSpec(0, 100, false, false, 11);
  const std::vector<double> uniform = uniformCdf(11);
  struct QuantileCase {
    std::vector<double> cdf;
    NumericSpec axis;
    double q;
    double value;
  };
  std::vector<double> open = {0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.85, 0.9, 0.95};
  const std::vector<QuantileCase> cases = {
      {uniform, linear, 0.5, 50},
      {uniform, linear, 0.05, 5},
      {uniform, linear, 0, 0},
      {uniform, linear, 1, 100},
      {uniform, linear, 1.5, 100},
      {open, cdfSpec(0, 100, true, true, 11), 0.05, 0},
      {open, cdfSpec(0, 100, true, true, 11), 0.1, 0},
      {open, cdfSpec(0, 100, true, true, 11), 0.96, 100},
      {open, cdfSpec(0, 100, true, true, 11), 0.875, 85},
      {{0, 0.5, 0.5, 1}, cdfSpec(0, 3, false, false, 4), 0.5, 1},
      {uniform, cdfSpec(1, 100, false, false, 11, 0.0), 0.5, 10},
      {{0.2, 0.8}, cdfSpec(-1, 1, true, true, 2), 0.5, 0},
      {{}, linear, 0.5, 100},
  };
  for (const QuantileCase& c : cases) {
    SCOPED_TRACE(::testing::Message() << "q " << c.q);
    EXPECT_NEAR(CDF::quantile(c.cdf, c.q, c.axis), c.value, 1e-9);
  }
}

TEST(ChoicePooled, SharesFloorsAndRenormalising) {
  const std::vector<std::string> abc = {"A", "B", "C"};
  struct ChoiceCase {
    const char* name;
    std::vector<WeightedChoice> members;
    std::vector<std::string> options;
    std::map<std::string, double> expected;  // empty: none
  };
  // The zero option is raised to 0.005 after the shares are formed, which makes the total 1.005,
  // and everything is then divided by that. The floored option therefore ends slightly below
  // 0.005, at about 0.004975.
  const double floorShare = 0.005 / 1.005;
  // Each member is first divided by its own sum, unlisted names included. With A and a at 0.5
  // each, A's share is 0.5, B is raised to 0.005, and A ends at 0.5 / 0.505. In the weighted case
  // B is 0.5 with weight 3 of 4, so 0.375.
  const std::vector<ChoiceCase> cases = {
      {"a zero option is raised to the floor",
       {{{{"A", 0.7}, {"B", 0.3}, {"C", 0}}, 1}},
       abc,
       {{"A", 0.7 / 1.005}, {"B", 0.3 / 1.005}, {"C", floorShare}}},
      {"values summing to 2 count halved; a missing option gets the floor",
       {{{{"A", 1.4}, {"B", 0.6}}, 1}},
       abc,
       {{"A", 0.7 / 1.005}, {"B", 0.3 / 1.005}, {"C", floorShare}}},
      {"weighted mean of shares",
       {{{{"A", 1}}, 1}, {{{"B", 2}, {"C", 2}}, 3}},
       abc,
       {{"A", 0.25}, {"B", 0.375}, {"C", 0.375}}},
      {"a name not listed counts in its member's sum only",
       {{{{"A", 0.5}, {"a", 0.5}}, 1}},
       {"A", "B"},
       {{"A", 0.5 / 0.505}, {"B", 0.005 / 0.505}}},
      {"a member summing to 0 keeps its weight",
       {{{{"A", 1}}, 1}, {{{"A", 0}, {"B", 0}}, 1}},
       {"A", "B"},
       {{"A", 0.5 / 0.505}, {"B", 0.005 / 0.505}}},
      {"weight 0 and empty maps are left out",
       {{{{"A", 1}}, 0}, {{}, 5}, {{{"B", 1}}, 1}},
       {"A", "B"},
       {{"A", 0.005 / 1.005}, {"B", 1 / 1.005}}},
      {"a name listed twice is one option", {{{{"A", 0.5}, {"B", 0.5}}, 1}}, {"A", "B", "A"}, {{"A", 0.5}, {"B", 0.5}}},
      {"no options", {{{{"A", 1}}, 1}}, {}, {}},
      {"no member left", {{{{"A", 1}}, 0}, {{}, 1}}, abc, {}},
  };
  for (const ChoiceCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto pooled = Choice::pooled(c.members, c.options);
    if (c.expected.empty()) {
      EXPECT_FALSE(pooled.has_value());
      continue;
    }
    ASSERT_TRUE(pooled.has_value());
    // Equal sizes rule out extra keys, such as an unlisted name that slipped into the result; the
    // loop below only looks for the expected ones.
    ASSERT_EQ(pooled->size(), c.expected.size());
    for (const auto& entry : c.expected) {
      ASSERT_EQ(pooled->count(entry.first), 1u) << entry.first;
      EXPECT_NEAR(pooled->at(entry.first), entry.second, 1e-12) << entry.first;
    }
  }
}

// The tolerance is half a unit of the fifth decimal, so each value must round to the one given:
// 0.7 / 1.005 is 0.696517.
TEST(ChoicePooled, TheThreeOptionExampleRoundsAsPublished) {
  const auto pooled = Choice::pooled({{{{"A", 0.7}, {"B", 0.3}, {"C", 0}}, 1}}, {"A", "B", "C"});
  ASSERT_TRUE(pooled.has_value());
  EXPECT_NEAR(pooled->at("A"), 0.69652, 0.000005);
  EXPECT_NEAR(pooled->at("B"), 0.29851, 0.000005);
  EXPECT_NEAR(pooled->at("C"), 0.00498, 0.000005);
}

// These texts reach the user through the error that the forecast throws, with the prefix added by
// badAnswer. The failure cases of the forecast tests spell them out too, so a change of wording
// has to be made in both places.
TEST(DistributionRefusals, TextsAsTheForecastReportsThem) {
  EXPECT_STREQ(CDF::kRefused, "the panel's percentiles did not make a distribution Metaculus would take");
  EXPECT_STREQ(Choice::kRefused, "the panel gave no usable option probabilities");
  EXPECT_STREQ(LLMError::badAnswer(CDF::kRefused).what(),
               "The model's answer could not be used: the panel's percentiles did not make a distribution "
               "Metaculus would take");
  EXPECT_STREQ(LLMError::badAnswer(Choice::kRefused).what(),
               "The model's answer could not be used: the panel gave no usable option probabilities");
}

}  // namespace
}  // namespace drovi
