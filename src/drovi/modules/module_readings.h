#pragma once
// The expert modules' readings: short sentences with a signed tone, computed on every call
// from what the store holds (price and volume series, futures positioning, fund filings,
// economic indicators, the prices of open questions). Nothing here fetches, asks a model or
// writes; a reading whose data are missing or too short is left out, silently.
//
// `readings` hands a module id to its family: technical analysis (the technicals and volume
// of every tracked instrument), smart money (positioning, filings and four cross-market
// gauges), prediction markets (where the engine's probability stands against the market's
// price) and the field modules (their indicators and proxy instruments). The module section
// of the dossier reads them, and `instrumentTerms` to find the instruments a question names.
//
// Thread safety: any thread; every read goes through the store's shared connection. The
// terms table is built once, safely under concurrent first use, and never changes.

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "drovi/records/module_reading.h"

namespace drovi {

class Engine;
class Store;
struct ExpertModule;

// The lower-case terms by which a question names each of seventeen market series, by symbol
// (one term may belong to two symbols: "oil" to "CL=F" and "BZ=F").
const std::map<std::string, std::vector<std::string>>& instrumentTerms();

// Every reading of the module with this id; none for an id outside the catalogue.
std::vector<ModuleReading> readings(Engine& engine, std::string_view moduleID);

// "technical-analysis": for each tracked instrument in order, the technicals of its newest
// 260 closes (subject its name, tone the trend), then volumeReadings().
std::vector<ModuleReading> technicalReadings(Engine& engine);

// "technical-analysis": for each tracked instrument in order, what the volume of its newest
// 130 points with a positive volume says of the move (subject its name + " volume", tone
// the summary's flow).
std::vector<ModuleReading> volumeReadings(Engine& engine);

// "smart-money": every futures market's positioning reading (most extreme first), the fund
// filings, then the yield-curve, credit, copper-against-gold and equity-fear gauges of the
// stored series, each only when its data suffice.
std::vector<ModuleReading> smartMoneyReadings(Store& store);

// "prediction-markets": the open questions (the newest 1,000) with both an own probability
// and a market price, furthest apart first (ties in the store's order), at most `limit`:
// subject the first 70 characters of the text, tone prob - marketProb.
std::vector<ModuleReading> marketReadings(Store& store, std::size_t limit);

// A field module's readings: its economic indicators in table order, then its proxies in
// order, each proxy's technicals measured against the "SPY" series over 60 sessions.
std::vector<ModuleReading> fieldReadings(Store& store, const ExpertModule& module);

// The pure steps of the readings above, over values read oldest first.
namespace ModuleGauges {

// The newest value over the one `n` places before it, minus 1; nothing with `n` values or
// fewer, or when that earlier value is 0.
std::optional<double> change(const std::vector<double>& values, std::size_t n);

// "Yield curve": the newest 10-year yield minus the newest 3-month yield.
std::optional<ModuleReading> yieldCurve(const std::vector<double>& tenYear, const std::vector<double>& threeMonth);
// "Credit appetite": the 20-session change of high-yield over investment-grade bonds.
std::optional<ModuleReading> creditAppetite(const std::vector<double>& highYield,
                                            const std::vector<double>& investmentGrade);
// "Copper against gold": the 20-session change of copper over gold.
std::optional<ModuleReading> copperAgainstGold(const std::vector<double>& copper, const std::vector<double>& gold);
// "Equity fear": the VIX level and its 5-session change.
std::optional<ModuleReading> equityFear(const std::vector<double>& vix);

// One proxy of a field module: the technicals' sentence of its closes, with its lead on or
// lag behind the wider market (`market`, the "SPY" closes) over 60 sessions when both hold
// at least 62 closes, matched by position; tone the trend. Nothing without technicals.
std::optional<ModuleReading> proxyReading(std::string_view module, std::string_view name,
                                          const std::vector<double>& closes, const std::vector<double>& market);

}  // namespace ModuleGauges

}  // namespace drovi
