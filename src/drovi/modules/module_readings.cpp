// The readings of the technical-analysis, smart-money and prediction-markets modules, the
// gauges and the instrument terms. The field modules' readings and the dispatch by module id
// are in field_readings.cpp, beside the catalogue they read.
#include "drovi/modules/module_readings.h"

#include <fmt/printf.h>

#include <algorithm>
#include <cmath>

#include "drovi/database/question_store.h"
#include "drovi/database/series_store.h"
#include "drovi/database/store.h"
#include "drovi/engine/engine.h"
#include "drovi/markets/market_data.h"
#include "drovi/markets/market_tape.h"
#include "drovi/markets/positioning_readings.h"
#include "drovi/modules/technicals.h"
#include "drovi/platform/text.h"

namespace drovi {

namespace {

// Turns stored series, positioning, filings and priced questions into sentences with a signed
// tone. Each public function loads its data, oldest value first, and hands plain vectors to
// Technicals, VolumeAnalysis or the ModuleGauges functions, which do the arithmetic without
// touching the store. A step whose input is too short returns an empty optional, and the caller
// then adds no reading, so a missing series shortens the result instead of failing it. The gauges
// share ratioChange, change and clamped.
constexpr const char* kTechnicalModule = "technical-analysis";
constexpr const char* kSmartMoneyModule = "smart-money";
constexpr const char* kMarketsModule = "prediction-markets";

// Points read for technicals and gauges, for a volume reading, and questions read.
constexpr std::int64_t kClosesRead = 260;
// The volume reading looks back over half as many points as the technicals.
constexpr std::int64_t kVolumePointsRead = 130;
// This limit is applied by the store before marketReadings drops questions without both prices, so
// unpriced questions use up places too.
constexpr std::int64_t kQuestionsRead = 1000;
// Every positioning market has at most one reading among the smart money's.
constexpr std::size_t kAllMarkets = 17;
// A ratio gauge needs this many values in both series; its change spans 20 sessions.
constexpr std::size_t kRatioValues = 26;
constexpr std::size_t kRatioSpan = 20;
// Characters of a question's text in a prediction-market reading's subject.
constexpr std::size_t kSubjectCharacters = 70;

// Keeps the order of the points, which the gauges rely on: they take back() as the newest value
// and count places from the end.
std::vector<double> valuesOf(const std::vector<SeriesPoint>& points) {
  std::vector<double> result;
  result.reserve(points.size());
  for (const SeriesPoint& point : points) result.push_back(point.value);
  return result;
}

// A symbol with few stored points gives a short vector; the length checks in the gauges and in
// Technicals::of decide whether it is enough.
std::vector<double> storedCloses(Store& store, std::string_view symbol) {
  return valuesOf(SeriesStore(store.db()).seriesPoints(symbol, kClosesRead));
}

// Keeps a gauge's scaled tone between -1 and 1, however extreme the market move behind it.
double clamped(double tone) { return std::clamp(tone, -1.0, 1.0); }

// The 20-session change of first / second, both cut to their newest common length and
// paired by position (a pair whose second value is not above 0 gives 0); nothing below 26
// values in either.
std::optional<double> ratioChange(const std::vector<double>& first, const std::vector<double>& second) {
  // change needs only 21 ratios for a span of 20, so this minimum is the stricter one. It also
  // makes the subtractions from size() below come out at 0 or more.
  if (first.size() < kRatioValues || second.size() < kRatioValues) return std::nullopt;
  const std::size_t m = std::min(first.size(), second.size());
  std::vector<double> ratios(m);
  for (std::size_t i = 0; i < m; ++i) {
    // Both indexes count from the end, so the newest values meet. With 260 and 200 values m is
    // 200, and the longer series starts at index 60. No dates are compared.
    const double a = first[first.size() - m + i], b = second[second.size() - m + i];
    // The 0 avoids a division by zero. When it lands 20 places before the newest ratio, change
    // finds an earlier value of 0 and gives no result.
    ratios[i] = b > 0 ? a / b : 0;
  }
  return ModuleGauges::change(ratios, kRatioSpan);
}

}  // namespace

// Terms must be lower-case, because the dossier's module section looks for them in the question's
// lowercased text. A term listed under two symbols brings in both instruments.
const std::map<std::string, std::vector<std::string>>& instrumentTerms() {
  // Built on the first call and kept until the program ends, so callers may hold on to the
  // returned reference.
  static const std::map<std::string, std::vector<std::string>> terms = {
      {"^GSPC", {"s&p", "s&p 500", "us stocks", "wall street", "equities"}},
      {"^VIX", {"vix", "volatility index"}},
      {"^TNX", {"10-year", "treasury yield", "bond yield"}},
      {"DX-Y.NYB", {"dollar index", "dxy", "us dollar"}},
      {"GC=F", {"gold"}},
      {"CL=F", {"wti", "crude", "oil"}},
      {"BZ=F", {"brent", "crude", "oil"}},
      {"NG=F", {"natural gas", "gas price"}},
      {"HG=F", {"copper"}},
      {"ZW=F", {"wheat", "grain"}},
      {"BTC-USD", {"bitcoin", "btc", "crypto"}},
      {"EURUSD=X", {"euro", "eur/usd"}},
      {"JPY=X", {"yen", "usd/jpy"}},
      {"CNY=X", {"yuan", "renminbi", "usd/cny"}},
      {"^STOXX50E", {"euro stoxx", "european stocks"}},
      {"^N225", {"nikkei", "japanese stocks"}},
      {"^HSI", {"hang seng", "hong kong stocks"}},
  };
  return terms;
}

// An instrument without technicals is passed over, but its volume may still be read, because
// volumeReadings walks the tracked list again on its own.
std::vector<ModuleReading> technicalReadings(Engine& engine) {
  std::vector<ModuleReading> readings;
  for (const WatchItem& item : tracked(engine)) {
    const std::vector<double> series = storedCloses(engine.store(), item.symbol);
    if (const std::optional<Technicals> t = Technicals::of(series)) {
      readings.push_back({kTechnicalModule, item.name, t->describe(item.name, series.size()), t->trend()});
    }
  }
  const std::vector<ModuleReading> volume = volumeReadings(engine);
  readings.insert(readings.end(), volume.begin(), volume.end());
  return readings;
}

std::vector<ModuleReading> volumeReadings(Engine& engine) {
  std::vector<ModuleReading> readings;
  for (const WatchItem& item : tracked(engine)) {
    // Prices and volumes come from one call, so that summarise receives them as a matching pair.
    const SeriesWithVolume series = SeriesStore(engine.store().db()).seriesWithVolume(item.symbol, kVolumePointsRead);
    if (const auto summary = VolumeAnalysis::summarise(series.prices, series.volumes)) {
      readings.push_back(
          {kTechnicalModule, item.name + " volume", VolumeAnalysis::describe(item.name, *summary), summary->flow});
    }
  }
  return readings;
}

// The order is positioning, filings, gauges. The dossier's module section tells the kinds apart by
// the end of the subject, so changing a subject here can change what it shows.
std::vector<ModuleReading> smartMoneyReadings(Store& store) {
  std::vector<ModuleReading> readings = positioningReadings(store, kAllMarkets);
  const std::vector<ModuleReading> filings = filingReadings(store);
  readings.insert(readings.end(), filings.begin(), filings.end());
  // All four gauges are computed before the loop starts, in the order written. One without enough
  // data is an empty optional and is skipped below.
  for (const std::optional<ModuleReading>& gauge :
       {ModuleGauges::yieldCurve(storedCloses(store, "^TNX"), storedCloses(store, "^IRX")),
        ModuleGauges::creditAppetite(storedCloses(store, "HYG"), storedCloses(store, "LQD")),
        ModuleGauges::copperAgainstGold(storedCloses(store, "HG=F"), storedCloses(store, "GC=F")),
        ModuleGauges::equityFear(storedCloses(store, "^VIX"))}) {
    if (gauge) readings.push_back(*gauge);
  }
  return readings;
}

std::vector<ModuleReading> marketReadings(Store& store, std::size_t limit) {
  std::vector<Question> priced;
  for (Question& question :
       QuestionStore(store.db(), systemClock()).questions(QuestionStatus::Open, "", kQuestionsRead)) {
    // Both values must be present before the sort, whose comparison dereferences them without a
    // check.
    if (question.prob && question.marketProb) priced.push_back(std::move(question));
  }
  // Ranks by distance whatever its direction: 0.30 against 0.55 (0.25 apart) comes before 0.70
  // against 0.60 (0.10 apart). The stable sort keeps the store's order for equal distances.
  std::stable_sort(priced.begin(), priced.end(), [](const Question& a, const Question& b) {
    return std::fabs(*a.prob - *a.marketProb) > std::fabs(*b.prob - *b.marketProb);
  });
  std::vector<ModuleReading> readings;
  for (std::size_t i = 0; i < priced.size() && i < limit; ++i) {
    const Question& q = priced[i];
    // The tone keeps the sign that the ranking ignores: 0.62 against a price of 0.50 reads "62%"
    // against "50%" with a tone of 0.12, and it is negative when the market's price is higher.
    readings.push_back(
        {kMarketsModule, text::prefixCharacters(q.text, kSubjectCharacters),
         fmt::sprintf("Drovi %.0f%% against %s %.0f%%: %s", *q.prob * 100, q.origin, *q.marketProb * 100, q.text),
         *q.prob - *q.marketProb});
  }
  return readings;
}

namespace ModuleGauges {

std::optional<double> change(const std::vector<double>& values, std::size_t n) {
  // This has to come before the index below, since the unsigned subtraction would wrap around with
  // too few values. For n = 20, 21 values are just enough and the earlier one is at index 0.
  if (values.size() <= n) return std::nullopt;
  const double earlier = values[values.size() - n - 1];
  if (earlier == 0) return std::nullopt;
  return values.back() / earlier - 1;
}

std::optional<ModuleReading> yieldCurve(const std::vector<double>& tenYear, const std::vector<double>& threeMonth) {
  if (tenYear.empty() || threeMonth.empty()) return std::nullopt;
  // Yields are in percentage points, so 4.2 against 4.5 gives -0.30: "inverted", tone -0.3. A
  // spread of exactly 0.5 already counts as "upward sloping", and the tone reaches its limit at
  // one point either way.
  const double spread = tenYear.back() - threeMonth.back();
  const char* verdict = spread < 0     ? "inverted, which has preceded recessions"
                        : spread < 0.5 ? "flat"
                                       : "upward sloping";
  return ModuleReading{kSmartMoneyModule, "Yield curve",
                       fmt::sprintf("Yield curve (10-year minus 3-month): %+.2f points, %s", spread, verdict),
                       clamped(spread)};
}

std::optional<ModuleReading> creditAppetite(const std::vector<double>& highYield,
                                            const std::vector<double>& investmentGrade) {
  // A rise from 100 to 102 in the ratio gives 0.02: the text says "+2.0%", the verdict is rising
  // appetite, and the tone is 30 × 0.02 = 0.6. Beyond about 3.3% either way the tone stays at its
  // limit.
  const std::optional<double> c = ratioChange(highYield, investmentGrade);
  if (!c) return std::nullopt;
  const char* verdict = *c < -0.015  ? "credit is being marked down, a sign of stress"
                        : *c > 0.015 ? "risk appetite in credit is rising"
                                     : "little change";
  return ModuleReading{
      kSmartMoneyModule, "Credit appetite",
      fmt::sprintf("High-yield against investment-grade bonds over 20 sessions: %+.1f%%, %s", *c * 100, verdict),
      clamped(30 * *c)};
}

std::optional<ModuleReading> copperAgainstGold(const std::vector<double>& copper, const std::vector<double>& gold) {
  // The thresholds are twice as wide as for credit and the factor is smaller: a change of 0.05
  // gives a tone of 0.6, and the limit is reached at about 8.3%.
  const std::optional<double> c = ratioChange(copper, gold);
  if (!c) return std::nullopt;
  const char* verdict = *c < -0.03  ? "growth fears are outweighing industrial demand"
                        : *c > 0.03 ? "markets are pricing stronger activity"
                                    : "no clear growth signal";
  return ModuleReading{kSmartMoneyModule, "Copper against gold",
                       fmt::sprintf("Copper against gold over 20 sessions: %+.1f%%, %s", *c * 100, verdict),
                       clamped(12 * *c)};
}

std::optional<ModuleReading> equityFear(const std::vector<double>& vix) {
  // Needs at least six values. The change appears only in the text; the verdict and the tone
  // depend on the level alone.
  const std::optional<double> c = change(vix, 5);
  if (vix.empty() || !c) return std::nullopt;
  const double level = vix.back();
  const char* verdict = level >= 30 ? "acute stress" : level >= 20 ? "elevated caution" : "calm";
  // The tone is 0 at a VIX of 18 and falls as the level rises: 24 gives -0.4, and 33 or more gives
  // -1.
  return ModuleReading{kSmartMoneyModule, "Equity fear",
                       fmt::sprintf("VIX at %.1f, %+.0f%% over five sessions: %s", level, *c * 100, verdict),
                       clamped((18 - level) / 15)};
}

std::optional<ModuleReading> proxyReading(std::string_view module, std::string_view name,
                                          const std::vector<double>& closes, const std::vector<double>& market) {
  // The technicals decide whether there is a reading at all; the comparison with the market is
  // only an addition to the sentence.
  const std::optional<Technicals> t = Technicals::of(closes);
  if (!t) return std::nullopt;
  std::string text = t->describe(name, closes.size());
  // The lead or lag over 60 sessions needs the close 60 places before the newest in both.
  constexpr std::size_t kSpan = 60;
  if (closes.size() >= kSpan + 2 && market.size() >= kSpan + 2) {
    const double earlier = closes[closes.size() - kSpan - 1];
    const double marketEarlier = market[market.size() - kSpan - 1];
    // Both are divisors below, so a zero or negative close drops the comparison and leaves the
    // rest of the sentence.
    if (earlier > 0 && marketEarlier > 0) {
      // With the proxy up from 100 to 110 and the market from 100 to 105, this is 1.10 / 1.05 - 1,
      // about 0.048, written as "ahead of the wider market by 4.8%".
      const double rel = (closes.back() / earlier) / (market.back() / marketEarlier) - 1;
      // The newest market close is a divisor too and has not been checked: a 0 there gives an
      // infinite or undefined result, which is left out here.
      if (std::isfinite(rel)) {
        text += fmt::sprintf("; %s the wider market by %.1f%% over 60 sessions", rel >= 0 ? "ahead of" : "behind",
                             std::fabs(rel * 100));
      }
    }
  }
  return ModuleReading{std::string(module), std::string(name), std::move(text), t->trend()};
}

}  // namespace ModuleGauges

}  // namespace drovi
