// The technicals of a closing-price series at their edges: too few closes, non-positive
// closes, flat and one-way series, Wilder's RSI from its first averages on, the volatility
// of skipped pairs, the trend at equal averages, and each part of the sentence at its
// thresholds.
#include "drovi/modules/technicals.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

namespace drovi {
namespace {

// `count` closes rising by one from `start`.
std::vector<double> climbingCloses(std::size_t count, double start = 100) {
  std::vector<double> closes;
  for (std::size_t i = 0; i < count; ++i) closes.push_back(start + static_cast<double>(i));
  return closes;
}

TEST(TechnicalsTest, NeedThirtyPositiveClosesAndAverageWhatTheLengthAllows) {
  EXPECT_FALSE(Technicals::of(climbingCloses(29)));
  EXPECT_FALSE(Technicals::of({}));

  const std::optional<Technicals> thirty = Technicals::of(climbingCloses(30));
  ASSERT_TRUE(thirty);
  EXPECT_EQ(thirty->last, 129);
  EXPECT_DOUBLE_EQ(*thirty->sma20, 119.5);
  EXPECT_TRUE(thirty->rsi14);
  EXPECT_FALSE(thirty->sma50);
  EXPECT_FALSE(thirty->sma100);

  const std::optional<Technicals> fifty = Technicals::of(climbingCloses(50));
  ASSERT_TRUE(fifty);
  EXPECT_DOUBLE_EQ(*fifty->sma50, 124.5);
  EXPECT_FALSE(fifty->sma100);
  const std::optional<Technicals> hundred = Technicals::of(climbingCloses(100));
  ASSERT_TRUE(hundred);
  EXPECT_DOUBLE_EQ(*hundred->sma100, 149.5);

  // A close of 0 or below anywhere: the lowest close is not above 0.
  for (double bad : {0.0, -5.0}) {
    std::vector<double> closes = climbingCloses(40);
    closes[3] = bad;
    EXPECT_FALSE(Technicals::of(closes)) << bad;
  }
  EXPECT_FALSE(Technicals::of(std::vector<double>(40, -1)));
}

TEST(TechnicalsTest, MeasureTheLastCloseAgainstTheHighAndTheLowOfTheWholeSeries) {
  std::vector<double> closes(40, 100);
  closes[5] = 200;
  closes[9] = 50;
  closes.back() = 150;
  const Technicals t = *Technicals::of(closes);
  EXPECT_DOUBLE_EQ(t.fromHigh, -0.25);
  EXPECT_DOUBLE_EQ(t.fromLow, 2.0);
}

TEST(TechnicalsTest, AverageOnlyWhenEnoughClosesExist) {
  EXPECT_FALSE(Technicals::sma({1, 2}, 3));
  EXPECT_FALSE(Technicals::sma({1, 2}, 0));
  EXPECT_DOUBLE_EQ(*Technicals::sma({1, 2, 3, 5}, 3), 10.0 / 3);
}

TEST(TechnicalsTest, ComputeWildersRelativeStrength) {
  // Fourteen changes: seven gains of 2 and seven losses of 1.
  std::vector<double> closes = {50};
  for (int i = 0; i < 14; ++i) closes.push_back(closes.back() + (i % 2 == 0 ? 2 : -1));
  ASSERT_EQ(closes.size(), 15u);
  EXPECT_FALSE(Technicals::rsi({closes.begin(), closes.end() - 1}, 14));  // 14 closes
  // From the first averages alone: gain 1, loss 0.5.
  EXPECT_NEAR(*Technicals::rsi(closes, 14), 100 - 100 / (1 / 0.5 + 1), 1e-12);
  // One more change of +3 moves both averages by a fourteenth.
  closes.push_back(closes.back() + 3);
  const double gain = (1.0 * 13 + 3) / 14, loss = (0.5 * 13 + 0) / 14;
  EXPECT_NEAR(*Technicals::rsi(closes, 14), 100 - 100 / (gain / loss + 1), 1e-12);

  EXPECT_EQ(*Technicals::rsi(climbingCloses(20), 14), 100);
  EXPECT_EQ(*Technicals::rsi(std::vector<double>(20, 7), 14), 50);
  std::vector<double> falling = climbingCloses(20);
  std::reverse(falling.begin(), falling.end());
  EXPECT_EQ(*Technicals::rsi(falling, 14), 0);
  EXPECT_FALSE(Technicals::rsi(climbingCloses(20), 0));
}

TEST(TechnicalsTest, AnnualiseTheDeviationOfLogReturnsBetweenPositiveCloses) {
  EXPECT_FALSE(Technicals::volatility({1, 2}));
  // Only the pair (2, 4) has both closes above 0: one return is too few.
  EXPECT_FALSE(Technicals::volatility({1, 0, 2, 4}));
  // Returns +1 and -1: sample variance 2.
  EXPECT_NEAR(*Technicals::volatility({1, std::exp(1.0), 1}), std::sqrt(2.0 * 252), 1e-12);
  EXPECT_EQ(*Technicals::volatility(std::vector<double>(10, 3)), 0);
}

TEST(TechnicalsTest, LeaveOutTheVolatilityRatioOfAFlatSeriesAndCompareRecentWithLonger) {
  const Technicals flat = *Technicals::of(std::vector<double>(60, 10));
  EXPECT_FALSE(flat.volatilityRatio);
  EXPECT_EQ(*flat.rsi14, 50);

  // Quiet moves of 0.1 %, then the newest 21 closes moving 1 % either way.
  std::vector<double> closes;
  double value = 100;
  for (int i = 0; i < 130; ++i) {
    value *= i % 2 == 0 ? (i >= 109 ? 1.01 : 1.001) : (i >= 109 ? 0.99 : 0.999);
    closes.push_back(value);
  }
  const Technicals t = *Technicals::of(closes);
  const std::vector<double> recent(closes.end() - 21, closes.end()), longer(closes.end() - 101, closes.end());
  ASSERT_TRUE(t.volatilityRatio);
  EXPECT_NEAR(*t.volatilityRatio, *Technicals::volatility(recent) / *Technicals::volatility(longer), 1e-12);
  EXPECT_GT(*t.volatilityRatio, 1.4);
}

TEST(TechnicalsTest, TrendCountsOnlyTheAveragesPresentAndAnEqualCloseAgainstIt) {
  // Sixty rising closes: above the 20- and 50-session averages, no 100-session one.
  EXPECT_EQ(Technicals::of(climbingCloses(60))->trend(), 1);
  // The newest close equal to every average reads as a downtrend.
  EXPECT_EQ(Technicals::of(std::vector<double>(120, 10))->trend(), -1);
  Technicals mixed;
  mixed.last = 10;
  EXPECT_EQ(mixed.trend(), 0);
  mixed.sma20 = 9;
  mixed.sma50 = 11;
  mixed.sma100 = 8;
  EXPECT_DOUBLE_EQ(mixed.trend(), 1.0 / 3);
}

TEST(TechnicalsTest, DescribeTheTrendStretchRangeAndVolatility) {
  Technicals gold;
  gold.last = 100;
  gold.sma20 = 90;
  gold.sma50 = 80;
  gold.sma100 = 70;
  gold.rsi14 = 71;
  gold.fromHigh = -0.012;
  gold.fromLow = 0.31;
  gold.volatilityRatio = 1.0;
  EXPECT_EQ(gold.describe("Gold", 260),
            "Gold: above its 20, 50 and 100-day averages (uptrend); RSI 71 (stretched up); 1.2% below its "
            "260-session high, 31.0% above its low; volatility normal");

  struct Case {
    std::optional<double> sma20, sma50, sma100;
    double rsi;
    std::optional<double> ratio;
    std::string expected;
  };
  const Case cases[] = {
      // Equal to the last close counts against it.
      {110, 100, 110, 70, 1.4,
       "X: below its 20, 50 and 100-day averages (downtrend); RSI 70 (stretched up); 1.2% below its 30-session high, "
       "31.0% above its low; volatility well above normal"},
      {90, 110, 110, 30, 0.7,
       "X: mixed against its averages (no clear trend); RSI 30 (stretched down); 1.2% below its 30-session high, "
       "31.0% above its low; volatility unusually low"},
      {90, 90, 90, 50, 0.71,
       "X: above its 20, 50 and 100-day averages (uptrend); RSI 50; 1.2% below its 30-session high, 31.0% above its "
       "low; volatility normal"},
      // The phrase follows the trend alone, even with one average present.
      {90, std::nullopt, std::nullopt, 30.4, std::nullopt,
       "X: above its 20, 50 and 100-day averages (uptrend); RSI 30; 1.2% below its 30-session high, 31.0% above its "
       "low"},
  };
  for (const Case& c : cases) {
    Technicals t = gold;
    t.sma20 = c.sma20;
    t.sma50 = c.sma50;
    t.sma100 = c.sma100;
    t.rsi14 = c.rsi;
    t.volatilityRatio = c.ratio;
    EXPECT_EQ(t.describe("X", 30), c.expected);
  }
  gold.rsi14.reset();
  EXPECT_EQ(gold.describe("Gold", 40),
            "Gold: above its 20, 50 and 100-day averages (uptrend); 1.2% below its 40-session high, 31.0% above its "
            "low; volatility normal");

  // A flat series: three parts, and no minus sign on a distance of zero.
  EXPECT_EQ(Technicals::of(std::vector<double>(30, 5))->describe("Flat", 30),
            "Flat: below its 20, 50 and 100-day averages (downtrend); RSI 50; 0.0% below its 30-session high, 0.0% "
            "above its low");
}

}  // namespace
}  // namespace drovi
