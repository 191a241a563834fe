// The vocabulary of event weights: the kinds of evidence, the eight factors with their notes,
// and the freshness, corroboration and novelty rules.
#include "drovi/records/significance.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

namespace drovi {
namespace {

// The cases stand in the order of kAllNatures, so one index walks both lists, and a kind added or
// moved in the code needs the same change here. The first factor divides the cost by 0.7, so a
// cost of 0.7 would be neutral: Decision at 0.9 gives 1.2857 and raises the weight, Statement at
// 0.55 gives 0.7857 and lowers it.
TEST(NatureTest, EachKindHasItsLabelCostAndHalfLife) {
  struct Case {
    Nature nature;
    const char* text;
    const char* label;
    double cost;
    double halfLife;
    double firstFactor;  // cost / 0.7, to four places
  };
  const Case cases[] = {
      {Nature::Action, "action", "Action", 1.0, 30, 1.4286},
      {Nature::Decision, "decision", "Decision", 0.9, 60, 1.2857},
      {Nature::Data, "data", "Data", 0.85, 14, 1.2143},
      {Nature::Statement, "statement", "Statement", 0.55, 7, 0.7857},
      {Nature::Forecast, "forecast", "Forecast", 0.4, 7, 0.5714},
      {Nature::Rumour, "rumour", "Rumour", 0.25, 3, 0.3571},
      {Nature::Structural, "structural", "Structural", 0.8, 1500, 1.1429},
  };
  // Stops the test when the lengths differ, since the loop below indexes cases by the size of
  // kAllNatures.
  ASSERT_EQ(std::size(cases), kAllNatures.size());
  for (std::size_t i = 0; i < kAllNatures.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.text);
    EXPECT_EQ(kAllNatures[i], c.nature);  // the table is in case order
    EXPECT_EQ(toText(c.nature), c.text);
    EXPECT_EQ(label(c.nature), c.label);
    EXPECT_DOUBLE_EQ(cost(c.nature), c.cost);
    EXPECT_DOUBLE_EQ(defaultHalfLife(c.nature), c.halfLife);
    Significance s;
    s.nature = c.nature;
    s.cost = cost(c.nature);
    // Half a unit in the fourth place, because firstFactor is written rounded to four places.
    EXPECT_NEAR(s.factors()[0].value, c.firstFactor, 5e-5);
  }
  // Parsing is exact: empty text, another letter case or a leading space gives no nature instead
  // of a near match.
  EXPECT_FALSE(natureFromText(""));
  EXPECT_FALSE(natureFromText("Action"));
  EXPECT_FALSE(natureFromText(" action"));
}

// Each Significance is filled by position, so a member added or moved in the record shifts the
// values below it. Seven factors repeat a stored value or scale it; source reliability adds 0.5,
// so 0.75 becomes 1.25 and a record of 50% is neutral at 1.0. Ages in the notes round to the
// nearest day: 7.4 reads as 7, 0.4 as 0 and 29.6 as 30.
TEST(SignificanceTest, FactorsComeInOrderWithTheirNotes) {
  struct Case {
    const char* name;
    Significance significance;
    std::vector<WeightFactor> expected;
  };
  // Fields: nodeID, nature, base, cost, decay, reliability, independence, surprise,
  // consequence, centrality, confirmation, origins, ageDays.
  const Case cases[] = {
      {"strong action",
       {1, Nature::Action, 0.9, 1.0, 0.5, 0.75, 1.125, 1.3, 1.5, 1.2, 1.15, 3, 7.4},
       {{"Kind of evidence", 1.0 / 0.7, "Action: costly to produce"},
        {"Freshness", 0.5, "7 days since last reported"},
        {"Source reliability", 1.25, "sources have held up 75% of the time"},
        {"Independent corroboration", 1.125, "3 independent origins"},
        {"Surprise", 1.3, "unlike anything already known"},
        {"Consequence", 1.5, "bears on open questions"},
        {"Centrality", 1.2, "involves heavily connected actors"},
        {"Market confirmation", 1.15, "markets moved unusually at the time"}}},
      {"values on the boundaries",
       {2, Nature::Rumour, 0.4, 0.25, 1.0, 0.5, 0.6, 0.8, 1.05, 1.05, 1.0, 1, 0.4},
       {{"Kind of evidence", 0.25 / 0.7, "Rumour: cheap to produce"},
        {"Freshness", 1.0, "0 days since last reported"},
        {"Source reliability", 1.0, "sources have held up 50% of the time"},
        {"Independent corroboration", 0.6, "1 independent origin"},
        {"Surprise", 0.8, "partly new"},
        {"Consequence", 1.05, "bears on no open question"},
        {"Centrality", 1.05, "involves peripheral actors"},
        {"Market confirmation", 1.0, "no unusual market move"}}},
      {"just past the boundaries",
       {3, Nature::Data, 0.4, 0.85, 0.25, 1.0 / 3, 0.95, 0.79, 1.0, 0.85, 1.0, 0, 29.6},
       {{"Kind of evidence", 0.85 / 0.7, "Data: moderately costly"},
        {"Freshness", 0.25, "30 days since last reported"},
        {"Source reliability", 1.0 / 3 + 0.5, "sources have held up 33% of the time"},
        {"Independent corroboration", 0.95, "0 independent origins"},
        {"Surprise", 0.79, "much like earlier reports"},
        {"Consequence", 1.0, "bears on no open question"},
        {"Centrality", 0.85, "involves peripheral actors"},
        {"Market confirmation", 1.0, "no unusual market move"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<WeightFactor> factors = c.significance.factors();
    ASSERT_EQ(factors.size(), c.expected.size());
    // The base is not among the factors, so the product starts from it. The strong action
    // multiplies out to about 2.43 and is cut to 1.5; the boundary case gives 0.0756 and stays as
    // it is.
    double product = c.significance.base;
    for (std::size_t i = 0; i < factors.size(); ++i) {
      EXPECT_EQ(factors[i].name, c.expected[i].name);
      EXPECT_NEAR(factors[i].value, c.expected[i].value, 1e-12) << factors[i].name;
      EXPECT_EQ(factors[i].note, c.expected[i].note);
      product *= factors[i].value;
    }
    // The effective weight is the base times the factors, within 0 and 1.5.
    EXPECT_NEAR(c.significance.effective(), std::min(product, 1.5), 1e-12);
  }
}

// Only the nature changes while the cost member keeps its default, so the wording must follow the
// kind itself and not the stored cost.
TEST(SignificanceTest, StructuralAndDecisionNotes) {
  Significance s;
  s.nature = Nature::Decision;
  EXPECT_EQ(s.factors()[0].note, "Decision: costly to produce");
  s.nature = Nature::Structural;
  EXPECT_EQ(s.factors()[0].note, "Structural: moderately costly");
  s.nature = Nature::Forecast;
  EXPECT_EQ(s.factors()[0].note, "Forecast: cheap to produce");
  s.nature = Nature::Statement;
  EXPECT_EQ(s.factors()[0].note, "Statement: moderately costly");
}

// The value is 2 to the power of minus age over half-life. One day against the 0.1-day floor is
// ten halvings, about 0.001; 60 days against 1500 is 0.04 of a halving. The floor also keeps a
// zero or negative half-life from dividing by zero or making freshness grow with age.
TEST(SignificanceTest, FreshnessHalvesOverOneHalfLife) {
  struct Case {
    double age;
    double halfLife;
    double expected;
  };
  const Case cases[] = {
      {7, 7, 0.5},
      {0, 7, 1.0},
      {-3, 7, 1.0},                  // a negative age counts as 0
      {1, 0, std::pow(2.0, -10.0)},  // a half-life of 0.1 days or less counts as 0.1
      {1, -5, std::pow(2.0, -10.0)},
      {1, 0.1, std::pow(2.0, -10.0)},
      {60, 1500, std::pow(2.0, -0.04)},
  };
  for (const Case& c : cases) {
    EXPECT_NEAR(Significance::freshness(c.age, c.halfLife), c.expected, 1e-15) << c.age << " / " << c.halfLife;
  }
}

// One origin gives 0.6, and each further one adds half of what the one before added: 0.35, 0.175,
// 0.0875. More than one kind adds 0.1 once, so three kinds with one origin give 0.7, not 0.8. Zero
// origins count like one.
TEST(SignificanceTest, CorroborationGrowsWithOriginsAndKindsUpToItsCap) {
  struct Case {
    std::int64_t origins;
    std::int64_t kinds;
    double expected;
  };
  const Case cases[] = {
      {0, 0, 0.6},  {1, 1, 0.6}, {2, 1, 0.95},          {3, 1, 1.125}, {4, 1, 1.2125},
      {2, 2, 1.05}, {1, 3, 0.7}, {10, 2, 1.3986328125}, {64, 5, 1.4},
  };
  for (const Case& c : cases) {
    EXPECT_NEAR(Significance::corroboration(c.origins, c.kinds), c.expected, 1e-12) << c.origins << ", " << c.kinds;
  }
  // With two kinds the sum closes in on 1.4 as origins grow. The comparison has no tolerance, so
  // rounding must not carry it past the cap.
  for (std::int64_t n = 1; n < 200; ++n) EXPECT_LE(Significance::corroboration(n, 2), 1.4);
}

TEST(SignificanceTest, NoveltyFallsWithSimilarityWithinItsBounds) {
  const std::pair<std::optional<double>, double> cases[] = {
      {std::nullopt, 1.0}, {1.0, 0.6}, {0.85, 0.6}, {0.5, 0.95}, {0.15, 1.3}, {-0.2, 1.3},
  };
  for (const auto& [similarity, expected] : cases) {
    EXPECT_NEAR(Significance::novelty(similarity), expected, 1e-12) << similarity.value_or(-99);
  }
}

}  // namespace
}  // namespace drovi
