#include "drovi/net/host_reach.h"

#include <algorithm>

namespace drovi {

bool HostReach::admit(const std::string& origin, const std::string& host, const std::stop_token& stop) {
  std::unique_lock<std::mutex> guard(lock_);
  Entry& entry = entries_[origin];
  // Another request is making the first connection: wait for what it learns.
  changed_.wait(guard, stop, [&] { return entry.state != Entry::State::probing; });
  if (stop.stop_requested()) {
    throw TransportError(TransportError::Kind::other, host, "the transfer was stopped", false);
  }
  switch (entry.state) {
    case Entry::State::down:
      throw *entry.error;
    case Entry::State::unknown:
      entry.state = Entry::State::probing;
      return true;
    case Entry::State::probing:
    case Entry::State::up:
      break;
  }
  return false;
}

void HostReach::connected(const std::string& origin) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    Entry& entry = entries_[origin];
    if (entry.state == Entry::State::up) return;
    entry.state = Entry::State::up;
    entry.error.reset();
  }
  changed_.notify_all();
}

bool HostReach::unreachable(const std::string& origin, const TransportError& error) {
  bool found = false;
  {
    std::lock_guard<std::mutex> guard(lock_);
    Entry& entry = entries_[origin];
    if (entry.state != Entry::State::down) {
      entry.state = Entry::State::down;
      // Every later request fails as this one did (which never left either).
      entry.error = error;
      found = true;
    }
  }
  changed_.notify_all();
  return found;
}

void HostReach::released(const std::string& origin) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    Entry& entry = entries_[origin];
    if (entry.state != Entry::State::probing) return;
    entry.state = Entry::State::unknown;
  }
  changed_.notify_all();
}

}  // namespace drovi
