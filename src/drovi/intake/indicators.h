#pragma once
// The economic indicators: eleven series of the FRED economic-data service that watch
// household, business and property stress. Indicators holds the fixed list, finds the
// user's key, fetches a series' observations since 2019 and turns a stored series into one
// line of text with a tone for the expert modules. The positioning refresh stores each
// series as "FRED:" followed by its id.
//
// The service is reached at its public address unless DROVI_FRED_URL names another base
// address (read on every request; trailing "/" dropped). The service takes its key only in
// the query; the HTTP helper's errors name the host, never the address, so no error or
// log line shows the key.
//
// Thread safety: stateless; the environment and the keychain are read on every use.

#include <optional>
#include <string>
#include <vector>

#include "drovi/json/json_value.h"
#include "drovi/net/http.h"
#include "drovi/records/usage.h"

namespace drovi {

struct Indicator {
  std::string id;        // the FRED series id
  std::string name;      // display name
  std::string module;    // the expert module it feeds: "distress" or "property"
  std::string unit;      // written straight after the value: "%", " points", " months" or ""
  double riseMeans = 1;  // +1 when a rise is bad news, -1 when a rise is good news

  bool operator==(const Indicator&) const = default;
};

// One series described: a line of text and a tone from -1 (bad news) to +1.
struct IndicatorReading {
  std::string text;
  double tone = 0;

  bool operator==(const IndicatorReading&) const = default;
};

namespace Indicators {

// The eleven series, in their fixed order.
const std::vector<Indicator>& all();

// The user's key, the first that applies: FRED_API_KEY when set (even empty); "" when
// DROVI_NO_KEYCHAIN is set; the keychain item "fred-key"; "".
std::string key();

// DROVI_FRED_URL without trailing "/", else "https://api.stlouisfed.org".
std::string baseURL();

// GET /fred/series/observations with series_id, api_key, file_type=json and
// observation_start=2019-01-01 (30 s), the answer through parse(). Sends whatever key it
// is given; throws what HTTP::getJSON throws.
std::vector<SeriesPoint> fetch(const Indicator& indicator, const std::string& key, const HTTPOptions& options = {});

// The points of an answer's "observations" array, in order: elements whose "date" reads as
// a date and whose "value" is a text that reads as a decimal number ("." marks a missing
// value and is skipped). Any other answer gives none.
std::vector<SeriesPoint> parse(const JSONValue& answer);

// One line and a tone for a series, oldest point first; none below 4 points. The text is
// "NAME: VALUE.2fUNIT as of DAY", then ", up|down|unchanged from EARLIER.2f a year earlier"
// when a reading at least 330 days older exists, then "; at the top of its range since
// 2019" (position >= 0.9) or "; at the bottom of its range since 2019" (<= 0.1). The tone is
// min(0.6 x position + 0.4, 1) x direction x riseMeans, direction -1 for a rise, +1 for a
// fall, 0 without a change or an earlier reading.
std::optional<IndicatorReading> describe(const Indicator& indicator, const std::vector<SeriesPoint>& points);

}  // namespace Indicators

}  // namespace drovi
