/*
 * Pools opinions into one probability, and turns resolved forecasts into score and calibration
 * tables. Pooling clamps each opinion, averages the log-odds by weight and maps the mean back
 * through the sigmoid. Both tables are built in two passes: sums are gathered in a map keyed by
 * source or bin, then each entry becomes one row of means. The map's key order carries over to the
 * rows, and the score table is then sorted by mean Brier.
 */
#include "drovi/probability/prob.h"

#include <algorithm>
#include <cmath>
#include <map>

namespace drovi::Prob {

double clamp(double p, double epsilon) {
  if (!std::isfinite(p)) return 0.5;
  double q = std::max(p, epsilon);
  if (q >= 1 - epsilon) q = 1 - epsilon;
  return q;
}

double logit(double p) {
  double q;
  if (!std::isfinite(p)) {
    q = 0.5;
  } else if (p < 0.000001) {
    q = 0.000001;
  } else {
    q = std::min(p, 0.999999);
  }
  return std::log(q / (1 - q));
}

double sigmoid(double x) { return 1 / (std::exp(-x) + 1); }

std::optional<double> pool(const std::vector<Opinion>& opinions, double extremize) {
  double weights = 0;
  double total = 0;
  bool any = false;
  for (const Opinion& o : opinions) {
    if (!(o.weight > 0) || !std::isfinite(o.probability)) continue;  // NaN weights fail "> 0"
    any = true;
    weights += o.weight;
    // Equal weights on 0.8 and 0.5 give log-odds 1.386 and 0, so a mean of 0.693: that maps back
    // to 0.667 with extremize 1, and to 0.8 with extremize 2.
    total += o.weight * logit(clamp(o.probability, kAnswerEpsilon));
  }
  if (!any || !(weights > 0)) return std::nullopt;
  return clamp(sigmoid(extremize * total / weights), kAnswerEpsilon);
}

double brier(double p, bool outcome) {
  const double d = p - (outcome ? 1.0 : 0.0);
  return d * d;
}

double logScore(double p, bool outcome) {
  double q;
  if (!std::isfinite(p)) {
    q = 0.5;
  } else if (p < 0.0001) {
    q = 0.0001;
  } else {
    q = std::min(p, 0.9999);
  }
  return outcome ? std::log(q) : std::log(1 - q);
}

double skillWeight(std::optional<double> meanBrier, int64_t resolved, double prior) {
  if (!meanBrier || resolved <= 0) return 1;
  const double n = static_cast<double>(resolved);
  // The prior acts as that many extra results of weight 1, pulling short records towards 1. A mean
  // of 0.25 gives exactly 1; a mean of 0.125 over 10 results with prior 10 gives (2.718 * 10 + 10)
  // / 20, about 1.86.
  return (std::exp(-8 * (*meanBrier - 0.25)) * n + prior) / (n + prior);
}

std::vector<Score> scores(const std::vector<ScoreInput>& results) {
  struct Sums {
    int64_t n = 0;
    double brier = 0;
    double log = 0;
  };
  std::map<std::string, Sums> bySource;
  for (const ScoreInput& r : results) {
    Sums& s = bySource[r.source];
    ++s.n;
    s.brier += brier(r.probability, r.outcome);
    s.log += logScore(r.probability, r.outcome);
  }
  std::vector<Score> table;
  table.reserve(bySource.size());
  for (const auto& [source, s] : bySource) {
    const double n = static_cast<double>(s.n);
    Score score;
    score.source = source;
    score.resolved = s.n;
    score.meanBrier = s.brier / n;
    score.meanLog = s.log / n;
    score.weight = skillWeight(score.meanBrier, s.n, 10);
    table.push_back(std::move(score));
  }
  // NaN (from a non-finite forecast, which brier does not clamp) would break the sort's
  // ordering, so such sources go last. The map already ordered the sources by name, and
  // the stable sort keeps that order among equal scores.
  std::stable_sort(table.begin(), table.end(), [](const Score& a, const Score& b) {
    // Testing a first makes two NaN rows equal both ways round; with the tests swapped, each would
    // sort before the other.
    if (std::isnan(a.meanBrier)) return false;
    if (std::isnan(b.meanBrier)) return true;
    return a.meanBrier < b.meanBrier;
  });
  return table;
}

std::vector<CalibrationBin> calibration(const std::vector<CalibrationInput>& results, int bins) {
  if (bins <= 0) return {};
  struct Sums {
    double sum = 0;
    int64_t count = 0;
    int64_t yes = 0;
  };
  std::map<int, Sums> used;  // only the bins that hold results, however many bins there are
  for (const CalibrationInput& r : results) {
    if (!std::isfinite(r.probability)) continue;
    // Limit in floating point before converting, so no value is out of int's range.
    const double scaled = std::trunc(r.probability * bins);
    // With 10 bins, 0.37 goes to bin 3, and 1.0 scales to 10 and is held to bin 9, so the last bin
    // includes its upper edge.
    const int index = scaled <= 0 ? 0 : scaled >= bins - 1 ? bins - 1 : static_cast<int>(scaled);
    Sums& s = used[index];
    s.sum += r.probability;
    ++s.count;
    if (r.outcome) ++s.yes;
  }
  std::vector<CalibrationBin> table;
  table.reserve(used.size());
  for (const auto& [index, s] : used) {
    CalibrationBin bin;
    bin.id = index;
    bin.lower = static_cast<double>(index) / bins;
    bin.upper = static_cast<double>(index + 1) / bins;
    bin.count = s.count;
    // An entry exists only once a result has been put in it, so count is at least 1 here.
    bin.meanForecast = s.sum / static_cast<double>(s.count);
    bin.observedRate = static_cast<double>(s.yes) / static_cast<double>(s.count);
    table.push_back(bin);
  }
  return table;
}

}  // namespace drovi::Prob
