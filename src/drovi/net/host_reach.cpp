/*
 * Keeps one state per origin, all under a single mutex: admit() moves unknown to probing and lets
 * that one request through while others for the origin sleep on a condition variable. The probe's
 * outcome arrives through connected(), unreachable() or released(), which set up, down or unknown
 * again and wake the sleepers. Down is final, and admit() then throws the stored error. Separate
 * totals feed offline() and the decision whether a wait is told.
 */
#include "drovi/net/host_reach.h"

#include <algorithm>
#include <cmath>

#include <fmt/printf.h>

namespace drovi {

// A negative, infinite or NaN limit falls back to kLongestWait; 0 is kept.
HostReach::HostReach(double longestWaitSeconds)
    : longestWait_(std::isfinite(longestWaitSeconds) && longestWaitSeconds >= 0 ? longestWaitSeconds : kLongestWait) {}

bool HostReach::admit(const std::string& origin, const std::string& host, const std::stop_token& stop) {
  std::unique_lock<std::mutex> guard(lock_);
  // The reference stays valid while the wait gives up the lock, because map nodes do not move and
  // no entry is erased.
  Entry& entry = entries_[origin];
  // Another request is making the first connection: wait for what it learns.
  changed_.wait(guard, stop, [&] { return entry.state != Entry::State::probing; });
  // Checked before the state is touched, so a stopped request never takes the probe and leaves the
  // others waiting for it.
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
    // Set before the early return, so a connection to an origin already down still rules out
    // offline().
    anyReached_ = true;
    Entry& entry = entries_[origin];
    // An origin found down by its answers stays down for the pass.
    if (entry.state == Entry::State::up || entry.state == Entry::State::down) return;
    entry.state = Entry::State::up;
  }
  changed_.notify_all();
}

bool HostReach::markDown(Entry& entry, const TransportError& error) {
  if (entry.state == Entry::State::down) return false;
  entry.state = Entry::State::down;
  // Every later request fails as this one did (which never left either).
  entry.error = error;
  return true;
}

bool HostReach::unreachable(const std::string& origin, const TransportError& error) {
  bool found = false;
  {
    std::lock_guard<std::mutex> guard(lock_);
    found = markDown(entries_[origin], error);
    // Counted only on the change to down, so one origin adds at most 1 however many of its
    // requests fail.
    if (found) ++unreachable_;
  }
  changed_.notify_all();
  return found;
}

void HostReach::released(const std::string& origin) {
  {
    std::lock_guard<std::mutex> guard(lock_);
    Entry& entry = entries_[origin];
    // Does nothing once the probe has settled the state, so it may be called after connected().
    if (entry.state != Entry::State::probing) return;
    entry.state = Entry::State::unknown;
  }
  changed_.notify_all();
}

bool HostReach::answered(const std::string& origin, const std::string& host, int status) {
  if (status < 500 || status > 599) return false;
  bool found = false;
  {
    std::lock_guard<std::mutex> guard(lock_);
    Entry& entry = entries_[origin];
    // Successes in between do not reset the count: the first 500 makes it 1, the next 2, which
    // marks the origin down.
    if (++entry.serverErrors < kServerErrors) return false;
    found = markDown(
        entry, TransportError(TransportError::Kind::other, host,
                              "answered " + std::to_string(status) + " twice; this pass does not ask it again", false));
  }
  changed_.notify_all();
  return found;
}

bool HostReach::tooLongAWait(const std::string& origin, const std::string& host, double seconds) {
  bool found = false;
  {
    std::lock_guard<std::mutex> guard(lock_);
    found = markDown(entries_[origin], TransportError(TransportError::Kind::other, host,
                                                      "asked to wait " + fmt::sprintf("%.0f", seconds) +
                                                          " s; this pass does not ask it again",
                                                      false));
  }
  changed_.notify_all();
  return found;
}

std::optional<TransportError> HostReach::down(const std::string& origin) const {
  std::lock_guard<std::mutex> guard(lock_);
  const auto found = entries_.find(origin);
  if (found == entries_.end() || found->second.state != Entry::State::down) return std::nullopt;
  return found->second.error;
}

bool HostReach::reached(const std::string& origin) const {
  std::lock_guard<std::mutex> guard(lock_);
  const auto found = entries_.find(origin);
  return found != entries_.end() && found->second.state == Entry::State::up;
}

bool HostReach::offline() const {
  std::lock_guard<std::mutex> guard(lock_);
  return !anyReached_ && unreachable_ >= kOfflineHosts;
}

bool HostReach::tell(double seconds) {
  // Written this way round so that NaN is refused too and cannot spoil the sums.
  if (!(seconds > 0)) return false;
  std::lock_guard<std::mutex> guard(lock_);
  waited_ += seconds;
  if (seconds > kToldWait) return true;
  untold_ += seconds;
  // Waits of 2, 2 and 2 s add up to 6, so the third is told.
  if (untold_ <= kUntoldWaits) return false;
  untold_ = 0;
  return true;
}

double HostReach::waited() const {
  std::lock_guard<std::mutex> guard(lock_);
  return waited_;
}

}  // namespace drovi
