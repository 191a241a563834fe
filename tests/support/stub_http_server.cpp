#include "support/stub_http_server.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <signal.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wshadow"
#pragma GCC diagnostic ignored "-Wunused-parameter"
#include <httplib.h>
#pragma GCC diagnostic pop

#include "drovi/platform/numbers.h"

namespace drovi::test {

StubReply StubReply::json(int status, std::string body) {
  StubReply reply;
  reply.status = status;
  reply.body = std::move(body);
  return reply;
}

StubReply StubReply::html(int status, std::string body) {
  StubReply reply;
  reply.status = status;
  reply.body = std::move(body);
  reply.contentType = "text/html; charset=utf-8";
  return reply;
}

StubReply StubReply::drop() {
  StubReply reply;
  reply.dropConnection = true;
  return reply;
}

std::optional<std::string> StubRequest::header(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    if (::strcasecmp(key.c_str(), name.c_str()) == 0) return value;
  }
  return std::nullopt;
}

namespace {

struct Route {
  std::string method;
  std::string path;
  bool prefix = false;
  std::vector<StubReply> replies;
  size_t next = 0;
  StubHandler handler;
};

// The port a socket address names, or -1.
int portOf(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
  if (address.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
  return -1;
}

// Shuts down the server's end of the connection from `peerPort` (every connection when -1)
// to `localPort`. The HTTP library hands no socket to its handlers, so the descriptors are
// found by their addresses; the server's end is the one whose own port is the listening
// port (the client's end, when the client runs in this process, has the ports the other way
// round).
void shutDownConnections(int localPort, int peerPort) {
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return;
  std::vector<int> fds;
  while (const dirent* entry = ::readdir(dir)) {
    if (const std::optional<int> fd = parseNumber<int>(entry->d_name)) fds.push_back(*fd);
  }
  ::closedir(dir);
  for (int fd : fds) {
    sockaddr_storage own{}, peer{};
    socklen_t ownLength = sizeof own, peerLength = sizeof peer;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&own), &ownLength) != 0) continue;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0) continue;
    if (portOf(own) == localPort && (peerPort == -1 || portOf(peer) == peerPort)) ::shutdown(fd, SHUT_RDWR);
  }
}

// The HTTP library listens with a backlog of 5 connections; when more clients connect at
// once (every feed of an ingest pass), the kernel drops the extra handshakes and the
// clients send them again a second later. Listening again on the same socket widens the
// queue; the socket is found by its port, as above.
void widenBacklog(int localPort) {
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return;
  std::vector<int> fds;
  while (const dirent* entry = ::readdir(dir)) {
    if (const std::optional<int> fd = parseNumber<int>(entry->d_name)) fds.push_back(*fd);
  }
  ::closedir(dir);
  for (int fd : fds) {
    sockaddr_storage own{};
    socklen_t ownLength = sizeof own;
    int listening = 0;
    socklen_t flagLength = sizeof listening;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&own), &ownLength) != 0 || portOf(own) != localPort) continue;
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &flagLength) != 0 || listening == 0) continue;
    ::listen(fd, SOMAXCONN);
  }
}

// Headers the HTTP library adds to a request by itself.
bool isAddedHeader(const std::string& name) {
  return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT";
}

}  // namespace

struct StubHttpServer::State {
  httplib::Server server;
  std::thread thread;
  int port = 0;

  mutable std::mutex mutex;
  std::condition_variable stopSignal;
  bool stopping = false;
  std::vector<Route> routes;
  std::vector<StubRequest> log;

  // The reply for `request`, consuming one scripted reply of the route that matches.
  StubReply replyFor(const StubRequest& request) {
    StubHandler handler;
    {
      std::lock_guard lock(mutex);
      Route* best = nullptr;
      for (auto it = routes.rbegin(); it != routes.rend(); ++it) {
        if (it->method != request.method) continue;
        if (!it->prefix && it->path == request.path) {
          best = &*it;
          break;
        }
        if (it->prefix && request.path.compare(0, it->path.size(), it->path) == 0 &&
            (!best || (best->prefix && it->path.size() > best->path.size()))) {
          best = &*it;
        }
      }
      if (!best) return StubReply{404, "not found", "text/plain"};
      if (!best->handler) {
        if (best->replies.empty()) return StubReply{404, "not found", "text/plain"};
        const StubReply reply = best->replies[best->next];
        if (best->next + 1 < best->replies.size()) ++best->next;
        return reply;
      }
      handler = best->handler;
    }
    return handler(request);
  }

  void serve(const httplib::Request& req, httplib::Response& res) {
    StubRequest request;
    request.method = req.method;
    request.path = req.path;
    request.target = req.target;
    const size_t mark = req.target.find('?');
    if (mark != std::string::npos) request.query = req.target.substr(mark + 1);
    for (const auto& [name, value] : req.headers) {
      if (!isAddedHeader(name)) request.headers.emplace_back(name, value);
    }
    request.body = req.body;
    {
      std::lock_guard lock(mutex);
      log.push_back(request);
    }

    const StubReply reply = replyFor(request);
    bool cutShort = false;  // the server stopped while the reply waited out its delay
    if (reply.delaySeconds > 0) {
      std::unique_lock lock(mutex);
      cutShort =
          stopSignal.wait_for(lock, std::chrono::duration<double>(reply.delaySeconds), [this] { return stopping; });
    }
    if (reply.dropConnection || cutShort) {
      shutDownConnections(port, req.remote_port);
      res.status = 500;
      res.set_header("Connection", "close");
      return;
    }
    res.status = reply.status;
    for (const auto& [name, value] : reply.headers) res.set_header(name, value);
    if (reply.body.empty()) {
      res.set_content(reply.body, reply.contentType);
      return;
    }
    // The body goes out as it is. Given as a whole, the library would compress every text and
    // JSON reply for a client that accepts compression (the program's client accepts brotli),
    // with brotli at its slowest setting: some 15 ms a reply.
    auto body = std::make_shared<const std::string>(reply.body);
    res.set_content_provider(body->size(), reply.contentType,
                             [body](size_t offset, size_t length, httplib::DataSink& sink) {
                               return sink.write(body->data() + offset, length);
                             });
  }
};

StubHttpServer::StubHttpServer() : state_(std::make_unique<State>()) {
  // Writing to a connection the peer has closed must fail with EPIPE, not end the process.
  ::signal(SIGPIPE, SIG_IGN);
  State& state = *state_;
  const auto handler = [&state](const httplib::Request& req, httplib::Response& res) { state.serve(req, res); };
  state.server.Get(".*", handler);
  state.server.Post(".*", handler);
  state.server.Put(".*", handler);
  state.server.Patch(".*", handler);
  state.server.Delete(".*", handler);
  state.server.Options(".*", handler);
  // Enough threads for every feed of an ingest pass to be answered at once.
  state.server.new_task_queue = [] { return new httplib::ThreadPool(64); };
  // A reply goes out as its header and its body in two writes. With Nagle's algorithm on,
  // the body waits for the client to acknowledge the header, and a client delays that
  // acknowledgement (by up to 40 ms on Linux) on every kept-alive connection.
  state.server.set_tcp_nodelay(true);
  // Serve each kept-alive connection until the client closes it, instead of closing it after
  // every fifth request and making the client connect again.
  state.server.set_keep_alive_max_count(std::numeric_limits<size_t>::max());
  state.port = state.server.bind_to_any_port("127.0.0.1");
  if (state.port <= 0) throw std::runtime_error("stub HTTP server: cannot bind 127.0.0.1");
  widenBacklog(state.port);
  state.thread = std::thread([&state] { state.server.listen_after_bind(); });
  // stop() only acts on a running server, so wait until the accept loop has started.
  while (!state.server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

StubHttpServer::~StubHttpServer() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
  }
  state_->stopSignal.notify_all();
  state_->server.stop();
  // Connections kept open for reuse would hold their server threads until the keep-alive
  // time-out; closing them lets the threads finish at once.
  shutDownConnections(state_->port, -1);
  if (state_->thread.joinable()) state_->thread.join();
}

int StubHttpServer::port() const { return state_->port; }

std::string StubHttpServer::baseURL() const { return "http://127.0.0.1:" + std::to_string(state_->port); }

std::string StubHttpServer::url(const std::string& path) const { return baseURL() + path; }

void StubHttpServer::on(const std::string& method, const std::string& path, std::vector<StubReply> replies) {
  std::lock_guard lock(state_->mutex);
  std::erase_if(state_->routes, [&](const Route& r) { return !r.prefix && r.method == method && r.path == path; });
  state_->routes.push_back(Route{method, path, false, std::move(replies), 0, {}});
}

void StubHttpServer::onPrefix(const std::string& method, const std::string& prefix, std::vector<StubReply> replies) {
  std::lock_guard lock(state_->mutex);
  std::erase_if(state_->routes, [&](const Route& r) { return r.prefix && r.method == method && r.path == prefix; });
  state_->routes.push_back(Route{method, prefix, true, std::move(replies), 0, {}});
}

void StubHttpServer::onRequest(const std::string& method, const std::string& path, StubHandler handler, bool prefix) {
  std::lock_guard lock(state_->mutex);
  std::erase_if(state_->routes,
                [&](const Route& r) { return r.prefix == prefix && r.method == method && r.path == path; });
  state_->routes.push_back(Route{method, path, prefix, {}, 0, std::move(handler)});
}

std::vector<StubRequest> StubHttpServer::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->log;
}

size_t StubHttpServer::requestCount() const {
  std::lock_guard lock(state_->mutex);
  return state_->log.size();
}

std::vector<StubRequest> StubHttpServer::requestsTo(const std::string& method, const std::string& path) const {
  std::lock_guard lock(state_->mutex);
  std::vector<StubRequest> matching;
  for (const StubRequest& request : state_->log) {
    if (request.method == method && request.path == path) matching.push_back(request);
  }
  return matching;
}

void StubHttpServer::clearRequests() {
  std::lock_guard lock(state_->mutex);
  state_->log.clear();
}

}  // namespace drovi::test
