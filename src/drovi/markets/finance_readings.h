#pragma once
// The engine's finance readings: the market movers, the options readings of the 15 option
// instruments and the company readings of the watchlist's shares, kept as JSON documents in
// the settings table ("yahoo.movers", "yahoo.options", "yahoo.companies", each with its save
// time, seconds since 1970, under the key + ".at"), the signals made from them, and their
// readers. The ingest cycle refreshes them on every pass, the yahoo command when asked.
//
// Thread safety: any thread. A refresh asks the finance session one request at a time and
// writes its signals in one transaction; two overlapping refreshes are not excluded (the
// last save of a key wins).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "drovi/json/json_value.h"
#include "drovi/markets/yahoo_finance.h"
#include "drovi/records/signal.h"

namespace drovi {

class Engine;
class HostReach;
class Store;

// Refresh ages of the three documents, in seconds.
inline constexpr double kMoversAge = 3'300;
inline constexpr double kOptionsAge = 10'500;
inline constexpr double kCompaniesAge = 42'900;

// When the setting yahooExtras is on, renews each document older than its refresh age
// (every one when `force`): the movers when a reading has a gainer or a trending entry; the
// options readings of the instruments that give one, with their signals; the company
// readings (stored non-equities carried over and not asked again, watchlist symbols with
// "^" or "=" skipped), with the signals of the equities. A due step that brings nothing
// leaves the stored document and its time in place and logs one line saying so, unless the
// service refused the connection: the refresh is then one pass of the session (see
// YahooSession), whose other requests are skipped at once, and logs the one line
// "Yahoo Finance: " + the refusal + "; the rest of this refresh was skipped". The
// signals go in one transaction; returns how many rows were new ("Yahoo Finance: N new
// findings from options, earnings and analysts" logged when above 0). Never throws.
// The session's pass shares `hosts` (the caller's pass; null: one of its own) and tells its
// waits in the engine's log.
std::int64_t refreshYahoo(Engine& engine, bool force, YahooSession& session = YahooSession::shared(),
                          std::shared_ptr<HostReach> hosts = nullptr);

// The stored readings: the options readings (empty when none or unreadable), the equities
// among the company readings in stored order, the movers.
std::vector<OptionsReading> yahooOptions(Store& store);
std::vector<CompanyReading> yahooCompanies(Store& store);
std::optional<MarketMovers> yahooMovers(Store& store);

// The annualised standard deviation of the daily log changes of the series' stored closes
// (the last of each day, the newest 21 days among the newest 130 points; 365 days a year
// for symbols holding "BTC" and for "IBIT", else 252); none with fewer than 15 days or 10
// changes.
std::optional<double> recentVolatility(Store& store, std::string_view symbol);

// The signal of an options reading with a volatility premium (implied at least 1.6 times a
// positive recent volatility and at least 0.15), or for SPY, QQQ and IWM with a recent
// volatility and put/call open interest of at least 3; none otherwise.
std::optional<NewSignal> optionsSignal(const OptionsReading& reading);
// The earnings signal (a date within the next 7 days) and the signals of the upgrades and
// downgrades of the last 3 days, of one company reading at `now`.
std::vector<NewSignal> companySignals(const CompanyReading& reading, TimePoint now);

// Stores `document` under `key` and `now` under key + ".at"; writes nothing and returns
// false when the document cannot be written as JSON (a number that is not finite).
bool keepReading(Store& store, std::string_view key, const JSONValue& document, TimePoint now);
// `now` minus the time under key + ".at"; a missing or unreadable time counts as 0.
double readingAge(Store& store, std::string_view key, TimePoint now);

// `t` as "EEE d MMM" in locale en_GB and the local zone ("Mon 5 Jan"); "" for a time out
// of the calendar's range.
std::string dayText(TimePoint t);

}  // namespace drovi
