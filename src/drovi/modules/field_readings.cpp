// The field modules' readings (economic indicators, then proxy instruments) and the dispatch
// of a module id to its family of readings.
#include <string>

#include "drovi/database/series_store.h"
#include "drovi/database/store.h"
#include "drovi/engine/engine.h"
#include "drovi/intake/indicators.h"
#include "drovi/modules/module_readings.h"
#include "drovi/records/expert_modules.h"

namespace drovi {

namespace {

// Points read of an indicator and of a proxy or the wider market.
constexpr std::int64_t kIndicatorPoints = 400;
constexpr std::int64_t kProxyCloses = 260;
// What a field module's proxies are measured against.
constexpr const char* kWiderMarket = "SPY";
// Prediction-market readings of the module's own.
constexpr std::size_t kMarketReadings = 8;

std::vector<double> closesOf(Store& store, std::string_view symbol) {
  std::vector<double> values;
  for (const SeriesPoint& point : SeriesStore(store.db()).seriesPoints(symbol, kProxyCloses))
    values.push_back(point.value);
  return values;
}

}  // namespace

std::vector<ModuleReading> fieldReadings(Store& store, const ExpertModule& module) {
  std::vector<ModuleReading> readings;
  for (const Indicator& indicator : Indicators::all()) {
    if (indicator.module != module.id) continue;
    const std::vector<SeriesPoint> points =
        SeriesStore(store.db()).seriesPoints("FRED:" + indicator.id, kIndicatorPoints);
    if (const std::optional<IndicatorReading> reading = Indicators::describe(indicator, points)) {
      readings.push_back({module.id, indicator.name, reading->text, reading->tone});
    }
  }
  if (module.proxies.empty()) return readings;
  const std::vector<double> market = closesOf(store, kWiderMarket);
  for (const ModuleProxy& proxy : module.proxies) {
    if (auto reading = ModuleGauges::proxyReading(module.id, proxy.name, closesOf(store, proxy.symbol), market)) {
      readings.push_back(std::move(*reading));
    }
  }
  return readings;
}

std::vector<ModuleReading> readings(Engine& engine, std::string_view moduleID) {
  if (moduleID == "technical-analysis") return technicalReadings(engine);
  if (moduleID == "smart-money") return smartMoneyReadings(engine.store());
  if (moduleID == "prediction-markets") return marketReadings(engine.store(), kMarketReadings);
  if (const ExpertModule* module = Modules::module(moduleID)) return fieldReadings(engine.store(), *module);
  return {};
}

}  // namespace drovi
