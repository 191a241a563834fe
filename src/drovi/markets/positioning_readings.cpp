/*
 * Turns stored position rows into readings for one module, with a subject, a sentence and a tone.
 * Both functions loop over a fixed table, read each entry's rows from the store and let
 * FuturesPositioning or FundFilings condense them; entries that yield nothing are skipped. The
 * futures readings are then ranked and cut to a limit, while the filings keep table order.
 */
#include "drovi/markets/positioning_readings.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>

#include "drovi/database/position_store.h"
#include "drovi/database/store.h"
#include "drovi/engine/engine.h"
#include "drovi/markets/fund_filings.h"
#include "drovi/markets/futures_positioning.h"

namespace drovi {

namespace {
constexpr const char* kModule = "smart-money";
}  // namespace

std::vector<ModuleReading> positioningReadings(Store& store, std::size_t limit) {
  std::vector<FuturesPositioning::Summary> summaries;
  for (const FuturesMarket& market : FuturesPositioning::markets()) {
    const std::vector<PositionRow> rows = PositionStore(store.db()).positions("cot", market.name, std::nullopt);
    if (auto summary = FuturesPositioning::summarise(market.name, rows)) summaries.push_back(std::move(*summary));
  }
  // Distance from the middle ranks both extremes alike: a percentile of 0.1 (distance 0.4) comes
  // before 0.7 (0.2). The stable sort keeps table order between equals.
  std::stable_sort(summaries.begin(), summaries.end(), [](const auto& a, const auto& b) {
    return std::fabs(a.percentile - 0.5) > std::fabs(b.percentile - 0.5);
  });
  std::vector<ModuleReading> readings;
  // The cut comes after the sort, so the limit drops the least extreme markets; a limit of 0 gives
  // an empty list.
  for (std::size_t i = 0; i < summaries.size() && i < limit; ++i) {
    const FuturesPositioning::Summary& s = summaries[i];
    // The tone takes its sign from net, so a net short position gives a negative tone.
    readings.push_back({kModule, s.market + " positioning", FuturesPositioning::describe(s), 3 * s.net});
  }
  return readings;
}

std::vector<ModuleReading> filingReadings(Store& store) {
  std::vector<ModuleReading> readings;
  for (const FundManager& manager : FundFilings::managers()) {
    const std::vector<PositionRow> rows = PositionStore(store.db()).positions("13f", std::nullopt, manager.name);
    if (auto change = FundFilings::changes(manager.name, rows)) {
      // A filing carries no direction here, hence the fixed tone of 0.
      readings.push_back({kModule, manager.name + " filing", FundFilings::describe(*change), 0});
    }
  }
  return readings;
}

}  // namespace drovi
