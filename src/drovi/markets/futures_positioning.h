#pragma once
// FuturesPositioning: the weekly Commitments of Traders report of the CFTC (the legacy
// report, futures only) for a fixed table of 17 futures markets, from the CFTC's open-data
// interface, which needs no key. Each weekly report of a market gives two rows of kind
// "cot": the large speculators (the report's non-commercial traders) and the hedgers (its
// commercial traders). `summarise` measures how net long or short the speculators are
// against their own history and `describe` says it in one sentence.
//
// Requests go to the open-data service's base address: "https://publicreporting.cftc.gov"
// unless DROVI_CFTC_URL names another (tests point it at a loopback stub).
//
// Thread safety: no shared state; everything may run on any thread at once.

#include <optional>
#include <string>
#include <vector>

#include "drovi/json/json_value.h"
#include "drovi/net/http.h"
#include "drovi/records/usage.h"

namespace drovi {

// One futures market followed: the exchange's contract code, the name its rows carry as
// asset, and the tape symbol of the same market ("" when the tape has none).
struct FuturesMarket {
  std::string code;
  std::string name;
  std::string symbol;
};

namespace FuturesPositioning {

// Where the requests go.
struct Options {
  // The open-data service's base address (no trailing "/").
  std::string api = "https://publicreporting.cftc.gov";
  // Retry waits and the size limit of replies.
  HTTPOptions http;

  // The defaults, with the base address replaced by DROVI_CFTC_URL when that is set.
  static Options fromEnvironment();
};

// How the speculators stand in a market's newest report against its earlier ones.
struct Summary {
  std::string market;
  TimePoint asOf = 0;     // the newest report's date
  double net = 0;         // (long - short) / open interest in the newest report, -1 to 1
  double weekChange = 0;  // `net` minus the report before's
  double percentile = 0;  // the share of the other reports whose net lies strictly below
  int weeks = 0;          // the reports used

  bool operator==(const Summary&) const = default;
};

// The seventeen futures markets, in their fixed order.
const std::vector<FuturesMarket>& markets();

// The newest `weeks` weekly reports of one market (40 s time-out): two rows per report,
// newest report first. Throws what HTTP::getJSON throws; a reply of the wrong shape gives
// fewer rows (readReports).
std::vector<PositionRow> fetch(const std::string& code, const std::string& name, int weeks,
                               const Options& options = Options::fromEnvironment());

// The rows of a reply: for each element of the array, in order, that has a readable
// "report_date_as_yyyy_mm_dd" and a finite open interest ("open_interest_all"), the
// speculators' row then the hedgers'; a missing or unreadable position count is 0.
std::vector<PositionRow> readReports(const JSONValue& reply, const std::string& name);

// The summary of a market's rows (any order, both holders mixed): the speculators' rows
// with open interest above 0, oldest first (stable); nothing with fewer than 8.
std::optional<Summary> summarise(const std::string& market, const std::vector<PositionRow>& rows);

// One sentence: "M: large speculators net long by 12% of open interest, more long than in
// 80% of the past 160 weeks[, crowding][, weekly change] (as of yyyy-MM-dd)".
std::string describe(const Summary& summary);

}  // namespace FuturesPositioning

}  // namespace drovi
