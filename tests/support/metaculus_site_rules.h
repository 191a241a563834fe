#pragma once
// The forecasting site's acceptance of a distribution forecast, as the stub site applies it
// to the bodies it receives. Written from the site's published rules, apart from the code
// that produces the forecasts, so that a test can hold that code against it.
//
// A `continuous_cdf` is taken only when it is an array of exactly `size` numbers and:
//   - every number is finite and lies in [0, 1];
//   - closed lower bound: the first is at most 0.000001; open: at least 0.001;
//   - closed upper bound: the last is at least 0.999999; open: at most 0.999;
//   - every step (a number minus the one before it) is at least 0.01 / (size − 1), less
//     1e-10 for rounding, and none is above 0.2 × 200 / (size − 1);
//   - the last minus the first is at least 0.2.
// A `probability_yes_per_category` is taken only when it is an object whose keys are exactly
// the listed options, each value a finite number above 0, the values summing to 1 within
// 1e-9.
//
// Each check gives the reason the site refuses, or nothing when it takes the forecast.
// Thread safety: pure functions.

#include <optional>
#include <string>
#include <vector>

#include "drovi/json/json_value.h"

namespace drovi::test {

// The refusal of a continuous_cdf of a question with `size` points and these bounds.
std::optional<std::string> siteRefusesCdf(const JSONValue& cdf, int size, bool openLower, bool openUpper);
std::optional<std::string> siteRefusesCdf(const std::vector<double>& cdf, int size, bool openLower, bool openUpper);

// The refusal of a probability_yes_per_category for a question listing `options`.
std::optional<std::string> siteRefusesCategories(const JSONValue& probabilities,
                                                 const std::vector<std::string>& options);

}  // namespace drovi::test
