#pragma once
// The reference-case corpus: resolved Manifold and Polymarket markets stored in the table
// reference_case, refreshed once a UTC day by the ingest cycle (or on demand by the cases
// command), given vectors from the engine's embedder, and given the crowd's price path within
// a time budget on the clock given (the engine's, in the daily refresh).
//
// None of these throws (beyond std::bad_alloc and a damaged database file): failed fetches
// shrink what is stored, and database errors are dropped.
//
// Thread safety: call from one thread at a time; the database work goes through the store's
// lock.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "drovi/markets/prediction_markets.h"

namespace drovi {

class Clock;
class Engine;
class Store;

// Markets asked per Manifold term and events per Polymarket tag by the refresh.
inline constexpr int kCasesPerTerm = 40;
inline constexpr int kCasesPerTag = 40;
// Texts embedded per call of the embedder.
inline constexpr int kCaseEmbeddingBatch = 200;
// The crowd fill the refresh runs: cases and seconds.
inline constexpr int kRefreshCrowdCases = 300;
inline constexpr double kRefreshCrowdSeconds = 45;
// The settings key holding the UTC day (yyyy-MM-dd) of the last refresh that fetched anything.
inline constexpr const char* kCasesFetchedKey = "cases.fetched";

// What a refresh did: the cases it added, and how the markets it asked answered.
struct CasesRefresh {
  std::int64_t added = 0;
  // The markets asked (Manifold and Polymarket; none when today's fetch was done already),
  // and those of them whose every request failed.
  int sources = 0;
  int failedSources = 0;
  // The names of those that failed ("Manifold", "Polymarket"), in the order asked.
  std::vector<std::string> failedNames;

  // True when markets were asked and none could be read at all.
  bool everySourceFailed() const { return sources > 0 && failedSources == sources; }
  bool operator==(const CasesRefresh&) const = default;
};

// The daily refresh. Unless `force` is on and as long as "cases.fetched" holds today, it
// fetches the resolved markets of every reference term and Polymarket tag and stores the new
// ones (the day is marked only when something was fetched; new cases are logged as
// "Reference class: N resolved market questions added, M in all"). A market whose requests
// failed says so in the log, as the importers of open questions do ("Manifold failed: ERROR",
// "Polymarket: N of M requests failed: ERROR"). Then, fetched or not, it embeds the cases
// without a vector and fills crowd paths (300 cases, 45 s), unless every market asked failed:
// their price histories would fail too, so the fill waits for a later pass. Its requests share
// `markets.http`'s HostReach (one of the refresh's own when it names none) and tell the
// engine's log what they wait for and which host cannot be reached, unless it names an
// announcer of its own.
CasesRefresh refreshReferenceCases(
    Engine& engine, bool force,
    const PredictionMarkets::Options& markets = PredictionMarkets::Options::fromEnvironment());

// Gives every case without a vector one, in batches of 200 texts, each batch's vectors
// written in one transaction. An embedding failure, a vector count that does not match the
// batch, a batch whose vectors cannot be written, or one whose backend another process
// switched away from meanwhile ends the pass (the cases wait for the next one).
void embedReferenceCases(Engine& engine);

// Seeks the crowd path of up to `limit` cases not yet sought (Polymarket first) until
// `seconds` have passed on `clock` (looked at before each case). A found path, and a real
// miss, mark the case as sought; a request that failed for a passing reason leaves it for a
// later pass. Logs "Reference class: the crowd's prices found for N more resolved questions"
// through `log` when N is above 0, and returns N. `store`, `clock` and `log` are used only
// during the call.
std::int64_t fillCrowdPrices(Store& store, const Clock& clock, std::int64_t limit, double seconds,
                             const std::function<void(const std::string&)>& log,
                             const PredictionMarkets::Options& markets = PredictionMarkets::Options::fromEnvironment());

// The seconds the cases command gives the crowd fill: DROVI_CROWD_SECONDS read as a decimal
// number, 600 when it is missing or not a finite number.
double crowdSecondsFromEnvironment();

}  // namespace drovi
