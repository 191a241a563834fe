#include "drovi/engine/log_ring.h"

#include <utility>

namespace drovi {

LogRing::LogRing(const Clock& clock) : clock_(clock) {}

void LogRing::append(std::string line) {
  const TimePoint at = clock_.now();
  std::lock_guard<std::mutex> guard(lock_);
  lines_.push_back(LogLine{at, std::move(line)});
  while (lines_.size() > kCapacity) lines_.pop_front();
}

std::vector<LogLine> LogRing::since(TimePoint time) const {
  std::lock_guard<std::mutex> guard(lock_);
  // The newest kSinceLimit lines stamped after `time`, walking back from the newest. Every
  // line is looked at (not just the tail): after a clock step back, a line stamped before
  // `time` may sit between kept ones.
  std::vector<LogLine> kept;
  for (auto it = lines_.rbegin(); it != lines_.rend() && kept.size() < kSinceLimit; ++it) {
    if (it->at > time) kept.push_back(*it);
  }
  return {kept.rbegin(), kept.rend()};
}

std::size_t LogRing::size() const {
  std::lock_guard<std::mutex> guard(lock_);
  return lines_.size();
}

}  // namespace drovi
