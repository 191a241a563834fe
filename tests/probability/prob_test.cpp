/*
 * Pins the numbers that the Prob functions and the SplitMix64 generator must give, mostly through
 * tables of inputs and expected results. The functions build on each other: pooling works in the
 * log-odds that logit and sigmoid convert to and from, and the score table combines brier,
 * logScore and skillWeight for each source. Much of the checking concerns the edges, where zero,
 * one, NaN, infinite or out-of-range input must still give a defined result.
 */
#include "drovi/probability/prob.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <random>
#include <vector>

namespace drovi {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(Prob, ClampLogitAndLogScoreBounds) {
  struct Case {
    double p, clamped, logit, logYes;
  } cases[] = {
      {0, 0.005, std::log(0.000001 / 0.999999), std::log(0.0001)},
      {1, 0.995, std::log(0.999999 / 0.000001), std::log(0.9999)},
      {0.5, 0.5, 0, std::log(0.5)},
      {0.995, 0.995, std::log(0.995 / 0.005), std::log(0.995)},
      {-3, 0.005, std::log(0.000001 / 0.999999), std::log(0.0001)},
      {kNaN, 0.5, 0, std::log(0.5)},
      {kInf, 0.5, 0, std::log(0.5)},
      {-kInf, 0.5, 0, std::log(0.5)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Prob::clamp(c.p, 0.005), c.clamped) << c.p;
    EXPECT_NEAR(Prob::logit(c.p), c.logit, 1e-9) << c.p;  // 1 - 0.999999 is not exact
    EXPECT_DOUBLE_EQ(Prob::logScore(c.p, true), c.logYes) << c.p;
  }
  EXPECT_EQ(Prob::logit(0.5), 0.0);
  EXPECT_DOUBLE_EQ(Prob::logScore(0, false), std::log(0.9999));
  EXPECT_DOUBLE_EQ(Prob::sigmoid(Prob::logit(0.3)), 0.3);
  EXPECT_EQ(Prob::brier(0.8, true), (0.8 - 1) * (0.8 - 1));
  EXPECT_EQ(Prob::brier(1.5, false), 2.25);  // not clamped
}

TEST(Prob, PoolsInLogOdds) {
  using O = Prob::Opinion;
  // Each opinion is a probability and a weight. The pool is the weighted mean of the log-odds,
  // times extremize, turned back into a probability. For 0.2 and 0.8 the log-odds are -1.386 and
  // 1.386, which cancel, so 2.5 times zero still gives 0.5.
  struct Case {
    std::vector<O> opinions;
    double extremize;
    std::optional<double> expected;
  } cases[] = {
      {{}, 1, std::nullopt},
      {{{0.7, 0}, {0.4, 0}}, 1, std::nullopt},
      {{{0.7, -1}}, 1, std::nullopt},
      {{{kNaN, 1}}, 1, std::nullopt},
      {{{0.7, 2}}, 1, 0.7},
      {{{0.2, 1}, {0.8, 1}}, 1, 0.5},
      {{{0.2, 1}, {0.8, 1}}, 2.5, 0.5},
      {{{0.999, 1}}, 1, 0.995},  // clamped on the way in
      {{{0.001, 1}}, 1, 0.005},
      {{{0.7, 1}, {0.1, kNaN}}, 1, 0.7},  // a NaN weight is ignored
      {{{0.7, 1}, {kInf, 5}}, 1, 0.7},    // so is a non-finite probability
      {{{0.6, 1}, {0.9, 3}}, 1, Prob::sigmoid((Prob::logit(0.6) + 3 * Prob::logit(0.9)) / 4)},
      {{{0.7, 1}}, 1.1, Prob::sigmoid(1.1 * Prob::logit(0.7))},
      {{{0.99, 1}}, 3, 0.995},  // clamped on the way out
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    auto got = Prob::pool(cases[i].opinions, cases[i].extremize);
    // The assertion ends the test on a mismatch, so an empty expected value is not dereferenced
    // below.
    ASSERT_EQ(got.has_value(), cases[i].expected.has_value()) << i;
    if (got) {
      EXPECT_NEAR(*got, *cases[i].expected, 1e-12) << i;
    }
  }
}

TEST(Prob, SkillWeight) {
  EXPECT_EQ(Prob::skillWeight(std::nullopt, 50, 10), 1);
  EXPECT_EQ(Prob::skillWeight(0.0, 0, 10), 1);
  EXPECT_EQ(Prob::skillWeight(0.9, -3, 10), 1);
  for (int n : {1, 7, 1000}) EXPECT_DOUBLE_EQ(Prob::skillWeight(0.25, n, 10), 1) << n;
  // A perfect score earns e^2, mixed with a neutral weight of 1 that counts as ten forecasts:
  // (7.389 * 10 + 10) / 20 is about 4.19. With few forecasts a source therefore stays near 1.
  EXPECT_DOUBLE_EQ(Prob::skillWeight(0.0, 10, 10), (std::exp(2.0) * 10 + 10) / 20);
  EXPECT_NEAR(Prob::skillWeight(0.0, 100000000, 10), std::exp(2.0), 1e-5);
  EXPECT_NEAR(Prob::skillWeight(0.5, 100000000, 10), std::exp(-2.0), 1e-6);
}

TEST(Prob, ScoresPerSourceBestFirst) {
  EXPECT_TRUE(Prob::scores({}).empty());
  auto table = Prob::scores({
      {"b", 0.6, true},
      {"a", 1.0, true},
      {"b", 0.3, false},
      {"c", 0.6, true},
      {"c", 0.3, false},
      {"d", kNaN, true},
  });
  ASSERT_EQ(table.size(), 4u);
  EXPECT_EQ(table[0].source, "a");
  EXPECT_EQ(table[0].resolved, 1);
  EXPECT_EQ(table[0].meanBrier, 0);
  // The Brier score takes the forecast of 1.0 as it is and gives 0, but the log score holds it to
  // 0.9999.
  EXPECT_DOUBLE_EQ(table[0].meanLog, std::log(0.9999));
  EXPECT_DOUBLE_EQ(table[0].weight, (std::exp(2.0) + 10) / 11);
  // b and c score the same: ordered by name.
  EXPECT_EQ(table[1].source, "b");
  EXPECT_EQ(table[2].source, "c");
  EXPECT_EQ(table[1].resolved, 2);
  EXPECT_DOUBLE_EQ(table[1].meanBrier, (0.16 + 0.09) / 2);
  EXPECT_DOUBLE_EQ(table[1].meanLog, (std::log(0.6) + std::log(0.7)) / 2);
  EXPECT_DOUBLE_EQ(table[1].weight, Prob::skillWeight(0.125, 2, 10));
  // A non-finite forecast leaves its source last instead of breaking the sort.
  EXPECT_EQ(table[3].source, "d");
  EXPECT_TRUE(std::isnan(table[3].meanBrier));
  EXPECT_DOUBLE_EQ(table[3].meanLog, std::log(0.5));
}

TEST(Prob, CalibrationBins) {
  auto table = Prob::calibration({{0.05, true}, {0.15, false}, {1.0, true}}, 10);
  ASSERT_EQ(table.size(), 3u);
  EXPECT_EQ(table[0].id, 0);
  EXPECT_EQ(table[0].lower, 0);
  // Exact comparison works for an edge computed as a quotient such as 1 / 10.0; adding up tenths
  // would drift by the ninth bin.
  EXPECT_EQ(table[0].upper, 0.1);
  EXPECT_EQ(table[0].observedRate, 1);
  EXPECT_EQ(table[1].id, 1);
  EXPECT_EQ(table[1].observedRate, 0);
  EXPECT_EQ(table[2].id, 9);
  EXPECT_EQ(table[2].lower, 0.9);
  EXPECT_EQ(table[2].upper, 1.0);
  EXPECT_EQ(table[2].meanForecast, 1.0);
  EXPECT_EQ(table[2].observedRate, 1);

  // 1e300 times ten does not fit an int, so the bin has to be bounded before any conversion. The
  // NaN gets no row of its own.
  table = Prob::calibration({{-0.5, false}, {0.31, true}, {0.35, false}, {7, true}, {kNaN, true}, {1e300, true}}, 10);
  ASSERT_EQ(table.size(), 3u);
  EXPECT_EQ(table[0].id, 0);  // a negative probability lands in the first bin
  EXPECT_EQ(table[1].id, 3);
  EXPECT_EQ(table[1].count, 2);
  EXPECT_DOUBLE_EQ(table[1].meanForecast, 0.33);
  EXPECT_EQ(table[1].observedRate, 0.5);
  EXPECT_EQ(table[2].id, 9);  // values above 1, however large, land in the last bin
  EXPECT_EQ(table[2].count, 2);

  EXPECT_TRUE(Prob::calibration({{0.5, true}}, 0).empty());
  EXPECT_TRUE(Prob::calibration({{0.5, true}}, -4).empty());
  table = Prob::calibration({{0.5, true}}, std::numeric_limits<int>::max());
  ASSERT_EQ(table.size(), 1u);
  // 0.5 * 2147483647 is 1073741823.5, cut to 1073741823. A single row comes back even for this
  // many bins.
  EXPECT_EQ(table[0].id, std::numeric_limits<int>::max() / 2);
}

TEST(SplitMix64, ReproducesThePublishedSequence) {
  SplitMix64 g(0);
  EXPECT_EQ(g.next(), 0xE220A8397B1DCDAFULL);
  EXPECT_EQ(g.next(), 0x6E789E6AA1B965F4ULL);
  EXPECT_EQ(g.next(), 0x06C45D188009454FULL);
  SplitMix64 a(1234567), b(1234567);
  for (int i = 0; i < 100; ++i) ASSERT_EQ(a.next(), b.next());
  SplitMix64 wrap(~0ULL);  // the state wraps modulo 2^64
  wrap.next();
  // ~0 is -1 modulo 2^64, so adding the step 0x9E3779B97F4A7C15 leaves a value one below the step.
  EXPECT_EQ(wrap.state, 0x9E3779B97F4A7C14ULL);

  // Usable with the standard library's shuffles.
  std::vector<int> v(20);
  std::iota(v.begin(), v.end(), 0);
  std::vector<int> w = v;
  SplitMix64 s1(42), s2(42);
  std::shuffle(v.begin(), v.end(), s1);
  std::shuffle(w.begin(), w.end(), s2);
  // The two shuffles are compared with each other, not with a fixed order, because the standard
  // leaves the algorithm of std::shuffle to the library.
  EXPECT_EQ(v, w);
  EXPECT_TRUE(std::is_permutation(v.begin(), v.end(), w.begin()));
}

}  // namespace
}  // namespace drovi
