// Seeded random answers through the distribution arithmetic. Each case is made from its own
// seed by a fixed generator, so a failure names the seed and prints the inputs, and the same
// seed makes the same case on every build.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "drovi/json/json_value.h"
#include "drovi/metaculus/cdf.h"
#include "support/metaculus_site_rules.h"

namespace drovi {
namespace {

// splitmix64: small, fast and the same everywhere.
class CaseRandom {
 public:
  explicit CaseRandom(std::uint64_t seed) : state_(seed) {}
  // Adding the odd constant moves the state on, and the shifts and multiplications mix a copy of
  // it. Unsigned arithmetic wraps modulo 2^64, so overflow here is defined and gives the same
  // result on every platform.
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  // Keeps the top 53 bits, as many as a double holds exactly, and scales them by 2^-53. The result
  // can be 0 but stays below 1.
  double unit() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
  double between(double lo, double hi) { return lo + (hi - lo) * unit(); }
  // Gives 0 to n - 1. n must be positive: zero would divide by zero, and a negative n would turn
  // into a huge unsigned divisor.
  int below(int n) { return static_cast<int>(next() % static_cast<std::uint64_t>(n)); }
  bool chance(double p) { return unit() < p; }

 private:
  // The whole state of the generator, so a copy replays the same numbers from that point. Adding,
  // removing or reordering a draw changes what later draws of the same seed produce.
  std::uint64_t state_;
};

// Seventeen significant digits are enough to read back the identical double, so a printed case can
// be rebuilt exactly.
std::string exact(double value) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.17g", value);
  return buffer;
}

// The standard normal quantile at each fraction of the percentile table.
constexpr double kNormalAt[13] = {-2.3263, -1.6449, -1.2816, -0.8416, -0.5244, -0.2533, 0,
                                  0.2533,  0.5244,  0.8416,  1.2816,  1.6449,  2.3263};

// One generated case. members and weights run in parallel: weights[m] belongs to members[m], and
// both are filled in the same loop.
struct NumericTrial {
  std::uint64_t seed = 0;
  NumericSpec axis;
  std::vector<std::vector<Percentile>> members;
  std::vector<double> weights;
  bool sound = true;  // every member answered inside the range, rising: the pool must be taken
};

std::string describe(const NumericTrial& trial) {
  std::ostringstream out;
  const NumericSpec& s = trial.axis;
  out << "seed " << trial.seed << ": range " << exact(s.rangeMin) << " to " << exact(s.rangeMax) << ", zero point "
      << (s.zeroPoint ? exact(*s.zeroPoint) : std::string("none")) << ", lower " << (s.openLower ? "open" : "closed")
      << ", upper " << (s.openUpper ? "open" : "closed") << ", size " << s.size << "\n";
  for (std::size_t m = 0; m < trial.members.size(); ++m) {
    out << "  member " << m << " (weight " << exact(trial.weights[m]) << "):";
    for (const Percentile& p : trial.members[m]) out << " (" << exact(p.fraction) << ", " << exact(p.value) << ")";
    out << "\n";
  }
  return out.str();
}

NumericSpec randomSpec(CaseRandom& random) {
  NumericSpec axis;
  // The width runs from 1e-4 to 1e9, evenly in its exponent, so small and large ranges come up
  // equally often.
  const double width = std::pow(10.0, random.between(-4, 9));
  switch (random.below(3)) {
    case 0:
      axis.rangeMin = 0;
      break;
    case 1:
      axis.rangeMin = random.between(-2, 2) * width;
      break;
    default:
      axis.rangeMin = std::pow(10.0, random.between(-3, 6));
      break;
  }
  axis.rangeMax = axis.rangeMin + width;
  // Of the twenty outcomes, 0 to 3 put the zero point below the range, 4 to 6 above it, 7 inside
  // it, and the remaining twelve leave the axis without one.
  const int scale = random.below(20);
  if (scale < 4) {
    axis.zeroPoint = axis.rangeMin - width * std::pow(10.0, random.between(-3, 2));
  } else if (scale < 7) {
    axis.zeroPoint = axis.rangeMax + width * std::pow(10.0, random.between(-3, 2));
  } else if (scale < 8) {
    axis.zeroPoint = axis.rangeMin + width * random.between(0.1, 0.9);  // no scale can place values
  }
  axis.openLower = random.chance(0.5);
  axis.openUpper = random.chance(0.5);
  // About 1% of axes get 202 to 10001 points, 49% get exactly 201 and half get 2 to 201. The size
  // is never below 2, which keeps later divisions by size - 1 valid.
  const int sizes = random.below(200);
  if (sizes < 2) {
    axis.size = 202 + random.below(9800);
  } else if (sizes < 100) {
    axis.size = 201;
  } else {
    axis.size = 2 + random.below(200);
  }
  return axis;
}

// One member's answer: rising values around a centre, then, for a wild member, some of the
// ways answers go wrong.
std::vector<Percentile> randomAnswer(CaseRandom& random, const NumericSpec& axis, bool wild) {
  const double centre = wild ? random.between(-0.3, 1.3) : random.between(0.25, 0.75);
  // Centre and spread are positions along the axis, with 0 and 1 at its ends, and axis.value turns
  // them into values. At the widest tame spread, about 0.2, the outermost quantile 2.3263 shifts a
  // position by about 0.46, so tails can pass the ends.
  const double spread = std::pow(10.0, wild ? random.between(-6, 0.5) : random.between(-4, -0.7));
  std::vector<Percentile> answer;
  // kNormalAt is read with the same index, so the percentile table must not have more entries than
  // its 13, and the two must stay in the same order.
  for (std::size_t i = 0; i < CDF::percentiles.size(); ++i) {
    answer.push_back({CDF::percentiles[i] / 100.0, axis.value(centre + spread * kNormalAt[i])});
  }
  if (!wild) return answer;
  const double width = axis.rangeMax - axis.rangeMin;
  // Draws a random index into the answer at its current size. The answer must not be empty, which
  // is why the fault loop and the erasing loop both test for that first.
  const auto pick = [&] { return static_cast<std::size_t>(random.below(static_cast<int>(answer.size()))); };
  // One to four faults are applied on top of one another, so a later one works on what the earlier
  // ones left.
  const int faults = 1 + random.below(4);
  for (int f = 0; f < faults && !answer.empty(); ++f) {
    switch (random.below(11)) {
      case 0:  // keys missing
        for (int n = random.below(12); n > 0 && !answer.empty(); --n) answer.erase(answer.begin() + pick());
        break;
      case 1: {  // values falling
        // The values are copied out before any is overwritten. Fractions stay in place while the
        // values are reversed, so rising values become falling ones.
        std::vector<double> values;
        for (const Percentile& p : answer) values.push_back(p.value);
        for (std::size_t i = 0; i < answer.size(); ++i) answer[i].value = values[answer.size() - 1 - i];
        break;
      }
      case 2: {  // values repeated
        const std::size_t i = pick();
        // Entry i and up to three after it end with the same value. Near the end of the answer the
        // run is shorter.
        for (std::size_t j = i; j < answer.size() && j < i + 4; ++j) answer[j].value = answer[i].value;
        break;
      }
      case 3:  // far outside the range
        answer[pick()].value = random.chance(0.5) ? axis.rangeMax + width * std::pow(10.0, random.between(0, 12))
                                                  : axis.rangeMin - width * std::pow(10.0, random.between(0, 12));
        break;
      case 4: {  // two neighbours a hair apart around a point of the CDF
        // Picks an index from 1 to the last, so that i - 1 exists. With a single entry the divisor
        // becomes 1 and i is 1, which the next line turns away.
        const std::size_t i = 1 + pick() % (answer.size() > 1 ? answer.size() - 1 : 1);
        if (i >= answer.size()) break;
        // The position of a randomly chosen CDF point: with 201 points, index 50 gives 50 / 200 =
        // 0.25. Indexes 0 and size - 1 give the ends, where one neighbour's position falls outside
        // 0 to 1.
        const double x = static_cast<double>(random.below(axis.size)) / (axis.size - 1);
        const double below = std::pow(10.0, random.between(-14, -9.5));
        const double above = std::pow(10.0, random.between(-14, -9.5));
        answer[i - 1].value = axis.value(x - below);
        answer[i].value = axis.value(x + above);
        break;
      }
      case 5: {  // a hair apart in value
        const std::size_t i = pick();
        // nextafter gives the closest larger double, the smallest rise that can be represented.
        // The first entry has no predecessor, so picking it changes nothing.
        if (i > 0) answer[i].value = std::nextafter(answer[i - 1].value, std::numeric_limits<double>::infinity());
        break;
      }
      case 6: {  // not finite (an answer's "NaN", "inf" or "1e400" reads as nothing; as a number it is dropped)
        const double odd[] = {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                              -std::numeric_limits<double>::infinity()};
        answer[pick()].value = odd[random.below(3)];
        break;
      }
      case 7:  // the order shuffled
        // A Fisher-Yates shuffle on this file's generator, since std::shuffle may give different
        // orders in different standard libraries. Whole entries move, so each fraction keeps its
        // value.
        for (std::size_t i = answer.size(); i > 1; --i)
          std::swap(answer[i - 1], answer[random.below(static_cast<int>(i))]);
        break;
      case 8:  // fractions at or outside the ends, or repeated
        // Half the time the fraction is copied from a picked entry, which may be the same one;
        // otherwise it becomes 0 or 1 with equal chance.
        answer[pick()].fraction = random.chance(0.5) ? answer[pick()].fraction : (random.chance(0.5) ? 0.0 : 1.0);
        break;
      case 9:  // exactly on the zero point or on a bound
        // With a zero point, that is used half the time and each bound a quarter. Without one the
        // first test short-circuits, draws nothing, and each bound gets half.
        answer[pick()].value = axis.zeroPoint && random.chance(0.5) ? *axis.zeroPoint
                               : random.chance(0.5)                 ? axis.rangeMin
                                                                    : axis.rangeMax;
        break;
      default:  // one value for everything
        for (Percentile& p : answer) p.value = answer.front().value;
        break;
    }
  }
  return answer;
}

NumericTrial numericTrial(std::uint64_t seed) {
  CaseRandom random(seed);
  NumericTrial trial;
  trial.seed = seed;
  trial.axis = randomSpec(random);
  // A zero point strictly inside the range makes the trial unsound however tame its members are.
  trial.sound = !(trial.axis.zeroPoint && *trial.axis.zeroPoint > trial.axis.rangeMin &&
                  *trial.axis.zeroPoint < trial.axis.rangeMax);
  // Three in ten trials have only tame members. In the others each member is wild with chance 0.6,
  // so tame and wild answers get pooled together.
  const bool wild = random.chance(0.7);
  const int members = 1 + random.below(8);
  for (int m = 0; m < members; ++m) {
    const bool thisWild = wild && random.chance(0.6);
    // One wild member is enough to drop the promise for the whole trial, even if its faults happen
    // to do no harm.
    trial.sound = trial.sound && !thisWild;
    trial.members.push_back(randomAnswer(random, trial.axis, thisWild));
    trial.weights.push_back(random.chance(0.2) ? random.between(0.01, 5) : 1);
  }
  return trial;
}

// `cdf` changed in one way that may break one of the site's rules, or only just keep it.
std::vector<double> perturbed(std::vector<double> cdf, CaseRandom random) {
  const std::size_t n = cdf.size();
  const std::size_t k = static_cast<std::size_t>(random.below(static_cast<int>(n)));
  const double intervals = static_cast<double>(n - 1);
  switch (random.below(7)) {
    case 0:  // a point moved a little or a lot
      cdf[k] += (random.chance(0.5) ? 1 : -1) * std::pow(10.0, random.between(-12, -0.5));
      break;
    case 1:  // the first point near the lower bound's limits
      cdf.front() = random.between(0, 0.002);
      break;
    case 2:  // the last point near the upper bound's limits
      cdf.back() = random.between(0.998, 1);
      break;
    case 3:  // a step near the smallest the site takes
      // With 201 points the step is 0.01 / 200 = 0.00005, shifted by at most 3e-10 down or 1e-10
      // up. When k is 0 there is no step before it and the CDF is left unchanged.
      if (k > 0) cdf[k] = cdf[k - 1] + 0.01 / intervals + random.between(-3e-10, 1e-10);
      break;
    case 4:  // a step near the largest the site takes
      // With 201 points the step lands between 0.19 and 0.21; with 101 points the centre doubles
      // to 0.4.
      if (k > 0) cdf[k] = cdf[k - 1] + 0.2 * 200 / intervals * random.between(0.95, 1.05);
      break;
    case 5:  // the whole CDF squeezed toward its middle
      // A new factor is drawn for each point, so the squeezed points may also stop rising.
      for (double& point : cdf) point = 0.5 + (point - 0.5) * random.between(0.1, 0.3);
      break;
    default:  // a point not finite
      cdf[k] = random.chance(0.5) ? std::numeric_limits<double>::quiet_NaN() : std::numeric_limits<double>::infinity();
      break;
  }
  return cdf;
}

// Compares fractions as exact doubles. An empty answer counts as distinct.
bool distinctFractions(const std::vector<Percentile>& answer) {
  std::set<double> fractions;
  for (const Percentile& p : answer) {
    if (!fractions.insert(p.fraction).second) return false;
  }
  return true;
}

// Takes each trial through raw for its members, pooled for the usable ones, then acceptable and
// quantile on the result, comparing acceptable with the site's rules along the way.
TEST(DistributionProperties, RandomAnswersMakeSoundCdfs) {
  int pooledCount = 0;
  for (std::uint64_t i = 0; i < 2000; ++i) {
    const NumericTrial trial = numericTrial(0xD15C0000 + i);
    const NumericSpec& axis = trial.axis;
    std::vector<WeightedCDF> usable;
    for (std::size_t m = 0; m < trial.members.size(); ++m) {
      const std::optional<std::vector<double>> points = CDF::raw(trial.members[m], axis);
      // A member may be refused without failing the test. Its weight is left out too, since
      // weights are only attached to usable members.
      if (!points) continue;
      ASSERT_EQ(points->size(), static_cast<std::size_t>(axis.size)) << describe(trial);
      for (std::size_t k = 0; k < points->size(); ++k) {
        const double point = (*points)[k];
        // Written as what must hold, so a NaN fails as well: both comparisons are false for it.
        ASSERT_TRUE(point >= 0 && point <= 1) << "member " << m << " point " << k << " = " << exact(point) << "\n"
                                              << describe(trial);
        ASSERT_TRUE(k == 0 || point >= (*points)[k - 1]) << "member " << m << " falls at point " << k << "\n"
                                                         << describe(trial);
      }
      // The order of the percentiles does not matter when no fraction repeats.
      if (m == 0 && distinctFractions(trial.members[m])) {
        std::vector<Percentile> reversed(trial.members[m].rbegin(), trial.members[m].rend());
        ASSERT_EQ(CDF::raw(reversed, axis), points) << "member " << m << " reversed\n" << describe(trial);
      }
      usable.push_back({*points, trial.weights[m]});
    }
    // Only an unsound trial may end with nothing to pool. It is skipped and not counted in
    // pooledCount.
    if (!trial.sound && usable.empty()) continue;
    ASSERT_FALSE(usable.empty()) << "sound answers made no CDF\n" << describe(trial);

    const std::optional<std::vector<double>> pool = CDF::pooled(usable, axis);
    ASSERT_TRUE(pool.has_value()) << describe(trial);
    ++pooledCount;
    const std::optional<std::string> refusal = test::siteRefusesCdf(*pool, axis.size, axis.openLower, axis.openUpper);
    // An empty refusal means the site accepts. The check runs both ways: acceptable may neither
    // pass a CDF the site refuses nor refuse one it takes.
    ASSERT_EQ(CDF::acceptable(*pool, axis), !refusal.has_value()) << "the site says " << refusal.value_or("yes") << "\n"
                                                                  << describe(trial);
    if (trial.sound) {
      ASSERT_EQ(refusal, std::nullopt) << "sound answers refused\n" << describe(trial);
    }

    // A CDF the standardization would not make, near the edges of the site's rules: the two
    // checks still agree.
    const std::vector<double> near = perturbed(*pool, CaseRandom(trial.seed ^ 0xFEED));
    const std::optional<std::string> nearRefusal =
        test::siteRefusesCdf(near, axis.size, axis.openLower, axis.openUpper);
    ASSERT_EQ(CDF::acceptable(near, axis), !nearRefusal.has_value())
        << "perturbed; the site says " << nearRefusal.value_or("yes") << "\n"
        << describe(trial);

    const double q10 = CDF::quantile(*pool, 0.1, axis);
    const double q50 = CDF::quantile(*pool, 0.5, axis);
    const double q90 = CDF::quantile(*pool, 0.9, axis);
    // Allows for rounding in proportion to the bounds: a range of 0 to 100 gives 1e-7. The slack
    // applies only at the outer bounds; the quantiles must be in order exactly.
    const double slack = 1e-9 * (std::fabs(axis.rangeMin) + std::fabs(axis.rangeMax));
    ASSERT_TRUE(axis.rangeMin - slack <= q10 && q10 <= q50 && q50 <= q90 && q90 <= axis.rangeMax + slack)
        << "quantiles " << exact(q10) << ", " << exact(q50) << ", " << exact(q90) << "\n"
        << describe(trial);
  }
  // Most cases reach the pool: the checks above are not vacuous.
  EXPECT_GT(pooledCount, 1000);
}

struct ChoiceTrial {
  std::uint64_t seed = 0;
  std::vector<std::string> options;
  std::vector<WeightedChoice> members;
};

std::string describeChoice(const ChoiceTrial& trial) {
  std::ostringstream out;
  out << "seed " << trial.seed << ": options";
  for (const std::string& option : trial.options) out << " [" << option << "]";
  out << "\n";
  for (const WeightedChoice& member : trial.members) {
    out << "  weight " << exact(member.weight) << ":";
    for (const auto& entry : member.probabilities) out << " [" << entry.first << "] " << exact(entry.second);
    out << "\n";
  }
  return out.str();
}

ChoiceTrial choiceTrial(std::uint64_t seed) {
  static const std::vector<std::string> names = {"Yes", "No",        "Bardella", "Attal",       "Other",      "0",
                                                 "1-2", "3 or more", "Ünïcode",  "Before 2027", "After 2027", "Never"};
  CaseRandom random(seed);
  ChoiceTrial trial;
  trial.seed = seed;
  std::vector<std::string> pool = names;
  for (int n = 1 + random.below(8); n > 0; --n) {
    const std::size_t at = static_cast<std::size_t>(random.below(static_cast<int>(pool.size())));
    trial.options.push_back(pool[at]);
    // Removing the drawn name keeps the options distinct. At most 8 of the 12 names are taken, so
    // the pool never runs out.
    pool.erase(pool.begin() + static_cast<std::ptrdiff_t>(at));
  }
  for (int m = 1 + random.below(8); m > 0; --m) {
    WeightedChoice member;
    // One member in ten gets a weight of 0 or -1, which the test expects not to count. Most others
    // weigh 1, and the rest 0.01 to 5.
    member.weight =
        random.chance(0.1) ? (random.chance(0.5) ? 0.0 : -1.0) : (random.chance(0.2) ? random.between(0.01, 5) : 1);
    // Zero to nine entries. With none, the member stays empty and must not count as an answer,
    // whatever its weight.
    for (int e = random.below(10); e > 0; --e) {
      std::string name = trial.options[static_cast<std::size_t>(random.below(static_cast<int>(trial.options.size())))];
      switch (random.below(8)) {
        case 0:
          name = " " + name + "\t";
          break;  // spaces the reader would trim
        case 1:
          // The unsigned char parameter matters: toupper is undefined for negative values, which
          // the UTF-8 bytes of a name like "Ünïcode" would be where char is signed.
          std::transform(name.begin(), name.end(), name.begin(),
                         [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
          break;  // case the reader would ignore
        case 2:
          name = "Unlisted " + std::to_string(random.below(3));
          break;
        default:
          break;
      }
      double value = random.unit();
      switch (random.below(10)) {
        case 0:
          value = random.between(1, 100);
          break;  // a percentage
        case 1:
          value = -random.unit();
          break;  // negative
        case 2:
          value = 0;
          break;
        case 3:
          value = random.chance(0.5) ? 1e300 : std::numeric_limits<double>::quiet_NaN();
          break;
        default:
          break;
      }
      // A new name starts at 0, so 0.3 and then 0.4 give 0.7. Once a NaN is added the entry stays
      // NaN.
      member.probabilities[name] += value;  // a name given twice adds up
    }
    trial.members.push_back(std::move(member));
  }
  return trial;
}

TEST(DistributionProperties, RandomOptionAnswersPoolToEveryOptionSummingToOne) {
  for (std::uint64_t i = 0; i < 3000; ++i) {
    const ChoiceTrial trial = choiceTrial(0xC401CE00 + i);
    const auto pooled = Choice::pooled(trial.members, trial.options);
    // The rule for when a pool must exist: some member with positive weight and at least one
    // entry. The entries' contents do not matter, so one holding only NaN or unlisted names still
    // counts.
    const bool anyMember = std::any_of(trial.members.begin(), trial.members.end(), [](const WeightedChoice& m) {
      return m.weight > 0 && !m.probabilities.empty();
    });
    ASSERT_EQ(pooled.has_value(), anyMember) << describeChoice(trial);
    if (!pooled) continue;
    // Equal sizes, together with each distinct option being found below, prove that the pool holds
    // no unlisted or misspelt name.
    ASSERT_EQ(pooled->size(), trial.options.size()) << describeChoice(trial);
    double sum = 0;
    JSONValue body = JSONValue::Object{};
    for (const std::string& option : trial.options) {
      ASSERT_EQ(pooled->count(option), 1u) << option << "\n" << describeChoice(trial);
      const double p = pooled->at(option);
      // Strictly above zero, so even an option that no member named must receive a share.
      ASSERT_TRUE(std::isfinite(p) && p > 0) << option << " = " << exact(p) << "\n" << describeChoice(trial);
      sum += p;
      body.set(option, p);
    }
    ASSERT_NEAR(sum, 1, 1e-9) << describeChoice(trial);
    ASSERT_EQ(test::siteRefusesCategories(body, trial.options), std::nullopt) << describeChoice(trial);
  }
}

}  // namespace
}  // namespace drovi
