/*
 * Refreshes three kinds of stored data in turn: futures positions, fund filings and economic
 * indicators. Each step runs at most once a day after it has stored something, unless forced, and
 * keeps the day of its last success in the settings. Within a step, each item is fetched and
 * written by itself, so one failure does not stop the rest. Failures are gathered as counts and
 * sentences in the returned result, and the services can be replaced by the caller.
 */
#include "drovi/markets/positioning_refresh.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "drovi/database/database_errors.h"
#include "drovi/database/position_store.h"
#include "drovi/database/series_store.h"
#include "drovi/database/settings_store.h"
#include "drovi/database/store.h"
#include "drovi/engine/engine.h"
#include "drovi/net/host_reach.h"
#include "drovi/net/http.h"
#include "drovi/net/llm_error.h"
#include "drovi/platform/outside_text.h"
#include "drovi/platform/text.h"
#include "drovi/providers/provider_registry.h"
#include "drovi/records/time_util.h"

namespace drovi {

namespace {

constexpr int kFuturesWeeks = 160;

// True when the step under `dayKey` should run: forced, or not yet run today (a failed read
// of the day, which the store drops, counts as not run).
bool due(Store& store, const char* dayKey, const std::string& today, bool force) {
  // A forced run does not read the setting at all. A day that was never stored differs from today,
  // so a first run is due.
  return force || SettingsStore(store.db()).get(dayKey) != today;
}

// Runs one write; its database error's text when it failed (nothing of it is then counted,
// and the next refresh writes it again).
template <class Write>
std::optional<std::string> failedWrite(Write&& write) {
  // Mind the sense of the result: text means the write failed, and an empty optional means it
  // succeeded. Only database errors are turned into text.
  return onDatabaseError(
      [&]() -> std::optional<std::string> {
        write();
        return std::nullopt;
      },
      [](const SQLiteError& error) -> std::optional<std::string> { return std::string(error.what()); });
}

// The problem of a step some of whose writes failed: "N ITEMS could not be stored: ERROR".
std::string unstoredProblem(const std::vector<std::string>& failures, std::string_view items) {
  // Quotes the first failure, so callers must pass a list that is not empty.
  return std::to_string(failures.size()) + " " + std::string(items) + " could not be stored: " + failures.front();
}

// `asked` with every empty service replaced by the real one, asked with `asked.http` and a
// HostReach of the refresh's own when the caller gave none.
PositioningServices withRealServices(Engine& engine, const PositioningServices& asked) {
  PositioningServices services = asked;
  // The pointer is shared by every service built below, so a host found unreachable in one step is
  // known to the others.
  if (!services.http.hosts) services.http.hosts = std::make_shared<HostReach>();
  if (!services.http.announce) services.http.announce = [&engine](const std::string& line) { engine.log(line); };
  // Copied only after hosts and announce are filled in, because the lambdas below capture this
  // copy; taken earlier, it would lack both.
  const HTTPOptions http = services.http;
  // Only an empty slot is filled, so a caller may replace one service and keep the real ones for
  // the rest.
  if (!services.futures) {
    services.futures = [http](const FuturesMarket& m, int weeks) {
      FuturesPositioning::Options options = FuturesPositioning::Options::fromEnvironment();
      // The environment supplies the address, and the shared HTTP options then replace the
      // defaults.
      options.http = http;
      return FuturesPositioning::fetch(m.code, m.name, weeks, options);
    };
  }
  if (!services.filings) {
    services.filings = [http](const FundManager& m, const std::string& contact) {
      FundFilings::Options options = FundFilings::Options::fromEnvironment();
      options.http = http;
      return FundFilings::fetch(m.cik, m.name, contact, options);
    };
  }
  if (!services.indicator) {
    services.indicator = [http](const Indicator& i, const std::string& key) { return Indicators::fetch(i, key, http); };
  }
  return services;
}

}  // namespace

// Each step goes through the same stages: check the day, fetch and write item by item, record the
// day if anything was stored, then report. A step counts in failedSources at most once, and only
// when it stored nothing.
PositioningRefresh refreshPositioning(Engine& engine, bool force, const PositioningServices& asked) {
  const PositioningServices services = withRealServices(engine, asked);
  Store& store = engine.store();
  // Read once, so all steps compare with and record the same day even when the refresh runs past
  // midnight.
  const std::string today = TimeUtil::isoDay(engine.clock().now());
  PositioningRefresh result;

  if (due(store, "positioning.cot", today, force)) {
    ++result.sources;
    std::vector<std::string> errors;
    std::vector<std::string> unstored;
    for (const FuturesMarket& market : FuturesPositioning::markets()) {
      std::vector<PositionRow> rows;
      try {
        rows = services.futures(market, kFuturesWeeks);
      } catch (const ServiceError& error) {
        // Every error is kept, as their number goes into the report below; the filings step keeps
        // only its last one.
        errors.emplace_back(error.what());
        continue;
      }
      // An empty answer is no error, but it does not count as a refreshed market either.
      if (rows.empty()) continue;
      if (auto failure = failedWrite([&] { PositionStore(store.db()).savePositions(rows); })) {
        unstored.push_back(std::move(*failure));
        continue;
      }
      ++result.markets;
    }
    // The day is recorded once a single market is stored. When none is, the step stays due and the
    // next refresh tries again; after a partial success the remaining markets wait for another day
    // or a forced run.
    if (result.markets > 0) {
      // If this write fails the markets stay stored and counted, but the step remains due and will
      // fetch them again.
      if (auto failure = failedWrite([&] { SettingsStore(store.db()).set("positioning.cot", today); })) {
        unstored.push_back(std::move(*failure));
      }
    }
    // A service that answered nothing usable says so: 0 markets alone reads as a quiet week.
    if (!errors.empty()) {
      // With 3 of the 17 markets failing and others stored, the text reads "3 of 17 futures
      // markets could not be read: " and the first error.
      result.problems.push_back(result.markets == 0 ? "no futures market could be read: " + errors.front()
                                                    : std::to_string(errors.size()) + " of " +
                                                          std::to_string(FuturesPositioning::markets().size()) +
                                                          " futures markets could not be read: " + errors.front());
      if (result.markets == 0) ++result.failedSources;
    }
    if (!unstored.empty()) {
      result.problems.push_back(unstoredProblem(unstored, "futures writes"));
      // The test for no fetch errors keeps the source from being counted twice, since the block
      // above has already counted it when there were some.
      if (result.markets == 0 && errors.empty()) ++result.failedSources;
    }
  }

  const std::string contact = text::trimmed(engine.registry().settings().secContact);
  // A contact stored before settings were checked may hold a line break, which would end the
  // request's header there: it is never sent, and the filings say why.
  const bool sendable = !outside_text::holdsControl(contact);
  // The day is not recorded here, so the problem is reported at each refresh until the contact is
  // changed.
  if (contact.find('@') != std::string::npos && !sendable && due(store, "positioning.13f", today, force)) {
    ++result.sources;
    ++result.failedSources;
    result.problems.emplace_back(kContactUnusable);
  }
  // A contact without "@" passes neither this test nor the one above: the step is skipped silently
  // and not counted as a source.
  if (contact.find('@') != std::string::npos && sendable && due(store, "positioning.13f", today, force)) {
    ++result.sources;
    std::string problem;  // the last error's
    std::vector<std::string> unstored;
    for (const FundManager& manager : FundFilings::managers()) {
      std::vector<PositionRow> rows;
      try {
        rows = services.filings(manager, contact);
      } catch (const ServiceError& error) {
        problem = error.what();
        continue;
      }
      if (rows.empty()) continue;
      if (auto failure = failedWrite([&] { PositionStore(store.db()).savePositions(rows); })) {
        unstored.push_back(std::move(*failure));
        continue;
      }
      ++result.managers;
    }
    if (result.managers > 0) {
      if (auto failure = failedWrite([&] { SettingsStore(store.db()).set("positioning.13f", today); })) {
        unstored.push_back(std::move(*failure));
      }
    }
    // Noted before problem is moved from on the next lines, because the unstored branch still
    // needs to know whether a fetch failed.
    const bool fetchFailed = !problem.empty();
    if (fetchFailed) {
      result.problems.push_back(std::move(problem));
      // One stored manager is enough for the source not to count as failed, though the problem is
      // still reported.
      if (result.managers == 0) ++result.failedSources;
    }
    if (!unstored.empty()) {
      result.problems.push_back(unstoredProblem(unstored, "fund filing writes"));
      if (result.managers == 0 && !fetchFailed) ++result.failedSources;
    }
  }

  const std::string key = services.indicatorKey();
  // Without a key the step is left out silently and is not counted as a source.
  if (!key.empty() && due(store, "indicators.fetched", today, force)) {
    ++result.sources;
    std::int64_t stored = 0;
    std::vector<std::string> unstored;
    for (const Indicator& indicator : Indicators::all()) {
      std::vector<SeriesPoint> points;
      try {
        points = services.indicator(indicator, key);
      } catch (const ServiceError&) {
        // The error's text is dropped; failed fetches show only when no series at all is stored.
        continue;
      }
      if (points.empty()) continue;
      // The "FRED:" prefix sets these apart from the market tape's symbols, which are saved
      // through the same SeriesStore.
      if (auto failure = failedWrite(
              [&] { SeriesStore(store.db()).saveSeries("FRED:" + indicator.id, indicator.name, points); })) {
        unstored.push_back(std::move(*failure));
        continue;
      }
      ++stored;
    }
    // Unlike the steps above, this one reports a problem even when every answer was merely empty.
    // A database error takes precedence over the general text because it names the cause.
    if (stored == 0) {
      result.problems.emplace_back(unstored.empty() ? std::string(kIndicatorsFailed)
                                                    : unstoredProblem(unstored, "indicator series"));
      ++result.failedSources;
    } else {
      // Reached only with at least one series stored, so a wholly failed step stays due.
      if (auto failure = failedWrite([&] { SettingsStore(store.db()).set("indicators.fetched", today); })) {
        unstored.push_back(std::move(*failure));
      }
      // Covers both the series that could not be written and the day itself, so the list is
      // checked only after the day's write.
      if (!unstored.empty()) result.problems.push_back(unstoredProblem(unstored, "indicator writes"));
      engine.log("Economic indicators: " + std::to_string(stored) + " series refreshed");
    }
  }

  // Either count alone is enough for the line; when both steps were skipped or stored nothing, it
  // is not logged.
  if (result.markets + result.managers > 0) {
    engine.log("Positioning: " + std::to_string(result.markets) + " futures markets, " +
               std::to_string(result.managers) + " fund filings refreshed");
  }
  return result;
}

}  // namespace drovi
