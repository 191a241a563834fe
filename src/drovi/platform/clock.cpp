/*
 * Gives wall-clock time and blocking waits through the standard library, with one shared instance
 * of each that is built on the first call asking for it.
 */
#include "drovi/platform/clock.h"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace drovi {

TimePoint SystemClock::now() const {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

void SystemSleeper::sleep(double seconds) {
  // The negated comparison also catches NaN, which returns at once like zero.
  if (!(seconds > 0)) return;
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

void SystemSleeper::sleepUnlessStopped(double seconds, const std::stop_token& stop) {
  if (!(seconds > 0)) return;
  std::mutex mutex;
  // The _any variant is needed because only it has waits that take a stop token.
  std::condition_variable_any woken;
  std::unique_lock<std::mutex> guard(mutex);
  // Nothing but the stop ends the wait early; a spurious wake-up waits on.
  woken.wait_for(guard, stop, std::chrono::duration<double>(seconds), [] { return false; });
}

Clock& systemClock() {
  static SystemClock clock;
  return clock;
}

Sleeper& systemSleeper() {
  static SystemSleeper sleeper;
  return sleeper;
}

}  // namespace drovi
