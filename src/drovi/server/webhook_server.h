#pragma once
// WebhookServer: the HTTP/1.1 interface on 127.0.0.1 through which other programs on this
// computer reach the engine, one JSON request and one JSON answer per connection.
//
// Token: settled at construction from the settings key "webhook.token": a stored value of 24
// or more characters is used as it is; otherwise 40 upper-case hexadecimal characters are
// made and stored (a failed store leaves them in use for this run). The token is never logged.
//
// Framing (one request per connection, read in steps of at most 16,384 bytes until the head is
// in, then of at most 262,144 bytes):
// - the head is every byte before the first "\r\n\r\n", read as UTF-8 (invalid sequences
//   become U+FFFD) and cut into lines at "\r\n" only; the request line is cut at spaces (empty
//   pieces dropped) into the method, the target, whose text before its first "?" is the
//   path, and the version; header lines as WebhookRequest describes (parseRequestHead,
//   net/request_head.h, which the dashboard server reads heads with too);
// - the body is exactly the number of bytes "content-length" announces (contentLength,
//   net/request_head.h: ASCII digits; none means an empty body); bytes after it are ignored;
// - answered as soon as the bytes show it, before the head's end (scanRequestHead,
//   net/request_head.h): a first line that is no HTTP request line, or can no longer become
//   one (a TLS handshake, at its first byte), 400 {"error": "not an HTTP request"}; a line of
//   the head ending in a bare LF 400 {"error": "every line of an HTTP request ends in CRLF"};
// - a head whose end has not come within 65,536 bytes: 413 {"error": "request too large"};
// - answered as soon as the head is in, before any byte of the body is kept: what
//   Options::checkHead answers (the serve command's check refuses a missing or wrong token
//   with 401, webhook_routes.h); then a Transfer-Encoding header (a chunked body, whatever
//   else the head says) 411 {"error": "Content-Length required"}; a Content-Length that names
//   no one length (a sign, no digits, anything else, two values that differ) 400 {"error":
//   "bad Content-Length"}; a head and announced body of more than 4,000,000 bytes together,
//   or more than 4,000,000 bytes read, 413 {"error": "request too large"};
// - the peer ending its data before a complete request, no byte for the idle time (30 s by
//   default), or a request not whole by its deadline (30 s from its first byte by default,
//   however steadily its bytes come) close the connection unanswered.
// A complete request goes to the handler on the server's pool of handler threads; its
// answer is written as "HTTP/1.1 <status> <reason>", Content-Type, Content-Length and
// "Connection: close" and the body (httpResponseBytes, http_message.h), in one final send,
// and the connection closes. An answer of which the peer takes no byte for the idle time is
// cut short: the connection closes. The answers being sent take at most
// Options::maxAnswerBytes (kMaxAnswerBytes, 24 MiB) together: an answer that would take them
// beyond it, while others are being sent, takes the place of answers whose clients have taken
// no byte for 5 s (cut short, the one that moved least recently first: the listener's
// yieldStall), and only when those cannot make room is replaced by 503 {"error": "the server
// is busy sending other answers; try again shortly"} with "Retry-After: 2"; an answer that
// moves is never cut for it. While the handler
// works, the connection has no timer of the server's: the handler's work bounds itself (each
// request it makes has its limit).
//
// Connections: at most Options::maxConnections are open at once. At the cap a new connection
// closes the oldest one whose head is not whole yet (one that sends nothing, or half a head),
// or else the oldest already answered that waits for its peer to close, or else the one
// being answered whose answer has gone the longest without progress (a peer that never reads
// it); so neither idle clients nor clients that never read can hold out a client. When
// every open one is being handled or has its head whole (a token checked, its body coming),
// the new one waits until one closes. So a flood of clients that never send the token costs
// at most that many heads of memory (the listener's maxOpen).
//
// Life: start() binds and listens (port 0 takes a free port, which port() and address() then
// show) and throws the system's error when it cannot (std::system_error, such as "bind:
// Address already in use"); stop(), and the destructor, stop accepting, wait for the
// handlers running or queued to answer, let the answers being sent that still move finish
// (for at most Options::stopGrace, 30 s; one that moves no byte for Options::stopStall is cut
// short), then close what is left; hurry() (any thread, as a second stop signal does) cuts
// those answers short at once. A server may be started again after stop(). start() and
// stop() belong to the owner's thread.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "drovi/server/http_message.h"

namespace drovi {

class Engine;
class TcpListener;
class WorkerPool;

class WebhookServer {
 public:
  static constexpr std::uint16_t kDefaultPort = 8787;
  static constexpr std::size_t kMaxRequestBytes = 4'000'000;
  static constexpr std::size_t kReadStep = 262'144;
  static constexpr std::size_t kHeadReadStep = 16'384;
  static constexpr std::size_t kMaxHeadBytes = 65'536;
  static constexpr std::size_t kMaxConnections = 128;
  // The most the answers being sent may take together (the listener's maxAnswerBytes).
  static constexpr std::size_t kMaxAnswerBytes = 24 * 1024 * 1024;
  static constexpr std::chrono::milliseconds kRequestDeadline{30000};

  struct Options {
    // A connection closes after this long without a byte while its request is read, without a
    // byte of its answer taken while that is sent, or without a byte from its peer after it.
    std::chrono::milliseconds idleTimeout{30000};
    // A connection still being read this long after its first byte closes.
    std::chrono::milliseconds requestDeadline = kRequestDeadline;
    std::size_t handlerThreads = 16;  // requests handled at the same time; more wait their turn
    // Connections open at once; at the cap a new one closes the oldest whose head is not
    // whole (see the top of this file).
    std::size_t maxConnections = kMaxConnections;
    // Asked once a request's head is in, before its body is read: a response it gives is
    // sent at once and the body is never read (see the top of this file). None: every head
    // passes.
    WebhookHeadCheck checkHead = nullptr;
    // The system's send buffer of each connection (0: the system's own; the listener's
    // sendBuffer). Tests make it small, so that an answer waits on a peer that does not read.
    std::size_t sendBuffer = 0;
    // The bound of the answers' copies being sent together (see the top of this file).
    std::size_t maxAnswerBytes = kMaxAnswerBytes;
    // How long a stop lets answers that still move go on, and how long one may move no byte
    // before the stop cuts it short (the listener's stopGrace and stopStall).
    std::chrono::milliseconds stopGrace{30000};
    std::chrono::milliseconds stopStall{20000};
    // How long an answer at the bound may move no byte before a new answer may take its room
    // (the listener's yieldStall).
    std::chrono::milliseconds yieldStall{5000};
  };

  WebhookServer(Engine& engine, std::uint16_t port, WebhookHandler handler);
  WebhookServer(Engine& engine, std::uint16_t port, WebhookHandler handler, Options options);
  ~WebhookServer();
  WebhookServer(const WebhookServer&) = delete;
  WebhookServer& operator=(const WebhookServer&) = delete;

  const std::string& token() const { return token_; }
  // The port listened on while started (the one chosen for port 0), else the one given.
  std::uint16_t port() const;
  // "http://127.0.0.1:" and port().
  std::string address() const;

  void start();
  void stop();
  // Cuts short, now or as soon as stop() begins, the answers a stop would let finish. Any
  // thread.
  void hurry();

  // The bytes of `response` on the wire: status line, head and body.
  static std::string encode(const WebhookResponse& response);

 private:
  struct Shared;

  std::string token_;
  std::uint16_t port_;
  std::shared_ptr<Shared> shared_;
  std::mutex listenerMutex_;  // listener_'s changes, against hurry() from another thread
  std::unique_ptr<TcpListener> listener_;
};

// The bearer token of "webhook.token", made and stored when none of 24 or more characters is
// stored (see WebhookServer).
std::string settleWebhookToken(Engine& engine);

}  // namespace drovi
