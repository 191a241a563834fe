// The stub site's acceptance of distribution forecasts: each rule refuses on its own, and a
// forecast that keeps every rule is taken.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/metaculus_site_rules.h"

namespace drovi::test {
namespace {

// Needs n of at least 2, since the range is divided into n - 1 steps: 201 points from 0 to 1 lie
// 0.005 apart.
std::vector<double> evenSiteCdf(int n, double first, double last) {
  std::vector<double> points;
  for (int k = 0; k < n; ++k) points.push_back(first + (last - first) * k / (n - 1));
  return points;
}

// Even steps around one step of `jump` into point 100 of 201, ending on 0 and 1.
std::vector<double> jumpSiteCdf(double jump) {
  // Of the 200 steps between 201 points one is the jump, and the other 199 share what is left. For
  // a jump of 0.2001 each of them is about 0.00402.
  const double step = (1 - jump) / 199;
  std::vector<double> points;
  for (int k = 0; k < 201; ++k) points.push_back(k < 100 ? k * step : jump + (k - 1) * step);
  // Rounding could leave the computed last point beside 1, and a closed upper bound would then be
  // refused for the wrong reason.
  points.back() = 1;
  return points;
}

// Works on its own copy, so the shared curves stay intact for the other cases. The index must lie
// within the curve, as it is not checked.
std::vector<double> changed(std::vector<double> cdf, std::size_t k, double value) {
  cdf[k] = value;
  return cdf;
}

TEST(MetaculusSiteRules, ContinuousCdf) {
  const std::vector<double> closed = evenSiteCdf(201, 0, 1);
  const std::vector<double> open = evenSiteCdf(201, 0.001, 0.999);
  struct SiteCase {
    const char* name;
    std::vector<double> cdf;
    bool openLower, openUpper;
    std::optional<std::string> refusal;
  };
  // No value means the forecast is accepted. Where one change breaks two rules, the expected text
  // also fixes their order: a last point of 1.0000001 misses the closed bound as well, but is
  // reported as outside the range.
  const std::vector<SiteCase> cases = {
      {"closed and even", closed, false, false, std::nullopt},
      {"open and even", open, true, true, std::nullopt},
      {"a step just under 0.2", jumpSiteCdf(0.19999), false, false, std::nullopt},
      {"a step above 0.2", jumpSiteCdf(0.2001), false, false, "step 0.2001 above 0.2 at index 100"},
      {"200 points", evenSiteCdf(200, 0, 1), false, false, "continuous_cdf has 200 points, not 201"},
      {"above 1", changed(closed, 200, 1.0000001), false, false, "point outside [0, 1] at index 200"},
      {"closed lower", changed(closed, 0, 0.000002), false, false, "closed lower bound but first point 2e-06"},
      {"open lower", changed(open, 0, 0.0009), true, true, "open lower bound but first point 0.0009"},
      {"closed upper", changed(closed, 200, 0.99999), false, false, "closed upper bound but last point 0.99999"},
      {"open upper", changed(open, 200, 0.9991), true, true, "open upper bound but last point 0.9991"},
      {"a step of 0.00004", changed(closed, 1, 0.00004), false, false, "step 4e-05 below 4.99999e-05 at index 1"},
      {"spread 0.19", evenSiteCdf(201, 0.4, 0.59), true, true, "spread 0.19 below 0.2"},
  };
  for (const SiteCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(siteRefusesCdf(c.cdf, 201, c.openLower, c.openUpper), c.refusal);
  }
  EXPECT_EQ(siteRefusesCdf(JSONValue::array({0, "0.5", 1}), 3, false, false), "not a finite number at index 1");
  // Steps of 0.5 pass with three points, so the 0.2 step limit seen with 201 points does not hold
  // for this count.
  EXPECT_EQ(siteRefusesCdf(JSONValue::array({0, 0.5, 1}), 3, false, false), std::nullopt);
  EXPECT_EQ(siteRefusesCdf(JSONValue(), 3, false, false), "continuous_cdf is not a list");
  // The length matches the count asked for, yet a single point has no step to check, so the count
  // itself is refused.
  EXPECT_EQ(siteRefusesCdf(std::vector<double>{0.5}, 1, true, true), "the question takes no CDF of 1 points");
}

TEST(MetaculusSiteRules, ProbabilityPerCategory) {
  const std::vector<std::string> options = {"Yes", "No", "Maybe"};
  struct CategoryCase {
    JSONValue probabilities;
    std::optional<std::string> refusal;
  };
  // The faulty cases with numeric values mostly still sum to 1, so the sum cannot be what refuses
  // them. Option names compare with case, a number given as text is not converted, and a sum may
  // be off by 5e-10 but not by 2e-9.
  const std::vector<CategoryCase> cases = {
      {JSONValue::object({{"Yes", 0.5}, {"No", 0.3}, {"Maybe", 0.2}}), std::nullopt},
      {JSONValue::object({{"Yes", 0.5}, {"No", 0.5}}), "option \"Maybe\" missing"},
      {JSONValue::object({{"Yes", 0.5}, {"No", 0.3}, {"Maybe", 0.1}, {"yes", 0.1}}), "unknown option \"yes\""},
      {JSONValue::object({{"Yes", 0.5}, {"No", 0.5}, {"Maybe", 0}}), "option \"Maybe\" has probability 0"},
      {JSONValue::object({{"Yes", 0.5}, {"No", "0.3"}, {"Maybe", 0.2}}), "option \"No\" is not a finite number"},
      {JSONValue::object({{"Yes", 0.5}, {"No", 0.3}, {"Maybe", 0.2 + 2e-9}}), "probabilities sum to 1.000000002"},
      {JSONValue::object({{"Yes", 0.5}, {"No", 0.3}, {"Maybe", 0.2 + 5e-10}}), std::nullopt},
      {JSONValue::array({0.5, 0.5}), "probability_yes_per_category is not an object"},
  };
  for (const CategoryCase& c : cases) {
    // These cases have no name, so the JSON text identifies the one that fails.
    SCOPED_TRACE(c.probabilities.text());
    EXPECT_EQ(siteRefusesCategories(c.probabilities, options), c.refusal);
  }
}

}  // namespace
}  // namespace drovi::test
