// serve [PORT]: the two lines once the webhook server listens, requests answered while it
// runs, a port already in use refused before anything is printed, a flood of requests without
// the token refused from their heads, SIGTERM or SIGINT ending it with status 0, and a second
// SIGTERM ending it while a model call is held.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cli_fixture.h"
#include "drovi/database/settings_store.h"
#include "drovi/database/store.h"
#include "support/joining_thread.h"
#include "support/model_replies.h"
#include "support/stub_http_server.h"

namespace drovi {
namespace {

using test::CliProcess;
using test::CliResult;

// One request on a fresh loopback connection; everything the server sends back.
std::string serveExchange(int port, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "socket");
  timeval limit{60, 0};  // a safety net against a server that never answers
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string reply;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    char chunk[4096];
    for (ssize_t got; (got = ::recv(fd, chunk, sizeof chunk, 0)) > 0;)
      reply.append(chunk, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return reply;
}

class ServeCommand : public test::CliSandbox {};

TEST_F(ServeCommand, PrintsItsAddressAndTokenOnceListeningAndRefusesABusyPort) {
  useFirstRunDb();
  CliProcess serve({"serve", "0", "--db", dbPath()}, options());
  std::vector<std::string> before;  // lines printed before the address (the start-up's log)
  std::optional<std::string> line;
  while ((line = serve.readLine()) && line->rfind("  Listening on ", 0) != 0) before.push_back(*line);
  ASSERT_TRUE(line.has_value()) << "serve ended before listening";
  const std::string prefix = "  Listening on http://127.0.0.1:";
  ASSERT_EQ(line->rfind(prefix, 0), 0u) << *line;
  const int port = std::stoi(line->substr(prefix.size()));
  ASSERT_GT(port, 0);
  EXPECT_EQ(line->substr(prefix.size()), std::to_string(port));

  const std::optional<std::string> tokenLine = serve.readLine();
  ASSERT_TRUE(tokenLine.has_value());
  ASSERT_EQ(tokenLine->rfind("  Token: ", 0), 0u) << *tokenLine;
  const std::string token = tokenLine->substr(9);
  EXPECT_EQ(token.size(), 40u);

  const std::string health = serveExchange(port, "GET /health HTTP/1.1\r\n\r\n");
  EXPECT_EQ(health.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << health;
  EXPECT_NE(health.find("\"service\" : \"drovi\""), std::string::npos) << health;

  // A second server on the same port fails before printing anything.
  const CliResult second = runOnDb({"serve", std::to_string(port)});
  EXPECT_EQ(second.exitStatus, 1);
  EXPECT_EQ(second.out.find("Listening"), std::string::npos) << second.out;
  EXPECT_EQ(second.out.find("Token"), std::string::npos) << second.out;
  EXPECT_EQ(second.err, "Failed: port " + std::to_string(port) +
                            " is in use (bind: Address already in use); serve 0 picks a free one\n");

  // The first still answers; a request whose body is no JSON is refused as such.
  EXPECT_EQ(serveExchange(port, "GET /health HTTP/1.1\r\n\r\n").rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  const std::string garbage = serveExchange(
      port, "POST /signals HTTP/1.1\r\nAuthorization: Bearer " + token + "\r\nContent-Length: 7\r\n\r\ngarbage");
  EXPECT_EQ(garbage.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << garbage;
  EXPECT_NE(garbage.find("\"error\" : \"the body is not JSON\""), std::string::npos) << garbage;

  // SIGTERM stops it cleanly.
  ASSERT_EQ(::kill(serve.pid(), SIGTERM), 0);
  const CliResult ended = serve.wait();
  EXPECT_EQ(ended.signal, 0);
  EXPECT_EQ(ended.exitStatus, 0) << ended.err;

  // The token is the stored one, and it appears on its own line only.
  EXPECT_EQ(SettingsStore(Store(dbPath()).db()).get("webhook.token"), token);
  for (const std::string& earlier : before) EXPECT_EQ(earlier.find(token), std::string::npos) << earlier;
  EXPECT_EQ(ended.out.find(token), std::string::npos) << ended.out;
  EXPECT_EQ(ended.err.find(token), std::string::npos) << ended.err;
}

// The resident memory of process `pid` in kB (VmRSS of /proc/<pid>/status), 0 when unread.
std::int64_t residentKB(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6));
  }
  return 0;
}

// `serve` until its two lines; the port and token, none when it ended first.
struct Serving {
  int port = 0;
  std::string token;
};
std::optional<Serving> startServing(CliProcess& serve) {
  std::optional<std::string> line;
  while ((line = serve.readLine()) && line->rfind("  Listening on ", 0) != 0) {
  }
  if (!line) return std::nullopt;
  Serving serving;
  serving.port = std::stoi(line->substr(line->rfind(':') + 1));
  line = serve.readLine();
  if (!line || line->rfind("  Token: ", 0) != 0) return std::nullopt;
  serving.token = line->substr(9);
  return serving;
}

// 300 clients at once, none with the token, each announcing and sending a body of 3.9 MB:
// each is answered 401 from its head, and the server's resident memory grows by less than
// 64 MB over its idle size meanwhile (its connections are capped and a body without the token
// is never kept). SIGINT then ends it with status 0.
TEST_F(ServeCommand, AFloodOfLargeRequestsWithoutTheTokenIsRefusedFromTheirHeads) {
  useFirstRunDb();
  CliProcess serve({"serve", "0", "--db", dbPath()}, options());
  const std::optional<Serving> serving = startServing(serve);
  ASSERT_TRUE(serving) << serve.wait().err;
  ASSERT_EQ(serveExchange(serving->port, "GET /health HTTP/1.1\r\n\r\n").rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  const std::int64_t idle = residentKB(serve.pid());
  ASSERT_GT(idle, 0);

  constexpr std::size_t kClients = 300;
  constexpr std::size_t kBody = 3'900'000;
  const std::string head = "POST /signals HTTP/1.1\r\nContent-Length: " + std::to_string(kBody) + "\r\n\r\n";
  const std::string request = head + std::string(kBody, '[');
  struct Client {
    int fd = -1;
    std::size_t sent = 0;
    std::string reply;
  };
  std::vector<Client> clients(kClients);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(serving->port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (Client& client : clients) {
    client.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(client.fd, 0);
    // The system completes the connection even while the server does not take it yet.
    ASSERT_EQ(::connect(client.fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << errno;
    // The head goes at once, before the next client connects: at its cap the server closes a
    // connection that has sent nothing to make room, as it would an idle one.
    ASSERT_EQ(::send(client.fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size())) << errno;
    client.sent = head.size();
    ::fcntl(client.fd, F_SETFL, ::fcntl(client.fd, F_GETFL) | O_NONBLOCK);
  }
  // Every client sends its whole request while the server lets it, and reads until the
  // server closes; a bounded run (loopback only).
  std::int64_t peak = idle;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  std::size_t open = kClients;
  while (open > 0 && std::chrono::steady_clock::now() < deadline) {
    std::vector<pollfd> polled;
    std::vector<Client*> owners;
    for (Client& client : clients) {
      if (client.fd < 0) continue;
      const short events = static_cast<short>(POLLIN | (client.sent < request.size() ? POLLOUT : 0));
      polled.push_back({client.fd, events, 0});
      owners.push_back(&client);
    }
    ::poll(polled.data(), polled.size(), 20);
    for (std::size_t i = 0; i < polled.size(); ++i) {
      Client& client = *owners[i];
      if (polled[i].revents & POLLOUT) {
        const std::size_t step = std::min<std::size_t>(65'536, request.size() - client.sent);
        const ssize_t wrote = ::send(client.fd, request.data() + client.sent, step, MSG_NOSIGNAL);
        if (wrote > 0) client.sent += static_cast<std::size_t>(wrote);
        if (wrote < 0 && errno != EAGAIN && errno != EWOULDBLOCK) client.sent = request.size();  // the server closed
      }
      if (polled[i].revents & (POLLIN | POLLHUP | POLLERR)) {
        char chunk[4096];
        const ssize_t got = ::recv(client.fd, chunk, sizeof chunk, 0);
        if (got > 0) {
          client.reply.append(chunk, static_cast<std::size_t>(got));
        } else if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
          ::close(client.fd);
          client.fd = -1;
          --open;
        }
      }
    }
    peak = std::max(peak, residentKB(serve.pid()));
  }
  for (Client& client : clients) {
    if (client.fd >= 0) ::close(client.fd);
  }
  EXPECT_EQ(open, 0u) << "clients the server never ended";
  std::size_t refused = 0;
  for (const Client& client : clients) refused += client.reply.rfind("HTTP/1.1 401 Unauthorized\r\n", 0) == 0 ? 1 : 0;
  EXPECT_EQ(refused, kClients);
  EXPECT_LT(peak - idle, 64 * 1024) << "idle " << idle << " kB, peak " << peak << " kB";
  EXPECT_EQ(SettingsStore(Store(dbPath()).db()).get("webhook.token"), serving->token);

  ASSERT_EQ(::kill(serve.pid(), SIGINT), 0);
  const CliResult ended = serve.wait();
  EXPECT_EQ(ended.signal, 0);
  EXPECT_EQ(ended.exitStatus, 0) << ended.err;
}

// Whether a connection to `port` on loopback is refused (the server no longer listens).
bool refusesConnections(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool refused = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0;
  ::close(fd);
  return refused;
}

// POST /ask while the model server holds the call: the first SIGTERM waits for the request in
// hand, the second abandons the call, and serve ends with status 0 while the model server
// still holds it. Nothing of the call is stored, as after a failed call.
TEST_F(ServeCommand, ASecondStopAbandonsAHeldModelCallAndEndsWithStatusZero) {
  useFirstRunDb();
  // A local model server that holds every chat until the test lets it go (or 100 s pass,
  // which only a serve that waits for the call lets happen).
  std::mutex mutex;
  std::condition_variable changed;
  bool asked = false;
  bool released = false;
  bool heldToTheBound = false;
  test::StubHttpServer ollama;
  ollama.on("GET", "/api/tags", {test::StubReply::json(200, R"({"models":[{"name":"llama3.1:8b"}]})")});
  ollama.onRequest("POST", "/api/chat", [&](const test::StubRequest&) {
    std::unique_lock<std::mutex> guard(mutex);
    asked = true;
    changed.notify_all();
    if (!changed.wait_for(guard, std::chrono::seconds(100), [&] { return released; })) heldToTheBound = true;
    return test::ollamaChatReply("an answer", 10, 10);
  });
  const auto release = [&] {
    std::lock_guard<std::mutex> guard(mutex);
    released = true;
    changed.notify_all();
  };
  struct Releasing {
    std::function<void()> release;
    ~Releasing() { release(); }
  } releasing{release};

  test::CliOptions withModel = options();
  withModel.env["DROVI_OLLAMA_URL"] = ollama.baseURL();
  withModel.env["DROVI_NO_SUBSCRIPTION"] = "";
  CliProcess serve({"serve", "0", "--db", dbPath()}, withModel);
  const std::optional<Serving> serving = startServing(serve);
  ASSERT_TRUE(serving) << serve.wait().err;

  const std::string body = R"({"prompt":"Will the strait close?"})";
  std::string reply;
  test::JoiningThread client([&] {
    reply = serveExchange(serving->port, "POST /ask HTTP/1.1\r\nAuthorization: Bearer " + serving->token +
                                             "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  });
  {
    std::unique_lock<std::mutex> guard(mutex);
    changed.wait_for(guard, std::chrono::seconds(60), [&] { return asked; });
  }
  ASSERT_TRUE(asked) << "the model server was never asked";

  // The first stop: serve stops listening and waits for the request in hand.
  ASSERT_EQ(::kill(serve.pid(), SIGTERM), 0);
  const auto listeningBound = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!refusesConnections(serving->port) && std::chrono::steady_clock::now() < listeningBound) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(refusesConnections(serving->port)) << "serve did not take the first stop";
  // The second: the held call is abandoned and serve ends.
  ASSERT_EQ(::kill(serve.pid(), SIGTERM), 0);
  const CliResult ended = serve.wait();
  const bool heldWhenServeEnded = [&] {
    std::lock_guard<std::mutex> guard(mutex);
    return !heldToTheBound;
  }();
  release();
  client.join();
  EXPECT_TRUE(heldWhenServeEnded) << "serve waited for the model call to end";
  EXPECT_EQ(ended.signal, 0);
  EXPECT_FALSE(ended.timedOut);
  EXPECT_EQ(ended.exitStatus, 0) << ended.err;
  // No usage is recorded for the abandoned call.
  EXPECT_EQ(Store(dbPath()).db().scalarInt("SELECT count(*) FROM usage WHERE purpose = 'webhook'"), 0);
}

}  // namespace
}  // namespace drovi
