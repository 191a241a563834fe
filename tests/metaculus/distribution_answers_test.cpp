// Reading a member's answer: which percentiles and option probabilities count, and how text,
// percentages, words that are not numbers and values out of range are read.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "drovi/json/json_value.h"
#include "drovi/metaculus/distribution_answers.h"

namespace {

using drovi::answerOptionProbabilities;
using drovi::answerPercentiles;
using drovi::JSONValue;

// The expected pairs are compared by position, so their order is part of what a case checks.
struct PercentileCase {
  const char* name;
  const char* answer;
  // (fraction, value) pairs expected, in the table's order.
  std::vector<std::pair<double, double>> expected;
};

TEST(DistributionAnswers, PercentilesReadOnlyTheTableKeysWithNumbers) {
  const std::vector<PercentileCase> cases = {
      {"numbers", R"({"p1": 1, "p50": 5, "p99": 9})", {{0.01, 1}, {0.5, 5}, {0.99, 9}}},
      {"text and percent",
       R"({"p10": " 12.5 ", "p20": "12.5%", "p30": "1e3"})",
       {{0.1, 12.5}, {0.2, 0.125}, {0.3, 1000}}},
      {"not numbers skipped",
       R"({"p1": "NaN", "p5": "inf", "p10": "1e400", "p20": {"v": 1}, "p30": [3], "p40": null,
                                  "p50": true, "p60": "", "p70": "-Infinity", "p80": 8})",
       {{0.8, 8}}},
      {"keys outside the table skipped", R"({"p2": 2, "p50.0": 5, "P50": 5, "p 50": 5, "p0": 0, "p100": 100})", {}},
      {"order of the table, not of the answer", R"({"p99": 1, "p1": 3, "p50": 2})", {{0.01, 3}, {0.5, 2}, {0.99, 1}}},
      {"an array is no answer", R"([{"p50": 5}])", {}},
      {"a number is no answer", "5", {}},
      {"empty object", "{}", {}},
  };
  for (const PercentileCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<drovi::Percentile> read = answerPercentiles(JSONValue::parse(c.answer));
    // The size check is fatal because the loop indexes both lists. It is also what catches an
    // entry that should have been skipped.
    ASSERT_EQ(read.size(), c.expected.size());
    for (std::size_t i = 0; i < read.size(); ++i) {
      EXPECT_DOUBLE_EQ(read[i].fraction, c.expected[i].first);
      EXPECT_DOUBLE_EQ(read[i].value, c.expected[i].second);
    }
  }
}

// The expected keys are the listed names in their listed spelling, not the names as the answer
// wrote them.
struct OptionCase {
  const char* name;
  const char* answer;
  std::map<std::string, double> expected;
};

TEST(DistributionAnswers, OptionProbabilitiesMatchListedNames) {
  // The last name is there for full case folding: ß folds to ss, so "STRASSE" must find it, which
  // a comparison of single lowercase letters would miss.
  const std::vector<std::string> options = {"Yes", "No", "Not sure", "Straße"};
  // A plain number above 1 is taken as a percentage, so 35 becomes 0.35, while exactly 1 stays 1.
  // A negative number keeps its entry with a value of 0, unlike an unreadable one, which leaves no
  // entry. Spaces and tabs around a name are trimmed, but a line break makes it an unknown name.
  // Repeats are added after matching, so "No" 0.3 and "no" 0.2 give 0.5.
  const std::vector<OptionCase> cases = {
      {"number, percent text and fraction all 0.35",
       R"({"probabilities": [{"option": "Yes", "probability": 35}, {"option": "No", "probability": "35%"},
                             {"option": "Not sure", "probability": 0.35}]})",
       {{"Yes", 0.35}, {"No", 0.35}, {"Not sure", 0.35}}},
      {"exactly 1 stays 1, a negative counts 0",
       R"({"probabilities": [{"option": "Yes", "probability": 1}, {"option": "No", "probability": -0.2}]})",
       {{"Yes", 1}, {"No", 0}}},
      {"blanks around and case ignored",
       "{\"probabilities\": [{\"option\": \" \\t yes \", \"probability\": 0.2}, {\"option\": \"NOT SURE\", "
       "\"probability\": 0.3}, {\"option\": \"STRASSE\", \"probability\": 0.1}]}",
       {{"Yes", 0.2}, {"Not sure", 0.3}, {"Straße", 0.1}}},
      {"line breaks are not trimmed", R"({"probabilities": [{"option": "Yes\n", "probability": 0.2}]})", {}},
      {"a name named twice adds up",
       R"({"probabilities": [{"option": "No", "probability": 0.3}, {"option": "no", "probability": 0.2}]})",
       {{"No", 0.5}}},
      {"unknown names and unreadable entries skipped",
       R"({"probabilities": [{"option": "Maybe", "probability": 0.5}, {"option": 3, "probability": 0.5},
                             {"option": "Yes"}, {"option": "Yes", "probability": "NaN"},
                             {"option": "Yes", "probability": "1e400"}, "Yes", {},
                             {"option": "No", "probability": " 0.4 "}]})",
       {{"No", 0.4}}},
      {"probabilities not an array", R"({"probabilities": {"Yes": 0.5}})", {}},
      {"no object", R"([{"option": "Yes", "probability": 0.5}])", {}},
  };
  for (const OptionCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::map<std::string, double> read = answerOptionProbabilities(JSONValue::parse(c.answer), options);
    // This catches names that should have been skipped, since the loop goes through the expected
    // names only.
    ASSERT_EQ(read.size(), c.expected.size());
    for (const auto& entry : c.expected) {
      ASSERT_TRUE(read.count(entry.first)) << entry.first;
      // The tolerance allows for the rounding of sums and of divisions by 100.
      EXPECT_NEAR(read.at(entry.first), entry.second, 1e-12) << entry.first;
    }
  }
}

// Names are matched without regard to case, so "yes" fits both listed options although it is
// spelled like neither.
TEST(DistributionAnswers, FirstListedOptionOfTheSameNameTakesIt) {
  // Two listed names equal but for case: the first in the list is the one that counts.
  const std::map<std::string, double> read = answerOptionProbabilities(
      JSONValue::parse(R"({"probabilities": [{"option": "yes", "probability": 0.6}]})"), {"YES", "Yes"});
  // One entry only: giving the probability to both options would count it twice in the member's
  // sum.
  ASSERT_EQ(read.size(), 1u);
  EXPECT_DOUBLE_EQ(read.at("YES"), 0.6);
}

}  // namespace
