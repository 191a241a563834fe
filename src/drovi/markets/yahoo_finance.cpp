// The finance client's readings: movers, company readings, options readings, the
// options-implied odds of price questions and the stored JSON forms.
#include "drovi/markets/yahoo_finance.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "drovi/engine/finance_feeds.h"
#include "drovi/net/http.h"
#include "drovi/net/llm_error.h"
#include "drovi/platform/clock.h"
#include "drovi/platform/numbers.h"
#include "drovi/platform/regex.h"
#include "drovi/platform/text.h"
#include "drovi/records/time_util.h"

namespace drovi {

namespace {

// These spans are in seconds, matching the times they are added to or compared with: 7 days, 30
// days and 365 days.
constexpr double kWeek = 604'800;
constexpr double kMonth = 2'592'000;
constexpr double kYear = 31'536'000;
// A strike counts as near the money within 3% of the price on either side: at a price of 500,
// strikes from about 485 to 515.
constexpr double kNearMoney = 0.03;
// Each side of the chain must total at least this much before a put/call ratio is given. Below it
// a few contracts would swing the ratio.
constexpr double kLeastInterest = 500;

// The reply of one request, or none when it failed in any way (the finance client never
// reports its failures).
std::optional<JSONValue> ask(YahooSession& session, std::string_view path,
                             const std::map<std::string, std::string>& query, bool crumbed) {
  // Only ServiceError becomes none; an exception of another type still passes through to the
  // caller.
  try {
    return session.json(path, query, crumbed);
  } catch (const ServiceError&) {
    return std::nullopt;
  }
}

// A number of the service as a time since 1970, when it lies within the calendar's range.
std::optional<TimePoint> timeOf(const JSONValue& value) { return TimeUtil::usableTime(value.doubleValue()); }

// ---- Movers ----

std::optional<Mover> moverOf(const JSONValue& element) {
  // An element that is no object or has no symbol is dropped. The name falls back from the short
  // to the long name and then to the symbol, so a mover always has one, while price and change may
  // stay none.
  if (!element.objectValue()) return std::nullopt;
  std::optional<std::string> symbol = element["symbol"].stringValue();
  if (!symbol) return std::nullopt;
  Mover mover;
  mover.symbol = *symbol;
  if (auto name = element["shortName"].stringValue()) {
    mover.name = *name;
  } else if (auto longName = element["longName"].stringValue()) {
    mover.name = *longName;
  } else {
    mover.name = *symbol;
  }
  mover.price = element["regularMarketPrice"].doubleValue();
  // The service gives percent and the reading keeps a fraction: 2.5 becomes 0.025.
  if (auto percent = element["regularMarketChangePercent"].doubleValue()) mover.change = *percent / 100;
  return mover;
}

// Keeps the service's order and skips the elements that moverOf turns down, so one bad entry does
// not cost the rest.
std::vector<Mover> moversOf(const JSONValue::Array& elements) {
  std::vector<Mover> list;
  for (const JSONValue& element : elements) {
    if (auto mover = moverOf(element)) list.push_back(std::move(*mover));
  }
  return list;
}

std::vector<Mover> screener(YahooSession& session, const std::string& id) {
  const std::optional<JSONValue> reply =
      ask(session, "/v1/finance/screener/predefined/saved", {{"scrIds", id}, {"count", "8"}}, false);
  // A failed request gives an empty list, which callers can't tell from a screen with no results.
  if (!reply) return {};
  return moversOf((*reply)["finance"]["result"][0]["quotes"].arrayValue());
}

// ---- Options ----

double chainNumber(const JSONValue& value, double fallback) { return value.doubleValue().value_or(fallback); }

}  // namespace

// Any other action reads as "keeps", including the empty text that company() stores when the
// service names none.
std::string AnalystAction::verb() const {
  if (action == "up") return "upgrades";
  if (action == "down") return "downgrades";
  if (action == "init") return "starts covering";
  return "keeps";
}

// The mean of the places 1 to 5, weighted by the analysts in each. The counts run from strongBuy
// to strongSell, so a lower score is more favourable: {10, 20, 10, 0, 0} gives (10 + 40 + 30) / 40
// = 2.0. A list of another length, such as the empty one for a missing period, gives none.
std::optional<double> CompanyReading::score(const std::vector<std::int64_t>& counts) {
  if (counts.size() != 5) return std::nullopt;
  double total = 0, weighted = 0;
  for (std::size_t i = 0; i < 5; ++i) {
    const double count = static_cast<double>(counts[i]);
    total += count;
    weighted += count * static_cast<double>(i + 1);
  }
  // With no analysts at all the division would be 0 / 0.
  if (!(total > 0)) return std::nullopt;
  return weighted / total;
}

// Negative means opinion moved towards buying: 2.0 now against 2.3 a month ago gives -0.3. Both
// months must have a score.
std::optional<double> CompanyReading::scoreChange() const {
  const std::optional<double> now = score(ratings);
  const std::optional<double> before = score(ratingsMonthAgo);
  if (!now || !before) return std::nullopt;
  return *now - *before;
}

// Counted from when the reading was taken, not from the present. The floor of one day keeps the
// square roots below from reaching zero or a negative number at or after expiry.
double OptionsReading::days() const { return std::max((expiry - takenAt) / kSecondsPerDay, 1.0); }
// Scales the yearly volatility to the time left by the square root of time: 0.20 with 30 days to
// go gives 0.20 * sqrt(30 / 365), about 0.057, a move of 5.7%.
double OptionsReading::impliedMove() const { return impliedVol * std::sqrt(days() / 365); }
std::optional<double> OptionsReading::recentMove() const {
  if (!recentVol) return std::nullopt;
  return *recentVol * std::sqrt(days() / 365);
}
// Above 1 the options price in more movement than the recent past showed: 0.24 against 0.16 gives
// 1.5. A recent volatility of zero gives none, as it can't be a divisor.
std::optional<double> OptionsReading::fearRatio() const {
  if (!recentVol || !(*recentVol > 0)) return std::nullopt;
  return impliedVol / *recentVol;
}

// The chance that a lognormal price without drift ends above (or below) the level at the deadline,
// using the reading's implied volatility. With s = 100, level = 110, v = 0.2 and a quarter of a
// year, d is about -1.0 and the chance of ending above about 0.16; as a touch question it doubles
// to about 0.32.
std::optional<double> OptionsReading::probability(double level, bool above, TimePoint deadline,
                                                  std::optional<double> spot, bool touch, TimePoint now) const {
  // A given spot replaces the option instrument's own price. It must be in the same units as the
  // level, since only their ratio enters the formula.
  const double s = spot.value_or(price);
  const double t = (deadline - now) / kYear;
  const double v = impliedVol;
  // Written as negated comparisons so that NaN is turned down along with zero and negative values.
  // A deadline that has passed fails here through t.
  if (!(level > 0) || !(s > 0) || !(t > 0) || !(v > 0)) return std::nullopt;
  const double d = (std::log(s / level) - v * v * t / 2) / (v * std::sqrt(t));
  const double up = YahooFinance::normalCDF(d);
  const double chance = above ? up : 1 - up;
  if (!std::isfinite(chance)) return std::nullopt;
  if (!touch) return chance;
  // A level already reached at the start counts as touched, whatever the formula says.
  if (above ? s >= level : s <= level) return 1.0;
  // By the reflection principle, a driftless path touches a level about twice as often as it ends
  // beyond it. The doubling can pass 1 when the end chance is above one half, hence the cap.
  return std::min(1.0, 2 * chance);
}

namespace YahooFinance {

// Built once on first use and handed out by reference, so callers share one list. The last field
// is empty where no series is tied to the instrument.
const std::vector<OptionInstrument>& optionInstruments() {
  static const std::vector<OptionInstrument> list = {
      {"SPY", "S&P 500", "^GSPC"},
      {"QQQ", "Nasdaq 100", std::nullopt},
      {"IWM", "Small caps", std::nullopt},
      {"TLT", "Long Treasuries", std::nullopt},
      {"HYG", "High-yield bonds", "HYG"},
      {"GLD", "Gold", "GC=F"},
      {"USO", "Crude oil", "CL=F"},
      {"UNG", "Natural gas", "NG=F"},
      {"FXI", "China large caps", std::nullopt},
      {"EEM", "Emerging markets", std::nullopt},
      {"KRE", "Regional banks", std::nullopt},
      {"SMH", "Semiconductors", std::nullopt},
      {"XLE", "Energy", std::nullopt},
      {"IBIT", "Bitcoin", "BTC-USD"},
      {"FXE", "Euro", "EURUSD=X"},
  };
  return list;
}

// The order of rows matters, because implied() takes the first row with a matching word: "brent
// crude" must meet the brent row before the one for "crude". Both oil rows use the USO options but
// different price series. Words are lower case because they are matched against a lowercased
// question.
const std::vector<QuestionWords>& questionWords() {
  static const std::vector<QuestionWords> rows = {
      {{"s&p 500", "s&p500", "s&p", "spx"}, "SPY", "^GSPC"},
      {{"gold"}, "GLD", "GC=F"},
      {{"brent"}, "USO", "BZ=F"},
      {{"wti", "crude", "oil price", "barrel"}, "USO", "CL=F"},
      {{"natural gas", "henry hub"}, "UNG", "NG=F"},
      {{"bitcoin", "btc"}, "IBIT", "BTC-USD"},
      {{"eur/usd", "euro to", "euro against", "euro-dollar"}, "FXE", "EURUSD=X"},
  };
  return rows;
}

// Each list is filled on its own, so a failed request leaves that list empty and the others
// intact. Trending needs two steps: the first reply supplies only the symbols used here, and a
// second request fetches their names and prices.
MarketMovers movers(YahooSession& session) {
  MarketMovers reading;
  reading.takenAt = session.now();
  reading.gainers = screener(session, "day_gainers");
  reading.losers = screener(session, "day_losers");
  reading.active = screener(session, "most_actives");

  const std::optional<JSONValue> trending = ask(session, "/v1/finance/trending/US", {{"count", "12"}}, false);
  if (!trending) return reading;
  std::vector<std::string> symbols;
  for (const JSONValue& element : (*trending)["finance"]["result"][0]["quotes"].arrayValue()) {
    if (!element.objectValue()) continue;
    if (auto symbol = element["symbol"].stringValue()) symbols.push_back(std::move(*symbol));
  }
  // Without symbols there is nothing to ask quotes for.
  if (symbols.empty()) return reading;

  const std::optional<JSONValue> quotes =
      ask(session, "/v7/finance/quote", {{"symbols", text::joined(symbols, ",")}}, true);
  std::vector<Mover> quoted;
  if (quotes) quoted = moversOf((*quotes)["quoteResponse"]["result"].arrayValue());
  // Walks the trending symbols rather than the quotes, which keeps the trending order. A symbol
  // without a quote stays in the list, with itself as name and no price or change; after a failed
  // quote request that holds for all of them.
  for (const std::string& symbol : symbols) {
    const auto found = std::find_if(quoted.begin(), quoted.end(), [&](const Mover& m) { return m.symbol == symbol; });
    reading.trending.push_back(found != quoted.end() ? *found : Mover{symbol, symbol, std::nullopt, std::nullopt});
  }
  return reading;
}

std::optional<CompanyReading> company(const std::string& symbol, const std::string& name, YahooSession& session) {
  const std::optional<JSONValue> reply =
      ask(session, "/v10/finance/quoteSummary/" + HTTP::percentEncoded(symbol),
          {{"modules", "price,calendarEvents,recommendationTrend,upgradeDowngradeHistory"}}, true);
  if (!reply) return std::nullopt;
  // These are references into the reply, which therefore has to live until the end of the
  // function.
  const JSONValue& result = (*reply)["quoteSummary"]["result"][0];
  const JSONValue& price = result["price"];
  // A result without a price record that names a symbol is treated as no company at all.
  if (!result.objectValue() || !price.objectValue() || !price["symbol"].stringValue()) return std::nullopt;

  CompanyReading reading;
  reading.symbol = symbol;
  reading.name = price["shortName"].stringValue().value_or(name);
  // A missing quoteType compares unequal and so counts as not an equity.
  reading.isEquity = price["quoteType"].stringValue() == std::optional<std::string>("EQUITY");
  const TimePoint now = session.now();
  reading.takenAt = now;
  // Other instruments end here with only symbol, name and time filled in; the earnings and analyst
  // parts are read for equities alone.
  if (!reading.isEquity) return reading;
  // For an equity the caller's name wins over the service's short name, unless it is empty. For
  // anything else the caller's name is only the fallback.
  if (!name.empty()) reading.name = name;

  const JSONValue& earnings = result["calendarEvents"]["earnings"];
  if (earnings.objectValue()) {
    for (const JSONValue& element : earnings["earningsDate"].arrayValue()) {
      if (!element.objectValue()) continue;
      const std::optional<TimePoint> date = timeOf(element["raw"]);
      // Dates up to one day old still count, so a report due today is not lost once its hour has
      // passed. Of those left, the earliest is kept, whatever order they come in.
      if (!date || !(*date > now - kSecondsPerDay)) continue;
      if (!reading.earnings || *date < *reading.earnings) reading.earnings = date;
    }
    reading.earningsEstimated = earnings["isEarningsDateEstimate"].boolValue().value_or(false);
    reading.epsEstimate = earnings["earningsAverage"]["raw"].doubleValue();
  }

  // Takes the first trend entry of the given period. The order of the keys is the one score()
  // weights from 1 to 5, so it must not change. A missing count reads as 0, and a missing period
  // gives an empty list, for which score() gives none.
  const auto counts = [&](std::string_view period) -> std::vector<std::int64_t> {
    for (const JSONValue& element : result["recommendationTrend"]["trend"].arrayValue()) {
      if (!element.objectValue() || element["period"].stringValue() != std::optional<std::string>(period)) continue;
      std::vector<std::int64_t> list;
      for (const char* key : {"strongBuy", "buy", "hold", "sell", "strongSell"}) {
        list.push_back(element[key].intValue().value_or(0));
      }
      return list;
    }
    return {};
  };
  reading.ratings = counts("0m");
  reading.ratingsMonthAgo = counts("-1m");

  const TimePoint cutoff = now - kMonth;
  for (const JSONValue& element : result["upgradeDowngradeHistory"]["history"].arrayValue()) {
    if (!element.objectValue()) continue;
    const std::optional<TimePoint> date = timeOf(element["epochGradeDate"]);
    const std::optional<std::string> firm = element["firm"].stringValue();
    // Only dated actions with a named firm from the last 30 days are kept. Missing grades or a
    // missing action don't drop the entry; they become empty texts.
    if (!date || !firm || !(*date > cutoff)) continue;
    reading.actions.push_back({*firm, element["action"].stringValue().value_or(""),
                               element["fromGrade"].stringValue().value_or(""),
                               element["toGrade"].stringValue().value_or(""), *date});
  }
  // Newest first; the stable sort leaves actions with the same date in the service's order.
  std::stable_sort(reading.actions.begin(), reading.actions.end(),
                   [](const AnalystAction& a, const AnalystAction& b) { return a.date > b.date; });
  return reading;
}

// Turns a chain reply into a reading in three stages: choose an expiry about a month out, get its
// contracts, then take the median implied volatility of those near the money. The contracts
// callback is called at most once, and only when the reply in hand does not cover the chosen
// expiry.
std::optional<OptionsReading> readChain(const JSONValue& chain, const std::string& symbol, const std::string& name,
                                        const std::optional<std::string>& tracks, std::optional<double> recentVol,
                                        TimePoint now,
                                        const std::function<std::optional<JSONValue>(TimePoint expiry)>& contracts) {
  const JSONValue& record = chain["optionChain"]["result"][0];
  const std::optional<double> price = record["quote"]["regularMarketPrice"].doubleValue();
  if (!price || !(*price > 0)) return std::nullopt;

  std::optional<TimePoint> expiry;
  const TimePoint target = now + kMonth;
  for (const JSONValue& element : record["expirationDates"].arrayValue()) {
    const std::optional<TimePoint> date = timeOf(element);
    // Expiries within a week are passed over. Of the rest the one closest to 30 days out wins:
    // with 5, 12, 26 and 40 days on offer, 5 is dropped and 26 is chosen, being 4 days off. On a
    // tie the one listed first stays.
    if (!date || !(*date > now + kWeek)) continue;
    if (!expiry || std::abs(*date - target) < std::abs(*expiry - target)) expiry = date;
  }
  if (!expiry) return std::nullopt;

  JSONValue calls, puts;
  const JSONValue& first = record["options"][0];
  // The reply already holds the contracts of one expiry; if that is the chosen one, a second
  // request is spared.
  if (first["expirationDate"].doubleValue() == expiry) {
    calls = first["calls"];
    puts = first["puts"];
  } else {
    const std::optional<JSONValue> other = contracts(*expiry);
    if (!other) return std::nullopt;
    const JSONValue& set = (*other)["optionChain"]["result"][0]["options"][0];
    calls = set["calls"];
    puts = set["puts"];
  }

  const double years = (*expiry - now) / kYear;
  std::vector<double> vols;
  // Adds the implied volatility of each usable contract of one side to the shared list, so calls
  // and puts are pooled before the median is taken.
  const auto collect = [&](const JSONValue& side, bool call) {
    for (const JSONValue& element : side.arrayValue()) {
      const JSONValue::Object* object = element.objectValue();
      if (!object || object->empty()) continue;
      const std::optional<double> strike = element["strike"].doubleValue();
      // Far strikes are left out, as their premiums say less about the volatility at the current
      // price.
      if (!strike || std::abs(*strike / *price - 1) > kNearMoney || !(years > 0)) continue;
      const double bid = chainNumber(element["bid"], 0);
      const std::optional<double> askPrice = element["ask"].doubleValue();
      double premium = 0;
      // A proper two-sided quote gives the midpoint: 4.80 bid and 5.20 asked make 5.00. With no
      // bid, or an ask not above it, the last trade stands in, but only when it is less than a
      // week old; an older one would pair a stale premium with today's price.
      if (bid > 0 && askPrice && *askPrice > bid) {
        premium = (bid + *askPrice) / 2;
      } else {
        const std::optional<double> last = element["lastPrice"].doubleValue();
        const std::optional<TimePoint> traded = timeOf(element["lastTradeDate"]);
        if (!last || !(*last > 0) || !traded || !(now - *traded < kWeek)) continue;
        premium = *last;
      }
      // A premium that no volatility within the search range explains gives none and is left out.
      if (auto vol = impliedVolatility(premium, *price, *strike, years, call)) vols.push_back(*vol);
    }
  };
  collect(calls, true);
  collect(puts, false);
  // One contract alone is not enough to base a reading on.
  if (vols.size() < 2) return std::nullopt;
  std::sort(vols.begin(), vols.end());

  // Looks for at least one positive bid on a side. Both ratios below require this of calls and
  // puts alike, so a chain without live bids on either side yields no ratio, even though last
  // trades may still give a volatility.
  const auto quoted = [](const JSONValue& side) {
    for (const JSONValue& element : side.arrayValue()) {
      if (element["bid"].doubleValue().value_or(0) > 0) return true;
    }
    return false;
  };
  const bool bothQuoted = quoted(calls) && quoted(puts);
  const auto sum = [](const JSONValue& side, const char* key) {
    double total = 0;
    for (const JSONValue& element : side.arrayValue()) {
      if (!element.objectValue()) continue;
      if (auto value = element[key].doubleValue()) total += *value;
    }
    return total;
  };
  // Puts over calls, summed over all strikes of the expiry and not just those near the money:
  // 12,000 puts against 10,000 calls give 1.2. The minimum on each side also rules out a division
  // by zero.
  const auto ratio = [&](const char* key) -> std::optional<double> {
    const double callSum = sum(calls, key), putSum = sum(puts, key);
    if (!bothQuoted || !(callSum >= kLeastInterest) || !(putSum >= kLeastInterest)) return std::nullopt;
    const double r = putSum / callSum;
    if (!std::isfinite(r)) return std::nullopt;
    return r;
  };

  OptionsReading reading;
  reading.symbol = symbol;
  reading.name = name;
  reading.tracks = tracks;
  reading.price = *price;
  reading.expiry = *expiry;
  // The median, so a few odd contracts don't shift it. With an even count the upper of the two
  // middle values is taken: {0.18, 0.19, 0.21, 0.25} gives 0.21.
  reading.impliedVol = vols[vols.size() / 2];
  reading.recentVol = recentVol;
  reading.putCall = ratio("openInterest");
  reading.putCallVolume = ratio("volume");
  reading.takenAt = now;
  return reading;
}

std::optional<OptionsReading> options(const std::string& symbol, const std::string& name,
                                      const std::optional<std::string>& tracks, std::optional<double> recentVol,
                                      YahooSession& session) {
  const std::string path = "/v7/finance/options/" + HTTP::percentEncoded(symbol);
  const std::optional<JSONValue> chain = ask(session, path, {}, true);
  if (!chain) return std::nullopt;
  // The clock is read after the first reply has arrived, and that one time serves for the whole
  // reading. The callback asks the same path again, now with the expiry as its date.
  return readChain(*chain, symbol, name, tracks, recentVol, session.now(), [&](TimePoint expiry) {
    // Within the calendar's range, so the whole seconds fit a 64-bit integer.
    return ask(session, path, {{"date", std::to_string(static_cast<std::int64_t>(expiry))}}, true);
  });
}

// Written with erfc rather than 1 + erf, which keeps precision for large negative x, where the
// result is close to zero.
double normalCDF(double x) { return 0.5 * std::erfc(-x / std::sqrt(2.0)); }

// Inverts the Black-Scholes price with no interest or dividends. Spot 100, strike 100, a quarter
// of a year and a premium of 3.99 give a volatility of about 0.20.
std::optional<double> impliedVolatility(double premium, double spot, double strike, double years, bool call) {
  if (!(years > 0) || !(spot > 0) || !(strike > 0) || !std::isfinite(premium)) return std::nullopt;
  const double intrinsic = call ? spot - strike : strike - spot;
  // A solution exists only between these bounds: the premium must exceed what immediate exercise
  // would pay, and stay below the spot for a call or the strike for a put. A call with spot 100
  // and strike 97 must cost more than 3.
  if (intrinsic > 0 ? !(premium > intrinsic) : !(premium > 0)) return std::nullopt;
  if (call ? !(premium < spot) : !(premium < strike)) return std::nullopt;
  const auto model = [&](double vol) {
    const double s = vol * std::sqrt(years);
    const double d1 = (std::log(spot / strike) + s * s / 2) / s;
    return call ? spot * normalCDF(d1) - strike * normalCDF(d1 - s)
                : strike * normalCDF(s - d1) - spot * normalCDF(-d1);
  };
  double low = 0.01, high = 4.0;
  // Halving works because the model price rises with volatility. After 60 halvings the interval is
  // down to the precision of a double, so no tolerance test is needed.
  for (int step = 0; step < 60; ++step) {
    const double mid = (low + high) / 2;
    if (model(mid) > premium) {
      high = mid;
    } else {
      low = mid;
    }
  }
  const double vol = (low + high) / 2;
  // When the true value lies outside the interval, the search runs into one of its ends. Results
  // at the ends are therefore no solutions and are dropped.
  if (!(vol > 0.011 && vol < 3.9)) return std::nullopt;
  return vol;
}

std::vector<double> numbers(std::string_view input) {
  // The look-behind keeps digits inside a word or after a dot from starting a number. The grouped
  // form comes first among the alternatives, so "6,500" is read whole and not as 6.
  static const Regex pattern(R"((?<![\w.])\$?(\d{1,3}(?:,\d{3})+|\d+(?:\.\d+)?)\s*([kK]\b)?)");
  std::vector<double> values;
  for (const RegexMatch& match : pattern.findAll(input)) {
    std::string digits(match.text(1));
    const bool written = digits.find_first_of(",.") != std::string::npos;
    digits.erase(std::remove(digits.begin(), digits.end(), ','), digits.end());
    const std::optional<double> read = parseNumber<double>(digits);
    if (!read) continue;
    double value = *read;
    // The suffix means thousands: "$95k" gives 95000.
    if (match.has(2)) value *= 1000;
    // A bare whole number from 1900 to 2100 is taken for a year, as in "by 2026". A comma or a
    // decimal point marks it as an amount, so "2,000" is kept.
    if (value >= 1900 && value <= 2100 && !written) continue;
    values.push_back(value);
  }
  return values;
}

namespace {

// Whether a code point counts as part of a word.
bool isWordPoint(char32_t c) { return c == U'_' || text::isLetter(c) || text::isDecimalDigit(c) || text::isMark(c); }

// The code point that starts at byte `at` of `s`.
char32_t pointAt(std::string_view s, std::size_t at) {
  // Steps over UTF-8 continuation bytes (10xxxxxx), up to four bytes in all. The position must lie
  // inside the text.
  std::size_t end = at + 1;
  while (end < s.size() && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80 && end - at < 4) ++end;
  const std::u32string points = text::toUTF32(s.substr(at, end - at));
  return points.empty() ? U'\uFFFD' : points.front();
}

// The code point that ends right before byte `at` of `s`.
char32_t pointBefore(std::string_view s, std::size_t at) {
  // Needs `at` above 0; callers test this first, since nothing precedes the start of the text.
  std::size_t start = at - 1;
  while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && at - start < 4) --start;
  return pointAt(s, start);
}

// The end of the text ends a word too.
bool endsWord(std::string_view s, std::size_t at) { return at >= s.size() || !isWordPoint(pointAt(s, at)); }

bool isConsonant(char c) { return c >= 'a' && c <= 'z' && std::string_view("aeiou").find(c) == std::string_view::npos; }

}  // namespace

// Finds a word at the start of a word in the text, either exact or with a common English ending.
// "dip" is found in "dips" and "dipped" but not in "diploma", and "gold" not in "marigold". Case
// is not folded, so the text must already be in the word's case.
bool mentions(std::string_view text, std::string_view word) {
  if (word.empty()) return false;
  // A trailing blank in the word is itself the word's end, so "hit " matches neither "hits" nor
  // "hitting" and needs no check of what follows.
  const bool blankEnds = word.back() == ' ';
  // "under" also counts as the beginning of a longer word, such as "underneath".
  const bool prefix = word == "under";
  std::vector<std::string> inflections = {"s", "es", "d", "ed", "ing"};
  // English doubles a final consonant before these endings, as in "dipped" and "dipping".
  if (isConsonant(word.back())) {
    inflections.push_back(std::string(1, word.back()) + "ed");
    inflections.push_back(std::string(1, word.back()) + "ing");
  }
  // Each search resumes one byte further on, so a rejected occurrence does not hide a later good
  // one.
  for (std::size_t at = text.find(word); at != std::string_view::npos; at = text.find(word, at + 1)) {
    if (at > 0 && isWordPoint(pointBefore(text, at))) continue;
    if (blankEnds || prefix) return true;
    const std::size_t end = at + word.size();
    if (endsWord(text, end)) return true;
    const std::string_view rest = text.substr(end);
    for (const std::string& ending : inflections) {
      if (rest.starts_with(ending) && endsWord(text, end + ending.size())) return true;
    }
  }
  return false;
}

// Exact matching with the boundary rule of a regular expression's \b: each end of the match must
// lie between a word character and something else. For "AT" the neighbours must not be word
// characters, so "CAT" does not match. A word that begins or ends with a sign instead needs a word
// character next to that end.
bool wholeWord(std::string_view text, std::string_view word) {
  if (word.empty()) return false;
  const bool startsWord = isWordPoint(pointAt(word, 0));
  const bool endsWithWord = isWordPoint(pointBefore(word, word.size()));
  for (std::size_t at = text.find(word); at != std::string_view::npos; at = text.find(word, at + 1)) {
    const bool before = at > 0 && isWordPoint(pointBefore(text, at));
    const std::size_t end = at + word.size();
    const bool after = end < text.size() && isWordPoint(pointAt(text, end));
    if (before != startsWord && after != endsWithWord) return true;
  }
  return false;
}

// Reads a price question in plain words and puts odds on it. The words choose an instrument, its
// options reading supplies the volatility, and `spot` supplies the current price of the series the
// question is about. Any missing piece gives none.
std::optional<Implied> implied(
    std::string_view question, std::optional<TimePoint> deadline, const std::vector<OptionsReading>& options,
    const std::function<std::optional<std::pair<double, std::string>>(const std::string&)>& spot, TimePoint now) {
  static const std::vector<std::string_view> below = {"below",   "under",      "less than", "fall to",
                                                      "drop to", "lower than", "dip"};
  static const std::vector<std::string_view> anyTime = {"any trading day", "any day", "at any point", "at any time",
                                                        "ever "};
  static const std::vector<std::string_view> reach = {"reach",       "hit ",        "touch", "trade at",
                                                      "trade above", "trade below", "exceed"};
  static const std::vector<std::string_view> settle = {"close", "settle", "end "};

  if (!deadline || !(*deadline > now)) return std::nullopt;
  const std::string lower = text::lowercased(question);
  const auto any = [&](const auto& words) {
    return std::any_of(words.begin(), words.end(), [&](const auto& w) { return mentions(lower, w); });
  };
  const QuestionWords* row = nullptr;
  // The first matching row decides, even when a later one would match too.
  for (const QuestionWords& candidate : questionWords()) {
    if (any(candidate.words)) {
      row = &candidate;
      break;
    }
  }
  if (!row) return std::nullopt;
  const auto reading =
      std::find_if(options.begin(), options.end(), [&](const OptionsReading& r) { return r.symbol == row->option; });
  if (reading == options.end()) return std::nullopt;
  // Asked only once a row and its reading are found, so questions that can't be answered cost no
  // price lookup.
  const std::optional<std::pair<double, std::string>> start = spot(row->series);
  if (!start) return std::nullopt;
  const double s = start->first;

  std::optional<double> level;
  // Picks the number most likely to be the price level: within a factor of three of the current
  // price, and the nearest by ratio. With the S&P at 6000, "Will the S&P 500 close above 6,500 in
  // 2026?" offers 500, which is too small, and 6500; numbers() has already dropped the year.
  for (double value : numbers(question)) {
    if (!(value > s / 3 && value < 3 * s)) continue;
    if (!level || std::abs(std::log(value / s)) < std::abs(std::log(*level / s))) level = value;
  }
  if (!level) return std::nullopt;
  // Without a word for falling, the question is read as being about rising above the level.
  const bool above = !any(below);
  // "At any time" makes it a touch question outright. Words such as "reach" do so only when no
  // closing word is present: "reach 7,000" is a touch, "reach 7,000 at the close" is not.
  const bool touch = any(anyTime) || (any(reach) && !any(settle));
  // Level and start price are both in the series' units, while the volatility comes from the
  // options of the related instrument. That fits because volatility is relative: SPY's can serve
  // for a level of the index.
  const std::optional<double> probability = reading->probability(*level, above, *deadline, s, touch, now);
  if (!probability) return std::nullopt;
  return Implied{*probability, *level, above, touch, *reading, s, start->second};
}

std::string headlineFeed(const std::vector<std::string>& symbols) { return financeHeadlineFeed(symbols); }

// ---- Stored JSON form ----

namespace {

// Stored times count from 2001 and those in memory from 1970. needTime and maybeTime add the
// difference back, so all three must change together.
JSONValue storedTime(TimePoint t) { return JSONValue(t - kSince2001); }

// An absent value leaves its key out, and maybeNumber reads that back as none.
void setIf(JSONValue& object, const char* key, const std::optional<double>& value) {
  if (value) object.set(key, *value);
}

// A failed read of a stored document: the whole document counts as none.
struct Undecodable {};

// Throws for a key that is absent, unlike the [] lookup used by the maybe readers. The reference
// points into the document, which must outlive it.
const JSONValue& member(const JSONValue& object, const char* key) {
  const JSONValue::Object* members = object.objectValue();
  if (!members) throw Undecodable{};
  const auto found = members->find(key);
  if (found == members->end()) throw Undecodable{};
  return found->second;
}
std::string needString(const JSONValue& object, const char* key) {
  std::optional<std::string> text = member(object, key).stringValue();
  if (!text || member(object, key).kind() != JSONValue::Kind::String) throw Undecodable{};
  return *text;
}
double needNumber(const JSONValue& object, const char* key) {
  const JSONValue& value = member(object, key);
  if (value.kind() != JSONValue::Kind::Number) throw Undecodable{};
  return *value.doubleValue();
}
bool needBool(const JSONValue& object, const char* key) {
  const std::optional<bool> flag = member(object, key).boolValue();
  if (!flag) throw Undecodable{};
  return *flag;
}
TimePoint needTime(const JSONValue& object, const char* key) {
  // A number whose time falls outside the usable range spoils the document, just like a wrong
  // kind.
  const std::optional<TimePoint> t = TimeUtil::usableTime(needNumber(object, key) + kSince2001);
  if (!t) throw Undecodable{};
  return *t;
}
// A missing or null member reads as none; one of another kind spoils the document.
std::optional<double> maybeNumber(const JSONValue& object, const char* key) {
  const JSONValue& value = object[key];
  if (value.isNull()) return std::nullopt;
  if (value.kind() != JSONValue::Kind::Number) throw Undecodable{};
  return value.doubleValue();
}
std::optional<std::string> maybeString(const JSONValue& object, const char* key) {
  const JSONValue& value = object[key];
  if (value.isNull()) return std::nullopt;
  if (value.kind() != JSONValue::Kind::String) throw Undecodable{};
  return value.stringValue();
}
std::optional<TimePoint> maybeTime(const JSONValue& object, const char* key) {
  const std::optional<double> t = maybeNumber(object, key);
  if (!t) return std::nullopt;
  const std::optional<TimePoint> at = TimeUtil::usableTime(*t + kSince2001);
  if (!at) throw Undecodable{};
  return at;
}
const JSONValue::Array& needArray(const JSONValue& object, const char* key) {
  const JSONValue& value = member(object, key);
  if (value.kind() != JSONValue::Kind::Array) throw Undecodable{};
  return value.arrayValue();
}
std::vector<std::int64_t> needCounts(const JSONValue& object, const char* key) {
  std::vector<std::int64_t> counts;
  for (const JSONValue& element : needArray(object, key)) {
    if (element.kind() != JSONValue::Kind::Number) throw Undecodable{};
    const double n = *element.doubleValue();
    // Only whole numbers that fit a 64-bit integer are accepted; its limit is about 9.22e18, and
    // casting a larger double would be undefined. NaN fails the first test, as it equals nothing.
    if (n != std::trunc(n) || !(std::abs(n) < 9.2e18)) throw Undecodable{};
    counts.push_back(static_cast<std::int64_t>(n));
  }
  return counts;
}

Mover moverFrom(const JSONValue& o) {
  return Mover{needString(o, "symbol"), needString(o, "name"), maybeNumber(o, "price"), maybeNumber(o, "change")};
}
std::vector<Mover> moverList(const JSONValue& o, const char* key) {
  std::vector<Mover> list;
  for (const JSONValue& element : needArray(o, key)) list.push_back(moverFrom(element));
  return list;
}

// Only earnings and epsEstimate may be missing, matching what toJSON leaves out. The length of the
// counts is not checked here; score() answers none for lists that don't hold five.
CompanyReading companyFrom(const JSONValue& o) {
  CompanyReading r;
  r.symbol = needString(o, "symbol");
  r.name = needString(o, "name");
  r.isEquity = needBool(o, "isEquity");
  r.earnings = maybeTime(o, "earnings");
  r.earningsEstimated = needBool(o, "earningsEstimated");
  r.epsEstimate = maybeNumber(o, "epsEstimate");
  r.ratings = needCounts(o, "ratings");
  r.ratingsMonthAgo = needCounts(o, "ratingsMonthAgo");
  for (const JSONValue& a : needArray(o, "actions")) {
    r.actions.push_back({needString(a, "firm"), needString(a, "action"), needString(a, "from"), needString(a, "to"),
                         needTime(a, "date")});
  }
  r.takenAt = needTime(o, "takenAt");
  return r;
}

OptionsReading optionsFrom(const JSONValue& o) {
  OptionsReading r;
  r.symbol = needString(o, "symbol");
  r.name = needString(o, "name");
  r.tracks = maybeString(o, "tracks");
  r.price = needNumber(o, "price");
  r.expiry = needTime(o, "expiry");
  r.impliedVol = needNumber(o, "impliedVol");
  r.recentVol = maybeNumber(o, "recentVol");
  r.putCall = maybeNumber(o, "putCall");
  r.putCallVolume = maybeNumber(o, "putCallVolume");
  r.takenAt = needTime(o, "takenAt");
  return r;
}

// All or nothing: one unreadable element makes the whole list none. An empty array is still a
// valid, empty list, which callers can tell from a failed read.
template <class Record, class Read>
std::optional<std::vector<Record>> listFrom(const JSONValue& value, Read read) {
  if (value.kind() != JSONValue::Kind::Array) return std::nullopt;
  try {
    std::vector<Record> list;
    list.reserve(value.arrayValue().size());
    for (const JSONValue& element : value.arrayValue()) list.push_back(read(element));
    return list;
  } catch (const Undecodable&) {
    return std::nullopt;
  }
}

}  // namespace

JSONValue toJSON(const Mover& m) {
  JSONValue o = JSONValue::object({{"symbol", m.symbol}, {"name", m.name}});
  setIf(o, "price", m.price);
  setIf(o, "change", m.change);
  return o;
}

// All four lists are written even when empty, because moversFromJSON demands each key.
JSONValue toJSON(const MarketMovers& m) {
  const auto list = [](const std::vector<Mover>& movers) {
    JSONValue::Array array;
    for (const Mover& mover : movers) array.push_back(toJSON(mover));
    return JSONValue(std::move(array));
  };
  return JSONValue::object({{"gainers", list(m.gainers)},
                            {"losers", list(m.losers)},
                            {"active", list(m.active)},
                            {"trending", list(m.trending)},
                            {"takenAt", storedTime(m.takenAt)}});
}

JSONValue toJSON(const AnalystAction& a) {
  return JSONValue::object(
      {{"firm", a.firm}, {"action", a.action}, {"from", a.from}, {"to", a.to}, {"date", storedTime(a.date)}});
}

// Empty counts are written as empty arrays and not left out, since the reader requires those keys.
// Only the two optional earnings fields may be absent.
JSONValue toJSON(const CompanyReading& r) {
  const auto counts = [](const std::vector<std::int64_t>& list) {
    JSONValue::Array array;
    for (std::int64_t n : list) array.emplace_back(n);
    return JSONValue(std::move(array));
  };
  JSONValue::Array actions;
  for (const AnalystAction& a : r.actions) actions.push_back(toJSON(a));
  JSONValue o = JSONValue::object({{"symbol", r.symbol},
                                   {"name", r.name},
                                   {"isEquity", r.isEquity},
                                   {"earningsEstimated", r.earningsEstimated},
                                   {"ratings", counts(r.ratings)},
                                   {"ratingsMonthAgo", counts(r.ratingsMonthAgo)},
                                   {"actions", JSONValue(std::move(actions))},
                                   {"takenAt", storedTime(r.takenAt)}});
  if (r.earnings) o.set("earnings", storedTime(*r.earnings));
  setIf(o, "epsEstimate", r.epsEstimate);
  return o;
}

// The keys left out here when empty are exactly the ones optionsFrom reads with its maybe readers;
// a new optional field needs both sides.
JSONValue toJSON(const OptionsReading& r) {
  JSONValue o = JSONValue::object({{"symbol", r.symbol},
                                   {"name", r.name},
                                   {"price", r.price},
                                   {"expiry", storedTime(r.expiry)},
                                   {"impliedVol", r.impliedVol},
                                   {"takenAt", storedTime(r.takenAt)}});
  if (r.tracks) o.set("tracks", *r.tracks);
  setIf(o, "recentVol", r.recentVol);
  setIf(o, "putCall", r.putCall);
  setIf(o, "putCallVolume", r.putCallVolume);
  return o;
}

std::optional<MarketMovers> moversFromJSON(const JSONValue& value) {
  // A value that is no object also ends up here as none, since the first member lookup throws.
  try {
    MarketMovers m;
    m.gainers = moverList(value, "gainers");
    m.losers = moverList(value, "losers");
    m.active = moverList(value, "active");
    m.trending = moverList(value, "trending");
    m.takenAt = needTime(value, "takenAt");
    return m;
  } catch (const Undecodable&) {
    return std::nullopt;
  }
}

std::optional<std::vector<CompanyReading>> companiesFromJSON(const JSONValue& value) {
  return listFrom<CompanyReading>(value, companyFrom);
}

std::optional<std::vector<OptionsReading>> optionsFromJSON(const JSONValue& value) {
  return listFrom<OptionsReading>(value, optionsFrom);
}

}  // namespace YahooFinance

}  // namespace drovi
