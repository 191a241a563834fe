// Finance command: the stored finance readings, their refresh, and the options-implied
// reading of one question (markets).
#include <fmt/printf.h>

#include <optional>
#include <string>
#include <vector>

#include "cli_support.h"
#include "commands.h"
#include "drovi/database/question_store.h"
#include "drovi/database/store.h"
#include "drovi/engine/engine.h"
#include "drovi/markets/finance_block.h"
#include "drovi/markets/finance_readings.h"
#include "drovi/platform/outside_text.h"
#include "drovi/records/time_util.h"

namespace drovi::cli {

namespace {

// A value of the listing formatted with `format`, or an em dash when it is absent: a value the
// readings do not have is never shown as 0.
std::string orDash(std::optional<double> value, const char* format) {
  return value ? fmt::sprintf(format, *value) : std::string("\u2014");
}

// The movers as "SYMBOL +N%" ("SYMBOL —" without a change), joined by ", ".
std::string moverList(const std::vector<Mover>& movers) {
  std::vector<std::string> parts;
  parts.reserve(movers.size());
  for (const Mover& m : movers) {
    parts.push_back(outside_text::inOneLine(m.symbol) + " " +
                    orDash(m.change ? std::optional<double>(*m.change * 100) : std::nullopt, "%+.0f%%"));
  }
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) out += (i > 0 ? ", " : "") + parts[i];
  return out;
}

}  // namespace

void commandYahoo(Context& context) {
  Engine& engine = *context.engine;
  const std::string first = context.rest.empty() ? "" : context.rest[0];
  if (first == "refresh") {
    printLine("  " + std::to_string(refreshYahoo(engine, true)) + " new findings");
  } else if (const std::optional<std::int64_t> id = prefixedQuestionID(first)) {
    // A "q" id that names no question, like any other operand, falls through to the listing.
    const std::optional<Question> question = QuestionStore(engine.store().db(), engine.clock()).question(*id);
    if (question) {
      printLine("  " + outside_text::inOneLine(question->text));
      const std::optional<YahooFinance::Implied> implied =
          optionsImplied(engine.store(), *question, engine.clock().now());
      printLine("  " + (implied ? describe(*implied) : "Not a price-level question on an instrument with options."));
      return;
    }
    namesNothingHere(noQuestion(*id));
  }

  for (const OptionsReading& r : yahooOptions(engine.store())) {
    const std::optional<double> recent = r.recentMove();
    printLine(fmt::sprintf("  %-5s %-18s to %s  \u00b1%4.1f%%  recent %s  IV %3.0f%%  put/call %s",
                           outside_text::inOneLine(r.symbol), outside_text::inOneLine(r.name),
                           TimeUtil::isoDay(r.expiry), r.impliedMove() * 100,
                           orDash(recent ? std::optional<double>(*recent * 100) : std::nullopt, "\u00b1%4.1f%%"),
                           r.impliedVol * 100, orDash(r.putCall, "%.2f")));
  }
  for (const CompanyReading& c : yahooCompanies(engine.store())) {
    printLine(fmt::sprintf("  %-6s %-20s earnings %s  analysts %s  %d changes", outside_text::inOneLine(c.symbol),
                           outside_text::inOneLine(c.name), c.earnings ? TimeUtil::isoDay(*c.earnings) : "\u2014",
                           orDash(c.score(), "%.1f"), static_cast<long long>(c.actions.size())));
  }
  if (const std::optional<MarketMovers> movers = yahooMovers(engine.store())) {
    std::string trending;
    for (std::size_t i = 0; i < movers->trending.size(); ++i)
      trending += (i > 0 ? ", " : "") + outside_text::inOneLine(movers->trending[i].symbol);
    printLine("  Trending: " + trending);
    printLine("  Gainers: " + moverList(movers->gainers));
    printLine("  Losers: " + moverList(movers->losers));
  }
}

}  // namespace drovi::cli
