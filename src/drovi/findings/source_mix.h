#pragma once
// The source mix of a set of signals: how many came from each outlet class (source_lean.h)
// and which outlet hosts came up most. The engine builds it for a sphere, for the events a
// question's latest panel run traced, or for everything recent; the `mix` command prints it.
//
// Failures: none. A database error gives an empty mix (or none for a question); a damaged
// database file still throws its DatabaseDamagedError.
//
// Thread safety: callable from any thread; the operations on the store only read, and use the
// store and the clock (the current time) only during the call.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "drovi/database/sqlite_db.h"
#include "drovi/findings/source_lean.h"

namespace drovi {

class Clock;
class Store;

struct SourceMix {
  // One outlet host, the class of its last signal and its number of signals.
  struct Outlet {
    std::string host;
    Lean lean = Lean::Unknown;
    std::int64_t count = 0;

    bool operator==(const Outlet&) const = default;
  };

  // Signals of each class; a class without a signal has no entry.
  std::map<Lean, std::int64_t> counts;
  // The most frequent hosts, at most 8, most frequent first (equal counts by host name).
  std::vector<Outlet> top;

  SourceMix() = default;
  // The mix of rows that carry the columns "source_kind", "url" and "body" (a missing or
  // non-text column reads as the empty text), classified in order.
  explicit SourceMix(const Rows& rows);

  // The sum of the counts.
  std::int64_t total() const;
  // The class's count over total(); 0 for a class without an entry or an empty mix.
  double share(Lean lean) const;
};

// Builds a mix one signal at a time, for readers that stream their rows.
class SourceMixBuilder {
 public:
  void add(std::string_view kind, std::string_view url, std::string_view body);
  SourceMix finish() const;

 private:
  struct HostEntry {
    std::int64_t count = 0;
    Lean lean = Lean::Unknown;
  };
  std::map<Lean, std::int64_t> counts_;
  std::unordered_map<std::string, HostEntry, SourceLean::HostHash, std::equal_to<>> hosts_;
  std::string host_;  // reused for every signal
};

// The mix of the signals of the sphere's events (node kind "event", domain `sphere`) fetched
// in the last `days` days; market signals count (as Official).
SourceMix sourceMix(Store& store, const Clock& clock, std::string_view sphere, double days);
// The mix of the signals of the events that the question's latest ensemble run traced
// (trace rows of kind "event"); none when that run traced no event with signals or the
// question has no ensemble forecast.
std::optional<SourceMix> sourceMix(Store& store, std::int64_t questionID);
// The mix of every signal fetched in the last `days` days but market signals.
SourceMix sourceMix(Store& store, const Clock& clock, double days);
// A plain int is refused, so that days are never read as a question id: say which (an int64
// id, or a double of days with the clock).
std::optional<SourceMix> sourceMix(Store& store, int) = delete;

}  // namespace drovi
