#pragma once
// HTTP: the one way out of the process for the model services and the other outside
// services. One process-wide session (libcurl, created on first use) shares cookies, DNS
// answers, TLS sessions and open connections between every caller and thread. Cookies live
// in memory only; nothing is written to disk. Every request carries the User-Agent
// "Mozilla/5.0 (Macintosh) Drovi/0.1" unless it names its own.
//
// Time limits. Each request has an idle limit (`HTTPRequest::timeoutSeconds`: the exchange fails
// when no data moves for that long), a limit for setting up the connection, and the
// session's total limit of 3,600 seconds for the whole exchange. `postJSON` gives 60
// seconds to set up the connection but waits up to the session's 900 seconds of silence
// for the answer: model services answer a request only once the whole answer is ready,
// and at high effort or with web search that silence often lasts well over a minute.
// `get` uses the caller's time-out both as the idle limit and (up to 60 s) for the setup.
//
// Redirects are followed (at most 16; see HTTPOptions::refuseMethodChange). A redirect to
// another origin (scheme, host or port) carries none of the request's own headers except
// Accept, Accept-Language, Content-Type and User-Agent, so keys sent in headers never reach
// a host they were not meant for.
//
// Everything read from the network (redirect and error bodies included) counts against a
// size limit, 64 MiB unless the call says otherwise; past it the exchange stops with a
// TransportError.
//
// Failures:
// - an error status (after the retries the caller allows): LLMError http with the host of
//   the request's address ("server" when it has none), the status, and the reply's message;
// - a model's reply that is not JSON (postJSON): LLMError badAnswer; another service's reply
//   that is not JSON (getJSON, postJSONDocument): OutsideDocumentError;
// - anything below HTTP (name lookup, connection, TLS, time-out, lost connection, size
//   limit, malformed address): TransportError, which callers pass on unchanged.
// No error text or message ever holds a full address, a query or a header value: only
// the host. A reply's message that repeats a secret of the request (a header value, a
// query value, the user information of the address or the Basic authorization curl makes
// of it) has it replaced by "[redacted]". The helper logs nothing (HTTPOptions::announce
// is the caller's).
//
// Retries: statuses 408, 429, 500, 502, 503, 504 and 529 are sent again after
// (attempt + 1)² × 3 seconds (3, 12, 27, ...); a connection lost mid-exchange is sent again
// after 4 seconds. Both kinds count against the same number of retries. A reply whose
// Retry-After header (seconds, or an HTTP date) asks for a longer wait has that wait instead;
// one that asks for more than the pass allows (HostReach::longestWait, else
// HostReach::kLongestWait) is not sent again: the request fails with the status it received,
// the host is down for the rest of the pass, and that is told. Waits go through the call's
// Sleeper, so tests never really wait; a wait longer than kAnnouncedWaitSeconds is told first
// to HTTPOptions::announce (within a pass, also shorter ones once they add up, host_reach.h). Which of the two kinds a
// request may be sent again after is its `Resend` rule: a request that does something at the server (a POST, unless the
// caller says otherwise) is never sent again once any byte of it may have left, so a site
// that took it and then dropped the connection or answered 502 receives it once. Such a
// request goes on a connection of its own, since curl resends by itself, once, a request
// whose reused connection closes without a reply. A caller that wants another try checks
// first whether the first one arrived (HTTP::mayHaveTakenEffect says which failures prove
// it did not).
//
// A pass of work that asks many requests of a few services shares one HostReach
// (host_reach.h) through HTTPOptions::hosts, so that a service that is down, or answers with
// server errors, costs the pass one or two attempts.
//
// Thread safety: every function may be called from any number of threads at once; no lock
// is held across a network wait or a back-off.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "drovi/json/json_value.h"
#include "drovi/net/service_error.h"
#include "drovi/platform/clock.h"

namespace drovi {

// Header fields in order. Names compare case-insensitively wherever the helper looks them up.
using HTTPHeaders = std::vector<std::pair<std::string, std::string>>;

// A document from an outside service (a feed, a filing, a JSON reply) that arrived but cannot
// be used. what() says so in the service's own terms ("the feed at URL has no items",
// "HOST did not return JSON: ..."); a model's answer fails with LLMError badAnswer instead.
class OutsideDocumentError : public ServiceError {
 public:
  using ServiceError::ServiceError;
};

class HostReach;

// A failure below HTTP: no usable reply was received. what() reads
// "Network error talking to HOST: REASON", with curl's reason (never the full address).
class TransportError : public ServiceError {
 public:
  enum class Kind {
    connectionLost,  // the connection closed or broke before the reply was complete
    timedOut,        // a time limit passed
    tooLarge,        // the reply passed the size limit
    cannotConnect,   // nothing accepted the connection (refused, or no route to the host)
    other,           // name lookup, TLS, malformed address, ...
  };
  // `mayHaveArrived`: whether any byte of the request may have left for the server.
  TransportError(Kind kind, std::string host, const std::string& reason, bool mayHaveArrived = true);
  Kind kind() const noexcept { return kind_; }
  const std::string& host() const noexcept { return host_; }
  // What went wrong, as what() gives it after "Network error talking to HOST: ".
  const std::string& reason() const noexcept { return reason_; }
  // False only when the request provably never left: the failure came before a connection
  // to the server was made and the request began to be sent (the name did not resolve,
  // nothing accepted the connection, its set-up or TLS failed, the pass found the host down,
  // the exchange was stopped or refused before it began). True for everything else, a
  // connection lost or timed out while the request or its answer was under way among them.
  bool mayHaveArrived() const noexcept { return mayHaveArrived_; }

 private:
  Kind kind_;
  std::string host_;
  std::string reason_;
  bool mayHaveArrived_;
};

// When a request may be sent again after a failure (HTTPOptions::resend).
enum class Resend {
  // `safe` for GET, HEAD, PUT, DELETE and OPTIONS, `never` for every other method (POST).
  byMethod,
  // Sending it twice changes nothing (a read, even when sent as a POST): sent again after a
  // lost connection and after a retry status.
  safe,
  // Sending it twice changes nothing but the bill (a model's answer, a paid search): sent
  // again after a retry status, which says the service made no answer, but never after a
  // connection lost once it was sent, as the answer may have been made and charged while
  // the program counts none.
  afterRefusal,
  // It does something (a comment, a forecast, work handed to the fleet): never sent again.
  never,
};

// Takes the body of a streamed reply (HTTP::getStream) piece by piece, as it arrives.
class HTTPStreamReceiver {
 public:
  virtual ~HTTPStreamReceiver() = default;
  // A reply with a success status begins. Called once per attempt that gets one, so that a
  // resent request starts over: whatever an earlier attempt delivered is void.
  virtual void begin() = 0;
  // The next piece of the body, in order. An exception thrown here ends the exchange and is
  // passed on to the caller unchanged.
  virtual void piece(std::string_view data) = 0;
};

// One request, built by the caller.
struct HTTPRequest {
  std::string method = "GET";
  std::string url;
  HTTPHeaders headers;
  std::string body;                   // sent as is when not empty (or always for POST)
  double timeoutSeconds = 900;        // idle limit (the session's per-request limit)
  double connectTimeoutSeconds = 60;  // limit for name lookup and connection set-up (at most `timeoutSeconds`)

  // Sets `name` to `value`, replacing every earlier header of that name.
  void setHeader(const std::string& name, const std::string& value);
};

// One reply of the final hop of an exchange.
struct HTTPResponse {
  int status = 0;
  HTTPHeaders headers;
  std::string body;

  // The last value of header `name`, if present.
  std::optional<std::string> header(const std::string& name) const;
};

// Per-call settings; the defaults suit production.
struct HTTPOptions {
  // Waits between attempts; null means systemSleeper(). Not owned; must outlive the call.
  Sleeper* sleeper = nullptr;
  // The most bytes read from the network for one reply.
  size_t maxBodyBytes = size_t{64} << 20;
  // Sends through a second process-wide session instead of the shared one: its own cookies,
  // DNS answers, TLS sessions and connections, nothing in common with the other requests
  // (the public-post searches of the crowd mood keep to it).
  bool separateSession = false;
  // A stop request aborts the exchange within about a second, waiting or not, with a
  // TransportError (kind other, "the transfer was stopped"); no retry follows, and a wait
  // between attempts ends at once (Sleeper::sleepUnlessStopped). An exchange asked after the
  // request fails so at once.
  std::stop_token stop;
  // A redirect that would send the request again as a GET without its body (301 or 302 after
  // a POST, 303 after anything but a GET or HEAD) is not followed: send() fails with that
  // status, as the body never reached the address the reply names.
  bool refuseMethodChange = false;
  // Which failures send the request again (see Resend); `retries` is the most in any case.
  Resend resend = Resend::byMethod;
  // Told one line before each wait between attempts that is longer than
  // HTTP::kAnnouncedWaitSeconds (or that the pass's `hosts` says to tell): "HOST answered
  // 500; asking again in 12 s" (or "HOST lost the connection; ..."); one when a reply asks
  // for too long a wait: "HOST answered 503 and asked to wait 3600 s; this pass does not ask
  // it again" ("not asked again" without `hosts`); and one when the request finds its host
  // down for the pass: "HOST cannot be reached (REASON); this pass does not ask it again",
  // or "HOST answered 500 twice; this pass does not ask it again". Null: nothing is told.
  // Called on the request's thread.
  std::function<void(const std::string& line)> announce;
  // The longest one exchange (one attempt, its redirects included) may take, in seconds; the
  // session's HTTP::kResourceTimeout at most. Past it: TransportError timedOut.
  double exchangeSeconds = 3600;
  // What the pass this request belongs to knows of its hosts (host_reach.h); shared by every
  // request of the pass. Null: every request connects on its own.
  std::shared_ptr<HostReach> hosts;
  // Whether `announce` is told "HOST cannot be reached ..." (a caller that lists each failed
  // request anyway says false); the other lines are told all the same.
  bool announceUnreachable = true;
};

class HTTP {
 public:
  HTTP() = delete;

  static constexpr const char* kUserAgent = "Mozilla/5.0 (Macintosh) Drovi/0.1";
  static constexpr double kRequestTimeout = 900;      // the session's idle limit
  static constexpr double kResourceTimeout = 3600;    // the session's total limit per exchange
  static constexpr int kPostRetries = 2;              // postJSON's resends at most
  static constexpr int kGetRetries = 1;               // get's resends at most
  static constexpr double kLostConnectionWait = 4;    // seconds before resending after a lost connection
  static constexpr double kAnnouncedWaitSeconds = 2;  // longer waits are told to HTTPOptions::announce

  // True for the statuses that are sent again: 408, 429, 500, 502, 503, 504, 529.
  static bool isRetryStatus(int status);
  // The wait before resend number `attempt` + 1 after a retry status: (attempt + 1)² × 3 s.
  static double retryWait(int attempt);
  // The longest a send with `retries` resends can take when every attempt uses up
  // `exchangeSeconds`: the attempts and, between them, the longer of the two waits.
  static double longestSend(int retries, double exchangeSeconds);

  // Whether the request that failed with `error` may have done at the server what it asks
  // (so that sending it again could do it twice). False only for failures that prove it did
  // not: a TransportError whose request never left (!mayHaveArrived()), an LLMError http
  // with a status from 400 to 499 (the service refused it: by HTTP's rules it did nothing),
  // and LLMError notConfigured (thrown before anything is sent). True for everything else,
  // a success reply that could not be read among them.
  static bool mayHaveTakenEffect(const std::exception& error);

  // One exchange through the session, whatever the status: no retries, no status check.
  // For callers that need the status or headers of the reply. Throws TransportError.
  static HTTPResponse exchange(const HTTPRequest& request, const HTTPOptions& options = {});

  // Sends `request`, resending up to `retries` times as described above, and returns the
  // body of the first reply with a status from 200 to 299.
  static std::string send(const HTTPRequest& request, int retries, const HTTPOptions& options = {});

  // POSTs `body` as compact JSON ("Content-Type: application/json" unless `headers` names
  // another) with 2 retries under `options.resend` (none unless the caller allows them), and
  // returns the reply as JSON. A reply that is not JSON fails
  // with LLMError badAnswer "response from HOST was not JSON".
  static JSONValue postJSON(const std::string& url, const HTTPHeaders& headers, const JSONValue& body,
                            const HTTPOptions& options = {});
  // postJSON for a service other than a model (a search service, a forecasting site): a
  // reply that is not JSON fails with OutsideDocumentError "response from HOST was not JSON".
  static JSONValue postJSONDocument(const std::string& url, const HTTPHeaders& headers, const JSONValue& body,
                                    const HTTPOptions& options = {});

  // GETs `url` with 1 retry; `timeoutSeconds` is the idle limit.
  static std::string get(const std::string& url, const HTTPHeaders& headers, double timeoutSeconds,
                         const HTTPOptions& options = {});

  // GETs `url` as get() does (the same retries and status rules, `timeoutSeconds` as the
  // idle limit), but hands the body of the success reply to `receiver` as it arrives instead of
  // keeping it, so a reply of any size takes no more memory than the receiver keeps. At most
  // `maxBytes` bytes of that body are read (past it: TransportError tooLarge); the headers
  // and the bodies of redirects and error replies count against `options.maxBodyBytes` as
  // usual. Throws what get() throws, and what `receiver` throws.
  static void getStream(const std::string& url, const HTTPHeaders& headers, double timeoutSeconds,
                        HTTPStreamReceiver& receiver, size_t maxBytes, const HTTPOptions& options = {});

  // get(), then the body as JSON. A body that is not JSON fails with OutsideDocumentError
  // "HOST did not return JSON: " and the first 140 characters of the body.
  static JSONValue getJSON(const std::string& url, const HTTPHeaders& headers, double timeoutSeconds,
                           const HTTPOptions& options = {});

  // The host of `url` (without brackets for IPv6), or "server" when it has none.
  static std::string host(const std::string& url);
  // "scheme://host:port" of `url` (lower-case scheme and host, the scheme's port when none is
  // given), or `url` itself when it does not read as an address.
  static std::string origin(const std::string& url);

  // True when `url` reads as an absolute address: a scheme, then a host, with no blanks or
  // control characters anywhere. Relative paths and free text are not addresses.
  static bool isAddress(const std::string& url);

  // `text` with every byte outside A-Z, a-z, 0-9, "-._~" and the characters of `alsoPlain`
  // written as "%XX" (upper-case hexadecimal).
  static std::string percentEncoded(std::string_view text, std::string_view alsoPlain = "");
  // Query items as the text after "?": "name=value" pairs joined by "&", in the order given,
  // names and values percentEncoded, so that no value can add an item, a fragment or a path.
  static std::string queryString(const std::vector<std::pair<std::string, std::string>>& items);
};

}  // namespace drovi
