#include "drovi/platform/clock.h"

#include <thread>

namespace drovi {

TimePoint SystemClock::now() const {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

void SystemSleeper::sleep(double seconds) {
  if (!(seconds > 0)) return;
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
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
