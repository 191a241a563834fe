#pragma once
// Time and sleeping behind small interfaces, so tests never wait on back-off, spacing or
// watchdogs. The process-wide defaults read the system clock and really sleep.
//
// Thread safety: the system implementations are stateless and safe from any thread.
// Test fakes (tests/support/fake_clock.h) guard their own state.

#include <chrono>
#include <cstdint>
#include <memory>
#include <stop_token>

namespace drovi {

// Seconds since 1970-01-01 00:00:00 UTC, as a real number (the system's stored time form).
using TimePoint = double;

// The seconds of a day of 24 hours, for spans counted in days ("the last 30 days") and for
// days since 1970 in UTC. Whole, so that calendar arithmetic in integers stays exact; with a
// TimePoint or another double it gives a double. A calendar day in a zone with daylight
// saving is not always this long (dates::startOfNextDay).
inline constexpr std::int64_t kSecondsPerDay = 86'400;

class Clock {
 public:
  virtual ~Clock() = default;
  // The current time in seconds since 1970.
  virtual TimePoint now() const = 0;
};

class Sleeper {
 public:
  virtual ~Sleeper() = default;
  // Blocks the calling thread for `seconds` (nothing for zero or a negative value).
  virtual void sleep(double seconds) = 0;
  // As sleep(), but returns as soon as `stop` is requested (at once when it already is). A
  // sleeper that does not really wait (a test's) just sleeps.
  virtual void sleepUnlessStopped(double seconds, const std::stop_token& stop) {
    (void)stop;
    sleep(seconds);
  }
};

// The wall clock (std::chrono::system_clock).
class SystemClock final : public Clock {
 public:
  TimePoint now() const override;
};

// Really sleeps (std::this_thread::sleep_for).
class SystemSleeper final : public Sleeper {
 public:
  void sleep(double seconds) override;
  void sleepUnlessStopped(double seconds, const std::stop_token& stop) override;
};

// Process-wide defaults; never null. Tests pass their fakes explicitly instead of
// replacing these.
Clock& systemClock();
Sleeper& systemSleeper();

}  // namespace drovi
