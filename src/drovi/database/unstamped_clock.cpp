/*
 * Hands out one shared clock, built on the first call, whose reading throws instead of giving a
 * time.
 */
#include "drovi/database/unstamped_clock.h"

#include <stdexcept>

namespace drovi {

namespace {

class UnstampedClock final : public Clock {
 public:
  TimePoint now() const override { throw std::logic_error("a store made without a clock was asked to stamp a write"); }
};

}  // namespace

const Clock& unstampedClock() {
  static const UnstampedClock clock;
  return clock;
}

}  // namespace drovi
