/*
 * Turns weekly positioning reports into rows, a measure of the speculators' stance, and a sentence
 * about it. fetch builds a query for one market and hands the JSON reply to readReports, which
 * makes two rows per usable report. summarise takes such rows in any order, keeps the speculators'
 * and sorts them by date itself, and describe words its result. The steps share no state, so rows
 * kept from earlier fetches can be summarised without a request.
 */
#include "drovi/markets/futures_positioning.h"

#include <fmt/printf.h>

#include <algorithm>
#include <cmath>
#include <string_view>

#include "drovi/net/service_address.h"
#include "drovi/records/time_util.h"

namespace drovi::FuturesPositioning {

namespace {

constexpr double kTimeout = 40;
constexpr size_t kFewestReports = 8;

// Must name each field readReports reads: a count left out here would silently read as 0, and a
// missing date or open interest would drop the report.
const char* const kSelect =
    "report_date_as_yyyy_mm_dd,open_interest_all,noncomm_positions_long_all,noncomm_positions_short_all,"
    "comm_positions_long_all,comm_positions_short_all";

double countOf(const JSONValue& report, std::string_view field) { return report[field].doubleValue().value_or(0); }

}  // namespace

Options Options::fromEnvironment() {
  Options options;
  options.api = serviceAddress("DROVI_CFTC_URL", options.api);
  return options;
}

const std::vector<FuturesMarket>& markets() {
  // Built once, on the first call, and alive until the program ends, so callers may keep the
  // reference.
  static const std::vector<FuturesMarket> list = {
      {"13874A", "S&P 500 futures", "^GSPC"},    {"209742", "Nasdaq 100 futures", ""},
      {"1170E1", "VIX futures", "^VIX"},         {"043602", "10-year Treasury futures", "^TNX"},
      {"042601", "2-year Treasury futures", ""}, {"098662", "US dollar index futures", "DX-Y.NYB"},
      {"099741", "Euro futures", "EURUSD=X"},    {"097741", "Yen futures", "JPY=X"},
      {"096742", "Sterling futures", ""},        {"088691", "Gold futures", "GC=F"},
      {"084691", "Silver futures", ""},          {"085692", "Copper futures", "HG=F"},
      {"067651", "WTI crude futures", "CL=F"},   {"023651", "Natural gas futures", "NG=F"},
      {"001602", "Wheat futures", "ZW=F"},       {"002602", "Corn futures", ""},
      {"133741", "Bitcoin futures", "BTC-USD"},
  };
  return list;
}

std::vector<PositionRow> fetch(const std::string& code, const std::string& name, int weeks, const Options& options) {
  // The descending order makes the limit keep the newest reports; without it the limit could cut
  // off recent weeks.
  const std::string url = options.api + "/resource/6dca-aqww.json?" +
                          HTTP::queryString({{"$where", "cftc_contract_market_code='" + code + "'"},
                                             {"$order", "report_date_as_yyyy_mm_dd DESC"},
                                             {"$limit", std::to_string(weeks)},
                                             {"$select", kSelect}});
  return readReports(HTTP::getJSON(url, {}, kTimeout, options.http), name);
}

std::vector<PositionRow> readReports(const JSONValue& reply, const std::string& name) {
  std::vector<PositionRow> rows;
  for (const JSONValue& report : reply.arrayValue()) {
    const auto date = report["report_date_as_yyyy_mm_dd"].stringValue();
    const std::optional<TimePoint> asOf = date ? TimeUtil::parseDate(*date) : std::nullopt;
    if (!asOf) continue;
    // doubleValue reads only finite numbers: a report whose open interest is "NaN" is
    // skipped like one without, and a count that is not finite counts 0.
    const std::optional<double> openInterest = report["open_interest_all"].doubleValue();
    if (!openInterest) continue;
    // Both rows carry the report's whole open interest as size, which summarise divides by. The
    // holder's text must stay the one summarise filters on.
    rows.push_back({"cot", "speculators", name, *asOf, countOf(report, "noncomm_positions_long_all"),
                    countOf(report, "noncomm_positions_short_all"), *openInterest});
    rows.push_back({"cot", "hedgers", name, *asOf, countOf(report, "comm_positions_long_all"),
                    countOf(report, "comm_positions_short_all"), *openInterest});
  }
  return rows;
}

std::optional<Summary> summarise(const std::string& market, const std::vector<PositionRow>& rows) {
  std::vector<PositionRow> used;
  for (const PositionRow& row : rows) {
    if (row.holder == "speculators" && row.size > 0) used.push_back(row);
  }
  std::stable_sort(used.begin(), used.end(),
                   [](const PositionRow& a, const PositionRow& b) { return a.asOf < b.asOf; });
  // Also guards the steps below: the report before the newest exists, and the percentile's divisor
  // is at least 7.
  if (used.size() < kFewestReports) return std::nullopt;
  std::vector<double> nets;
  nets.reserve(used.size());
  for (const PositionRow& row : used) nets.push_back((row.longs - row.shorts) / row.size);
  Summary summary;
  summary.market = market;
  summary.asOf = used.back().asOf;
  summary.net = nets.back();
  summary.weekChange = nets.back() - nets[nets.size() - 2];
  const auto below = std::count_if(nets.begin(), nets.end(), [&](double net) { return net < summary.net; });
  // The newest report is never strictly below itself, so it is left out of the divisor too. With 8
  // reports and 6 lower nets this gives 6/7, about 0.86; ties do not count as below.
  summary.percentile = static_cast<double>(below) / static_cast<double>(nets.size() - 1);
  summary.weeks = static_cast<int>(used.size());
  return summary;
}

std::string describe(const Summary& s) {
  const std::string weeks = std::to_string(s.weeks);
  std::string crowding;
  // A high percentile with a net short position means the shorts have shrunk, not that longs are
  // crowded: a net of -0.02 above all earlier ones reads "the least short".
  if (s.percentile >= 0.9) {
    crowding = s.net >= 0 ? ", near the most long in " + weeks + " weeks (crowded)"
                          : ", the least short in " + weeks + " weeks";
  } else if (s.percentile <= 0.1) {
    crowding = s.net < 0 ? ", near the most short in " + weeks + " weeks (crowded)"
                         : ", the least long in " + weeks + " weeks";
  }
  std::string weekly;
  // Changes under 2 points of open interest go unmentioned. The word carries the direction, so the
  // number is printed without a sign: a net going from -0.10 to -0.05 reads "adding 5.0 points",
  // although the position is still short.
  if (std::fabs(s.weekChange) >= 0.02) {
    weekly = fmt::sprintf(", %s %.1f points on the week", s.weekChange > 0 ? "adding" : "cutting",
                          std::fabs(s.weekChange) * 100);
  }
  return fmt::sprintf(
      "%s: large speculators %s by %.0f%% of open interest, more long than in %.0f%% of the past %d weeks%s%s (as of "
      "%s)",
      s.market, s.net >= 0 ? "net long" : "net short", std::fabs(s.net) * 100, s.percentile * 100, s.weeks, crowding,
      weekly, TimeUtil::isoDay(s.asOf));
}

}  // namespace drovi::FuturesPositioning
