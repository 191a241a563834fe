// The chart requests, snapshots, tape signals and volume reading of the market tape.
#include "drovi/markets/market_data.h"

#include <fmt/printf.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "drovi/net/http.h"
#include "drovi/net/llm_error.h"
#include "drovi/net/service_address.h"
#include "drovi/records/time_util.h"

namespace drovi {

namespace MarketData {

namespace {

// In seconds, half of kFetchSeconds.
constexpr double kLookupTimeout = 15;

// Plain ASCII ranges, so the answer does not depend on the locale as std::isalnum's does.
bool isAlphanumeric(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// Every byte but ASCII letters and digits as "%XX".
std::string encoded(std::string_view symbol) {
  // Indexed by half a byte, 0 to 15, and upper case.
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The worst case is three characters for each byte, so the loop never has to grow the string.
  out.reserve(symbol.size() * 3);
  // The unsigned type matters: a signed byte from 0x80 up would be negative, and its shifted value
  // would index before kHex.
  for (unsigned char c : symbol) {
    if (isAlphanumeric(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      // The high half goes first. For "^" (0x5E) the halves are 5 and 14, so "^GSPC" becomes
      // "%5EGSPC".
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

}  // namespace

Options Options::fromEnvironment() {
  Options options;
  // The member's default is passed in as the fallback, so the standard address is written in one
  // place, the header.
  options.chartAPI = serviceAddress("DROVI_YAHOO_URL", options.chartAPI);
  return options;
}

std::string chartURL(const Options& options, std::string_view symbol, std::string_view query) {
  // Only the symbol is encoded. The query is appended as it stands, so callers pass it with its
  // "?" and already fit for an address.
  return options.chartAPI + "/v8/finance/chart/" + encoded(symbol) + std::string(query);
}

std::optional<std::string> lookup(std::string_view symbol, const Options& options) {
  try {
    const JSONValue reply =
        HTTP::getJSON(chartURL(options, symbol, "?range=5d&interval=1d"), {}, kLookupTimeout, options.http);
    const JSONValue& meta = reply["chart"]["result"][0]["meta"];
    // The symbol in the reply decides whether the service knows the series; the two names below
    // only decide how it is shown.
    if (!meta["symbol"].stringValue()) return std::nullopt;
    if (auto name = meta["shortName"].stringValue()) return name;
    if (auto name = meta["longName"].stringValue()) return name;
    return std::string(symbol);
  } catch (const ServiceError&) {  // not reached, an error status, or not JSON
    return std::nullopt;
  }
}

// Time, close and volume are parallel lists joined by position. With three times, closes 10, null,
// 12 and volumes 100, 200, the result has two points and the one volume 100: the second position
// has no close, and the third has no volume.
SeriesData readChart(const JSONValue& reply) {
  const JSONValue& series = reply["chart"]["result"][0];
  const JSONValue::Array& times = series["timestamp"].arrayValue();
  const JSONValue& quote = series["indicators"]["quote"][0];
  const JSONValue::Array& closes = quote["close"].arrayValue();
  const JSONValue::Array& volumes = quote["volume"].arrayValue();
  SeriesData data;
  // Stops at the shorter of times and closes. The volume list does not limit the loop, since a
  // close counts without a volume.
  for (std::size_t i = 0; i < times.size() && i < closes.size(); ++i) {
    const std::optional<TimePoint> t = TimeUtil::usableTime(times[i].doubleValue());
    const std::optional<double> close = closes[i].doubleValue();
    // Skipping before either list is written is what keeps a volume from appearing without a close
    // at its time.
    if (!t || !close || !std::isfinite(*close)) continue;
    data.points.push_back({*t, *close});
    if (i < volumes.size()) {
      // A null volume becomes 0 and then fails the test below, as a NaN does, so a missing volume
      // leaves no point rather than a zero.
      const double volume = volumes[i].doubleValue().value_or(0);
      if (volume > 0) data.volumes.push_back({*t, volume});
    }
  }
  return data;
}

std::vector<SeriesPoint> fetch(std::string_view symbol, const Options& options) {
  return readChart(HTTP::getJSON(chartURL(options, symbol, "?range=6mo&interval=1d"), {}, kFetchSeconds, options.http))
      .points;
}

SeriesData fetchWithVolume(std::string_view symbol, const Options& options) {
  // The tape announces how long its fetches may take at most, so each attempt has a bound.
  HTTPOptions http = options.http;
  // Lowers the limit but never raises it: a caller's 10 seconds stays 10, while 60 becomes 30.
  // longestFetchSeconds counts on this bound.
  http.exchangeSeconds = std::min(http.exchangeSeconds, kFetchSeconds);
  return readChart(HTTP::getJSON(chartURL(options, symbol, "?range=1y&interval=1d"), {}, kFetchSeconds, http));
}

// Must stay in step with fetchWithVolume, whose attempts are held to the same kFetchSeconds;
// refreshMarkets builds its announced time from it.
double longestFetchSeconds() { return HTTP::longestSend(HTTP::kGetRetries, kFetchSeconds); }

std::optional<NewSignal> signal(const SeriesSnapshot& snapshot, double threshold) {
  // Written as a negated comparison so that a NaN z-score, or a NaN threshold, gives no signal.
  // The size alone counts: -3.2 passes a threshold of 3.
  if (!(threshold <= std::abs(snapshot.zScore))) return std::nullopt;
  NewSignal signal;
  signal.sourceKind = "market";
  signal.sourceName = "Market tape";
  // Built from the symbol and the day of the last point only, so repeated calls on one day's data
  // give the same address.
  signal.url = "market://" + snapshot.symbol + "/" + TimeUtil::isoDay(snapshot.lastDate);
  // The verb carries the direction, so the figures are printed without a sign: a change of -0.034
  // reads "fell 3.4%". No change at all reads "rose 0.0%".
  signal.title = fmt::sprintf("%s %s %.1f%% in a day, a %.1f-sigma move (now %.2f)", snapshot.name,
                              snapshot.change1d >= 0 ? "rose" : "fell", std::abs(snapshot.change1d) * 100,
                              std::abs(snapshot.zScore), snapshot.last);
  signal.body = fmt::sprintf(
      "5-day change %+.1f%%, 20-day change %+.1f%%. Large market moves often price in news before it is widely "
      "reported.",
      snapshot.change5d * 100, snapshot.change20d * 100);
  signal.publishedAt = snapshot.lastDate;
  return signal;
}

}  // namespace MarketData

namespace VolumeAnalysis {

std::optional<Summary> summarise(const std::vector<double>& prices, const std::vector<double>& volumes) {
  const std::size_t m = std::min(prices.size(), volumes.size());
  // Besides asking for enough history, this keeps m - 21 below from wrapping round, as m is
  // unsigned.
  if (m < 22) return std::nullopt;
  // The newest m of each, indexed from 0.
  const double* p = prices.data() + (prices.size() - m);
  const double* v = volumes.data() + (volumes.size() - m);
  double average = 0;
  // Twenty sessions ending just before the newest, so a spike today does not raise the average it
  // is measured against. With m = 22 these are positions 1 to 20, and 21 is the newest.
  for (std::size_t j = m - 21; j <= m - 2; ++j) average += v[j];
  average /= 20;
  // This negated form also turns away NaN, as do the two like it below; each guards a division.
  if (!(average > 0)) return std::nullopt;
  const double base = p[m - 21];
  if (!(base > 0)) return std::nullopt;
  double total = 0, up = 0, flow = 0;
  // This window does include the newest session: with m = 22 it covers 2 to 21, and its first
  // comparison is with the base price at 1. An unchanged price adds to the total but to neither
  // side.
  for (std::size_t j = m - 20; j < m; ++j) {
    total += v[j];
    if (p[j] > p[j - 1]) {
      up += v[j];
      flow += v[j];
    } else if (p[j] < p[j - 1]) {
      flow -= v[j];
    }
  }
  if (!(total > 0)) return std::nullopt;
  // With 100 traded in each session and 12 up, 6 down and 2 flat days, relative is 1, upShare 1200
  // / 2000 = 0.6 and flow (1200 - 600) / 2000 = 0.3.
  return Summary{v[m - 1] / average, up / total, p[m - 1] / base - 1, flow / total};
}

std::string describe(std::string_view name, const Summary& s) {
  // Both bounds belong to the outer labels: exactly 1.5 is "heavy" and exactly 0.6 is "light".
  const char* label = s.relative >= 1.5 ? "heavy" : s.relative <= 0.6 ? "light" : "ordinary";
  // The two cases where price and flow disagree must come first, as the later test looks only at
  // the size of flow. A price change of 0.03 with a flow of -0.2 lacks participation; tested the
  // other way round, it would read as confirmed.
  const char* verdict = s.priceChange > 0.01 && s.flow < -0.1
                            ? "price is up but volume has favoured down days, so the advance lacks participation"
                        : s.priceChange < -0.01 && s.flow > 0.1
                            ? "price is down but volume has favoured up days, a sign of accumulation into weakness"
                        : std::abs(s.flow) > 0.1 ? "volume confirms the direction of price"
                                                 : "volume is evenly split and gives no lead";
  return fmt::sprintf(
      "%s volume: last session %.1f times its 20-session average (%s); %.0f%% of 20-session volume "
      "on up days; %s",
      std::string(name), s.relative, label, s.upShare * 100, verdict);
}

}  // namespace VolumeAnalysis

}  // namespace drovi
