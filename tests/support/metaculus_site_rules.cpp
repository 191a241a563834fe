/*
 * Checks a forecast body in order and returns the text of the first rule it breaks, or an empty
 * optional when it passes them all. The JSON form of the CDF check turns the array into doubles
 * and hands them to the vector form, so the numeric rules exist once. Each later test relies on
 * the earlier ones: length comes before the first and last points are read, and the range of the
 * points before their steps are measured. The category check matches keys in both directions and
 * then sums the values.
 */
#include "support/metaculus_site_rules.h"

#include <cmath>
#include <cstddef>
#include <cstdio>
#include <set>

namespace drovi::test {

namespace {

std::string at(std::size_t index) { return " at index " + std::to_string(index); }

// Twelve significant digits keep small limits readable: 0.0000499999 prints as 4.99999e-05, where
// std::to_string would round it to 0.000050.
std::string number(double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.12g", value);
  return buffer;
}

}  // namespace

std::optional<std::string> siteRefusesCdf(const JSONValue& cdf, int size, bool openLower, bool openUpper) {
  if (cdf.kind() != JSONValue::Kind::Array) return "continuous_cdf is not a list";
  std::vector<double> points;
  const auto& elements = cdf.arrayValue();
  for (std::size_t i = 0; i < elements.size(); ++i) {
    const std::optional<double> value = elements[i].doubleValue();
    // The kind is tested as well as the value, so an element of another kind is refused even if
    // doubleValue() can read it.
    if (elements[i].kind() != JSONValue::Kind::Number || !value) return "not a finite number" + at(i);
    points.push_back(*value);
  }
  return siteRefusesCdf(points, size, openLower, openUpper);
}

std::optional<std::string> siteRefusesCdf(const std::vector<double>& cdf, int size, bool openLower, bool openUpper) {
  // Must come first: a size of 1 would make the step limits divide by zero, and a negative one
  // would turn huge in the cast below.
  if (size < 2) return "the question takes no CDF of " + std::to_string(size) + " points";
  if (cdf.size() != static_cast<std::size_t>(size)) {
    return "continuous_cdf has " + std::to_string(cdf.size()) + " points, not " + std::to_string(size);
  }
  for (std::size_t i = 0; i < cdf.size(); ++i) {
    if (!std::isfinite(cdf[i]) || cdf[i] < 0 || cdf[i] > 1) return "point outside [0, 1]" + at(i);
  }
  const double first = cdf.front();
  const double last = cdf.back();
  if (!openLower && first > 0.000001) return "closed lower bound but first point " + number(first);
  if (openLower && first < 0.001) return "open lower bound but first point " + number(first);
  if (!openUpper && last < 0.999999) return "closed upper bound but last point " + number(last);
  if (openUpper && last > 0.999) return "open upper bound but last point " + number(last);
  const double intervals = size - 1;
  // For 201 points there are 200 intervals, so a step must lie between 0.0000499999 and 0.2. For
  // 11 points the upper limit is 4, which no step within [0, 1] can reach.
  const double smallest = 0.01 / intervals - 1e-10;
  const double largest = 0.2 * 200 / intervals;
  for (std::size_t i = 1; i < cdf.size(); ++i) {
    const double step = cdf[i] - cdf[i - 1];
    if (step < smallest) return "step " + number(step) + " below " + number(smallest) + at(i);
    if (step > largest) return "step " + number(step) + " above " + number(largest) + at(i);
  }
  if (last - first < 0.2) return "spread " + number(last - first) + " below 0.2";
  return std::nullopt;
}

std::optional<std::string> siteRefusesCategories(const JSONValue& probabilities,
                                                 const std::vector<std::string>& options) {
  const JSONValue::Object* object = probabilities.objectValue();
  if (object == nullptr) return "probability_yes_per_category is not an object";
  // As a set, an option listed twice is looked up and summed once.
  const std::set<std::string> listed(options.begin(), options.end());
  for (const auto& entry : *object) {
    if (listed.count(entry.first) == 0) return "unknown option \"" + entry.first + "\"";
  }
  double sum = 0;
  for (const std::string& option : listed) {
    const auto found = object->find(option);
    if (found == object->end()) return "option \"" + option + "\" missing";
    const std::optional<double> read = found->second.doubleValue();
    if (found->second.kind() != JSONValue::Kind::Number || !read) {
      return "option \"" + option + "\" is not a finite number";
    }
    const double value = *read;
    // Written as a negation so that NaN would be refused along with zero and negative values.
    if (!(value > 0)) return "option \"" + option + "\" has probability " + number(value);
    sum += value;
  }
  if (std::fabs(sum - 1) > 1e-9) return "probabilities sum to " + number(sum);
  return std::nullopt;
}

}  // namespace drovi::test
