// The engine's finance readings: refresh, stored documents, readers and signals.
#include "drovi/markets/finance_readings.h"

#include <fmt/printf.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>
#include <memory>
#include <unordered_set>

#include "drovi/database/series_store.h"
#include "drovi/database/settings_store.h"
#include "drovi/database/signal_store.h"
#include "drovi/database/sqlite_db.h"
#include "drovi/database/store.h"
#include "drovi/engine/engine.h"
#include "drovi/json/json_value.h"
#include "drovi/net/http.h"
#include "drovi/net/llm_error.h"
#include "drovi/platform/clock.h"
#include "drovi/platform/numbers.h"
#include "drovi/platform/text.h"
#include "drovi/platform/time.h"
#include "drovi/providers/provider_registry.h"
#include "drovi/records/time_util.h"

namespace drovi {

namespace {

// Each key names one settings row holding a whole document as JSON; keepReading writes the save
// time to a second row beside it. Writer and reader must share the key, or the reader finds no
// document.
constexpr const char* kMoversKey = "yahoo.movers";
constexpr const char* kOptionsKey = "yahoo.options";
constexpr const char* kCompaniesKey = "yahoo.companies";
// outside address: the quote pages the readings' signals link to, stored and shown, never asked.
constexpr const char* kQuotePage = "https://finance.yahoo.com/quote/";
// A limit on points, not days: 130 points span 21 days only up to about six points a day. A series
// stored ten times a day covers about 13 days, too few for recentVolatility, which then gives
// none.
constexpr std::int64_t kVolatilityPoints = 130;
constexpr std::size_t kVolatilityDays = 21;

// A missing row and text that does not parse look the same to the callers, so a damaged document
// counts as no reading. Other exceptions, such as those of the database, pass through.
std::optional<JSONValue> storedDocument(Store& store, std::string_view key) {
  const std::optional<std::string> text = SettingsStore(store.db()).get(key);
  if (!text) return std::nullopt;
  try {
    return JSONValue::parse(*text);
  } catch (const JSONParseError&) {
    return std::nullopt;
  }
}

// Keeps the non-equities in the list, unlike yahooCompanies: refreshYahoo needs them to know which
// symbols not to ask again.
std::vector<CompanyReading> storedCompanies(Store& store) {
  const std::optional<JSONValue> document = storedDocument(store, kCompaniesKey);
  if (!document) return {};
  return YahooFinance::companiesFromJSON(*document).value_or(std::vector<CompanyReading>{});
}

// The firm's letters, lower-cased, for the rating change's address.
std::string firmKey(const std::string& firm) {
  std::u32string letters;
  // Works on code points, so a letter outside ASCII stays whole. Digits, spaces and punctuation
  // drop out: "Firm & Co. 2" becomes "firmco".
  for (char32_t c : text::toUTF32(text::lowercased(firm))) {
    if (text::isLetter(c)) letters.push_back(c);
  }
  return text::toUTF8(letters);
}

}  // namespace

std::string dayText(TimePoint t) {
  if (!dates::isRepresentable(t)) return "";
  // One formatter per thread and zone: building an ICU formatter costs far more than using it.
  struct Cached {
    std::string zone;
    std::unique_ptr<icu::SimpleDateFormat> format;
  };
  thread_local Cached cached;
  const std::string zone = dates::localZoneID();
  // The zone is compared on each call, so a change of the local zone while the thread runs
  // rebuilds the formatter instead of giving days of the old zone.
  if (!cached.format || cached.zone != zone) {
    UErrorCode status = U_ZERO_ERROR;
    auto format =
        std::make_unique<icu::SimpleDateFormat>(icu::UnicodeString(u"EEE d MMM"), icu::Locale("en_GB"), status);
    // The cache is left as it was, so the next call tries ICU again.
    if (U_FAILURE(status)) return dates::formatDate(t, "EEE d MMM", "", "en_GB");
    // The formatter takes ownership of the zone object, which must not be deleted here.
    format->adoptTimeZone(icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(zone)));
    cached = {zone, std::move(format)};
  }
  icu::UnicodeString out;
  // ICU counts milliseconds since 1970, TimePoint seconds.
  cached.format->format(t * 1000.0, out);
  std::string text;
  out.toUTF8String(text);
  return text;
}

bool keepReading(Store& store, std::string_view key, const JSONValue& document, TimePoint now) {
  const std::string text = document.text();
  // The writer gives "null" for a document holding a number that is not finite: keeping it
  // would lose the stored reading and restamp its time.
  if (text == "null" && !document.isNull()) return false;
  // Both texts are made and checked before the first write, so a refused document or time leaves
  // both rows as they were.
  const std::string at = JSONValue(now).text();
  if (at == "null") return false;
  // The document goes in before its time. If the second write throws, the new document keeps the
  // older time and merely comes due sooner; the other order could mark an old document as fresh.
  SettingsStore(store.db()).set(key, text);
  SettingsStore(store.db()).set(std::string(key) + ".at", at);
  return true;
}

double readingAge(Store& store, std::string_view key, TimePoint now) {
  double at = 0;
  if (const std::optional<std::string> text = SettingsStore(store.db()).get(std::string(key) + ".at")) {
    // With the time left at 0 the age is the whole of `now`, far beyond the refresh ages, so a
    // document without a readable time is due at once.
    at = parseNumber<double>(*text).value_or(at);
  }
  return now - at;
}

std::vector<OptionsReading> yahooOptions(Store& store) {
  const std::optional<JSONValue> document = storedDocument(store, kOptionsKey);
  if (!document) return {};
  return YahooFinance::optionsFromJSON(*document).value_or(std::vector<OptionsReading>{});
}

std::vector<CompanyReading> yahooCompanies(Store& store) {
  std::vector<CompanyReading> list = storedCompanies(store);
  std::erase_if(list, [](const CompanyReading& r) { return !r.isEquity; });
  return list;
}

std::optional<MarketMovers> yahooMovers(Store& store) {
  const std::optional<JSONValue> document = storedDocument(store, kMoversKey);
  if (!document) return std::nullopt;
  return YahooFinance::moversFromJSON(*document);
}

std::optional<double> recentVolatility(Store& store, std::string_view symbol) {
  std::map<std::int64_t, double> closes;  // by whole day since 1970; a later point replaces
  for (const SeriesPoint& point : SeriesStore(store.db()).seriesPoints(symbol, kVolatilityPoints)) {
    // Must come before the cast below: converting a double that the integer type cannot hold is
    // undefined.
    if (!dates::isRepresentable(point.t)) continue;
    // Days are cut at midnight UTC, not local time: 1,700,000,000 seconds fall on day 19,675.
    closes[static_cast<std::int64_t>(point.t / kSecondsPerDay)] = point.value;
  }
  std::vector<double> values;
  values.reserve(closes.size());
  for (const auto& [day, value] : closes) values.push_back(value);
  // The map runs in day order, so dropping from the front keeps the newest days. Days without a
  // point leave no gap: Friday to Monday is a single change.
  if (values.size() > kVolatilityDays) values.erase(values.begin(), values.end() - kVolatilityDays);
  if (values.size() < 15) return std::nullopt;
  std::vector<double> returns;
  for (std::size_t i = 1; i < values.size(); ++i) {
    // A close of zero or below has no logarithm, and it costs both changes it touches: 15 closes
    // with one zero in the middle leave 12 changes, not 14.
    if (values[i - 1] > 0 && values[i] > 0) returns.push_back(std::log(values[i] / values[i - 1]));
  }
  // Also keeps the divisor below, the count less one, well above zero.
  if (returns.size() < 10) return std::nullopt;
  double mean = 0;
  for (double r : returns) mean += r;
  mean /= static_cast<double>(returns.size());
  double squares = 0;
  for (double r : returns) squares += (r - mean) * (r - mean);
  const double deviation = std::sqrt(squares / static_cast<double>(returns.size() - 1));
  const bool everyDay = symbol.find("BTC") != std::string_view::npos || symbol == "IBIT";
  // Scales a daily deviation to a year by the square root of the days: 0.01 a day gives about
  // 0.159 with 252 days and 0.191 with 365.
  const double result = deviation * std::sqrt(everyDay ? 365.0 : 252.0);
  if (!std::isfinite(result)) return std::nullopt;
  return result;
}

std::optional<NewSignal> optionsSignal(const OptionsReading& r) {
  const double iv = r.impliedVol;
  const std::optional<double> rv = r.recentVol;
  const std::optional<double> pc = r.putCall;
  // Implied 0.36 against recent 0.20 is a ratio of 1.8 and passes; 0.12 against 0.05 is 2.4 but
  // fails the floor of 0.15. The test for a positive recent volatility must stand before the
  // division.
  const bool premium = rv && *rv > 0 && iv / *rv >= 1.6 && iv >= 0.15;
  const bool broad = r.symbol == "SPY" || r.symbol == "QQQ" || r.symbol == "IWM";
  // Reads as (broad && pc) ? (rv && (...)) : premium. Each way to a signal has a recent
  // volatility, and one without a premium also has a put/call figure, so the dereferences of rv
  // and pc below rest on this line.
  const bool signal = broad && pc ? rv && (premium || *pc >= 3) : premium;
  if (!signal) return std::nullopt;
  NewSignal s;
  s.sourceKind = "market";
  s.sourceName = "Options market";
  s.url = "market://options/" + r.symbol + "/" + TimeUtil::isoDay(r.takenAt);
  s.publishedAt = r.takenAt;
  // Turns a yearly volatility into a percentage move over the option's days. For 30 days the
  // factor is about 28.7, so 0.36 implied reads as ±10.3% and 0.20 recent as ±5.7%.
  const double scale = std::sqrt(r.days() / 365) * 100;
  // A premium takes the title even when puts are heavy too; the put/call figure then still appears
  // in the body.
  if (premium) {
    s.title = fmt::sprintf("Options on %s price a \u00b1%.1f%% move by %s, against \u00b1%.1f%% at recent volatility",
                           r.name, iv * scale, dayText(r.expiry), *rv * scale);
  } else {
    s.title = fmt::sprintf("%s options lean heavily to puts: %.1f open for every call, to %s", r.name, *pc,
                           dayText(r.expiry));
  }
  s.body = fmt::sprintf("Implied volatility %.0f%%, recent %.0f%%.", iv * 100, *rv * 100);
  if (pc) s.body += fmt::sprintf(" Put/call open interest %.1f.", *pc);
  s.body += " Traders paying up for protection often expect news that has not reached the headlines yet.";
  return s;
}

std::vector<NewSignal> companySignals(const CompanyReading& r, TimePoint now) {
  std::vector<NewSignal> signals;
  if (r.earnings && *r.earnings > now && *r.earnings < now + 604'800) {
    NewSignal s;
    s.sourceKind = "rss";
    s.sourceName = "Yahoo Finance";
    s.title = r.name + " reports earnings " + (r.earningsEstimated ? "around" : "on") + " " + dayText(*r.earnings);
    if (r.epsEstimate) s.title += fmt::sprintf(", analysts expect %.2f a share", *r.epsEstimate);
    s.body = "Earnings dates move prices and can reset expectations for a whole sector.";
    // The earnings day is part of the address: a repeated refresh gives the same address, a moved
    // date a new one.
    s.url = kQuotePage + r.symbol + "/#earnings-" + TimeUtil::isoDay(*r.earnings);
    // The report lies in the future, so the signal carries the time of the refresh instead.
    s.publishedAt = now;
    signals.push_back(std::move(s));
  }
  for (const AnalystAction& a : r.actions) {
    // The comparison is negated so that a date that is not a number is skipped as well.
    if ((a.action != "up" && a.action != "down") || !(a.date > now - 259'200)) continue;
    NewSignal s;
    s.sourceKind = "rss";
    s.sourceName = "Yahoo Finance analysts";
    s.title = a.firm + " " + a.verb() + " " + r.name + " to " + a.to;
    if (!a.from.empty()) s.title += " from " + a.from;
    s.body = "An analyst rating change, as listed by Yahoo Finance.";
    // Firm and day together keep apart the changes of several firms for one company, and those of
    // one firm on different days.
    s.url = kQuotePage + r.symbol + "/analysis#" + firmKey(a.firm) + "-" + TimeUtil::isoDay(a.date);
    s.publishedAt = a.date;
    signals.push_back(std::move(s));
  }
  return signals;
}

// Runs the three steps in turn, each saving its own document at once, while their signals wait in
// one list for the end. An SQLiteError or ServiceError in a later step therefore leaves the
// earlier documents saved, drops the waiting signals and returns 0.
std::int64_t refreshYahoo(Engine& engine, bool force, YahooSession& session, std::shared_ptr<HostReach> hosts) {
  // A pass: a query host that cannot be reached is asked once, not once per instrument.
  struct Pass {
    Pass(YahooSession& session, std::shared_ptr<HostReach> hosts, Engine& engine) : session(session) {
      session.beginPass(std::move(hosts), [&engine](const std::string& line) { engine.log(line); });
    }
    // Closes the pass when an exception leaves the function. On the normal path endPass has
    // already been called for its refusal, so it must bear a second call.
    ~Pass() { session.endPass(); }
    YahooSession& session;
  };
  const auto stopped = [&engine](const std::exception& error) -> std::int64_t {
    engine.log(std::string("Yahoo Finance: the refresh stopped: ") + error.what());
    return 0;
  };
  try {
    const EngineSettings settings = engine.registry().settings();
    // Tested before the pass begins, so with the setting off the session is not touched.
    if (!settings.yahooExtras) return 0;
    Pass pass(session, std::move(hosts), engine);
    // A step that brought nothing because the service refused says nothing: the refusal
    // is told once, at the end.
    const auto nothingCame = [&](const char* line) {
      if (!session.refused()) engine.log(line);
    };
    Store& store = engine.store();
    const Clock& clock = engine.clock();
    std::vector<NewSignal> signals;
    const auto stale = [&](const char* key, double age) { return force || readingAge(store, key, clock.now()) > age; };
    // True only once the document is stored; the options and company steps make signals only then,
    // so no signal speaks of a reading that was refused.
    const auto keep = [&](const char* key, const JSONValue& document, const char* what) {
      if (keepReading(store, key, document, clock.now())) return true;
      engine.log(std::string("Yahoo Finance: the ") + what +
                 " held a number that cannot be stored; the stored reading stays");
      return false;
    };

    if (stale(kMoversKey, kMoversAge)) {
      const MarketMovers movers = YahooFinance::movers(session);
      if (!movers.gainers.empty() || !movers.trending.empty()) {
        keep(kMoversKey, YahooFinance::toJSON(movers), "market movers");
      } else {
        nothingCame("Yahoo Finance: no market movers came back; the stored reading stays");
      }
    }

    if (stale(kOptionsKey, kOptionsAge)) {
      std::vector<OptionsReading> readings;
      for (const YahooFinance::OptionInstrument& instrument : YahooFinance::optionInstruments()) {
        std::optional<double> recent = recentVolatility(store, instrument.symbol);
        // An instrument with too short a series of its own borrows that of the symbol it tracks.
        // When neither is long enough the reading goes without a recent volatility, and
        // optionsSignal gives nothing for it.
        if (!recent && instrument.tracks) recent = recentVolatility(store, *instrument.tracks);
        std::optional<std::string> tracks;
        if (instrument.tracks) tracks = std::string(*instrument.tracks);
        if (auto reading = YahooFinance::options(std::string(instrument.symbol), std::string(instrument.name), tracks,
                                                 recent, session)) {
          readings.push_back(std::move(*reading));
        }
      }
      if (readings.empty()) {
        nothingCame("Yahoo Finance: no options reading came back; the stored readings stay");
      } else {
        // The new list replaces the stored one whole, so an instrument that gave no reading this
        // time drops out of the document.
        JSONValue::Array list;
        for (const OptionsReading& r : readings) list.push_back(YahooFinance::toJSON(r));
        if (keep(kOptionsKey, JSONValue(std::move(list)), "options readings")) {
          for (const OptionsReading& r : readings) {
            if (auto signal = optionsSignal(r)) signals.push_back(std::move(*signal));
          }
        }
      }
    }

    if (stale(kCompaniesKey, kCompaniesAge)) {
      std::vector<CompanyReading> readings = storedCompanies(store);
      // Only non-equities are carried over. A stored equity must be read anew, so one that left
      // the watchlist or gave no reading disappears at the next save.
      std::erase_if(readings, [](const CompanyReading& r) { return r.isEquity; });
      std::unordered_set<std::string> skip;
      for (const CompanyReading& r : readings) skip.insert(r.symbol);
      for (const WatchItem& item : settings.watchlist) {
        if (skip.contains(item.symbol) || item.symbol.find_first_of("^=") != std::string::npos) continue;
        if (auto reading = YahooFinance::company(item.symbol, item.name, session))
          readings.push_back(std::move(*reading));
      }
      // Asks for an equity rather than for a list with entries, because the carried-over
      // non-equities alone would make an empty result look like a success.
      if (std::none_of(readings.begin(), readings.end(), [](const CompanyReading& r) { return r.isEquity; })) {
        nothingCame("Yahoo Finance: no company reading came back; the stored readings stay");
      } else {
        JSONValue::Array list;
        for (const CompanyReading& r : readings) list.push_back(YahooFinance::toJSON(r));
        if (keep(kCompaniesKey, JSONValue(std::move(list)), "company readings")) {
          // One time for the whole list, so the windows of companySignals are the same for each
          // company.
          const TimePoint now = clock.now();
          for (const CompanyReading& r : readings) {
            if (!r.isEquity) continue;
            for (NewSignal& signal : companySignals(r, now)) signals.push_back(std::move(signal));
          }
        }
      }
    }

    // Ends the pass before the signals are written: findings gathered before a refusal are still
    // stored.
    if (const std::optional<std::string> refusal = session.endPass()) {
      engine.log("Yahoo Finance: " + *refusal + "; the rest of this refresh was skipped");
    }
    const std::int64_t added = signals.empty() ? 0 : SignalStore(store.db(), clock).insertSignals(signals);
    if (added > 0) {
      engine.log("Yahoo Finance: " + std::to_string(added) + " new findings from options, earnings and analysts");
    }
    return added;
  } catch (const SQLiteError& error) {
    return stopped(error);
  } catch (const ServiceError& error) {
    return stopped(error);
  }
}

}  // namespace drovi
