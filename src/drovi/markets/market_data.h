#pragma once
// MarketData: the market tape's fixed basket of series, the requests to the chart service
// (Yahoo Finance's chart interface, which needs no key), the snapshot of a stored price
// series and the market-tape signal of a large move. VolumeAnalysis: whether volume
// confirms a series' recent move.
//
// Requests are GETs through HTTP::getJSON without extra headers to the chart service's base
// address: "https://query1.finance.yahoo.com" unless DROVI_YAHOO_URL names another (tests
// point it at a loopback stub). A reply of the wrong shape is no error: it gives empty
// lists.
//
// Thread safety: no shared state; everything may run on any thread at once.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "drovi/net/http.h"
#include "drovi/records/market_snapshot.h"
#include "drovi/records/signal.h"
#include "drovi/records/usage.h"

namespace drovi {

namespace MarketData {

// Where the requests go.
struct Options {
  // The chart service's base address (no trailing "/").
  std::string chartAPI = "https://query1.finance.yahoo.com";
  // Retry waits and the size limit of replies.
  HTTPOptions http;

  // The defaults, with the base address replaced by DROVI_YAHOO_URL when that is set and
  // not empty (trailing "/" dropped).
  static Options fromEnvironment();
};

// Daily closes and volumes, oldest first; every volume point has a close at the same time.
struct SeriesData {
  std::vector<SeriesPoint> points;
  std::vector<VolumePoint> volumes;
};

// The chart address of `symbol`: base + "/v8/finance/chart/" + the symbol with every byte
// but ASCII letters and digits written "%XX" + `query`.
std::string chartURL(const Options& options, std::string_view symbol, std::string_view query);

// The display name the service knows for the symbol (its short name, else its long name,
// else the symbol asked for), or nothing when the request fails or the reply names no
// symbol. Never throws. 15-second time-out.
std::optional<std::string> lookup(std::string_view symbol, const Options& options = Options::fromEnvironment());
// Six months of daily closes ("?range=6mo&interval=1d", kFetchSeconds as its idle limit). Throws what HTTP::getJSON
// throws.
std::vector<SeriesPoint> fetch(std::string_view symbol, const Options& options = Options::fromEnvironment());
// The time-out of a fetch, in seconds: the idle limit, the limit for connecting, and the
// limit of each attempt's whole exchange of fetchWithVolume.
inline constexpr double kFetchSeconds = 30;

// One year of daily closes and volumes ("?range=1y&interval=1d", kFetchSeconds). Throws what
// HTTP::getJSON throws.
SeriesData fetchWithVolume(std::string_view symbol, const Options& options = Options::fromEnvironment());
// The longest one fetchWithVolume can take: its attempts at kFetchSeconds each and the wait
// between them.
double longestFetchSeconds();
// Reads a chart reply as fetchWithVolume does: a position counts when its time reads as a
// number and its close as a finite number; its volume joins when it reads as a number above
// 0 (text that does not read counts as 0). Never throws.
SeriesData readChart(const JSONValue& reply);

// The market-tape signal of a snapshot whose z-score reaches `threshold` in size (a z-score
// that is not a number reaches none): kind "market", name "Market tape", address
// "market://SYMBOL/yyyy-MM-dd" (the UTC day of the last point), so one series gives at most
// one signal a day.
std::optional<NewSignal> signal(const SeriesSnapshot& snapshot, double threshold);

}  // namespace MarketData

namespace VolumeAnalysis {

// Volume over the last 20 sessions against the price move.
struct Summary {
  double relative = 0;     // the newest volume over the average of the 20 before it
  double upShare = 0;      // the share of the last 20 sessions' volume traded on up days
  double priceChange = 0;  // the newest price against the one 20 sessions earlier, a fraction
  double flow = 0;         // up-day minus down-day volume over the total, -1 to 1

  bool operator==(const Summary&) const = default;
};

// From prices and volumes aligned at their newest end (oldest first); nothing with fewer
// than 22 of either, or when the average volume, the base price or the total volume is not
// above 0.
std::optional<Summary> summarise(const std::vector<double>& prices, const std::vector<double>& volumes);

// One sentence: the relative volume with "heavy", "light" or "ordinary", the up-day share
// and whether volume confirms the move.
std::string describe(std::string_view name, const Summary& summary);

}  // namespace VolumeAnalysis

}  // namespace drovi
