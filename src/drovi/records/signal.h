#pragma once
// The records of the intake side: configured sources, stored incoming items (signals) and
// items about to be stored. The signal store (database/signal_store.h) fills and writes
// them.
//
// Thread safety: plain values without shared state; copy them freely between threads.

#include <cstdint>
#include <optional>
#include <string>

#include "drovi/platform/clock.h"

namespace drovi {

// One stored incoming item (table signal). A signal is known by its URL: a second item with
// a stored URL is not stored again. Equal when every field is equal.
struct Signal {
  std::int64_t id = 0;
  // The kind of intake that produced it: "rss", "community", "gdelt", "scan", "market",
  // "harvest", ...
  std::string sourceKind;
  // The source's or outlet's name.
  std::string sourceName;
  std::string url;
  // The headline.
  std::string title;
  // The item's text, may be empty (stored cut to its first 4,000 characters).
  std::string body;
  // The publication time, when the source gives one.
  std::optional<TimePoint> publishedAt;
  // When the item was stored.
  TimePoint fetchedAt = 0;
  // 0 new (waiting to be read into the graph), 1 read into the node `nodeID`, 2 read
  // without giving a node.
  int status = 0;
  std::optional<std::int64_t> nodeID;

  bool operator==(const Signal&) const = default;
};

// An item to be stored by SignalStore::insertSignals; the new row gets status 0, no node and the
// time of storing as its fetchedAt. Fields as in Signal.
struct NewSignal {
  std::string sourceKind;
  std::string sourceName;
  std::string url;
  std::string title;
  std::string body;
  std::optional<TimePoint> publishedAt;
};

// One configured source of the ingest cycle (table source). Its URL is unique over all
// sources. Equal when every field is equal.
struct FeedSource {
  std::int64_t id = 0;
  // "rss" for a news feed, "community" for a forum, aggregator or preprint feed, "gdelt" for
  // a GDELT query.
  std::string kind;
  // The display name.
  std::string name;
  // The feed's address; for a GDELT source "gdelt:" followed by its query.
  std::string url;
  // Whether the ingest cycle reads it.
  bool enabled = false;
  // When it was last read.
  std::optional<TimePoint> lastFetch;
  // The error of the last read, empty when it went well.
  std::string lastError;

  bool operator==(const FeedSource&) const = default;
};

}  // namespace drovi
