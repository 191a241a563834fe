// Market commands: the market tape (markets).
#include <fmt/printf.h>

#include <string>
#include <vector>

#include "cli_support.h"
#include "commands.h"
#include "drovi/markets/market_tape.h"

namespace drovi::cli {

void commandMarkets(Context& context) {
  Engine& engine = *context.engine;
  std::vector<SeriesSnapshot> snapshots = marketSnapshots(engine);
  // The stored tape, unless there is none yet or a refresh is asked for.
  if (snapshots.empty() || (!context.rest.empty() && context.rest[0] == "refresh")) {
    snapshots = refreshMarkets(engine);
  }
  for (const SeriesSnapshot& s : snapshots) {
    printLine("  " + paddedOrCut(s.name, 22) +
              fmt::sprintf("%12.2f  1d %+6.2f%%  5d %+6.2f%%  20d %+6.2f%%  %+.1f\u03c3", s.last, s.change1d * 100,
                           s.change5d * 100, s.change20d * 100, s.zScore));
  }
}

}  // namespace drovi::cli
