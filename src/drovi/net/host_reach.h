#pragma once
// HostReach: what one pass of work (an ingest pass, a refresh, a command's requests) has
// learnt of the hosts it asks, so that a service that is down costs the pass one attempt
// instead of one per request, and so that the pass's waits are told instead of sat out in
// silence. Hosts are told apart by origin (scheme, host and port), so two services on one
// machine stay apart.
//
// Every exchange whose HTTPOptions::hosts names it consults it:
// - the first request to an origin goes alone: the others of the pass wait until it has
//   connected, or failed to;
// - when it could make no connection (the name did not resolve, nothing accepted the
//   connection, or setting it up timed out), the origin is down for the rest of the pass:
//   every later request to it fails at once with a copy of that TransportError, without
//   connecting, waiting or retrying;
// - an origin that answers a second time in the pass with a server error (a status from 500
//   to 599), or asks with Retry-After for a longer wait than the pass allows, is down for the
//   rest of the pass too: later requests fail at once with TransportError (kind other, never
//   sent) "HOST answered 500 twice; this pass does not ask it again" (or "... asked to wait
//   N s; ...");
// - once a connection to the origin was made, its requests go freely.
// A failure that says nothing of the host (a stop request, a malformed header) lets the next
// request try. A stop request ends a wait at once with TransportError "the transfer was stopped".
// The request that finds an origin down tells HTTPOptions::announce, when it has one: "HOST
// cannot be reached (REASON); this pass does not ask it again", or the line above.
//
// The network counts as unreachable for the pass (offline()) once kOfflineHosts origins
// could make no connection while none has connected: a pass that sees it skips the rest of
// its outside work instead of trying every host in turn.
//
// Waits of the pass (retry waits, spacing between requests) are told when one is longer than
// kToldWait seconds, or when the untold ones add up past kUntoldWaits seconds (see tell()).
//
// Thread safety: every member may be called from any thread at once.

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "drovi/net/http.h"

namespace drovi {

class HostReach {
 public:
  // The longest wait in seconds the pass gives a host that asks for one with Retry-After.
  static constexpr double kLongestWait = 60;
  // A wait longer than this many seconds is told; so are shorter ones once those not told
  // add up past kUntoldWaits seconds.
  static constexpr double kToldWait = 2;
  static constexpr double kUntoldWaits = 5;
  // Server errors from one origin after which the pass asks it no more.
  static constexpr int kServerErrors = 2;
  // Origins that could make no connection, with none connected, that make the pass offline.
  static constexpr int kOfflineHosts = 3;

  // `longestWaitSeconds`: the longest Retry-After the pass waits for (kLongestWait).
  explicit HostReach(double longestWaitSeconds = kLongestWait);

  // Before an exchange with `origin` (HTTP::origin of its address): returns when it may go,
  // true when it is the origin's first try (which then ends with connected, unreachable or
  // released); throws the origin's TransportError when it is down, and TransportError (kind
  // other, "the transfer was stopped", never sent) when `stop` is asked while waiting.
  // `host` names the host in that error.
  bool admit(const std::string& origin, const std::string& host, const std::stop_token& stop);
  // A connection to `origin` was made (or reused): its requests go freely from now on.
  void connected(const std::string& origin);
  // An exchange with `origin` could make no connection: `error` is what every later request of
  // the pass to it throws. True when this found it down (it was not already).
  bool unreachable(const std::string& origin, const TransportError& error);
  // The first try of `origin` ended without learning whether it can be reached.
  void released(const std::string& origin);

  // `origin` (host `host`) answered with `status`. A server error (500 to 599) is counted; the
  // kServerErrors-th of the pass makes the origin down. True when this found it down.
  bool answered(const std::string& origin, const std::string& host, int status);
  // `origin` asked with Retry-After for `seconds`, longer than longestWait(): it is down for
  // the rest of the pass. True when this found it down.
  bool tooLongAWait(const std::string& origin, const std::string& host, double seconds);

  // The error later requests to `origin` fail with, when it is down for the pass.
  std::optional<TransportError> down(const std::string& origin) const;
  // Whether a connection to `origin` was made in this pass.
  bool reached(const std::string& origin) const;
  // Whether the network counts as unreachable (see the top of this file).
  bool offline() const;
  double longestWait() const noexcept { return longestWait_; }

  // A wait of `seconds` of the pass is about to begin: true when it is to be told (longer than
  // kToldWait, or the waits not told, this one included, add up past kUntoldWaits, which then
  // count from 0 again).
  bool tell(double seconds);
  // Every wait of the pass so far, in seconds.
  double waited() const;

 private:
  struct Entry {
    enum class State { unknown, probing, up, down } state = State::unknown;
    std::optional<TransportError> error;  // when down
    int serverErrors = 0;
  };

  // Marks `entry` down with `error`; true when it was not down already. Called with lock_ held.
  static bool markDown(Entry& entry, const TransportError& error);

  const double longestWait_;
  mutable std::mutex lock_;
  std::condition_variable_any changed_;
  std::map<std::string, Entry> entries_;  // by origin
  int unreachable_ = 0;                   // origins that could make no connection
  bool anyReached_ = false;
  double waited_ = 0;
  double untold_ = 0;
};

}  // namespace drovi
