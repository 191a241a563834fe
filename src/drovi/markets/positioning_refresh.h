#pragma once
// The refresh of the three slow data sets: the weekly futures positioning, the quarterly
// fund filings and the economic indicator series. Each runs at most once per UTC day unless
// forced (the settings keys "positioning.cot", "positioning.13f" and "indicators.fetched"
// hold the day of the last run that stored something), and only when it can: fund filings
// need a contact address with "@" (setting secContact), indicators need the economic-data
// key. The ingest cycle calls it unforced on every pass, the positioning command forced.
//
// Thread safety: runs on the calling thread, one request at a time.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "drovi/intake/indicators.h"
#include "drovi/markets/fund_filings.h"
#include "drovi/markets/futures_positioning.h"
#include "drovi/net/http.h"
#include "drovi/records/usage.h"

namespace drovi {

class Engine;

struct PositioningRefresh {
  std::int64_t markets = 0;   // futures markets whose fetch returned rows that were stored
  std::int64_t managers = 0;  // fund managers whose fetch returned rows that were stored
  // What went wrong, one text for each step that had a problem, in step order (futures,
  // filings, indicators); empty when nothing did.
  std::vector<std::string> problems;
  // The steps that ran (asked their service), and those of them that stored nothing because
  // the service failed.
  int sources = 0;
  int failedSources = 0;

  bool operator==(const PositioningRefresh&) const = default;
};

// The services the refresh asks; each one left empty (the default) is the real one, asked
// at its address from the environment with `http`.
struct PositioningServices {
  std::function<std::vector<PositionRow>(const FuturesMarket&, int weeks)> futures;
  std::function<std::vector<PositionRow>(const FundManager&, const std::string& contact)> filings;
  std::function<std::string()> indicatorKey = [] { return Indicators::key(); };
  std::function<std::vector<SeriesPoint>(const Indicator&, const std::string& key)> indicator;
  // The real services' requests: retry waits, and the HostReach of the pass the refresh
  // belongs to. Without one the refresh keeps its own, so that a service that cannot be
  // reached costs it one attempt, not one per market (net/host_reach.h).
  HTTPOptions http;
};

// The problem text when the contact holds a control character (stored before settings were
// checked): no filing is asked for with it.
inline constexpr const char* kContactUnusable =
    "the contact (secContact) holds a control character; set it again with drovi-settings";
// The problem text when indicators had a key but stored no series.
inline constexpr const char* kIndicatorsFailed = "the economic-data key was refused or the service did not answer";

// In order: the 17 futures markets (160 weeks each), the 10 fund managers with the trimmed
// contact, the 11 indicators stored as "FRED:" + id. The problems, one per step at most:
// futures markets whose fetch failed make "no futures market could be read: ERROR" when
// none was read, else "N of 17 futures markets could not be read: ERROR" (the first error);
// a filing error's description is the filings' problem (the last wins); indicators with a key
// and no series stored make kIndicatorsFailed; a contact with "@" that holds a control character
// (stored before settings were checked) asks for no filing and makes kContactUnusable, a failed
// step. A step counts as failed when it stored nothing
// and had a problem. Logs "Economic indicators: N series refreshed" when some were, then
// "Positioning: M futures markets, F fund filings refreshed" when M + F > 0. A day key is
// written only by a step that stored something. A write that fails (SQLiteError) is not
// counted and adds the step's problem "N ITEMS could not be stored: ERROR" (the first error);
// a step whose every write failed counts as failed. Never throws a database error.
PositioningRefresh refreshPositioning(Engine& engine, bool force, const PositioningServices& services = {});

}  // namespace drovi
