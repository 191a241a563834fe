// Market commands: the market tape (markets), futures positioning and fund filings
// (positioning), what volume says of recent moves (volume).
#include <fmt/printf.h>

#include <string>
#include <vector>

#include "cli_support.h"
#include "commands.h"
#include "drovi/database/series_store.h"
#include "drovi/database/store.h"
#include "drovi/engine/engine.h"
#include "drovi/markets/market_tape.h"
#include "drovi/markets/positioning_readings.h"
#include "drovi/markets/positioning_refresh.h"
#include "drovi/modules/module_readings.h"
#include "drovi/platform/outside_text.h"

namespace drovi::cli {

void commandMarkets(Context& context) {
  Engine& engine = *context.engine;
  // Only the exact word "refresh" fetches; any other word shows the stored tape.
  const bool refresh = !context.rest.empty() && context.rest[0] == "refresh";
  std::vector<SeriesSnapshot> snapshots = marketSnapshots(engine.store());
  // The stored tape, unless there is none yet or a refresh is asked for.
  if (snapshots.empty() || refresh) {
    snapshots = refreshMarkets(engine);
  }
  for (const SeriesSnapshot& s : snapshots) {
    printLine("  " + paddedOrCut(s.name, 22) +
              fmt::sprintf("%12.2f  1d %+6.2f%%  5d %+6.2f%%  20d %+6.2f%%  %+.1f\u03c3", s.last, s.change1d * 100,
                           s.change5d * 100, s.change20d * 100, s.zScore));
  }
}

void commandPositioning(Context& context) {
  Engine& engine = *context.engine;
  const PositioningRefresh refreshed = refreshPositioning(engine, true);
  std::string line = "  " + std::to_string(refreshed.markets) + " futures markets, " +
                     std::to_string(refreshed.managers) + " fund filings";
  for (const std::string& problem : refreshed.problems) line += "; problem: " + outside_text::inOneLine(problem);
  printLine(line);
  for (const ModuleReading& reading : positioningReadings(engine.store(), FuturesPositioning::markets().size())) {
    printLine("  " + outside_text::inOneLine(reading.text));
  }
  for (const ModuleReading& reading : filingReadings(engine.store())) {
    printLine("  " + outside_text::inOneLine(reading.text));
  }
  // The readings above are the stored ones: a refresh whose every service failed ends with 1.
  failWhenEveryItemFailed(static_cast<std::size_t>(refreshed.sources),
                          static_cast<std::size_t>(refreshed.failedSources), "source", "sources");
}

void commandVolume(Context& context) {
  Engine& engine = *context.engine;
  // The volumes come with the market series: fetch those first when none are stored yet.
  if (SeriesStore(engine.store().db()).seriesWithVolume("SPY", 130).prices.empty()) refreshMarkets(engine);
  for (const ModuleReading& reading : volumeReadings(engine)) printLine("  " + outside_text::inOneLine(reading.text));
}

}  // namespace drovi::cli
