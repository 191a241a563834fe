/*
 * Takes an economic series from a web request to one line of text with a signed tone. A caller
 * passes an entry of the fixed list and a key to fetch, which sends one GET and hands the JSON to
 * parse; describe later works on the points alone, without any request. Points must reach describe
 * oldest first, because it takes the last one as the latest and walks backwards from there, while
 * parse keeps the order of the answer and does not sort.
 */
#include "drovi/intake/indicators.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "drovi/net/service_address.h"
#include "drovi/platform/numbers.h"
#include "drovi/providers/keychain.h"
#include "drovi/records/time_util.h"

namespace drovi::Indicators {

namespace {

// A reading this far back (330 days) counts as a year earlier.
constexpr double kYearBack = 28'512'000;

// The whole text as a finite decimal number, or none.
// One leading "+" is dropped first.
std::optional<double> decimal(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  return parseNumber<double>(text);
}

std::string formatted(const char* format, double value) {
  // A value whose text needs more than 63 characters is cut short by snprintf, not written past
  // the buffer.
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, format, value);
  return buffer;
}

}  // namespace

const std::vector<Indicator>& all() {
  // Built once, on the first call, so the returned reference stays valid for later callers.
  static const std::vector<Indicator> list = {
      {"DRCCLACBS", "Credit-card delinquency rate", "distress", "%", 1},
      {"DRCLACBS", "Consumer-loan delinquency rate", "distress", "%", 1},
      {"DRBLACBS", "Business-loan delinquency rate", "distress", "%", 1},
      {"DRCRELEXFACBS", "Commercial property loan delinquency rate", "distress", "%", 1},
      {"CORCCACBS", "Credit-card charge-off rate", "distress", "%", 1},
      {"BAMLH0A0HYM2", "High-yield bond spread", "distress", " points", 1},
      {"DRSFRMACBS", "Home-mortgage delinquency rate", "property", "%", 1},
      {"MORTGAGE30US", "30-year mortgage rate", "property", "%", 1},
      {"CSUSHPINSA", "US house-price index (Case-Shiller)", "property", "", -1},
      {"MSACSR", "Months of new-home supply", "property", " months", 1},
      {"HOUST", "Housing starts (thousands, annual rate)", "property", "", -1},
  };
  return list;
}

std::string key() {
  // The variable when set, even to the empty text; else the keychain item.
  std::optional<Keychain::FoundKey> found = Keychain::lookUp(KeyVariables::fred, Keychain::EmptyVariable::counts);
  return found ? std::move(found->value) : std::string();
}

std::string baseURL() { return serviceAddress("DROVI_FRED_URL", "https://api.stlouisfed.org"); }

std::vector<SeriesPoint> fetch(const Indicator& indicator, const std::string& key, const HTTPOptions& options) {
  const std::string url =
      baseURL() + "/fred/series/observations?" +
      HTTP::queryString(
          {{"series_id", indicator.id}, {"api_key", key}, {"file_type", "json"}, {"observation_start", "2019-01-01"}});
  // An exception from getJSON passes through, but an answer of the wrong shape gives an empty
  // vector, just like a series without observations.
  return parse(HTTP::getJSON(url, {}, 30, options));
}

std::vector<SeriesPoint> parse(const JSONValue& answer) {
  std::vector<SeriesPoint> points;
  const JSONValue& observations = answer["observations"];
  if (observations.kind() != JSONValue::Kind::Array) return points;
  for (const JSONValue& observation : observations.arrayValue()) {
    const std::optional<std::string> date = observation["date"].stringValue();
    const std::optional<std::string> value = observation["value"].stringValue();
    if (!date || !value) continue;
    const std::optional<TimePoint> t = TimeUtil::parseDate(*date);
    const std::optional<double> number = decimal(*value);
    // A row is dropped whole when either half is unreadable, so the points may have gaps and
    // describe has to compare by time, not by index.
    if (!t || !number) continue;
    points.push_back({*t, *number});
  }
  return points;
}

std::optional<IndicatorReading> describe(const Indicator& indicator, const std::vector<SeriesPoint>& points) {
  if (points.size() < 4) return std::nullopt;
  const SeriesPoint& latest = points.back();
  std::optional<SeriesPoint> earlier;
  // Walking from the newest point finds the youngest one that is old enough. With quarterly points
  // and a latest of 2024-04-01, 2023-07-01 is only 275 days back and is passed over; 2023-04-01,
  // at 366 days, is taken.
  for (auto it = points.rbegin(); it != points.rend(); ++it) {
    if (it->t <= latest.t - kYearBack) {
      earlier = *it;
      break;
    }
  }
  const auto [low, high] = std::minmax_element(
      points.begin(), points.end(), [](const SeriesPoint& a, const SeriesPoint& b) { return a.value < b.value; });
  // Where the latest value lies between the lowest (0) and the highest (1): with 2 and 6 as the
  // ends, a latest of 5 gives 0.75. A flat series takes the middle, which avoids dividing zero by
  // zero.
  const double position = low->value < high->value ? (latest.value - low->value) / (high->value - low->value) : 0.5;

  IndicatorReading reading;
  reading.text =
      indicator.name + ": " + formatted("%.2f", latest.value) + indicator.unit + " as of " + TimeUtil::isoDay(latest.t);
  double direction = 0;
  if (earlier) {
    const double change = latest.value - earlier->value;
    const char* word = change > 0 ? "up" : change < 0 ? "down" : "unchanged";
    reading.text += std::string(", ") + word + " from " + formatted("%.2f", earlier->value) + " a year earlier";
    direction = change > 0 ? -1 : change < 0 ? 1 : 0;
  }
  if (position >= 0.9) {
    // The year in these texts matches observation_start in fetch, so the two must change together.
    reading.text += "; at the top of its range since 2019";
  } else if (position <= 0.1) {
    reading.text += "; at the bottom of its range since 2019";
  }
  // The position sets the strength, from 0.4 at the bottom to 1 at the top, and the other two
  // factors set the sign. A rise to position 0.75 with riseMeans 1 gives 0.85 x -1 x 1 = -0.85.
  reading.tone = std::min(0.6 * position + 0.4, 1.0) * direction * indicator.riseMeans;
  if (reading.tone == 0) reading.tone = 0;  // no negative zero
  return reading;
}

}  // namespace drovi::Indicators
