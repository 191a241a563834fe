#pragma once
// LogRing: the newest log lines of the process, in memory only.
//
// Holds at most 300 lines, oldest first, each stamped with the time it was appended. The
// engine appends every line it logs; a host application reads the recent ones back.
//
// Thread safety: every member may be called from any thread; one internal lock serialises
// appends and reads, and it is never held while anything outside the ring runs.

#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "drovi/platform/clock.h"

namespace drovi {

// One line of the log and the moment it was appended.
struct LogLine {
  TimePoint at = 0;
  std::string line;

  bool operator==(const LogLine&) const = default;
};

class LogRing {
 public:
  // Lines kept, and lines handed back by since() at most.
  static constexpr std::size_t kCapacity = 300;
  static constexpr std::size_t kSinceLimit = 40;

  // An empty ring stamping lines with `clock`, which must outlive the ring.
  explicit LogRing(const Clock& clock = systemClock());
  LogRing(const LogRing&) = delete;
  LogRing& operator=(const LogRing&) = delete;

  // Adds one line stamped with the current time; when the ring is full the oldest lines
  // leave so that exactly kCapacity remain.
  void append(std::string line);

  // The lines appended strictly after `time` (seconds since 1970), oldest first: the newest
  // kSinceLimit of them when there are more.
  std::vector<LogLine> since(TimePoint time) const;

  // Lines held now.
  std::size_t size() const;

 private:
  const Clock& clock_;
  mutable std::mutex lock_;
  std::deque<LogLine> lines_;
};

}  // namespace drovi
