#pragma once
// YahooSession: the one paced session through which the finance client's requests to Yahoo
// Finance's query interface pass (market movers, company readings, option chains; the chart
// requests of the market tape go without it, see market_data.h).
//
// The quote, quote-summary and option-chain requests carry a session token, the crumb, as
// their last query item. The session gets it right after a plain visit of the cookie host
// (whose reply sets the session cookie in the shared HTTP session's cookie store), keeps it
// for the life of the process, and renews cookie and crumb once in a call whose crumbed
// query is refused with HTTP 401. Queries are spaced at least 0.35 s apart: a call waits
// until 0.35 s have passed since the previous call ended; a clock set back never lengthens
// that wait past 0.35 s.
//
// Addresses (scheme included, so a test can point them at a loopback stub):
//   the query host   DROVI_YAHOO_QUERY_URL   else https://query2.finance.yahoo.com
//   the cookie host  DROVI_YAHOO_COOKIE_URL  else https://fc.yahoo.com
// DROVI_YAHOO_SPACING_SECONDS may shorten the spacing (tests of the program against a stub,
// which would otherwise sit out 0.35 s before each of a refresh's many queries).
//
// A pass (a refresh, between beginPass and endPass) sends its requests through the pass's
// HostReach (net/host_reach.h) and gives up on a query host the pass finds down (no
// connection could be made: the name did not resolve, the connection was refused; or it
// answered with server errors twice): once a call of the pass has failed so, every later call
// of the pass throws that error again at once, neither spaced nor sent, so that a service
// that is down costs one request per pass, not one per instrument. A call is spaced from the
// one before only once the query host has answered in the pass, and the spacing is told to
// the pass's announcer when it adds up ("Waiting between Yahoo Finance requests (N s so
// far)"). Outside a pass every call is sent and spaced.
//
// Failures are thrown unchanged (LLMError http / badAnswer, TransportError, and
// LLMError failed "Yahoo Finance did not open a session" for a reply that is no crumb); the
// finance operations that call the session catch them and degrade.
//
// Thread safety: any thread. The crumb and the end of the last call are guarded by a lock
// that is never held across a wait or a request, so overlapping calls are not spaced from
// each other and may each fetch a crumb (the last one fetched stays).

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "drovi/json/json_value.h"
#include "drovi/net/http.h"
#include "drovi/platform/clock.h"

namespace drovi {

class HostReach;

class YahooSession {
 public:
  struct Options {
    std::string queryHost = "https://query2.finance.yahoo.com";
    std::string cookieHost = "https://fc.yahoo.com";
    // Null: systemClock() / systemSleeper(). Not owned; must outlive the session.
    const Clock* clock = nullptr;
    Sleeper* sleeper = nullptr;
    // Retry waits (through `sleeper` when this names none) and the size limit of replies.
    HTTPOptions http;
    // The least time between the end of one call and the start of the next, in seconds.
    double spacingSeconds = kSpacing;

    // The defaults with the hosts from DROVI_YAHOO_QUERY_URL and DROVI_YAHOO_COOKIE_URL, and
    // the spacing from DROVI_YAHOO_SPACING_SECONDS when that holds a number of seconds from 0
    // up to kSpacing (anything else leaves kSpacing).
    static Options fromEnvironment();
  };

  // The spacing of the real service, in seconds.
  static constexpr double kSpacing = 0.35;
  // Time-outs of the query and of the crumb request, in seconds.
  static constexpr double kQueryTimeout = 20;
  static constexpr double kCrumbTimeout = 15;

  explicit YahooSession(Options options = Options::fromEnvironment());
  YahooSession(const YahooSession&) = delete;
  YahooSession& operator=(const YahooSession&) = delete;

  // The process's session, made on first use with Options::fromEnvironment().
  static YahooSession& shared();

  // One GET of the query host at `path` (sent as given) with `query` sorted by name and,
  // when `crumbed`, the item "crumb" last; returns the reply as JSON. Paced as above; a
  // crumbed query refused with 401 renews the crumb once and is sent again at once.
  JSONValue json(std::string_view path, const std::map<std::string, std::string>& query, bool crumbed);

  // Starts a pass (see the top of this file), forgetting any refusal of an earlier one. The
  // pass shares `hosts` (null: a HostReach of its own) and tells its waits to `announce`.
  void beginPass(std::shared_ptr<HostReach> hosts = nullptr, std::function<void(const std::string&)> announce = {});
  // Ends the pass: the description of the refusal that cut it short, if any. Ending a pass
  // that has ended does nothing and gives none.
  std::optional<std::string> endPass();
  // Whether the pass under way has met a refusal.
  bool refused() const;

  // The crumb held now, if any.
  std::optional<std::string> crumb() const;
  // The time used for readings.
  TimePoint now() const { return clock_.now(); }
  const Clock& clock() const { return clock_; }

 private:
  std::string crumbValue(bool fresh, const HTTPOptions& http);
  std::string address(std::string_view path, const std::map<std::string, std::string>& query,
                      const std::optional<std::string>& crumb) const;
  void finished();

  Options options_;
  const Clock& clock_;
  Sleeper& sleeper_;
  mutable std::mutex lock_;
  std::optional<std::string> crumb_;                  // guarded by lock_
  std::optional<TimePoint> last_;                     // guarded by lock_; none: no call has ended yet
  bool inPass_ = false;                               // guarded by lock_
  std::optional<TransportError> refusal_;             // guarded by lock_; the pass's refusal
  std::shared_ptr<HostReach> hosts_;                  // guarded by lock_; the pass's
  std::function<void(const std::string&)> announce_;  // guarded by lock_; the pass's
};

}  // namespace drovi
