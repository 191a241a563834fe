#pragma once
// The market tape of the engine: which series it follows (tracked), the refresh that fetches
// and stores them (refreshMarkets), and the snapshots read back from the stored series
// (marketSnapshots for the basket, watchlistSnapshots for the watchlist). The event weights,
// the dossier and the markets command read the basket's snapshots; the ingest cycle
// refreshes.
//
// Thread safety: any thread. A refresh fetches on threads of its own (at most 8 requests at
// once) and writes from the calling thread only, one series at a time, never holding the
// database while it waits for a fetch.

#include <vector>

#include "drovi/markets/market_data.h"
#include "drovi/records/engine_settings.h"
#include "drovi/records/usage.h"

namespace drovi {

class Engine;
class Store;

// The series to keep current: the basket, then the watchlist setting's entries, then the
// expert modules' instruments (the catalogue's proxies, module by module in catalogue order,
// records/expert_modules.h); only the first entry of each symbol (exact comparison) stays,
// with its name, in that order.
std::vector<WatchItem> tracked(Engine& engine);

// Logs "Market tape: fetching N market series, up to S s" (S: every fetch at its limit,
// MarketData::longestFetchSeconds, in waves of 8, plus one connection's limit, which the
// first wave may wait for), then fetches every tracked series
// (MarketData::fetchWithVolume) and stores each as it arrives,
// in the order the fetches finish: its closes under the tracked name (the stored points from
// the earliest fetched time on are replaced), then its volumes, together in one transaction. A
// reply without closes stores nothing. A series that cannot be stored is passed over, and
// those are logged in one line: "Market tape: N series could not be stored (first: ERROR)";
// when none could be stored, that first SQLiteError is thrown. Failed fetches are logged in one line:
// "Market tape: N of M series could not be fetched (first: SYMBOL: error)". The fetches share
// `options.http.hosts`, or a HostReach of the refresh's own, so a chart service that cannot be
// reached is tried once. Then returns marketSnapshots().
std::vector<SeriesSnapshot> refreshMarkets(Engine& engine,
                                           const MarketData::Options& options = MarketData::Options::fromEnvironment());

// The snapshots of the stored basket series (the newest 130 points each), in basket order;
// other stored series, and series with fewer than 25 points, are left out.
std::vector<SeriesSnapshot> marketSnapshots(Store& store);

// The snapshots of the watchlist setting's stored series (the newest 130 points each), in
// watchlist order and under the watchlist's names; entries without a snapshot (never
// fetched, or fewer than 25 points) are left out, repeated symbols are not. For a host
// application: no command calls it.
std::vector<SeriesSnapshot> watchlistSnapshots(Engine& engine);

}  // namespace drovi
