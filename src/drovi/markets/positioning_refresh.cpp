#include "drovi/markets/positioning_refresh.h"

#include "drovi/database/database_errors.h"
#include "drovi/database/store.h"
#include "drovi/engine/engine.h"
#include "drovi/net/http.h"
#include "drovi/net/llm_error.h"
#include "drovi/platform/text.h"
#include "drovi/providers/provider_registry.h"
#include "drovi/records/time_util.h"

namespace drovi {

namespace {

constexpr int kFuturesWeeks = 160;

// True when the step under `dayKey` should run: forced, or not yet run today (a failed read
// of the day, which the store drops, counts as not run).
bool due(Store& store, const char* dayKey, const std::string& today, bool force) {
  return force || store.get(dayKey) != today;
}

// Store writers' database errors are dropped here: a refresh that fetched rows counts them,
// and the next refresh writes them again.
template <class Write>
void quietly(Write&& write) {
  withoutDatabaseError(write);
}

}  // namespace

PositioningRefresh refreshPositioning(Engine& engine, bool force, const PositioningServices& services) {
  Store& store = engine.store();
  const std::string today = TimeUtil::isoDay(engine.clock().now());
  PositioningRefresh result;

  if (due(store, "positioning.cot", today, force)) {
    for (const FuturesMarket& market : FuturesPositioning::markets()) {
      std::vector<PositionRow> rows;
      try {
        rows = services.futures(market, kFuturesWeeks);
      } catch (const TransportError&) {
        continue;
      } catch (const LLMError&) {
        continue;
      } catch (const OutsideDocumentError&) {
        continue;
      }
      if (rows.empty()) continue;
      quietly([&] { store.savePositions(rows); });
      ++result.markets;
    }
    if (result.markets > 0) quietly([&] { store.set("positioning.cot", today); });
  }

  const std::string contact = text::trimmed(engine.registry().settings().secContact);
  if (contact.find('@') != std::string::npos && due(store, "positioning.13f", today, force)) {
    for (const FundManager& manager : FundFilings::managers()) {
      std::vector<PositionRow> rows;
      try {
        rows = services.filings(manager, contact);
      } catch (const TransportError& error) {
        result.problem = error.what();
      } catch (const LLMError& error) {
        result.problem = error.what();
      } catch (const OutsideDocumentError& error) {
        result.problem = error.what();
      }
      if (rows.empty()) continue;
      quietly([&] { store.savePositions(rows); });
      ++result.managers;
    }
    if (result.managers > 0) quietly([&] { store.set("positioning.13f", today); });
  }

  const std::string key = services.indicatorKey();
  if (!key.empty() && due(store, "indicators.fetched", today, force)) {
    std::int64_t stored = 0;
    for (const Indicator& indicator : Indicators::all()) {
      std::vector<SeriesPoint> points;
      try {
        points = services.indicator(indicator, key);
      } catch (const TransportError&) {
        continue;
      } catch (const LLMError&) {
        continue;
      } catch (const OutsideDocumentError&) {
        continue;
      }
      if (points.empty()) continue;
      quietly([&] { store.saveSeries("FRED:" + indicator.id, indicator.name, points); });
      ++stored;
    }
    if (stored == 0) {
      result.problem = kIndicatorsFailed;
    } else {
      quietly([&] { store.set("indicators.fetched", today); });
      engine.log("Economic indicators: " + std::to_string(stored) + " series refreshed");
    }
  }

  if (result.markets + result.managers > 0) {
    engine.log("Positioning: " + std::to_string(result.markets) + " futures markets, " +
               std::to_string(result.managers) + " fund filings refreshed");
  }
  return result;
}

}  // namespace drovi
