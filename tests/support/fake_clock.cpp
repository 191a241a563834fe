/*
 * Keeps a hand-driven time and a log of requested sleeps, each behind its own mutex. A sleeper
 * with a clock moves it forward, so code that sleeps and then reads the time sees it pass.
 */
#include "support/fake_clock.h"

namespace drovi::test {

TimePoint FakeClock::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

void FakeClock::set(TimePoint time) {
  std::lock_guard lock(mutex_);
  now_ = time;
}

void FakeClock::advance(double seconds) {
  std::lock_guard lock(mutex_);
  now_ += seconds;
}

void FakeSleeper::sleep(double seconds) {
  {
    std::lock_guard lock(mutex_);
    sleeps_.push_back(seconds);
  }
  // Done after the sleeper's lock is released, so the two mutexes are never held together.
  if (clock_ && seconds > 0) clock_->advance(seconds);
}

std::vector<double> FakeSleeper::sleeps() const {
  std::lock_guard lock(mutex_);
  return sleeps_;
}

double FakeSleeper::total() const {
  std::lock_guard lock(mutex_);
  double sum = 0;
  for (double s : sleeps_) {
    if (s > 0) sum += s;
  }
  return sum;
}

void FakeSleeper::clear() {
  std::lock_guard lock(mutex_);
  sleeps_.clear();
}

}  // namespace drovi::test
