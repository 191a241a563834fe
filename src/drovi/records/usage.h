#pragma once
// The records of the database's bookkeeping: model usage summaries, market series points and
// summaries, positioning rows and the database counts. The usage, series, position and
// stats stores (database/usage_store.h, series_store.h, position_store.h, stats_store.h)
// fill and write them.
//
// Thread safety: plain values without shared state; copy them freely between threads.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "drovi/platform/clock.h"
#include "drovi/records/node.h"

namespace drovi {

// Model usage of one provider and model since a given time. Equal when every field is equal.
struct UsageSummary {
  // The provider's id and the model.
  std::string provider;
  std::string model;
  // Answered calls, and the sums of their tokens and cost in US dollars.
  std::int64_t calls = 0;
  std::int64_t inputTokens = 0;
  std::int64_t outputTokens = 0;
  double costUSD = 0;

  bool operator==(const UsageSummary&) const = default;

  // provider + "/" + model, nothing trimmed.
  std::string id() const { return provider + "/" + model; }
};

// One point of a stored price series: its time as the market-data code stores it, and the
// value.
struct SeriesPoint {
  double t = 0;
  double value = 0;

  bool operator==(const SeriesPoint&) const = default;
};

// The traded volume at one point of a stored series.
struct VolumePoint {
  double t = 0;
  double volume = 0;

  bool operator==(const VolumePoint&) const = default;
};

// A stored series as listed: its symbol and display name.
struct SeriesEntry {
  std::string symbol;
  std::string name;

  bool operator==(const SeriesEntry&) const = default;
};

// Prices and volumes of the same points, oldest first; both lists have the same length.
struct SeriesWithVolume {
  std::vector<double> prices;
  std::vector<double> volumes;

  bool operator==(const SeriesWithVolume&) const = default;
};

// A summary of one market price series, identified by its symbol. Equal when every field is
// equal.
struct SeriesSnapshot {
  std::string symbol;
  std::string name;
  // The latest value and the time of the latest point.
  double last = 0;
  TimePoint lastDate = 0;
  // The latest value's change as a fraction (0.01 is one per cent) against the value one,
  // five and twenty points earlier; 0 with too few points or an earlier value of 0.
  double change1d = 0;
  double change5d = 0;
  double change20d = 0;
  // How unusual the latest one-step change is against the recent ones, in standard
  // deviations.
  double zScore = 0;
  // The most recent values, oldest first.
  std::vector<double> history;

  bool operator==(const SeriesSnapshot&) const = default;

  // The symbol.
  const std::string& id() const { return symbol; }
};

// One row of positioning data (futures reports and fund filings, table position). A row with
// the same kind, holder, asset and time replaces the stored one. Equal when every field is
// equal.
struct PositionRow {
  // The kind of report.
  std::string kind;
  // The trader class or the fund manager.
  std::string holder;
  std::string asset;
  // The time of the report.
  TimePoint asOf = 0;
  // Long and short positions (the stored columns long and short; the words are reserved in
  // C++) and the size.
  double longs = 0;
  double shorts = 0;
  double size = 0;

  bool operator==(const PositionRow&) const = default;
};

// Database counts (StatsStore::stats). A record made with no arguments has every count 0.
struct GraphStats {
  // Nodes of each of the four kinds; kinds without nodes are missing.
  std::map<NodeKind, std::int64_t> nodesByKind;
  std::int64_t edges = 0;
  std::int64_t signals = 0;
  // Signals of status 0.
  std::int64_t newSignals = 0;
  // Questions open, and resolved yes or no (void ones are in neither).
  std::int64_t openQuestions = 0;
  std::int64_t resolvedQuestions = 0;
  std::int64_t forecasts = 0;
  std::int64_t crossImpacts = 0;
  // Nodes that have a stored vector.
  std::int64_t embedded = 0;

  // The sum of the counts in nodesByKind.
  std::int64_t totalNodes() const {
    std::int64_t total = 0;
    for (const auto& [kind, n] : nodesByKind) total += n;
    return total;
  }
};

}  // namespace drovi
