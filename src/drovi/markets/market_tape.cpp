// The engine's market tape: tracked series, the refresh and the snapshots.
#include "drovi/markets/market_tape.h"

#include <fmt/printf.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "drovi/database/series_store.h"
#include "drovi/database/store.h"
#include "drovi/engine/engine.h"
#include "drovi/net/host_reach.h"
#include "drovi/net/http.h"
#include "drovi/net/llm_error.h"
#include "drovi/platform/task_group.h"
#include "drovi/providers/provider_registry.h"
#include "drovi/records/expert_modules.h"

namespace drovi {

namespace {

// How many chart requests run at once.
constexpr std::size_t kConcurrentFetches = 8;
// Points read for one snapshot.
constexpr std::int64_t kSnapshotPoints = 130;

// One child's outcome: the data, or the error's text.
struct Fetched {
  // Empty means the fetch failed and error holds the reason. A reply without closes is not a
  // failure: it arrives here with empty lists.
  std::optional<MarketData::SeriesData> data;
  std::string error;
};

}  // namespace

// Joins the three sources in order of precedence and then removes repeats, so the order of the
// blocks decides whose name a shared symbol keeps.
std::vector<WatchItem> tracked(Engine& engine) {
  std::vector<WatchItem> list;
  list.reserve(MarketData::basket.size());
  for (const MarketData::Instrument& instrument : MarketData::basket) {
    list.push_back({std::string(instrument.symbol), std::string(instrument.name)});
  }
  // A copy of its own, so both iterators in the insert below come from the same list.
  const std::vector<WatchItem> watchlist = engine.registry().settings().watchlist;
  list.insert(list.end(), watchlist.begin(), watchlist.end());
  for (const ExpertModule& module : Modules::all()) {
    for (const ModuleProxy& proxy : module.proxies) list.push_back({proxy.symbol, proxy.name});
  }
  std::unordered_set<std::string> seen;
  std::vector<WatchItem> kept;
  for (WatchItem& item : list) {
    // insert reports true only for a symbol not seen before, and it copies the symbol before the
    // item is moved. A watchlist entry for a basket symbol is therefore dropped and the basket's
    // name stays.
    if (seen.insert(item.symbol).second) kept.push_back(std::move(item));
  }
  return kept;
}

// Fetching runs in the task group, while every write and every count happens in the loop on the
// calling thread, which is why the counters need no lock.
std::vector<SeriesSnapshot> refreshMarkets(Engine& engine, const MarketData::Options& asked) {
  const std::vector<WatchItem> series = tracked(engine);
  Store& store = engine.store();
  MarketData::Options options = asked;
  // Filled in before any task starts, so all tasks share one record of which hosts can be reached.
  if (!options.http.hosts) options.http.hosts = std::make_shared<HostReach>();
  if (!options.http.announce) options.http.announce = [&engine](const std::string& line) { engine.log(line); };
  // Every fetch at its limit, kConcurrentFetches at a time, and the first wave's others
  // waiting for the first connection to the service (at most its limit).
  const std::size_t waves = (series.size() + kConcurrentFetches - 1) / kConcurrentFetches;
  // The waves are a division rounded up: 20 series give (20 + 7) / 8 = 3 waves, and 16 give 2. The
  // last term is the one wait for a first connection, 30 seconds.
  const double longest = static_cast<double>(waves) * MarketData::longestFetchSeconds() + MarketData::kFetchSeconds;
  engine.log("Market tape: fetching " + std::to_string(series.size()) + " market series, up to " +
             fmt::sprintf("%.0f", longest) + " s");
  std::size_t failed = 0;
  // Results come in the order they finish, so the lowest index is kept to make the log name the
  // same series however the fetches race.
  std::optional<std::size_t> firstFailure;  // the earliest tracked entry that failed
  std::string firstError;
  std::size_t stored = 0;
  std::vector<SQLiteError> unstored;  // the writes that failed, in the order they did
  {
    // The block ends the group before the totals are reported.
    TaskGroup<Fetched> group(kConcurrentFetches);
    for (const WatchItem& item : series) {
      // The symbol is copied into the task, but options is only referred to; it is declared
      // outside the group's block and so outlives the tasks.
      group.add([symbol = item.symbol, &options] {
        Fetched fetched;
        try {
          fetched.data = MarketData::fetchWithVolume(symbol, options);
        } catch (const ServiceError& error) {
          // The error travels back as text in the result, so one failed series does not end the
          // refresh.
          fetched.error = error.what();
        }
        return fetched;
      });
    }
    while (auto done = group.next()) {
      // The index is the position in which the task was added, which is the entry's position in
      // series.
      const WatchItem& item = series[done->index];
      if (!done->value.data) {
        ++failed;
        if (!firstFailure || done->index < *firstFailure) {
          firstFailure = done->index;
          firstError = done->value.error;
        }
        continue;
      }
      const MarketData::SeriesData& data = *done->value.data;
      // Counts neither as failed nor as stored, and leaves what the store already holds for the
      // series alone.
      if (data.points.empty()) continue;
      // A series that cannot be stored is passed over; the others go on.
      try {
        // One transaction for both writes, so new closes are never kept without their volumes.
        store.db().transaction([&] {
          SeriesStore(store.db()).saveSeries(item.symbol, item.name, data.points);
          SeriesStore(store.db()).saveVolumes(item.symbol, data.volumes);
        });
        // Reached only when the transaction has not thrown.
        ++stored;
      } catch (const SQLiteError& error) {
        unstored.push_back(error);
      }
    }
  }
  if (!unstored.empty()) {
    engine.log("Market tape: " + std::to_string(unstored.size()) +
               " series could not be stored (first: " + unstored.front().what() + ")");
    // Some stored series are enough to go on. With none, the database itself is the likely trouble
    // and the caller gets the error.
    if (stored == 0) throw unstored.front();
  }
  if (failed > 0) {
    // firstFailure is set whenever failed is above 0, so it can be read here without a check.
    engine.log("Market tape: " + std::to_string(failed) + " of " + std::to_string(series.size()) +
               " series could not be fetched (first: " + series[*firstFailure].symbol + ": " + firstError + ")");
  }
  // Read back from the store and not from the replies, so a basket series whose fetch failed can
  // still appear with its earlier points.
  return marketSnapshots(engine.store());
}

std::vector<SeriesSnapshot> marketSnapshots(Store& store) {
  std::vector<std::string_view> symbols;
  symbols.reserve(MarketData::basket.size());
  for (const MarketData::Instrument& instrument : MarketData::basket) symbols.push_back(instrument.symbol);
  // Only the basket's symbols are asked for, which keeps watchlist, module and indicator series
  // out of the result.
  return SeriesStore(store.db()).seriesSnapshots(symbols, kSnapshotPoints);
}

std::vector<SeriesSnapshot> watchlistSnapshots(Engine& engine) {
  SeriesStore series(engine.store().db());
  std::vector<SeriesSnapshot> snapshots;
  for (const WatchItem& item : engine.registry().settings().watchlist) {
    // Each snapshot is worked out here under the watchlist's own name, which can differ from the
    // name the series was stored under.
    if (auto snapshot =
            MarketData::snapshot(item.symbol, item.name, series.seriesPoints(item.symbol, kSnapshotPoints))) {
      snapshots.push_back(std::move(*snapshot));
    }
  }
  return snapshots;
}

}  // namespace drovi
