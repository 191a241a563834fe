// Reading a member's percentiles and option probabilities.

#include "drovi/metaculus/distribution_answers.h"

#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "drovi/platform/text.h"

namespace drovi {

namespace {

// A caseless form of `s` for comparing names: upper-casing first folds what lower-casing
// alone would keep apart ("ß" and "SS", the two lower-case sigmas).
std::string caseless(std::string_view s) { return text::lowercased(text::uppercased(s)); }

}  // namespace

std::vector<Percentile> answerPercentiles(const JSONValue& answer) {
  std::vector<Percentile> read;
  if (answer.kind() != JSONValue::Kind::Object) return read;
  for (const int p : CDF::percentiles) {
    const std::optional<double> value = answer[fmt::format("p{}", p)].doubleValue();
    if (value) read.push_back({p / 100.0, *value});
  }
  return read;
}

std::map<std::string, double> answerOptionProbabilities(const JSONValue& answer,
                                                        const std::vector<std::string>& options) {
  std::map<std::string, double> totals;
  if (answer.kind() != JSONValue::Kind::Object) return totals;
  const JSONValue& given = answer["probabilities"];
  if (given.kind() != JSONValue::Kind::Array) return totals;

  std::vector<std::string> listed;
  listed.reserve(options.size());
  for (const std::string& option : options) listed.push_back(caseless(option));

  for (const JSONValue& element : given.arrayValue()) {
    const std::optional<std::string> name = element["option"].stringValue();
    std::optional<double> probability = element["probability"].doubleValue();
    if (!name || !probability) continue;
    if (*probability > 1) *probability /= 100;
    if (*probability < 0) *probability = 0;
    // Without blanks (white space other than line breaks) at either end.
    const std::string wanted = caseless(text::trimmedHorizontalSpace(*name));
    for (std::size_t i = 0; i < listed.size(); ++i) {
      if (listed[i] == wanted) {
        totals[options[i]] += *probability;
        break;
      }
    }
  }
  return totals;
}

}  // namespace drovi
