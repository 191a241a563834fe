/*
 * Picks the site rule that fits a question's type, feeds it the members the stub lists for that
 * question, and turns the verdict into text. A forecast that fills the member of the other kind of
 * question is refused before the rule runs. StubMetaculus takes an empty string as acceptance and
 * other text as the reason for refusal.
 */
#include "support/site_distribution_check.h"

#include <optional>
#include <string>
#include <vector>

#include "support/metaculus_site_rules.h"

namespace drovi::test {

namespace {

bool isTrue(const JSONValue& value) { return value.boolValue().value_or(false); }

// The outcome count of a discrete question, as the site gives it: whole and positive, else none.
std::optional<int> outcomeCount(const JSONValue& question) {
  for (const JSONValue* value : {&question["scaling"]["inbound_outcome_count"], &question["inbound_outcome_count"]}) {
    const std::optional<double> count = value->doubleValue();
    // The range is tested before the casts because casting a double that int cannot hold is
    // undefined. A count of 7.5 fails here, and the next member is tried.
    if (count && *count >= 1 && *count <= 100000 && *count == static_cast<int>(*count)) return static_cast<int>(*count);
  }
  return std::nullopt;
}

}  // namespace

StubMetaculus::DistributionCheck siteDistributionCheck() {
  return [](const JSONValue& forecast, const JSONValue& question) -> std::string {
    const std::string type = question["type"].stringValue().value_or("");
    if (type == "multiple_choice") {
      if (!forecast["continuous_cdf"].isNull()) return "a continuous_cdf on a multiple-choice question";
      std::vector<std::string> options;
      for (const JSONValue& option : question["options"].arrayValue()) {
        if (const auto name = option.stringValue()) options.push_back(*name);
      }
      return siteRefusesCategories(forecast["probability_yes_per_category"], options).value_or("");
    }
    if (type == "numeric" || type == "discrete") {
      if (!forecast["probability_yes_per_category"].isNull()) return "categories on a continuous question";
      // A discrete question with 7 outcomes needs 8 points; without a usable count it needs 200 +
      // 1 = 201.
      const int size = type == "discrete" ? outcomeCount(question).value_or(200) + 1 : 201;
      return siteRefusesCdf(forecast["continuous_cdf"], size, isTrue(question["open_lower_bound"]),
                            isTrue(question["open_upper_bound"]))
          .value_or("");
    }
    return "a distribution on a question of type \"" + type + "\"";
  };
}

}  // namespace drovi::test
