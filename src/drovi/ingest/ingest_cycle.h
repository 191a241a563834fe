#pragma once
// One pass of the engine's free work (the ingest command runs one): every enabled news and
// community feed and the GDELT queries read into pending signals, then the refresh steps
// other subsystems own, in a fixed order: the harvest folder, commissioned answers, harvest
// requests and leads, the market tape with its large-move signals, positioning and
// indicators, reference cases, finance readings, crowd mood, the event weights and
// Celvar's update of the open questions. The cycle's own steps ask no language model.
//
// The pass lives above the intake because it drives the market tape and Celvar as well, and
// above the outside agents because it collects the fleet's answers and settles its harvest
// requests.
//
// Thread safety: call from one thread. The feeds are fetched on threads of their own (one
// per feed, at most 64 at once); only the calling thread writes the report and the
// database, one feed's items at a time.

#include <cstdint>
#include <string>
#include <vector>

#include "drovi/markets/market_data.h"
#include "drovi/markets/positioning_refresh.h"
#include "drovi/markets/prediction_markets.h"
#include "drovi/markets/yahoo_session.h"
#include "drovi/net/http.h"
#include "drovi/platform/clock.h"
#include "drovi/records/signal.h"

namespace drovi {

class Engine;
class GDELTGate;

struct IngestReport {
  std::int64_t sources = 0;  // feed and GDELT sources whose fetch was attempted
  std::int64_t items = 0;    // items kept (feed items within the age limit, every GDELT item)
  std::int64_t added = 0;    // rows new to the database (signals, harvest, finance signals)
  // "NAME: error", in the order the failures happened; feeds read only in part among them
  std::vector<std::string> failures;
  // "WHAT: error" of each write that failed (a batch of signals, a source's fetch time, a
  // refresh step), in order; nothing of it is counted above
  std::vector<std::string> unstored;
  // feed and GDELT sources the pass would have tried but left untried once it found the
  // network unreachable (not among `sources`)
  std::int64_t skipped = 0;

  bool operator==(const IngestReport&) const = default;
};

// What a test or host may put in place of the process-wide services.
struct IngestOptions {
  Sleeper* sleeper = nullptr;  // the wait between forum feeds; null: systemSleeper()
  GDELTGate* gate = nullptr;   // null: GDELTGate::shared()
  HTTPOptions feedHTTP;        // retry waits and size limit of feed requests
  MarketData::Options markets = MarketData::Options::fromEnvironment();
  // The addresses of the resolved-market readers of the reference-case refresh.
  PredictionMarkets::Options predictionMarkets = PredictionMarkets::Options::fromEnvironment();
  PositioningServices positioning;
  YahooSession* finance = nullptr;  // the finance session; null: YahooSession::shared()
};

// Feed items dated at or before this many seconds before the pass are dropped.
inline constexpr double kFeedAgeLimit = 864'000;
// The wait between two forum feeds, in seconds.
inline constexpr double kForumWait = 8;
// Articles asked of one GDELT query.
inline constexpr int kGDELTArticles = 40;
// A GDELT query runs only when the gate's next slot is at most this many seconds away.
inline constexpr double kGDELTSlotMargin = 5;
// At most this many feeds are fetched at once.
inline constexpr std::size_t kFeedsAtOnce = 64;

// One pass:
//  1. the enabled sources (by kind, then name);
//  2. every "rss" and "community" source off the forum site, all at once; each result is
//     stored as it arrives: items dated after the age limit (undated ones pass) inserted in
//     one transaction, the source marked fetched with its error or "" (cleared on success);
//     a feed read only in part keeps its items, and its reason ("the feed at URL was read
//     only in part: ...") is its source's error and one of the report's failures;
//  3. the forum site's sources other than GDELT queries, one at a time, 8 s apart while the
//     forum answers (no wait before a feed whose host has not answered in the pass);
//  4. the GDELT spacing set from gdeltMinutesBetween; with a spacing above 0 one query in
//     rotation (the counter "gdelt.feed.next" modulo the number of queries; it moves on
//     after every attempt that the gate did not turn back with Resting), else every query.
//     A resting gate, a next slot more than 5 s away or Resting ends the step silently;
//  5. the refresh steps, each handling its own failures;
//  (the feeds, GDELT, the market tape, positioning, the reference cases and the finance
//  readings share one HostReach, net/host_reach.h: the one of `options.feedHTTP`, else one
//  of the pass's own, given to the other steps that have none. A service that cannot be
//  reached is tried once per pass, one that answers with server errors twice; each wait of
//  the pass is told in the log when long or when the waits add up. Once the pass finds the
//  network unreachable (HostReach::offline, checked after the concurrent feeds and before
//  each later step that asks outside services) it logs "Ingest: the network is unreachable:
//  N sources skipped" (the feeds and GDELT queries it leaves untried) and skips the rest of
//  its outside work: the forum feeds, GDELT, the market tape, positioning, the reference
//  cases, the finance readings and the crowd mood.) A database error ends only the write it
//  struck: the batch, stamp or step is named in the report's `unstored` and logged as
//  "Ingest: WHAT not stored (ERROR)", and is not counted.
//  6. the log line "Fetched I items from S sources, N new" (+ ", F sources failed").
// Each step of fetches is told in the log as it starts: "Fetching N feeds …" (step 2),
// "Fetching N forum feeds, one at a time …" (step 3) and "Fetching the GDELT query NAME …"
// before each query (step 4); the later steps tell their own.
// Never throws.
IngestReport ingest(Engine& engine, const IngestOptions& options = {});

// Steps 2 and 3 of the pass alone (the concurrent feeds, then the forum site's feeds) over
// `sources`, which are taken as enabled: what the feed step costs, measured on its own.
// Logs only its waits and an unreachable network (not the steps' starts). Never throws.
IngestReport readFeeds(Engine& engine, const std::vector<FeedSource>& sources, const IngestOptions& options = {});

}  // namespace drovi
