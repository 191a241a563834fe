// The dossier's finance block, the options-implied odds of a question and their wording.
#include "drovi/markets/finance_block.h"

#include <fmt/printf.h>
#include <unicode/numfmt.h>

#include <memory>
#include <vector>

#include "drovi/database/series_store.h"
#include "drovi/database/store.h"
#include "drovi/engine/engine.h"
#include "drovi/markets/finance_readings.h"
#include "drovi/platform/text.h"
#include "drovi/records/market_snapshot.h"

namespace drovi {

namespace {

// Passed to the series lookup for a symbol's spot price, of which just the last point is then
// used.
constexpr std::int64_t kSpotPoints = 130;
constexpr std::size_t kCompanyLines = 4;
constexpr std::size_t kActionsShown = 3;

// Takes the readings as an argument so that `yahooSection`, which has already loaded them for its
// list, does not load them again. The lambda gives the calculation a symbol's latest stored value
// and display name, or nothing when no points are stored.
std::optional<YahooFinance::Implied> impliedFrom(Store& store, const Question& question,
                                                 const std::vector<OptionsReading>& readings, TimePoint now) {
  if (readings.empty()) return std::nullopt;
  return YahooFinance::implied(
      question.text, question.deadline, readings,
      [&](const std::string& symbol) -> std::optional<std::pair<double, std::string>> {
        const std::vector<SeriesPoint> points = SeriesStore(store.db()).seriesPoints(symbol, kSpotPoints);
        if (points.empty()) return std::nullopt;
        // The symbol itself serves as the name for anything outside the basket.
        std::string name = symbol;
        for (const MarketData::Instrument& instrument : MarketData::basket) {
          if (instrument.symbol == symbol) name = std::string(instrument.name);
        }
        return std::make_pair(points.back().value, name);
      },
      now);
}

// Whether the question names the company: the first word of its name (more than 3
// characters) anywhere in the lower-cased text, else its symbol as a whole word as written.
bool namesCompany(const CompanyReading& company, const std::string& text, const std::string& lowerText) {
  const std::string lowerName = text::lowercased(company.name);
  const std::size_t start = lowerName.find_first_not_of(' ');
  if (start != std::string::npos) {
    // Cuts out the first word: for " apple inc." `start` is 1 and the next space is at 6, so 5
    // characters are taken. In a one-word name `find` returns npos; the count is then huge and
    // `substr` stops at the end of the string.
    const std::string first = lowerName.substr(start, lowerName.find(' ', start) - start);
    // The length test keeps short first words such as "the" from matching almost any question;
    // those companies can still match by symbol below.
    if (text::characterCount(first) > 3 && lowerText.find(first) != std::string::npos) return true;
  }
  return YahooFinance::wholeWord(text, company.symbol);
}

}  // namespace

std::optional<YahooFinance::Implied> optionsImplied(Store& store, const Question& question, TimePoint now) {
  return impliedFrom(store, question, yahooOptions(store), now);
}

std::string describe(const YahooFinance::Implied& implied) {
  // `touch` separates a level reached at some time before the deadline from one that must hold at
  // the end; `above` gives the direction.
  const char* verb = implied.touch ? (implied.above ? "trades at or above" : "trades at or below")
                                   : (implied.above ? "ends above" : "ends below");
  return fmt::sprintf(
      "Options imply about %.0f%% that %s %s %s by the deadline (now %s; options volatility %.0f%%; a rough reading "
      "with no drift)",
      implied.probability * 100, implied.seriesName, verb, level(implied.level), level(implied.spot),
      implied.reading.impliedVol * 100);
}

std::string level(double x, std::string_view locale) {
  // Larger numbers get fewer decimals. These are maximums, so zeros are not padded: in an English
  // locale 1234.56 gives "1,235", 56.789 gives "56.79" and 12.5 stays "12.5".
  const int digits = x >= 1000 ? 0 : x >= 10 ? 2 : 4;
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::NumberFormat> format(
      locale.empty() ? icu::NumberFormat::createInstance(status)
                     : icu::NumberFormat::createInstance(icu::Locale(std::string(locale).c_str()), status));
  // Infinity, NaN and a failed formatter all fall through to the plain "%g" form, so the caller
  // gets some text in every case.
  if (U_SUCCESS(status) && format && std::isfinite(x)) {
    format->setMaximumFractionDigits(digits);
    icu::UnicodeString out;
    format->format(x, out);
    std::string text;
    out.toUTF8String(text);
    if (!text.empty()) return text;
  }
  return fmt::sprintf("%g", x);
}

// Builds up to two blocks, options first and then companies, each opening with a blank line and a
// heading. A block without data is left out with its heading, so the result is empty when there is
// neither.
std::string yahooSection(Store& store, const Question& question, TimePoint now) {
  std::string text;
  const std::vector<OptionsReading> readings = yahooOptions(store);
  if (!readings.empty()) {
    text += "\nOPTIONS MARKET (one-sigma move priced to expiry; against recent volatility; put/call open interest)\n";
    for (const OptionsReading& r : readings) {
      text += fmt::sprintf("- %s (%s) to %s: \u00b1%.1f%%", r.name, r.symbol, dayText(r.expiry), r.impliedMove() * 100);
      if (auto recent = r.recentMove()) text += fmt::sprintf(" (recent \u00b1%.1f%%)", *recent * 100);
      if (r.putCall) text += fmt::sprintf("; put/call %.2f", *r.putCall);
      text += "\n";
    }
    // The implied odds need at least one reading, hence their place inside this block.
    if (auto implied = impliedFrom(store, question, readings, now)) {
      text += "- FOR THIS QUESTION: " + describe(*implied) + "\n";
    }
  }

  // Lowered once for the name test on every company; the original text is kept beside it because
  // symbols are matched as written.
  const std::string lowerText = text::lowercased(question.text);
  std::vector<CompanyReading> matches;
  for (CompanyReading& company : yahooCompanies(store)) {
    if (namesCompany(company, question.text, lowerText)) matches.push_back(std::move(company));
  }
  if (!matches.empty()) {
    text +=
        "\nCOMPANY CALENDAR (next earnings; analysts from 1 strong buy to 5 strong sell; rating changes in 30 days)\n";
    // Shows the first four matches in the order they were loaded, with no ranking by relevance.
    for (std::size_t i = 0; i < matches.size() && i < kCompanyLines; ++i) {
      const CompanyReading& c = matches[i];
      text += "- " + c.name + " (" + c.symbol + "):";
      if (c.earnings) text += std::string(" earnings ") + (c.earningsEstimated ? "around " : "") + dayText(*c.earnings);
      if (c.epsEstimate) text += fmt::sprintf(", EPS expected %.2f", *c.epsEstimate);
      if (const std::optional<double> score = c.score()) {
        text += fmt::sprintf("; analysts %.1f", *score);
        const std::optional<double> before = CompanyReading::score(c.ratingsMonthAgo);
        // Small drifts are not mentioned. On this scale lower is better: 1.8 now against 2.1 a
        // month ago differs by 0.3 and reads "warmer".
        if (before && std::abs(*score - *before) >= 0.05) {
          text += *score < *before ? " (warmer than a month ago)" : " (cooler than a month ago)";
        }
      }
      std::vector<std::string> changes;
      for (const AnalystAction& a : c.actions) {
        // Skipped before the count, so actions other than upgrades and downgrades do not use up
        // the three places.
        if (a.action != "up" && a.action != "down") continue;
        changes.push_back(a.firm + " " + a.verb() + " to " + a.to);
        if (changes.size() == kActionsShown) break;
      }
      if (!changes.empty()) text += "; " + text::joined(changes, ", ");
      text += "\n";
    }
  }
  return text;
}

}  // namespace drovi
