// Finance command: the stored finance readings, their refresh, and the options-implied
// reading of one question (markets).
#include <fmt/printf.h>

#include <optional>
#include <string>
#include <vector>

#include "cli_support.h"
#include "commands.h"
#include "drovi/database/store.h"
#include "drovi/engine/engine.h"
#include "drovi/markets/finance_block.h"
#include "drovi/markets/finance_readings.h"
#include "drovi/records/time_util.h"

namespace drovi::cli {

namespace {

// The movers as "SYMBOL +N%", joined by ", ".
std::string moverList(const std::vector<Mover>& movers) {
  std::vector<std::string> parts;
  for (const Mover& m : movers) parts.push_back(fmt::sprintf("%s %+.0f%%", m.symbol, m.change.value_or(0) * 100));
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
  } else if (first.starts_with("q")) {
    if (const std::optional<std::int64_t> id = parseInteger(std::string_view(first).substr(1))) {
      if (const std::optional<Question> question = engine.store().question(*id)) {
        printLine("  " + question->text);
        const std::optional<YahooFinance::Implied> implied = optionsImplied(engine, *question);
        printLine("  " + (implied ? describe(*implied) : "Not a price-level question on an instrument with options."));
        return;
      }
    }
  }

  for (const OptionsReading& r : yahooOptions(engine)) {
    printLine(fmt::sprintf("  %-5s %-18s to %s  \u00b1%4.1f%%  recent \u00b1%4.1f%%  IV %3.0f%%  put/call %s", r.symbol,
                           r.name, TimeUtil::isoDay(r.expiry), r.impliedMove() * 100, r.recentMove().value_or(0) * 100,
                           r.impliedVol * 100, r.putCall ? fmt::sprintf("%.2f", *r.putCall) : "\u2014"));
  }
  for (const CompanyReading& c : yahooCompanies(engine)) {
    printLine(fmt::sprintf("  %-6s %-20s earnings %s  analysts %.1f  %d changes", c.symbol, c.name,
                           c.earnings ? TimeUtil::isoDay(*c.earnings) : "\u2014", c.score().value_or(0),
                           static_cast<long long>(c.actions.size())));
  }
  if (const std::optional<MarketMovers> movers = yahooMovers(engine)) {
    std::string trending;
    for (std::size_t i = 0; i < movers->trending.size(); ++i) trending += (i > 0 ? ", " : "") + movers->trending[i].symbol;
    printLine("  Trending: " + trending);
    printLine("  Gainers: " + moverList(movers->gainers));
    printLine("  Losers: " + moverList(movers->losers));
  }
}

}  // namespace drovi::cli
