#include "drovi/ingest/ingest_cycle.h"

#include <algorithm>
#include <charconv>
#include <exception>
#include <memory>
#include <optional>
#include <string_view>
#include <variant>

#include <fmt/printf.h>

#include "drovi/agents/finishing.h"
#include "drovi/agents/relay_health.h"
#include "drovi/database/database_errors.h"
#include "drovi/database/settings_store.h"
#include "drovi/database/signal_store.h"
#include "drovi/database/store.h"
#include "drovi/engine/engine.h"
#include "drovi/estimation/celvar.h"
#include "drovi/findings/harvest_reader.h"
#include "drovi/findings/leads.h"
#include "drovi/findings/mood_refresh.h"
#include "drovi/graph/event_weights.h"
#include "drovi/intake/feed_reader.h"
#include "drovi/intake/gdelt.h"
#include "drovi/markets/finance_readings.h"
#include "drovi/markets/market_tape.h"
#include "drovi/modules/reference_cases.h"
#include "drovi/net/host_reach.h"
#include "drovi/net/http.h"
#include "drovi/net/llm_error.h"
#include "drovi/platform/numbers.h"
#include "drovi/platform/task_group.h"
#include "drovi/providers/provider_registry.h"
#include "drovi/seed/seed_data.h"

namespace drovi {

namespace {

// A tape signal is raised by a daily move of at least this many standard deviations.
constexpr double kTapeThreshold = 2.5;
constexpr std::string_view kGDELTPrefix = "gdelt:";
constexpr const char* kRotationKey = "gdelt.feed.next";

// The items of a feed, and why it was read only in part ("" when read whole).
struct FeedItems {
  std::vector<NewSignal> signals;
  std::string problem;
};

// A feed's fetch: its items, or the error's description.
using FeedFetch = std::variant<FeedItems, std::string>;

FeedFetch fetchFeed(const FeedSource& source, const HTTPOptions& http) {
  try {
    FeedItems items;
    items.signals = FeedReader::fetch(source.name, source.url, source.kind, http, &items.problem);
    return items;
  } catch (const ServiceError& error) {  // not reached, an error status, or no feed there
    return std::string(error.what());
  }
}

// A read whose failure counts as nothing read: a database error gives the empty result.
// Anything else ends the pass: a damaged file, so that it never reads as "0 new", and a
// fault of the program (ColumnError), so that it never reads as nothing.
template <class Read>
void quietly(Read&& read) {
  withoutDatabaseError(read);
}

bool onForum(const FeedSource& source) { return source.url.find(kForumDomain) != std::string::npos; }

// The options of one pass: the caller's, with one HostReach shared by every request of the
// pass's feeds, GDELT, market tape, positioning, reference cases and finance readings (unless
// the caller gave one), so that a service that cannot be reached costs the pass one attempt.
IngestOptions forOnePass(Engine& engine, const IngestOptions& asked) {
  IngestOptions options = asked;
  auto hosts = options.feedHTTP.hosts ? options.feedHTTP.hosts : std::make_shared<HostReach>();
  for (HTTPOptions* http :
       {&options.feedHTTP, &options.markets.http, &options.predictionMarkets.http, &options.positioning.http}) {
    if (!http->hosts) http->hosts = hosts;
  }
  // Every step says in the log what it waits for; the tape, positioning and the reference
  // cases also when their service cannot be reached, while each feed that fails is named in
  // the summary already.
  for (HTTPOptions* http :
       {&options.feedHTTP, &options.markets.http, &options.predictionMarkets.http, &options.positioning.http}) {
    if (!http->announce) http->announce = [&engine](const std::string& line) { engine.log(line); };
  }
  options.feedHTTP.announceUnreachable = false;
  return options;
}

class Pass {
 public:
  Pass(Engine& engine, const IngestOptions& options)
      : engine_(engine),
        store_(engine.store()),
        signals_(engine.store().db(), engine.clock()),
        options_(forOnePass(engine, options)),
        start_(engine.clock().now()) {}

  IngestReport feedsOnly(const std::vector<FeedSource>& sources) {
    feeds(sources);
    if (!offline(sources, Step::forum)) forumFeeds(sources);
    return report_;
  }

  // Runs one step that stores; a database error ends that step only: what it did not store
  // is named in the report's `unstored` and the log, and nothing of it is counted.
  template <class Write>
  void storing(std::string_view what, Write&& write) {
    onDatabaseError(write, [&](const SQLiteError& error) {
      report_.unstored.push_back(std::string(what) + ": " + error.what());
      engine_.log("Ingest: " + std::string(what) + " not stored (" + error.what() + ")");
    });
  }

  // Stores a batch of signals and returns how many were new; 0 when the batch failed (then
  // named as not stored).
  std::int64_t inserted(std::string_view what, const std::vector<NewSignal>& items) {
    if (items.empty()) return 0;
    std::int64_t count = 0;
    storing(what, [&] { count = signals_.insertSignals(items); });
    return count;
  }

  IngestReport run() {
    std::vector<FeedSource> enabled;
    quietly([&] {
      for (FeedSource& source : signals_.sources()) {
        if (source.enabled) enabled.push_back(std::move(source));
      }
    });
    // Each step of fetches is told as it starts, so that a pass that waits on the network
    // does not wait in silence.
    tellFetches_ = true;
    feeds(enabled);
    if (!offline(enabled, Step::forum)) forumFeeds(enabled);
    if (!offline(enabled, Step::gdelt)) gdelt(enabled);
    laterSteps(enabled);
    std::string line = "Fetched " + std::to_string(report_.items) + " items from " + std::to_string(report_.sources) +
                       " sources, " + std::to_string(report_.added) + " new";
    if (!report_.failures.empty()) line += ", " + std::to_string(report_.failures.size()) + " sources failed";
    if (!report_.unstored.empty()) line += ", " + std::to_string(report_.unstored.size()) + " writes failed";
    engine_.log(line);
    return report_;
  }

 private:
  void feeds(const std::vector<FeedSource>& enabled) {
    std::vector<const FeedSource*> concurrent;
    for (const FeedSource& source : enabled) {
      if ((source.kind == "rss" || source.kind == "community") && !onForum(source)) concurrent.push_back(&source);
    }
    if (concurrent.empty()) return;
    tell("Fetching " + counted(concurrent.size(), "feed", "feeds") + " \u2026");
    TaskGroup<FeedFetch> group(std::min(concurrent.size(), kFeedsAtOnce));
    for (const FeedSource* source : concurrent) {
      group.add([source, http = options_.feedHTTP] { return fetchFeed(*source, http); });
    }
    while (auto finished = group.next()) feedResult(*concurrent[finished->index], finished->value);
  }

  // The steps that ask outside hosts, in the order of the pass.
  enum class Step { forum, gdelt, later };

  // Whether the pass has found the network unreachable (host_reach.h) before `step`: then
  // it says so, once, with the number of sources it leaves untried, and skips the rest of
  // its outside work.
  bool offline(const std::vector<FeedSource>& enabled, Step step) {
    if (!options_.feedHTTP.hosts->offline()) return false;
    if (!toldOffline_) {
      toldOffline_ = true;
      std::int64_t skipped = 0;
      std::int64_t queries = 0;
      for (const FeedSource& source : enabled) {
        if (source.kind == "gdelt") {
          ++queries;
        } else if (onForum(source) && step == Step::forum) {
          ++skipped;
        }
      }
      if (step <= Step::gdelt && queries > 0) {
        // With a spacing above 0 one query in rotation would have run, else every one.
        std::int64_t minutes = 5;
        quietly([&] { minutes = engine_.registry().settings().gdeltMinutesBetween; });
        skipped += minutes > 0 ? 1 : queries;
      }
      report_.skipped = skipped;
      engine_.log("Ingest: the network is unreachable: " + std::to_string(skipped) + " sources skipped");
    }
    return true;
  }

  void forumFeeds(const std::vector<FeedSource>& enabled) {
    Sleeper& sleeper = options_.sleeper ? *options_.sleeper : systemSleeper();
    HostReach& hosts = *options_.feedHTTP.hosts;
    const std::size_t forum = static_cast<std::size_t>(std::count_if(
        enabled.begin(), enabled.end(), [](const FeedSource& s) { return onForum(s) && s.kind != "gdelt"; }));
    if (forum > 0) tell("Fetching " + counted(forum, "forum feed", "forum feeds") + ", one at a time \u2026");
    bool first = true;
    for (const FeedSource& source : enabled) {
      // A GDELT query that names the forum is the GDELT step's, not a feed.
      if (!onForum(source) || source.kind == "gdelt") continue;
      // The forum's feeds are spaced only while the forum answers: a host that has not
      // answered in the pass is owed no wait, and one that is down fails at once.
      if (!first && hosts.reached(HTTP::origin(source.url))) {
        if (hosts.tell(kForumWait)) engine_.log(fmt::sprintf("Waiting %.0f s before the next forum feed", kForumWait));
        sleeper.sleep(kForumWait);
      }
      first = false;
      feedResult(source, fetchFeed(source, options_.feedHTTP));
    }
  }

  void feedResult(const FeedSource& source, const FeedFetch& fetched) {
    ++report_.sources;
    if (const auto* error = std::get_if<std::string>(&fetched)) {
      failed(source, *error);
      return;
    }
    const double limit = start_ - kFeedAgeLimit;
    const FeedItems& items = std::get<FeedItems>(fetched);
    std::vector<NewSignal> kept;
    for (const NewSignal& item : items.signals) {
      if (item.publishedAt.value_or(start_) > limit) kept.push_back(item);
    }
    report_.items += static_cast<std::int64_t>(kept.size());
    report_.added += inserted("the items of " + source.name, kept);
    // A feed read only in part keeps its items and is named like a failed one.
    if (!items.problem.empty()) report_.failures.push_back(source.name + ": " + items.problem);
    storing("the fetch time of " + source.name, [&] { signals_.markSourceFetched(source.id, items.problem); });
  }

  void failed(const FeedSource& source, const std::string& error) {
    report_.failures.push_back(source.name + ": " + error);
    storing("the fetch time of " + source.name, [&] { signals_.markSourceFetched(source.id, error); });
  }

  // The stored rotation counter; missing, not a whole number or negative: 0.
  std::int64_t rotationCounter() {
    std::optional<std::string> text;
    quietly([&] { text = SettingsStore(store_.db()).get(kRotationKey); });
    if (!text) return 0;
    const std::optional<std::int64_t> counter = parseNumber<std::int64_t>(*text);
    if (!counter || *counter < 0) return 0;
    return *counter;
  }

  void gdelt(const std::vector<FeedSource>& enabled) {
    std::int64_t minutes = 5;
    quietly([&] { minutes = engine_.registry().settings().gdeltMinutesBetween; });
    GDELTGate::use(minutes);
    GDELTGate& gate = options_.gate ? *options_.gate : GDELTGate::shared();

    std::vector<const FeedSource*> queries;
    for (const FeedSource& source : enabled) {
      if (source.kind == "gdelt") queries.push_back(&source);
    }
    if (queries.empty()) return;
    const bool rotating = minutes > 0;
    std::int64_t counter = 0;
    if (rotating) {
      counter = rotationCounter();
      queries = {queries[static_cast<std::size_t>(counter % static_cast<std::int64_t>(queries.size()))]};
    }
    for (const FeedSource* source : queries) {
      const TimePoint now = engine_.clock().now();
      const GDELTGate::Status status = gate.current();
      if (status.resting && *status.resting > now) return;
      if (rotating && gate.nextSlot() > now + kGDELTSlotMargin) return;
      ++report_.sources;
      tell("Fetching the GDELT query " + source->name + " \u2026");
      const std::string query = source->url.substr(std::min(source->url.size(), kGDELTPrefix.size()));
      try {
        const std::vector<NewSignal> items = GDELT::fetch(source->name, query, kGDELTArticles, gate, options_.feedHTTP);
        report_.items += static_cast<std::int64_t>(items.size());
        report_.added += inserted("the items of " + source->name, items);
        storing("the fetch time of " + source->name, [&] { signals_.markSourceFetched(source->id, ""); });
      } catch (const GDELTGate::Resting&) {
        return;
      } catch (const ServiceError& error) {
        failed(*source, error.what());
      }
      // A query that fails moves the rotation on too, so that one query the service always
      // rejects cannot keep every other query from running.
      if (rotating) {
        storing("the query rotation",
                [&] { SettingsStore(store_.db()).set(kRotationKey, std::to_string(counter + 1)); });
      }
    }
  }

  void laterSteps(const std::vector<FeedSource>& enabled) {
    storing("the harvest", [&] { report_.added += ingestHarvest(engine_); });
    storing("the agents' responses", [&] { collectResponses(engine_); });
    storing("the settled harvest requests", [&] {
      settleHarvestRequestsNow(store_, engine_.clock(), [this](const std::string& line) { engine_.log(line); });
    });
    storing("the settled leads", [&] { settleLeads(store_, engine_.clock()); });
    // The refreshes that ask outside services; none of them once the network is found
    // unreachable.
    const auto online = [&] { return !offline(enabled, Step::later); };
    if (online()) {
      storing("the market tape", [&] {
        std::vector<NewSignal> signals;
        for (const SeriesSnapshot& snapshot : refreshMarkets(engine_, options_.markets)) {
          if (auto signal = MarketData::signal(snapshot, kTapeThreshold)) signals.push_back(std::move(*signal));
        }
        report_.added += inserted("the market signals", signals);
      });
    }
    if (online()) storing("the positioning", [&] { refreshPositioning(engine_, false, options_.positioning); });
    if (online()) {
      storing("the reference cases", [&] { refreshReferenceCases(engine_, false, options_.predictionMarkets); });
    }
    if (online()) {
      storing("the finance readings", [&] {
        report_.added += refreshYahoo(engine_, false, options_.finance ? *options_.finance : YahooSession::shared(),
                                      options_.feedHTTP.hosts);
      });
    }
    if (online()) storing("the crowd mood", [&] { refreshMood(engine_, false, std::nullopt); });
    storing("the event weights", [&] { engine_.reweigh(); });
    storing("the Celvar estimates", [&] { intuit(engine_); });
  }

  // "N THINGS" with the singular for one.
  static std::string counted(std::size_t n, std::string_view one, std::string_view many) {
    return std::to_string(n) + " " + std::string(n == 1 ? one : many);
  }

  // A line of the whole pass's log (the feed step measured alone tells nothing).
  void tell(const std::string& line) {
    if (tellFetches_) engine_.log(line);
  }

  Engine& engine_;
  Store& store_;
  SignalStore signals_;
  const IngestOptions options_;
  const TimePoint start_;
  IngestReport report_;
  bool toldOffline_ = false;
  bool tellFetches_ = false;  // the whole pass: each step of fetches is told as it starts
};

}  // namespace

IngestReport ingest(Engine& engine, const IngestOptions& options) { return Pass(engine, options).run(); }

IngestReport readFeeds(Engine& engine, const std::vector<FeedSource>& sources, const IngestOptions& options) {
  return Pass(engine, options).feedsOnly(sources);
}

}  // namespace drovi
