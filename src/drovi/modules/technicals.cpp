/*
 * Turns a series of daily closes, oldest first, into trend, momentum and volatility figures and a
 * one-line description. `of` rejects series that are too short or not positive and fills the
 * figures, leaving empty those the series is too short to give. `trend` and `describe` work from
 * these stored figures alone, so the closes are not needed afterwards.
 */
#include "drovi/modules/technicals.h"

#include <fmt/printf.h>

#include <algorithm>
#include <cmath>

#include "drovi/platform/text.h"

namespace drovi {

namespace {

// The fewest closes that give technicals.
constexpr std::size_t kMinimumCloses = 30;
// Trading sessions in a year, for annualising volatility.
constexpr double kSessionsPerYear = 252;
// The closes of the recent and of the longer volatility.
constexpr std::size_t kRecentCloses = 21;
// Each count is one more than the returns it yields: 21 closes give 20 daily returns and 101 give
// 100.
constexpr std::size_t kLongerCloses = 101;

// The newest `n` closes (all of them when fewer).
std::vector<double> newest(const std::vector<double>& closes, std::size_t n) {
  // Without the minimum, a short series would put the start of the range before its first element.
  const std::size_t count = std::min(n, closes.size());
  return {closes.end() - static_cast<std::ptrdiff_t>(count), closes.end()};
}

// A figure fit to print: -0 becomes 0, so that a series at its high reads "0.0% below".
double unsigned0(double value) { return value + 0.0; }

}  // namespace

std::optional<double> Technicals::sma(const std::vector<double>& closes, std::size_t n) {
  if (n == 0 || closes.size() < n) return std::nullopt;
  double sum = 0;
  for (std::size_t i = closes.size() - n; i < closes.size(); ++i) sum += closes[i];
  return sum / static_cast<double>(n);
}

// The first `period` changes give plain averages of gains and losses; each later change is blended
// in with weight 1/period. With period 14, an average gain of 1.0 and a rise of 2.4 give (13 +
// 2.4) / 14 = 1.1. It needs one close more than `period`, and older closes keep a fading
// influence.
std::optional<double> Technicals::rsi(const std::vector<double>& closes, std::size_t period) {
  if (period == 0 || closes.size() <= period) return std::nullopt;
  const double p = static_cast<double>(period);
  double gain = 0, loss = 0;
  for (std::size_t i = 1; i <= period; ++i) {
    const double change = closes[i] - closes[i - 1];
    if (change >= 0)
      gain += change;
    else
      loss -= change;
  }
  gain /= p;
  loss /= p;
  for (std::size_t i = period + 1; i < closes.size(); ++i) {
    const double change = closes[i] - closes[i - 1];
    gain = (gain * (p - 1) + (change >= 0 ? change : 0)) / p;
    loss = (loss * (p - 1) + (change < 0 ? -change : 0)) / p;
  }
  // A gain three times the loss gives 100 - 100 / 4 = 75. A zero loss cannot be divided by, so a
  // flat series reads 50 and one with gains alone 100.
  if (loss != 0) return 100 - 100 / (gain / loss + 1);
  return gain == 0 ? 50.0 : 100.0;
}

std::optional<double> Technicals::volatility(const std::vector<double>& closes) {
  if (closes.size() <= 2) return std::nullopt;
  std::vector<double> returns;
  for (std::size_t i = 1; i < closes.size(); ++i) {
    // The logarithm needs positive prices, so one zero close inside the series drops two returns;
    // hence the count is checked again below.
    if (closes[i - 1] > 0 && closes[i] > 0) returns.push_back(std::log(closes[i] / closes[i - 1]));
  }
  if (returns.size() < 2) return std::nullopt;
  double mean = 0;
  for (double r : returns) mean += r;
  mean /= static_cast<double>(returns.size());
  double squares = 0;
  for (double r : returns) squares += (r - mean) * (r - mean);
  // Divides by one less than the count, which is why two returns are needed. Variance grows with
  // time, so it is scaled before the root: a daily deviation of 0.01 gives about 0.159 a year.
  return std::sqrt(squares / static_cast<double>(returns.size() - 1) * kSessionsPerYear);
}

std::optional<Technicals> Technicals::of(const std::vector<double>& closes) {
  if (closes.size() < kMinimumCloses) return std::nullopt;
  const auto [low, high] = std::minmax_element(closes.begin(), closes.end());
  // Both are divisors below. The negated form also rejects a low or high that is not a number.
  if (!(*high > 0) || !(*low > 0)) return std::nullopt;
  Technicals t;
  t.last = closes.back();
  t.sma20 = sma(closes, 20);
  t.sma50 = sma(closes, 50);
  t.sma100 = sma(closes, 100);
  t.rsi14 = rsi(closes, 14);
  const std::optional<double> recent = volatility(newest(closes, kRecentCloses));
  const std::optional<double> longer = volatility(newest(closes, kLongerCloses));
  // A flat longer stretch has zero volatility, so the ratio stays empty.
  if (recent && longer && *longer > 0) t.volatilityRatio = *recent / *longer;
  // A last close of 90 under a high of 120 gives -0.25: this figure is zero or negative, the one
  // from the low zero or positive.
  t.fromHigh = t.last / *high - 1;
  t.fromLow = t.last / *low - 1;
  return t;
}

double Technicals::trend() const {
  int above = 0, others = 0;
  // A close equal to an average counts against the trend, and missing averages do not count: above
  // one of two gives 0, above two of three gives 1/3.
  for (const std::optional<double>& average : {sma20, sma50, sma100}) {
    if (!average) continue;
    if (*average < last)
      ++above;
    else
      ++others;
  }
  if (above + others == 0) return 0;
  return static_cast<double>(above - others) / static_cast<double>(above + others);
}

std::string Technicals::describe(std::string_view name, std::size_t days) const {
  std::vector<std::string> parts;
  const double t = trend();
  // The trend is a ratio of small counts, so 0.99 is passed just when it is 1.
  const char* phrase = t >= 0.99    ? "above its 20, 50 and 100-day averages (uptrend)"
                       : t <= -0.99 ? "below its 20, 50 and 100-day averages (downtrend)"
                                    : "mixed against its averages (no clear trend)";
  parts.push_back(std::string(name) + ": " + phrase);
  if (rsi14) {
    // The bounds are tested before rounding: 69.6 prints as 70 without the remark.
    const char* stretch = *rsi14 >= 70 ? " (stretched up)" : *rsi14 <= 30 ? " (stretched down)" : "";
    parts.push_back(fmt::sprintf("RSI %.0f%s", *rsi14, stretch));
  }
  // The sign is turned for the text, so -0.25 reads "25.0% below"; at the high itself this would
  // print a negative zero.
  parts.push_back(fmt::sprintf("%.1f%% below its %d-session high, %.1f%% above its low", unsigned0(fromHigh * -100),
                               days, unsigned0(fromLow * 100)));
  if (volatilityRatio) {
    // A ratio of exactly 1.4 is already well above normal, and exactly 0.7 is unusually low.
    parts.emplace_back(*volatilityRatio >= 1.4  ? "volatility well above normal"
                       : *volatilityRatio > 0.7 ? "volatility normal"
                                                : "volatility unusually low");
  }
  return text::joined(parts, "; ");
}

}  // namespace drovi
