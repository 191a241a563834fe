// Celvar's arithmetic against worked numbers: clocks, quiet-time decay, timelines, market
// following, pressure, nudge, and the stored form of readings.

#include "drovi/estimation/fast.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

namespace drovi::Fast {
namespace {

// Phrases are matched with their surrounding spaces and without regard to case, so adding or
// removing a space in the lists changes what counts as a word.
TEST(FastClock, WordListsAndTheirSpaces) {
  struct Case {
    const char* text;
    Clock expected;
  };
  const Case cases[] = {
      {"Will the truce still stand by June?", Clock::persistence},  // both lists: persistence wins
      {"Will talks begin before the summit?", Clock::arrival},
      {"Who wins the election?", Clock::none},
      {"Will he remain in office", Clock::persistence},
      {"Will the coalition remains intact", Clock::persistence},  // " remain" has no trailing space
      {"Will the line holds firm", Clock::none},                  // " hold " needs the whole word
      {"Still in power in May?", Clock::persistence},             // the leading space is added
      {"STILL IN POWER", Clock::persistence},
      {"Resolved by, say, May", Clock::none},  // punctuation after the word does not match
      {"Will they keep the base", Clock::persistence},
      {"Will a ceasefire happen at any point", Clock::arrival},
      {"Signed within 30 days", Clock::arrival},
      {"", Clock::none},
  };
  for (const Case& c : cases) EXPECT_EQ(clock(c.text), c.expected) << c.text;
}

// For arrival a constant hazard leaves 1 - (1 - p)^(time left / horizon): 1 - 0.6^0.5 = 0.225403.
// For persistence the chance is p^(time left / horizon): 0.8^0.5 = 0.894427, which rises as quiet
// time passes.
TEST(FastQuietTime, WorkedExamples) {
  const std::vector<TimelinePoint> none;
  // At day 60 this timeline stands at 0.2, the part of p already used up. What remains is (0.4 -
  // 0.2) / (1 - 0.2) = 0.25. When the timeline exceeds p, the used part is held to p, so the
  // remainder is 0 and the clamp gives 0.005.
  const std::vector<TimelinePoint> timeline = {{30, 0.1}, {90, 0.3}};
  struct Case {
    const char* name;
    double p, elapsed, horizon;
    const std::vector<TimelinePoint>* timeline;
    Clock clock;
    double expected;
  };
  const Case cases[] = {
      {"arrival, constant hazard", 0.4, 50, 100, &none, Clock::arrival, 0.225403},
      {"persistence", 0.8, 50, 100, &none, Clock::persistence, 0.894427},
      {"arrival with a timeline", 0.4, 60, 365, &timeline, Clock::arrival, 0.25},
      {"elapsed beyond the horizon counts as the horizon", 0.4, 500, 100, &none, Clock::arrival, 0.005},
      {"persistence, whole horizon quiet", 0.3, 100, 100, &none, Clock::persistence, 0.995},
      {"no time passed: unchanged, not clamped", 0.999, 0, 100, &none, Clock::arrival, 0.999},
      {"no horizon: unchanged, not clamped", 1.2, 10, 0, &none, Clock::persistence, 1.2},
      {"clock none: unchanged", 0.4, 50, 100, &none, Clock::none, 0.4},
      {"timeline above p: the used-up part is p", 0.2, 90, 365, &timeline, Clock::arrival, 0.005},
  };
  for (const Case& c : cases) {
    EXPECT_NEAR(afterQuietTime(c.p, c.elapsed, c.horizon, *c.timeline, c.clock), c.expected, 1e-6) << c.name;
  }
}

TEST(FastCumulative, InterpolatesAndStaysFlat) {
  // No points means no value, which differs from a chance of 0, so test the optional before
  // reading it.
  EXPECT_EQ(cumulative({}, 15), std::nullopt);
  const std::vector<TimelinePoint> one = {{30, 0.2}};
  // Before the first point the line starts from 0 at day 0: 0.2 × 15 / 30 = 0.1. After the last
  // point the value stays flat.
  EXPECT_NEAR(*cumulative(one, 15), 0.1, 1e-12);
  EXPECT_NEAR(*cumulative(one, 30), 0.2, 1e-12);
  EXPECT_NEAR(*cumulative(one, 400), 0.2, 1e-12);
  // Unsorted input is sorted; two points on the same day give the later one's value.
  const std::vector<TimelinePoint> unsorted = {{90, 0.3}, {30, 0.1}, {30, 0.15}};
  // Past day 30 the line starts from 0.15: halfway to 0.3 at day 90 is 0.225.
  EXPECT_NEAR(*cumulative(unsorted, 60), 0.225, 1e-12);
  // Day 30 itself still belongs to the stretch that ends at the first of the two points, hence
  // 0.1.
  EXPECT_NEAR(*cumulative(unsorted, 30), 0.1, 1e-12);
}

TEST(FastMarket, FollowsAShareOfTheMove) {
  EXPECT_NEAR(followingMarket(0.5, 0.4, 0.6, 0.7), 0.638221, 1e-6);  // logit shift 0.7 × 0.8109
  // With either price missing there is no move to follow, and p comes back untouched, even when
  // out of range. Clamping happens only after a shift.
  EXPECT_EQ(followingMarket(1.3, std::nullopt, 0.6, 0.7), 1.3);
  EXPECT_EQ(followingMarket(0.5, 0.4, std::nullopt, 0.7), 0.5);
  EXPECT_NEAR(followingMarket(0.99, 0.01, 0.99, 0.7), 0.995, 1e-12);  // clamped
}

TEST(FastPressureAndNudge, WorkedExamples) {
  const std::vector<Item> two = {{1, "a", "", 1.0}, {2, "b", "", 0.5}};
  EXPECT_EQ(pressure({}, {}), 0);
  // Without any reading of its items, pressure is the plain sum of weights, 1.0 + 0.5.
  EXPECT_NEAR(pressure(two, {}), 1.5, 1e-12);
  // Item 1 now counts 1/3 in place of its full weight. Item 2 has no reading and is scaled by
  // (relevant + 0.5) / (read + 1) = 1.5 / 2 = 0.75.
  EXPECT_NEAR(pressure(two, {{1, {true, 0.5, 0.2}}}), 1.0 / 3 + 0.5 * 0.75, 1e-12);
  // An irrelevant reading counts nothing and lowers the rate of the untriaged: 0.5 / 2.
  EXPECT_NEAR(pressure(two, {{1, {false, 0.5, 0.9}}}), 0.5 * 0.25, 1e-12);
  // A reading for a node that is no item changes nothing.
  EXPECT_NEAR(pressure(two, {{9, {false, 0, 0}}}), 1.5, 1e-12);

  const std::vector<Item> strong = {{1, "", "", 2.0}, {2, "", "", 2.0}, {3, "", "", 2.0}};
  const Readings up = {{1, {true, 1, 1}}, {2, {true, 1, 1}}, {3, {true, 1, 1}}};
  // The expected values fit 0.4 × the weight, held to 1, × the reading's two numbers. Weight 2
  // thus gives 0.4, not 0.8, and three such items would give 1.2 but stop at the total limit of
  // 0.6.
  EXPECT_NEAR(nudge({strong[0]}, up), 0.4, 1e-12);
  EXPECT_NEAR(nudge(strong, up), 0.6, 1e-12);
  const Readings mixed = {{1, {true, -1, 0.5}}, {2, {false, 1, 1}}};
  // Item 1 gives 0.4 × 1 × -1 × 0.5 = -0.2. The irrelevant item 2 and the unread item 3 add
  // nothing.
  EXPECT_NEAR(nudge(strong, mixed), -0.2, 1e-12);
  EXPECT_NEAR(nudge({{1, "", "", 0.1}}, {{1, {true, 0.5, 0.5}}}), 0.01, 1e-12);
}

TEST(FastReadings, StoredFormRoundTrips) {
  struct Case {
    Reading reading;
    const char* text;
  };
  const Case cases[] = {
      {{true, 0.4, 0.9}, "1,0.4,0.9"},
      {{false, -1.0, 0.0}, "0,-1.0,0.0"},
      {{true, 0.1 + 0.2, 1.0}, "1,0.30000000000000004,1.0"},
  };
  for (const Case& c : cases) {
    // Both directions are checked: the text must be the shortest that reads back to the same
    // double, which is why 0.1 + 0.2 needs all 17 digits. Whole numbers keep their ".0".
    EXPECT_EQ(readingText(c.reading), c.text);
    EXPECT_EQ(readingFromText(c.text), c.reading) << c.text;
  }
  EXPECT_EQ(shortestDecimal(1'700'000'000.0), "1700000000.0");
  EXPECT_EQ(shortestDecimal(1'700'000'000.25), "1700000000.25");
  EXPECT_EQ(shortestDecimal(0.0001), "0.0001");
  // The exponent form starts below 0.0001 and at 1e16. Stored text depends on these limits, so
  // moving them changes how equal values are written.
  EXPECT_EQ(shortestDecimal(0.00001), "1e-05");
  EXPECT_EQ(shortestDecimal(1e16), "1e+16");
}

TEST(FastReadings, ValuesThatAreNoReading) {
  // Exactly three parts must be left after empty ones are dropped, and the last two must be
  // numbers; anything else gives nullopt, not a partly filled reading.
  EXPECT_EQ(readingFromText("1,0.4"), std::nullopt);
  EXPECT_EQ(readingFromText("1,yes,0.4"), std::nullopt);
  EXPECT_EQ(readingFromText("1,0.4,0.9,0.1"), std::nullopt);
  EXPECT_EQ(readingFromText(""), std::nullopt);
  // Empty parts are dropped; a middle value reads as relevant when above 0.5.
  EXPECT_EQ(readingFromText(",0.7,,-0.5,0.25,"), (Reading{true, -0.5, 0.25}));
  // 0.5 is not above 0.5, so it reads as irrelevant.
  EXPECT_EQ(readingFromText("0.5,0,0"), (Reading{false, 0, 0}));
}

}  // namespace
}  // namespace drovi::Fast
