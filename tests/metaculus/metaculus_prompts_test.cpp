// The requests that ask one member for a distribution, and the number format of their bounds.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "drovi/metaculus/metaculus_prompts.h"
#include "support/comma_locale.h"
#include "support/fake_clock.h"

namespace drovi {
namespace {

// The time is 22:13:20 on that day, so a date worked out in a zone two hours or more ahead of UTC
// would already read the 15th and break the expected prompts.
constexpr TimePoint kPromptDay = 1'700'000'000.0;  // 2023-11-14 UTC

// The expected prompts start with this text. Its date is written out by hand, so it must change
// together with kPromptDay.
const std::string kDistributionPreamble =
    "Today is 2023-11-14. Your training data may end well before today; prefer the dossier where they "
    "conflict.\n\nQUESTION\n";

// Leaves the other NumericSpec members at their defaults, since the expected sentences depend on
// the two bounds and on whether each is open.
NumericSpec promptSpec(double rangeMin, double rangeMax, bool openLower, bool openUpper) {
  NumericSpec axis;
  axis.rangeMin = rangeMin;
  axis.rangeMax = rangeMax;
  axis.openLower = openLower;
  axis.openUpper = openUpper;
  return axis;
}

TEST(DistributionPrompts, NumericRequestWhole) {
  const test::FakeClock clock(kPromptDay);
  const LLMRequest r =
      Prompts::numericForecast("How many GW of solar will China add in 2027?", "Resolves by the NEA's annual figure.",
                               "GW", promptSpec(0, 1500, false, true), "RECENT DEVELOPMENTS\n- one", clock);
  // Compared as a whole, like the prompt and schema below, so any change to the wording has to be
  // made here as well.
  EXPECT_EQ(r.system,
            "You are one member of Drovi's forecasting panel. You give a probability distribution for a number, "
            "judged by a log score: a distribution too narrow to include the outcome is punished far more than one "
            "too wide. Base it on the outcome if nothing changed, the current trend, and what experts and markets "
            "expect, then widen it for what nobody expects.");
  // The two bounds take different wording: the closed lower one gives "cannot be below 0", the
  // open upper one "can be above 1500, though that is unlikely".
  EXPECT_EQ(r.prompt, kDistributionPreamble +
                          "How many GW of solar will China add in 2027?\n\nResolves by the NEA's annual figure.\n\n"
                          "Units: GW. The outcome cannot be below 0. The outcome can be above 1500, though that is "
                          "unlikely.\n\nDOSSIER\nRECENT DEVELOPMENTS\n- one\n\n"
                          "Give your 1st, 5th, 10th, 20th, 30th, 40th, 50th, 60th, 70th, 80th, 90th, 95th and 99th "
                          "percentiles, rising, in the question's units, without scientific notation.");
  EXPECT_EQ(r.schemaName, "numeric_forecast");
  ASSERT_TRUE(r.schema.has_value());
  // The keys stand in text order, not in order of percentile: "p5" comes after "p40" and before
  // "p50". The required list follows the same order.
  EXPECT_EQ(r.schema->text(),
            "{\"additionalProperties\":false,\"properties\":{"
            "\"p1\":{\"type\":\"number\"},\"p10\":{\"type\":\"number\"},\"p20\":{\"type\":\"number\"},"
            "\"p30\":{\"type\":\"number\"},\"p40\":{\"type\":\"number\"},\"p5\":{\"type\":\"number\"},"
            "\"p50\":{\"type\":\"number\"},\"p60\":{\"type\":\"number\"},\"p70\":{\"type\":\"number\"},"
            "\"p80\":{\"type\":\"number\"},\"p90\":{\"type\":\"number\"},\"p95\":{\"type\":\"number\"},"
            "\"p99\":{\"type\":\"number\"},"
            "\"reasoning\":{\"description\":\"The status quo, the trend, expert and market expectations, and a "
            "surprise low and high scenario, briefly.\",\"type\":\"string\"}},"
            "\"required\":[\"p1\",\"p10\",\"p20\",\"p30\",\"p40\",\"p5\",\"p50\",\"p60\",\"p70\",\"p80\",\"p90\","
            "\"p95\",\"p99\",\"reasoning\"],\"type\":\"object\"}");
  EXPECT_EQ(r.search, SearchMode::None);
  EXPECT_FALSE(r.searchFrom.has_value());
  EXPECT_EQ(r.effort, Effort::High);
  EXPECT_EQ(r.maxTokens, 8000);
  EXPECT_EQ(r.purpose, "forecast");
}

TEST(DistributionPrompts, NumericBoundsAndUnitSentences) {
  const test::FakeClock clock(kPromptDay);
  struct BoundCase {
    NumericSpec axis;
    std::string unit;
    std::string sentences;
  };
  // An empty unit becomes "as the question states". The bounds go through the short format, so
  // 12.3456789 reads 12.3457, 1000.4 reads 1000 and 2500000.75 reads 2500001, while 0.0001234
  // keeps its digits.
  const std::vector<BoundCase> cases = {
      {promptSpec(-2.5, 12.3456789, true, false), "",
       "Units: as the question states. The outcome can be below -2.5, though that is unlikely. The outcome cannot "
       "be above 12.3457."},
      {promptSpec(0.0001234, 250, true, true), "ppm",
       "Units: ppm. The outcome can be below 0.0001234, though that is unlikely. The outcome can be above 250, "
       "though that is unlikely."},
      {promptSpec(1000.4, 2500000.75, false, false), "people",
       "Units: people. The outcome cannot be below 1000. The outcome cannot be above 2500001."},
  };
  for (const BoundCase& c : cases) {
    SCOPED_TRACE(c.sentences);
    const LLMRequest r = Prompts::numericForecast("T", "D", c.unit, c.axis, "", clock);
    // An empty dossier keeps its heading: the line break after the heading and the blank line
    // before the closing request then meet, giving three breaks in a row.
    EXPECT_EQ(r.prompt, kDistributionPreamble + "T\n\nD\n\n" + c.sentences +
                            "\n\nDOSSIER\n\n\nGive your 1st, 5th, 10th, 20th, 30th, 40th, 50th, 60th, 70th, 80th, "
                            "90th, 95th and 99th percentiles, rising, in the question's units, without scientific "
                            "notation.");
  }
}

TEST(DistributionPrompts, ChoiceRequestWhole) {
  const test::FakeClock clock(kPromptDay);
  const LLMRequest r =
      Prompts::choiceForecast("Who will win the 2027 French presidential election?", "Resolves on the official result.",
                              {"Bardella", "Attal", "Other"}, "KEY FACTS\n- polls", clock);
  EXPECT_EQ(r.system,
            "You are one member of Drovi's forecasting panel. You give a probability to each option of a question, "
            "judged by a log score: never give an option that could happen a probability near zero. Put weight on "
            "the status quo, since the world changes slowly most of the time, and leave some on the surprises.");
  // Options are listed one to a line in the order given. The prompt asks for their exact names, so
  // that the answers can be matched to the list.
  EXPECT_EQ(r.prompt, kDistributionPreamble +
                          "Who will win the 2027 French presidential election?\n\nResolves on the official result."
                          "\n\nOPTIONS\n- Bardella\n- Attal\n- Other\n\nDOSSIER\nKEY FACTS\n- polls\n\n"
                          "Give a probability for every option, by its exact name, adding up to 1.");
  EXPECT_EQ(r.schemaName, "choice_forecast");
  ASSERT_TRUE(r.schema.has_value());
  // Probabilities come back as an array of option and probability pairs, so the schema stays the
  // same whatever the options are called.
  EXPECT_EQ(r.schema->text(),
            "{\"additionalProperties\":false,\"properties\":{\"probabilities\":{\"items\":{"
            "\"additionalProperties\":false,\"properties\":{\"option\":{\"description\":\"The option, exactly as "
            "listed.\",\"type\":\"string\"},\"probability\":{\"type\":\"number\"}},\"required\":[\"option\","
            "\"probability\"],\"type\":\"object\"},\"type\":\"array\"},\"reasoning\":{\"description\":\"The status "
            "quo, what would change it, and the unexpected outcome, briefly.\",\"type\":\"string\"}},"
            "\"required\":[\"probabilities\",\"reasoning\"],\"type\":\"object\"}");
  EXPECT_EQ(r.search, SearchMode::None);
  EXPECT_FALSE(r.searchFrom.has_value());
  EXPECT_EQ(r.effort, Effort::High);
  EXPECT_EQ(r.maxTokens, 8000);
  EXPECT_EQ(r.purpose, "forecast");
}

TEST(DistributionPrompts, DossierCutAt24000Characters) {
  const test::FakeClock clock(kPromptDay);
  // "é" as two bytes: the cut counts characters, not bytes.
  std::string dossier;
  // Builds 24,001 characters in 48,002 bytes, one character over the limit. The kept part is
  // 24,000 characters, or 48,000 bytes; a cut at 24,000 bytes would leave just 12,000 characters.
  for (int i = 0; i < 24001; ++i) dossier += "\xC3\xA9";
  const std::string kept = dossier.substr(0, 48000);
  const LLMRequest numeric = Prompts::numericForecast("T", "D", "u", promptSpec(0, 1, false, false), dossier, clock);
  // The heading before and the request after pin both ends, so a dossier one character longer or
  // shorter is not found.
  EXPECT_NE(numeric.prompt.find("\nDOSSIER\n" + kept + "\n\nGive your"), std::string::npos);
  const LLMRequest choice = Prompts::choiceForecast("T", "D", {}, dossier, clock);
  // With no options the heading remains, followed by the same run of three line breaks as an empty
  // dossier.
  EXPECT_EQ(choice.prompt, kDistributionPreamble + "T\n\nD\n\nOPTIONS\n\n\nDOSSIER\n" + kept +
                               "\n\nGive a probability for every option, by its exact name, adding up to 1.");
}

TEST(DistributionPrompts, FormatOfABound) {
  // Large values round to a whole number: 1234.56 gives 1235, -2500.7 gives -2501, and 1e9 is
  // written without an exponent. Smaller ones keep up to six significant digits without trailing
  // zeros, so 999.5 stays as it is and 12.3456789 becomes 12.3457. A very small value does take an
  // exponent, as -0.000012 shows.
  const std::vector<std::pair<double, std::string>> cases = {
      {250, "250"},
      {12.3456789, "12.3457"},
      {2.5, "2.5"},
      {0.0001234, "0.0001234"},
      {1234.56, "1235"},
      {-2500.7, "-2501"},
      {1e9, "1000000000"},
      {-3, "-3"},
      {0, "0"},
      {999.5, "999.5"},
      {0.1, "0.1"},
      {123456.25, "123456"},
      {-0.000012, "-1.2e-05"},
  };
  for (const auto& c : cases) EXPECT_EQ(Prompts::format(c.first), c.second) << c.second;
}

TEST(DistributionPrompts, FormatIgnoresTheProcessLocale) {
  const test::CommaLocale comma;
  // Without such a locale the checks below would pass whether or not the format depends on it, so
  // the test is skipped instead.
  if (!comma.active()) GTEST_SKIP() << "no locale with a decimal comma";
  EXPECT_EQ(Prompts::format(2.5), "2.5");
  EXPECT_EQ(Prompts::format(12.3456789), "12.3457");
}

}  // namespace
}  // namespace drovi
