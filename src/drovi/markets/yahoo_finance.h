#pragma once
// YahooFinance: the finance client's readings through the paced YahooSession
// (yahoo_session.h): the day's market movers, one company's calendar and analyst ratings,
// one instrument's near-the-money options; the options-implied odds of a price question;
// the address of the service's headline feed; and the stored JSON form of every record.
//
// Stored form: one object per record, keys the field names, optional fields left out when
// absent (a null reads as absent), times as seconds since 2001-01-01 00:00:00 UTC. A
// document in which a record lacks a required key, or holds one of the wrong kind, does not
// decode at all (the readers give none).
//
// The readings never throw: a failed request gives an empty list, a list without prices or
// no reading, without a log line. Numbers from the service count only when finite, and times
// only within the calendar's range.
//
// Thread safety: no state of its own; the tables are built once and then only read.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "drovi/json/json_value.h"
#include "drovi/markets/yahoo_session.h"
#include "drovi/platform/clock.h"

namespace drovi {

// Seconds from 1970-01-01 to 2001-01-01 (UTC): the offset of the stored times.
inline constexpr double kSince2001 = 978'307'200;

// One symbol of a movers list.
struct Mover {
  std::string symbol;
  std::string name;  // short name, else long name, else the symbol
  std::optional<double> price;
  std::optional<double> change;  // the day's change as a fraction (5.2 % is 0.052)

  bool operator==(const Mover&) const = default;
};

// One reading of the day's movers.
struct MarketMovers {
  std::vector<Mover> gainers;   // screener "day_gainers"
  std::vector<Mover> losers;    // screener "day_losers"
  std::vector<Mover> active;    // screener "most_actives"
  std::vector<Mover> trending;  // the US trending symbols, in the service's order
  TimePoint takenAt = 0;

  bool operator==(const MarketMovers&) const = default;
};

// One change of an analyst's rating.
struct AnalystAction {
  std::string firm;
  std::string action;  // "up", "down", "init" or another code; "" when none
  std::string from;
  std::string to;
  TimePoint date = 0;

  bool operator==(const AnalystAction&) const = default;
  // "upgrades", "downgrades", "starts covering", else "keeps" (exact comparison).
  std::string verb() const;
};

// One company's reading.
struct CompanyReading {
  std::string symbol;
  std::string name;
  bool isEquity = false;
  std::optional<TimePoint> earnings;  // the earliest announced date less than a day past
  bool earningsEstimated = false;
  std::optional<double> epsEstimate;
  std::vector<std::int64_t> ratings;          // strong buy, buy, hold, sell, strong sell
  std::vector<std::int64_t> ratingsMonthAgo;  // the same a month before
  std::vector<AnalystAction> actions;         // the last 30 days, newest first
  TimePoint takenAt = 0;

  bool operator==(const CompanyReading&) const = default;

  // The mean rating, 1 strong buy to 5 strong sell, of exactly five counts with a positive
  // total (summed as doubles, so no count can overflow the sum); none otherwise.
  static std::optional<double> score(const std::vector<std::int64_t>& counts);
  std::optional<double> score() const { return score(ratings); }
  // score() minus the score a month ago, when both exist.
  std::optional<double> scoreChange() const;
};

// One instrument's options reading.
struct OptionsReading {
  std::string symbol;
  std::string name;
  std::optional<std::string> tracks;  // the tape series the instrument follows
  double price = 0;
  TimePoint expiry = 0;
  double impliedVol = 0;  // annualised, a fraction
  std::optional<double> recentVol;
  std::optional<double> putCall;        // puts' open interest over calls'
  std::optional<double> putCallVolume;  // puts' volume over calls'
  TimePoint takenAt = 0;

  bool operator==(const OptionsReading&) const = default;

  // Days from takenAt to expiry, at least 1.
  double days() const;
  // The one-sigma moves to expiry, as fractions of the price.
  double impliedMove() const;
  std::optional<double> recentMove() const;
  // impliedVol over a positive recentVol.
  std::optional<double> fearRatio() const;
  // The driftless lognormal chance of ending above (or below) `level` at `deadline`, or with
  // `touch` of reaching it before; from `spot` (the reading's price when none) at `now`.
  std::optional<double> probability(double level, bool above, TimePoint deadline, std::optional<double> spot,
                                    bool touch, TimePoint now) const;
};

namespace YahooFinance {

// One option instrument: its ticker, display name and the tape series it follows.
struct OptionInstrument {
  std::string_view symbol;
  std::string_view name;
  std::optional<std::string_view> tracks;
};
// The 15 instruments whose options the refresh reads, in their fixed order.
const std::vector<OptionInstrument>& optionInstruments();

// One row of the instrument words of price questions.
struct QuestionWords {
  std::vector<std::string> words;
  std::string option;
  std::string series;
};
// The 7 rows, in the order that decides when a question names several.
const std::vector<QuestionWords>& questionWords();

// The options-implied odds of a price question.
struct Implied {
  double probability = 0;
  double level = 0;
  bool above = true;
  bool touch = false;
  OptionsReading reading;
  double spot = 0;
  std::string seriesName;

  bool operator==(const Implied&) const = default;
};

// The readings. Each never throws.
MarketMovers movers(YahooSession& session = YahooSession::shared());
std::optional<CompanyReading> company(const std::string& symbol, const std::string& name,
                                      YahooSession& session = YahooSession::shared());
std::optional<OptionsReading> options(const std::string& symbol, const std::string& name,
                                      const std::optional<std::string>& tracks, std::optional<double> recentVol,
                                      YahooSession& session = YahooSession::shared());

// Reads a chain reply (and, when its first option set has another expiry, fetches that
// expiry's contracts through `contracts`) into a reading taken at `now`. Exposed for tests.
std::optional<OptionsReading> readChain(const JSONValue& chain, const std::string& symbol, const std::string& name,
                                        const std::optional<std::string>& tracks, std::optional<double> recentVol,
                                        TimePoint now,
                                        const std::function<std::optional<JSONValue>(TimePoint expiry)>& contracts);

// The volatility at which the Black-Scholes price (no rates, no dividends) of one contract
// equals `premium`: 60 bisection steps between 0.01 and 4.0; none when a guard fails or the
// result is not strictly between 0.011 and 3.9.
std::optional<double> impliedVolatility(double premium, double spot, double strike, double years, bool call);

// The standard normal distribution function.
double normalCDF(double x);

// The amounts written in `text`, in order (years 1900-2100 without "," or "." dropped).
std::vector<double> numbers(std::string_view text);

// True when the lower-case `text` holds `word` where a word starts and, unless `word` ends in
// a blank, where one ends or before a plain inflection (-s, -es, -d, -ed, -ing, the last
// consonant doubled before -ed or -ing). "under" counts as a prefix.
bool mentions(std::string_view text, std::string_view word);
// True when `text` holds `word` (case-sensitive) between two word boundaries, as the regular
// expression \b WORD \b (metacharacters escaped) finds it.
bool wholeWord(std::string_view text, std::string_view word);

// The options-implied odds of a price question, or none (see the rules in the source).
// `spot` is called at most once, with a series symbol; it gives the newest price and the
// series' display name, or none.
std::optional<Implied> implied(
    std::string_view question, std::optional<TimePoint> deadline, const std::vector<OptionsReading>& options,
    const std::function<std::optional<std::pair<double, std::string>>(const std::string&)>& spot, TimePoint now);

// The headline-feed address for the symbols: DROVI_YAHOO_FEED_URL (else
// https://feeds.finance.yahoo.com) + "/rss/2.0/headline?s=" + the joined symbols
// percent-encoded (comma kept) + "&region=US&lang=en-US".
std::string headlineFeed(const std::vector<std::string>& symbols);

// ---- Stored JSON form ----
JSONValue toJSON(const Mover& value);
JSONValue toJSON(const MarketMovers& value);
JSONValue toJSON(const AnalystAction& value);
JSONValue toJSON(const CompanyReading& value);
JSONValue toJSON(const OptionsReading& value);
std::optional<MarketMovers> moversFromJSON(const JSONValue& value);
std::optional<std::vector<CompanyReading>> companiesFromJSON(const JSONValue& value);
std::optional<std::vector<OptionsReading>> optionsFromJSON(const JSONValue& value);

}  // namespace YahooFinance

}  // namespace drovi
