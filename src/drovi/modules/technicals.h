#pragma once
// Technicals: the indicators of one series of daily closes (oldest first) that the expert
// modules read out to the panel: the 20-, 50- and 100-session averages, the 14-session
// relative strength index, the distance from the series' high and low, and recent against
// longer volatility, with the trend they add up to and one sentence describing them.
//
// Thread safety: pure functions over values.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace drovi {

struct Technicals {
  double last = 0;                        // the newest close
  std::optional<double> sma20;            // mean of the newest 20 closes
  std::optional<double> sma50;            // absent below 50 closes
  std::optional<double> sma100;           // absent below 100 closes
  std::optional<double> rsi14;            // 0 to 100
  double fromHigh = 0;                    // last / highest close - 1 (0 or negative)
  double fromLow = 0;                     // last / lowest close - 1 (0 or positive)
  std::optional<double> volatilityRatio;  // newest 21 closes' volatility over the newest 101's

  bool operator==(const Technicals&) const = default;

  // The technicals of `closes`, oldest first; nothing for fewer than 30 closes or when the
  // highest or the lowest close is not above 0.
  static std::optional<Technicals> of(const std::vector<double>& closes);

  // The plain mean of the newest `n` closes; nothing when fewer exist (or `n` is 0).
  static std::optional<double> sma(const std::vector<double>& closes, std::size_t n);
  // Wilder's relative strength index over the whole series: the first averages of gains and
  // losses are the plain means of the first `period` changes, every later change moves them
  // by 1/period. 100 - 100 / (gain / loss + 1); with no loss, 50 when there is no gain
  // either, else 100. Nothing with `period` closes or fewer (or a period of 0).
  static std::optional<double> rsi(const std::vector<double>& closes, std::size_t period);
  // The annualised sample deviation (x252) of the log returns between neighbouring closes
  // that are both above 0; nothing with 2 closes or fewer, or fewer than 2 such returns.
  static std::optional<double> volatility(const std::vector<double>& closes);

  // -1 to 1: (averages below the last close - the others) / averages present; 0 with none.
  // A close equal to an average counts among the others.
  double trend() const;

  // Up to four parts joined by "; ": the name and the trend phrase, the RSI with its
  // stretch, the distance from the high of `days` sessions and from the low, and the
  // volatility regime when the ratio is known.
  std::string describe(std::string_view name, std::size_t days) const;
};

}  // namespace drovi
