// POST /signals of 500 items to a running webhook server over loopback, against the floor
// measured in turn with it in the same run: SignalStore::insertSignals of the same 500 rows as the
// route builds them (kind, source name, address, title, body, publication time). Both store
// 500 new rows into the same table each round. The POST's time covers the connection, the
// framing, the token check, reading the JSON, building the rows, the one transaction and
// the answer. Reports the POST's time divided by the floor's; the goal is under 1.5.

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "drovi/database/signal_store.h"
#include "drovi/database/store.h"
#include "drovi/engine/engine.h"
#include "drovi/json/json_value.h"
#include "drovi/platform/clock.h"
#include "drovi/records/signal.h"
#include "drovi/records/time_util.h"
#include "drovi/server/webhook_routes.h"
#include "drovi/server/webhook_server.h"
#include "support/bench_support.h"

namespace {

using drovi::bench::BenchFolder;

namespace fs = std::filesystem;

constexpr int kItems = 500;

// The side and the round keep titles apart within one database that lives through all rounds:
// "Post round 2: ... item 7" matches neither the floor's row nor round 1's.
std::string title(const char* side, int round, int i) {
  return std::string(side) + " round " + std::to_string(round) + ": shipping through the strait slows, item " +
         std::to_string(i);
}
const std::string kSummary =
    "Tanker operators report longer waits at the anchorage as inspections resume; insurers raise premiums "
    "for the week and two carriers reroute around the cape.";

// Addresses repeat from round to round; only the titles change.
drovi::JSONValue postBody(int round) {
  drovi::JSONValue::Array items;
  for (int i = 0; i < kItems; ++i) {
    items.push_back(drovi::JSONValue::object({{"title", title("Post", round, i)},
                                              {"summary", kSummary},
                                              {"url", "https://outlet.example/story/" + std::to_string(i)},
                                              {"published", "2026-12-14T10:00:00Z"}}));
  }
  return drovi::JSONValue::object({{"sphere", "energy"}, {"source", "Scout"}, {"items", std::move(items)}});
}

std::vector<drovi::NewSignal> floorRows(int round, double now) {
  std::vector<drovi::NewSignal> rows;
  // The cast drops the fraction, so 1780000000.75 becomes "1780000000". Rounds within the same
  // second share this stamp, and the rest of the address has to tell their rows apart.
  const std::string stamp = std::to_string(static_cast<std::int64_t>(now));
  for (int i = 0; i < kItems; ++i) {
    drovi::NewSignal s;
    s.sourceKind = "harvest";
    s.sourceName = "Scout: Energy and commodities";
    s.title = title("Floor", round, i);
    s.url = "webhook://" + stamp + "/" + std::to_string(i) + "/" + drovi::Store::slug(s.title);
    s.body = kSummary + " Source: https://outlet.example/story/" + std::to_string(i);
    s.publishedAt = drovi::TimeUtil::parseDate("2026-12-14T10:00:00Z");
    rows.push_back(std::move(s));
  }
  return rows;
}

// Status stays 0 when the answer is too short to hold one, which the caller's check for 200
// rejects.
struct LoopbackAnswer {
  int status = 0;
  std::string body;
};

// One POST on a fresh connection, read until the server closes it.
LoopbackAnswer postOnce(std::uint16_t port, const std::string& path, const std::string& authorization,
                        const std::string& body) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) std::abort();
  // Without TCP_NODELAY the last short segment of the request could wait for an acknowledgement,
  // and that wait would count as the POST's time.
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) std::abort();
  const std::string request = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: " + authorization +
                              "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                              "\r\n\r\n" + body;
  // A send may take only part of the request, so each turn goes on from what was sent.
  // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE.
  for (std::size_t sent = 0; sent < request.size();) {
    const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) std::abort();
    sent += static_cast<std::size_t>(n);
  }
  std::string answer;
  char buffer[65536];
  for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  LoopbackAnswer result;
  // In "HTTP/1.1 200 OK" the code starts at offset 9, after "HTTP/1.1 ", and atoi stops at the
  // space behind it.
  if (answer.size() > 12) result.status = std::atoi(answer.c_str() + 9);
  const std::size_t end = answer.find("\r\n\r\n");
  if (end != std::string::npos) result.body = answer.substr(end + 4);
  return result;
}

// Returns seconds. The result of f is dropped, so callers pass lambdas that write to captured
// variables.
template <class F>
double timed(F&& f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// One engine and one server serve all rounds, so the table grows by 1,000 rows a round.
// Alternating the two sides lets both meet nearly the same table size.
void PostSignals(benchmark::State& state) {
  static BenchFolder folder{"drovi-webhook-bench"};
  drovi::Engine engine((folder.dir / "webhook.sqlite").string());
  // Port 0 asks the system for a free port; the posts read the actual one from server.port().
  drovi::WebhookServer server(engine, 0, drovi::handleWebhook);
  server.start();
  const std::string authorization = "Bearer " + server.token();

  double floor = 0, post = 0;
  int round = 0;
  for (auto _ : state) {
    ++round;
    // Built outside the timed parts: the rows and the request's text.
    const std::vector<drovi::NewSignal> rows = floorRows(round, engine.clock().now());
    const std::string body = postBody(round).text();
    std::int64_t stored = 0;
    floor += timed([&] { stored = drovi::SignalStore(engine.store().db(), drovi::systemClock()).insertSignals(rows); });
    LoopbackAnswer answer;
    // The clock stops only once the server has closed the connection, since postOnce reads until
    // then. Parsing the reply stays outside.
    post += timed([&] { answer = postOnce(server.port(), "/signals", authorization, body); });
    const drovi::JSONValue reply = drovi::JSONValue::parse(answer.body);
    // A side that stored fewer rows did less work and would distort the ratio, so the run aborts
    // instead of reporting it.
    if (stored != kItems || answer.status != 200 || reply["added"].intValue() != kItems) {
      std::fprintf(stderr, "floor stored %lld; POST answered %d %s\n", static_cast<long long>(stored), answer.status,
                   answer.body.c_str());
      std::abort();
    }
  }
  state.counters["floor_ms"] = floor / static_cast<double>(state.iterations()) * 1000;
  state.counters["post_ms"] = post / static_cast<double>(state.iterations()) * 1000;
  // A ratio of totals, so slow rounds weigh more: floors of 10 and 30 ms with posts of 12 and 42
  // ms give 54/40 = 1.35, not the 1.3 that averaging the rounds' ratios gives.
  state.counters["post_ratio"] = post / floor;
}

// The library's own time per iteration also includes building the rows and the floor's insert, so
// the counters are the figures to read.
BENCHMARK(PostSignals)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
