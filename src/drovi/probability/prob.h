#pragma once
// Probability arithmetic: clamping, log-odds, the weighted log-odds pool with
// extremizing, Brier and log scores, skill weights, the per-source score table and the
// calibration table; and SplitMix64, the seeded generator behind reproducible simulations.
//
// Everything is pure: no state, no input or output, nothing throws. Non-finite
// probabilities are read as 0.5 wherever a probability is clamped.
// Thread safety: the functions may be called from any thread; a SplitMix64 object is a
// plain value (one per thread, or guarded by its owner).

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace drovi {

namespace Prob {

// One member's answer for pooling; the weight is relative (not normalised).
struct Opinion {
  double probability = 0.5;
  double weight = 1;
};

// One forecast source's record over resolved questions (identity: source).
struct Score {
  std::string source;
  int64_t resolved = 0;
  double meanBrier = 0;
  double meanLog = 0;  // mean natural-log score, at most 0
  double weight = 1;   // the skill weight
};

// One row of a reliability table (identity: id, the bin's index from 0).
struct CalibrationBin {
  int id = 0;
  double lower = 0;
  double upper = 0;
  int64_t count = 0;
  double meanForecast = 0;
  double observedRate = 0;
};

// One resolved forecast of a source, for scores().
struct ScoreInput {
  std::string source;
  double probability = 0.5;
  bool outcome = false;
};

// One resolved forecast, for calibration().
struct CalibrationInput {
  double probability = 0.5;
  bool outcome = false;
};

// The epsilon with which answers and pools are clamped: [0.005, 0.995].
inline constexpr double kAnswerEpsilon = 0.005;

// 0.5 for a non-finite p; else p raised to at least epsilon, then lowered to 1 - epsilon
// when it is 1 - epsilon or more.
double clamp(double p, double epsilon);

// ln(q / (1 - q)), q being p limited to [0.000001, 0.999999] (0.5 when p is not finite).
double logit(double p);

// 1 / (e^-x + 1).
double sigmoid(double x);

// The weighted log-odds pool: opinions with a weight above 0 and a finite probability
// count; each probability is clamped with kAnswerEpsilon; the weighted mean log-odds is
// multiplied by `extremize`, mapped back and clamped with kAnswerEpsilon. None when no
// opinion counts.
std::optional<double> pool(const std::vector<Opinion>& opinions, double extremize);

// (p - o)^2 with o = 1 for yes, 0 for no; p is not clamped.
double brier(double p, bool outcome);

// ln(q) for yes, ln(1 - q) for no, q being p limited to [0.0001, 0.9999] (0.5 when not finite).
double logScore(double p, bool outcome);

// 1 without a mean Brier score or with `resolved` 0 or less; else
// (e^(-8 (meanBrier - 0.25)) * resolved + prior) / (resolved + prior).
double skillWeight(std::optional<double> meanBrier, int64_t resolved, double prior);

// The per-source table (skill weights with prior 10), best (lowest) mean Brier first;
// equal scores are ordered by source, and a source whose mean Brier is not a number
// comes last.
std::vector<Score> scores(const std::vector<ScoreInput>& results);

// The reliability table over `bins` equal bins of [0, 1] (callers use 10); only bins
// holding a result are listed, in index order. A probability outside [0, 1] falls in
// the first or last bin; a non-finite one is skipped. Empty for `bins` 0 or less.
std::vector<CalibrationBin> calibration(const std::vector<CalibrationInput>& results, int bins);

}  // namespace Prob

// The increment of SplitMix64's state (the golden ratio in 64 bits).
inline constexpr uint64_t kSplitMix64Increment = 0x9E3779B97F4A7C15ULL;

// SplitMix64's output function: a bijective mix of 64 bits, so distinct inputs stay distinct
// and their outputs are well spread. The generator below and the weighing's digest of its
// inputs (which is stored) are made from it: stable.
constexpr uint64_t splitMix64Mix(uint64_t z) noexcept {
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

// The published SplitMix64 generator. The same seed always gives the same sequence.
// Also a UniformRandomBitGenerator, for std::shuffle and the standard distributions
// (whose exact draws are library-specific; use next() where runs must match elsewhere).
class SplitMix64 {
 public:
  using result_type = uint64_t;

  explicit SplitMix64(uint64_t seed) : state(seed) {}

  uint64_t next() {
    state += kSplitMix64Increment;
    return splitMix64Mix(state);
  }

  static constexpr result_type min() { return 0; }
  static constexpr result_type max() { return std::numeric_limits<result_type>::max(); }
  result_type operator()() { return next(); }

  uint64_t state;
};

}  // namespace drovi
