#pragma once
// A clock that tests set and advance by hand, and a sleeper that records what it was asked
// to sleep without ever waiting. Both are safe to use from several threads at once.

#include <mutex>
#include <vector>

#include "drovi/platform/clock.h"

namespace drovi::test {

class FakeClock final : public Clock {
 public:
  // 2023-11-14 22:13:20 UTC unless told otherwise.
  explicit FakeClock(TimePoint start = 1'700'000'000.0) : now_(start) {}

  TimePoint now() const override;
  void set(TimePoint time);
  void advance(double seconds);

 private:
  mutable std::mutex mutex_;
  TimePoint now_;
};

class FakeSleeper final : public Sleeper {
 public:
  // When `clock` is given, each sleep of a positive length advances it by that length. The
  // clock must outlive the sleeper.
  explicit FakeSleeper(FakeClock* clock = nullptr) : clock_(clock) {}

  // Records `seconds` (every call, zero and negative ones included) and returns at once.
  void sleep(double seconds) override;

  // Every requested length, in call order.
  std::vector<double> sleeps() const;
  // The sum of the positive lengths.
  double total() const;
  void clear();

 private:
  mutable std::mutex mutex_;
  FakeClock* clock_;
  std::vector<double> sleeps_;
};

}  // namespace drovi::test
