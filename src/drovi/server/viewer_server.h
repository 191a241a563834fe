#pragma once
// ViewerServer: the dashboard's HTTP/1.1 server. It serves the page and its own files, the
// map layers of the Maps folder and the read-only JSON documents of viewer/, built afresh
// for every request. A host program starts it; the command-line program never does.
//
// Key: settled at construction from the settings key "viewer.key": a stored value of more
// than 15 characters is the key; otherwise 20 lower-case hexadecimal characters are made and
// stored (a failed store leaves them in use for this run). Clients that are not local must
// give it as the query parameter `key`; it is compared in constant time.
//
// Local: a peer on this computer's loopback ("127.x.y.z", "::1", "::ffff:127.0.0.1") whose
// Host header names 127.0.0.0/8, "localhost" or "[::1]" (a port after it or not). A page on
// another site whose name was made to resolve to 127.0.0.1 sends its own name as the Host,
// and so is asked for the key like any other computer. A request without a Host header, or
// with two, is not local either.
//
// One request per connection, no keep-alive: the head is every byte before the first
// "\r\n\r\n" (at most 65,536 bytes; a longer head, the peer ending its data first, no byte
// for the idle time, or a head not whole by its deadline (30 s from its first byte by
// default, however steadily its bytes come) close the connection unanswered). The bytes are
// followed as they come (scanRequestHead, net/request_head.h), and a head that cannot be read
// is answered 400 as soon as that shows, without waiting for its end: a first line that is no
// HTTP request line, or can no longer become one (a TLS handshake, at its first byte), with
// {"error": "not an HTTP request"}; a line ending in a bare LF with {"error": "every line of an
// HTTP request ends in CRLF"}. A whole head whose Content-Length names no one length
// (contentLength: a sign, no digits, two values that differ) gets 400 {"error": "bad
// Content-Length"}. Bytes after the head are ignored. Each answer is sent as one final message
// (httpResponseBytes, http_message.h):
//   HTTP/1.1 <status> <reason>\r\n
//   Content-Type: <type>\r\n
//   Content-Length: <bytes>\r\n         (not in a 304)
//   Cache-Control: <policy>\r\n
//   ETag: <tag>\r\n                     (the page's own files only)
//   X-Content-Type-Options: nosniff\r\n
//   Connection: close\r\n
//   \r\n
//   <body>                               (none in a 304)
// JSON bodies are compact JSON; an error body is {"error": message}.
//
// Answering, in this order: a method other than GET gets 405; "/" and "/index.html" get the
// page ("no-store"), and a path of the page's own files (viewerPageAsset) that file, to every
// client. Those files keep their paths when a rebuilt program brings new bytes, so each is
// sent with "no-cache" (the browser keeps it and asks again at every load) and its tag, a
// strong entity tag made once from its bytes ("\"" 16 hexadecimal digits of their 64-bit
// FNV-1a hash "-" their count in hexadecimal "\""); a request whose If-None-Match is "*" or
// a comma-separated list holding that tag (with or without "W/"; a list that is not well
// formed holds nothing) gets 304 Not Modified: the same head without Content-Length, and no
// body. A client that is not local without the right key gets 401; "/maps/NAME" the map layer whose listed name is
// exactly NAME ("private, max-age=604800"; nothing of the request reaches the file system but
// a listed name); the documents under "/api/", among them "/api/maps", {"layers": [...]}, the
// names of the listed layers the Maps folder holds, in table order (the page asks only for
// those); 404 for anything else. A document that throws (a damaged database) gets 500 with
// its message.
//
// Connections: at most Options::maxConnections (128) are open at once, each holding at most
// kMaxHeadBytes + 1 bytes of its head, so heads in progress take a bounded memory however many
// clients come. Files served as they are never take a copy per connection: the page and its
// own files are sent from where the program holds them, and a map layer from one copy of its
// bytes that every connection sending it shares (read once, kept while any sends it, read
// afresh when its file has changed), so any number of clients may download them at once. The
// other answers (documents) are made for each request: together they take at most
// Options::maxAnswerBytes (kMaxAnswerBytes, 24 MiB); a request whose answer would take them
// beyond it, while others are being sent, takes the place of answers whose clients have taken
// no byte for 5 s (cut short, the one that moved least recently first: the listener's
// yieldStall), and only when those cannot make room gets 503 {"error": "the dashboard is busy
// sending other answers; try again shortly"} with "Retry-After: 2" instead; an answer that
// moves is never cut for it. An answer of which the client takes no byte for the idle time
// is cut short: the connection closes. At the cap a new connection closes the oldest one
// whose head is not whole (one that sends nothing, or half a head), or else the oldest
// already answered that waits for its peer to close, or else the one being answered whose
// answer has gone the longest without progress, so neither idle clients nor clients that
// never read their answers can hold out a client (the listener's maxOpen).
//
// Threads: every read, request, document and showAdmin call runs on the listener's one
// thread, its serial queue, so clients are answered one at a time. start() and stop()
// belong to the owner's thread.
//
// Life: start() binds and listens (port 0 takes a free port, which port() and the addresses
// then show) and throws the system's error when it cannot (std::system_error, such as
// "bind: Address already in use"); starting a server that listens does nothing. stop(), and
// the destructor, answer the request in hand, stop listening, let the answers being sent that
// still move finish (for at most Options::stopGrace, 30 s; one that moves no byte for
// Options::stopStall is cut short), and close what is left; hurry() (any thread, as a second
// stop signal does) cuts those answers short at once. The server may be started again.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace drovi {

class Engine;
class TcpListener;

class ViewerServer {
 public:
  static constexpr std::uint16_t kDefaultPort = 8788;
  static constexpr std::size_t kMaxHeadBytes = 65536;
  static constexpr std::size_t kMaxConnections = 128;
  // The most the answers being sent may hold in copies of their own together (the listener's
  // maxAnswerBytes): the documents, made for each request.
  static constexpr std::size_t kMaxAnswerBytes = 24 * 1024 * 1024;

  // One address of a network interface as the system lists it.
  struct InterfaceAddress {
    std::string address;  // numeric IPv4 text
    bool up = true;
    bool loopback = false;
  };

  struct Options {
    // A connection closes after this long without a byte while its request is read, without
    // a byte of its answer taken while that is sent, or without a byte from its peer after its
    // answer.
    std::chrono::milliseconds idleTimeout{30000};
    // A connection still being read this long after its first byte closes.
    std::chrono::milliseconds requestDeadline{30000};
    // Connections open at once; at the cap a new one closes the oldest whose head is not
    // whole (see the top of this file).
    std::size_t maxConnections = kMaxConnections;
    // This computer's host name; unset: the system's (gethostname).
    std::function<std::string()> hostName;
    // The IPv4 addresses of the network interfaces in the system's order, none when the list
    // cannot be read; unset: the system's (getifaddrs).
    std::function<std::optional<std::vector<InterfaceAddress>>()> interfaces;
    // The system's send buffer of each connection (0: the system's own; the listener's
    // sendBuffer). Tests make it small, so that an answer waits on a peer that does not read.
    std::size_t sendBuffer = 0;
    // The bound of the documents' copies being sent together (see the top of this file).
    std::size_t maxAnswerBytes = kMaxAnswerBytes;
    // How long a stop lets answers that still move go on, and how long one may move no byte
    // before the stop cuts it short (the listener's stopGrace and stopStall).
    std::chrono::milliseconds stopGrace{30000};
    std::chrono::milliseconds stopStall{20000};
    // How long an answer at the bound may move no byte before a new answer may take its room
    // (the listener's yieldStall).
    std::chrono::milliseconds yieldStall{5000};
  };

  // A request as the server reads it: the method, the path (the target up to its first "?",
  // not decoded), the query parameters, the Host header (none when missing or repeated) and
  // the If-None-Match header (its lines joined in order with ", "; none when missing or
  // when they come to more than 4,096 bytes). Header names are matched in any case and values lose the
  // blanks around them. `badContentLength` tells a head whose Content-Length names no one
  // length (contentLength, net/request_head.h), which the server answers 400 before anything.
  struct Request {
    std::string method;
    std::string path;
    std::map<std::string, std::string> query;
    std::optional<std::string> host;
    std::optional<std::string> ifNoneMatch;
    bool badContentLength = false;
  };

  ViewerServer(Engine& engine, std::uint16_t port, bool allowNetwork, std::function<void()> showAdmin);
  ViewerServer(Engine& engine, std::uint16_t port, bool allowNetwork, std::function<void()> showAdmin, Options options);
  ~ViewerServer();
  ViewerServer(const ViewerServer&) = delete;
  ViewerServer& operator=(const ViewerServer&) = delete;

  // The port listened on while started (the one chosen for port 0), else the one given.
  std::uint16_t port() const;
  bool allowNetwork() const { return allowNetwork_; }
  const std::string& key() const;

  // "http://127.0.0.1:PORT/": no key, as local clients need none.
  std::string localAddress() const;
  // Where other computers open the dashboard, each "http://HOST:PORT/?key=KEY": the host name
  // (".local" added unless it ends so; left out when empty or "localhost"), then every IPv4
  // address of an interface that is up and not a loopback, leaving out "169.254." addresses
  // and repeats. Empty when allowNetwork is false.
  std::vector<std::string> networkAddresses() const;
  // The first of networkAddresses(), none when there is none.
  std::optional<std::string> networkAddress() const;

  void start();
  void stop();
  // Cuts short, now or as soon as stop() begins, the answers a stop would let finish. Any
  // thread.
  void hurry();

  // The bytes the heads still being read take (their buffers' capacity); 0 when not
  // listening. At most maxConnections times twice kMaxHeadBytes + 1 bytes (a buffer's
  // capacity may grow to twice what it holds).
  std::size_t heldHeadBytes() const;
  // The bytes the answers being sent hold as copies of their own (their capacity); the page,
  // its own files and the map layers take only their heads. 0 when not listening.
  std::size_t heldAnswerBytes() const;

  // The request in the bytes of a head (everything before its "\r\n\r\n", which may be
  // included): none when the request line has fewer than two words. The request line is
  // read from the first 4,096 bytes (invalid UTF-8 becomes U+FFFD), split at runs of spaces;
  // the header lines end at each "\r\n", a bare "\n" staying inside its line
  // (parseRequestLine and parseHeaderLines, net/request_head.h).
  // Query items are split at "&" and "=": an item with an empty name is skipped, one without
  // "=" has the empty value, a value ends at a second "=" and is percent-decoded (left as it
  // is when that fails); names are not decoded, "+" stays "+", and a later item replaces an
  // earlier one of the same name.
  static std::optional<Request> parse(std::string_view head);

  // What a GET of a document path asks for: the document and its argument, after the
  // parameters' defaults and clamps (`now`, seconds since 1970, gives the pulse's default).
  // Integer parameters are whole decimal numbers with an optional sign (anything else, or
  // beyond 64 bits, counts as absent); `since` is a finite decimal number. None for a path
  // that names no document (the page, map layers and unknown paths).
  enum class Document {
    graph,
    spheres,
    recent,
    geo,
    forecasts,
    forces,
    force,
    places,
    links,
    question,
    event,
    activity,
    pulse,
    admin,
    maps
  };
  struct Route {
    Document document = Document::graph;
    std::int64_t number = 0;  // budget, limit, hours or id
    double since = 0;         // the pulse's
  };
  static std::optional<Route> route(const Request& request, double now);

  // An answer as the server sends it: `bytes`, made for the request, then `lasting`, a body
  // compiled into the program (the page and its own files), sent from where the program holds
  // it, or `shared`, a map layer's bytes shared by every connection sending them; neither is
  // copied for a connection. Both empty for every other answer.
  struct Reply {
    Reply(std::string bytes, std::string_view lasting = {}) : bytes(std::move(bytes)), lasting(lasting) {}
    std::string bytes;
    std::string_view lasting;
    std::shared_ptr<const std::string> shared;
  };

  // The answer to `request` from a peer at `peerAddress`. The server calls it on its queue;
  // tests call it with any peer.
  Reply reply(const Request& request, std::string_view peerAddress);
  // The same answer whole (head and body), as one text.
  std::string respond(const Request& request, std::string_view peerAddress);

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
  std::mutex listenerMutex_;  // listener_'s changes, against hurry() from another thread
  std::unique_ptr<TcpListener> listener_;
  std::uint16_t port_;
  bool allowNetwork_;
};

// The key of "viewer.key", made and stored when none of more than 15 characters is stored
// (see ViewerServer).
std::string settleViewerKey(Engine& engine);

}  // namespace drovi
