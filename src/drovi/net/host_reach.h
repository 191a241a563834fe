#pragma once
// HostReach: what one pass of work (an ingest pass, a refresh) has learnt of the hosts it asks,
// so that a service that is down costs the pass one attempt instead of one per request. Hosts
// are told apart by origin (scheme, host and port), so two services on one machine stay apart.
//
// Every exchange whose HTTPOptions::hosts names it consults it:
// - the first request to an origin goes alone: the others of the pass wait until it has
//   connected, or failed to;
// - when it could make no connection (the name did not resolve, nothing accepted the
//   connection, or setting it up timed out), the origin is down for the rest of the pass:
//   every later request to it fails at once with a copy of that TransportError, without
//   connecting, waiting or retrying;
// - once a connection to the origin was made, its requests go freely.
// A failure that says nothing of the host (a stop request, a malformed header) lets the next
// request try. A stop request ends a wait at once with TransportError "the transfer was stopped".
// The request that finds an origin down tells HTTPOptions::announce, when it has one: "HOST
// cannot be reached (REASON); this pass does not ask it again".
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

 private:
  struct Entry {
    enum class State { unknown, probing, up, down } state = State::unknown;
    std::optional<TransportError> error;  // when down
  };

  mutable std::mutex lock_;
  std::condition_variable_any changed_;
  std::map<std::string, Entry> entries_;  // by origin
};

}  // namespace drovi
