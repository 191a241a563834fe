// serve [PORT]: the two lines once the webhook server listens, requests answered while it
// runs, and a port already in use refused before anything is printed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "cli_fixture.h"
#include "drovi/database/settings_store.h"
#include "drovi/database/store.h"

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
  EXPECT_EQ(second.err.rfind("Failed: ", 0), 0u) << second.err;
  EXPECT_NE(second.err.find("Address already in use"), std::string::npos) << second.err;

  // The first still answers; then it is ended, as serve always is.
  EXPECT_EQ(serveExchange(port, "GET /health HTTP/1.1\r\n\r\n").rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  serve.kill();
  const CliResult ended = serve.wait();

  // The token is the stored one, and it appears on its own line only.
  EXPECT_EQ(SettingsStore(Store(dbPath()).db()).get("webhook.token"), token);
  for (const std::string& earlier : before) EXPECT_EQ(earlier.find(token), std::string::npos) << earlier;
  EXPECT_EQ(ended.out.find(token), std::string::npos) << ended.out;
  EXPECT_EQ(ended.err.find(token), std::string::npos) << ended.err;
}

}  // namespace
}  // namespace drovi
