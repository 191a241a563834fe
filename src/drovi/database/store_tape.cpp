// Store: snapshots of the stored market tape.
#include <string>
#include <unordered_map>

#include "drovi/database/store.h"
#include "drovi/records/market_snapshot.h"

namespace drovi {

std::vector<SeriesSnapshot> Store::seriesSnapshots(std::span<const std::string_view> symbols, std::int64_t points) {
  // The stored names, in one read; then each listed series that is stored.
  std::unordered_map<std::string, std::string> names;
  for (SeriesEntry& entry : seriesList()) names.try_emplace(std::move(entry.symbol), std::move(entry.name));
  std::vector<SeriesSnapshot> snapshots;
  for (std::string_view symbol : symbols) {
    const auto stored = names.find(std::string(symbol));
    if (stored == names.end()) continue;
    if (auto snapshot = MarketData::snapshot(symbol, stored->second, seriesPoints(symbol, points))) {
      snapshots.push_back(std::move(*snapshot));
    }
  }
  return snapshots;
}

}  // namespace drovi
