// The dashboard server: its key and addresses, how it reads a request, who may read what
// (peer, Host header and key), the route table's parameters, the map layers, the exact
// answer head, and, over real loopback sockets, framing, idle connections, clients that never
// read their answers, binding, stopping and a load of clients over every route. A peer on
// another computer is handed to respond() by its address, so no test needs a network.

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define DROVI_VIEWER_TEST_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define DROVI_VIEWER_TEST_ASAN 1
#endif
#ifdef DROVI_VIEWER_TEST_ASAN
#include <sanitizer/allocator_interface.h>
#else
#include <malloc.h>
#endif

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <latch>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "drovi/database/settings_store.h"
#include "drovi/database/store.h"
#include "drovi/engine/engine.h"
#include "drovi/engine/map_preparation.h"
#include "drovi/json/json_value.h"
#include "drovi/places/map_data.h"
#include "drovi/server/viewer_page.h"
#include "drovi/server/viewer_server.h"
#include "drovi/viewer/viewer_documents.h"
#include "support/fake_clock.h"
#include "support/joining_thread.h"
#include "support/loopback_client.h"
#include "support/seeded_database.h"
#include "support/temp_dir.h"

namespace drovi::viewer_server_test {
namespace {

constexpr const char* kNeedsKey =
    "this viewer needs its key: drovi-dashboard prints it when it starts (open its address with ?key=KEY)";
constexpr const char* kAdminElsewhere = "Drovi's admin window can only be brought forward on its own Mac";
constexpr const char* kNoLayer = "that map layer has not arrived yet";

// ---- answers ----------------------------------------------------------------------------------

struct Answer : test::LoopbackReply {
  std::string error() const {
    try {
      return JSONValue::parse(body)["error"].stringValue().value_or("(no error)");
    } catch (...) {
      return "(not JSON)";
    }
  }
};

Answer readAnswer(const std::string& raw) { return Answer{test::readLoopbackReply(raw)}; }

Answer dial(std::uint16_t port, const std::vector<std::string>& segments, bool endData = false) {
  return Answer{test::loopbackExchange(port, segments, endData)};
}

std::string get(const std::string& target, const std::string& host = "127.0.0.1") {
  return "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
}

std::size_t openDescriptors() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

// Bytes the program's allocator holds for live blocks (freed blocks the sanitizer keeps in
// quarantine do not count).
std::size_t liveHeapBytes() {
#ifdef DROVI_VIEWER_TEST_ASAN
  return __sanitizer_get_current_allocated_bytes();
#else
  return mallinfo2().uordblks;
#endif
}

// The server closes its side of a connection on its own thread once the client has closed
// (it reads until then, so that no answer is cut off by a reset): when a client has read its
// answer and gone, the server may still hold that connection's descriptor for a moment. Waits
// until the count is back to `expected` (the limit only keeps a leak from hanging the test;
// it is not a timing check) and returns the last count.
std::size_t descriptorsSettledAt(std::size_t expected) {
  std::size_t now = openDescriptors();
  for (int i = 0; i < 60'000 && now != expected; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    now = openDescriptors();
  }
  return now;
}

// ---- fixture ----------------------------------------------------------------------------------

class ViewerServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::copyNewEngineDatabase(dir_.file("drovi.sqlite"));
    EngineOptions options;
    options.clock = &clock_;
    engine_ = std::make_unique<Engine>(dir_.file("drovi.sqlite").string(), options);
  }

  std::unique_ptr<ViewerServer> server(bool allowNetwork = false, ViewerServer::Options options = {}) {
    return std::make_unique<ViewerServer>(
        *engine_, 0, allowNetwork, [this] { ++adminCalls_; }, std::move(options));
  }

  // respond() to a request parsed from its head.
  Answer ask(ViewerServer& server, const std::string& head, const std::string& peer = "127.0.0.1") {
    const std::optional<ViewerServer::Request> request = ViewerServer::parse(head);
    if (!request) return Answer{};
    return readAnswer(server.respond(*request, peer));
  }

  void writeLayer(const std::string& name, const std::string& bytes) {
    std::filesystem::create_directories(engine_->maps().folder());
    std::ofstream(engine_->maps().folder() / name, std::ios::binary) << bytes;
  }

  test::TempDir dir_;
  test::FakeClock clock_{1'800'000'000.0};
  std::unique_ptr<Engine> engine_;
  std::atomic<int> adminCalls_{0};
};

// ---- key --------------------------------------------------------------------------------------

TEST_F(ViewerServerTest, KeyIsMadeOnceAndOnlyAKeyOf15CharactersOrFewerIsReplaced) {
  const std::string made = server()->key();
  ASSERT_EQ(made.size(), 20u);
  EXPECT_EQ(made.find_first_not_of("0123456789abcdef"), std::string::npos) << made;
  EXPECT_EQ(SettingsStore(engine_->store().db()).get("viewer.key"), made);
  EXPECT_EQ(server()->key(), made);

  SettingsStore(engine_->store().db()).set("viewer.key", "abcdefghijklmno");  // 15 characters
  const std::string fresh = server()->key();
  EXPECT_EQ(fresh.size(), 20u);
  EXPECT_NE(fresh, made);
  EXPECT_EQ(SettingsStore(engine_->store().db()).get("viewer.key"), fresh);

  SettingsStore(engine_->store().db()).set("viewer.key", "ABCDEFGHIJKLMNOP");  // 16 characters, kept as stored
  EXPECT_EQ(server()->key(), "ABCDEFGHIJKLMNOP");
  EXPECT_EQ(SettingsStore(engine_->store().db()).get("viewer.key"), "ABCDEFGHIJKLMNOP");
}

// ---- addresses --------------------------------------------------------------------------------

TEST_F(ViewerServerTest, NetworkAddressesFollowTheHostNameAndTheInterfacesThatAreUp) {
  auto closed = server(false);
  EXPECT_TRUE(closed->networkAddresses().empty());
  EXPECT_FALSE(closed->networkAddress().has_value());
  EXPECT_EQ(closed->localAddress(), "http://127.0.0.1:0/");

  using Interface = ViewerServer::InterfaceAddress;
  struct Case {
    const char* name;
    std::string hostName;
    std::optional<std::vector<Interface>> interfaces;
    std::vector<std::string> hosts;  // expected, in order
  };
  const std::vector<Case> cases = {
      {"a plain name gains .local", "studio", std::vector<Interface>{}, {"studio.local"}},
      {"a .local name stays", "studio.local", std::vector<Interface>{}, {"studio.local"}},
      {"localhost and an empty name are left out", "localhost", std::vector<Interface>{}, {}},
      {"an empty name", "", std::vector<Interface>{{"10.0.0.7", true, false}}, {"10.0.0.7"}},
      {"interfaces up and not loopback, no link-local, no repeats",
       "studio",
       std::vector<Interface>{{"192.168.1.4", true, false},
                              {"127.0.0.1", true, true},
                              {"10.0.0.2", false, false},
                              {"169.254.3.3", true, false},
                              {"192.168.1.4", true, false},
                              {"10.1.1.1", true, false}},
       {"studio.local", "192.168.1.4", "10.1.1.1"}},
      {"an interface list that cannot be read", "studio", std::nullopt, {"studio.local"}},
  };
  for (const Case& c : cases) {
    ViewerServer::Options options;
    options.hostName = [&c] { return c.hostName; };
    options.interfaces = [&c] { return c.interfaces; };
    auto open = std::make_unique<ViewerServer>(*engine_, 8788, true, nullptr, options);
    std::vector<std::string> expected;
    for (const std::string& host : c.hosts) expected.push_back("http://" + host + ":8788/?key=" + open->key());
    EXPECT_EQ(open->networkAddresses(), expected) << c.name;
    EXPECT_EQ(open->networkAddress(), expected.empty() ? std::nullopt : std::optional(expected.front())) << c.name;
  }
}

TEST_F(ViewerServerTest, PortZeroTakesAFreePortThatTheAddressesShow) {
  ViewerServer::Options options;
  options.hostName = [] { return std::string("studio"); };
  options.interfaces = [] { return std::optional<std::vector<ViewerServer::InterfaceAddress>>(); };
  auto open = server(true, options);
  open->start();
  const std::uint16_t port = open->port();
  ASSERT_NE(port, 0);
  EXPECT_EQ(open->localAddress(), "http://127.0.0.1:" + std::to_string(port) + "/");
  EXPECT_EQ(open->networkAddress(), "http://studio.local:" + std::to_string(port) + "/?key=" + open->key());
  EXPECT_EQ(dial(port, {get("/")}).status, 200);
}

// ---- binding and life -------------------------------------------------------------------------

TEST_F(ViewerServerTest, StartOnABusyPortThrowsAndTheFirstServerGoesOn) {
  auto first = server();
  first->start();
  ViewerServer second(*engine_, first->port(), false, nullptr);
  try {
    second.start();
    FAIL() << "a second server started on a port in use";
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code().value(), EADDRINUSE) << error.what();
  }
  EXPECT_EQ(second.port(), first->port());
  second.stop();  // not listening: nothing to do
  EXPECT_EQ(dial(first->port(), {get("/api/spheres")}).status, 200);
}

TEST_F(ViewerServerTest, StartsAgainAfterAStop) {
  auto viewer = server();
  viewer->stop();
  viewer->start();
  viewer->stop();
  viewer->start();
  EXPECT_EQ(dial(viewer->port(), {get("/index.html")}).status, 200);
}

TEST_F(ViewerServerTest, StopAnswersTheRequestInHandFirst) {
  std::latch entered(1);
  test::Gate release;
  std::atomic<bool> adminDone{false};
  ViewerServer viewer(*engine_, 0, false, [&] {
    entered.count_down();
    release.wait();
    adminDone = true;
  });
  const test::OpensAtExit letGo(release);  // a failure below cannot leave the server's stop waiting
  viewer.start();
  test::LoopbackConnection client(viewer.port());
  client.send(get("/api/admin"));
  entered.wait();
  std::atomic<bool> doneWhenStopped{false};
  test::JoiningThread stopper(
      [&] {
        viewer.stop();
        doneWhenStopped = adminDone.load();
      },
      {&release});
  release.open();
  stopper.join();
  EXPECT_TRUE(doneWhenStopped.load()) << "stop returned before the request in hand was answered";
  const Answer answer = readAnswer(client.readToEnd());
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "{\"ok\":true}");
}

// ---- framing over the wire --------------------------------------------------------------------

TEST_F(ViewerServerTest, FramesOneRequestPerConnection) {
  auto viewer = server();
  viewer->start();
  const std::uint16_t port = viewer->port();
  const std::string bigHead = "GET /api/spheres HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad: " + std::string(70000, 'a');

  struct Case {
    const char* name;
    std::vector<std::string> segments;
    bool endData;
    int status;  // 0: closed without an answer
    const char* error = nullptr;
  };
  const std::vector<Case> cases = {
      {"a head in several reads, the terminator split",
       {"GET /api/sph", "eres HTTP/1.1\r\nHo", "st: 127.0.0.1\r\n\r", "\n"},
       false,
       200},
      {"bytes after the blank line are ignored", {get("/api/spheres") + "GET /nothing HTTP/1.1\r\n\r\n"}, false, 200},
      {"runs of spaces in the request line", {"GET    /api/spheres   HTTP/1.1\r\nHost: localhost\r\n\r\n"}, false, 200},
      {"a request line of one word", {"GET\r\nHost: 127.0.0.1\r\n\r\n"}, false, 400, "not an HTTP request"},
      {"a request line that is no HTTP",
       {"GARBAGE LINE\r\nHost: 127.0.0.1\r\n\r\n"},
       false,
       400,
       "not an HTTP request"},
      {"a request line with another version word",
       {"GET /api/spheres SPDY/3\r\nHost: 127.0.0.1\r\n\r\n"},
       false,
       400,
       "not an HTTP request"},
      {"lines ending in a bare LF",
       {"GET /api/spheres HTTP/1.1\nHost: 127.0.0.1\n\n"},
       false,
       400,
       "every line of an HTTP request ends in CRLF"},
      {"a header line ending in a bare LF",
       {"GET /api/spheres HTTP/1.1\r\nHost: 127.0.0.1\nX: y\r\n\r\n"},
       false,
       400,
       "every line of an HTTP request ends in CRLF"},
      {"TLS hello bytes",
       {std::string("\x16\x03\x01\x00\xa5\x01\x00\x00\xa1\x03\x03", 11)},
       false,
       400,
       "not an HTTP request"},
      {"two Content-Lengths that differ",
       {"GET /api/spheres HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\nContent-Length: 2\r\n\r\nab"},
       false,
       400,
       "bad Content-Length"},
      {"a Content-Length with a plus sign",
       {"GET /api/spheres HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: +2\r\n\r\nab"},
       false,
       400,
       "bad Content-Length"},
      {"a Content-Length it need not read, well formed",
       {"GET /api/spheres HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2\r\n\r\nab"},
       false,
       200},
      {"a chunked POST",
       {"POST /api/spheres HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n"},
       false,
       405,
       "the viewer is read-only"},
      {"the peer ends before the blank line", {"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n"}, true, 0},
      {"a head over 65,536 bytes", {bigHead}, false, 0},
  };
  for (const Case& c : cases) {
    const Answer answer = dial(port, c.segments, c.endData);
    EXPECT_EQ(answer.status, c.status) << c.name << "\n" << answer.raw;
    if (c.status == 0) {
      EXPECT_EQ(answer.raw, "") << c.name;
    } else {
      // Answered once: one status line in all that came back.
      EXPECT_EQ(answer.raw.find("HTTP/1.1", 1), std::string::npos) << c.name;
    }
    if (c.error != nullptr) {
      EXPECT_EQ(answer.error(), c.error) << c.name;
    }
  }

  // Half a head, then nothing for the idle time: closed unanswered. Only this server has a
  // short idle time; the cases above send their pieces one after another, and a loaded machine
  // can hold a sender back for more than a few milliseconds between two of them.
  ViewerServer::Options idling;
  idling.idleTimeout = std::chrono::milliseconds(5);
  auto idler = server(false, idling);
  idler->start();
  const Answer idle = dial(idler->port(), {"GET / HTTP/1.1\r\nHo"});
  EXPECT_EQ(idle.status, 0) << idle.raw;
  EXPECT_EQ(idle.raw, "");
}

TEST_F(ViewerServerTest, ClosesHeadsStillUnfinishedAtTheRequestDeadlineThoughTheyNeverIdle) {
  ViewerServer::Options options;
  options.idleTimeout = std::chrono::minutes(10);  // a byte comes far more often than this
  options.requestDeadline = std::chrono::milliseconds(200);
  auto viewer = server(false, options);
  viewer->start();
  // A byte every 10 ms to each of 20 connections: whole only after well over ten seconds, fifty
  // times the deadline, so that a loaded machine's late close still comes before the end.
  const std::string head =
      "GET /api/spheres HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad: " + std::string(1000, 'p') + "\r\n\r\n";
  std::vector<std::string> replies;
  EXPECT_EQ(test::dripUntilServerEnds(viewer->port(), 20, head, std::chrono::milliseconds(10), replies), 0u);
  for (const std::string& reply : replies) EXPECT_EQ(reply, "");
  // A head that comes whole within the deadline is answered as ever.
  EXPECT_EQ(dial(viewer->port(), {get("/api/spheres")}).status, 200);
}

// Connections that send nothing, or half a head, at the cap and beyond it: a request that
// comes after them is answered, as the oldest of them make room.
TEST_F(ViewerServerTest, IdleConnectionsBeyondTheCapCannotHoldOutARequest) {
  auto viewer = server();
  viewer->start();
  constexpr std::size_t kIdle = ViewerServer::kMaxConnections + 72;
  std::vector<std::unique_ptr<test::LoopbackConnection>> idle;
  for (std::size_t i = 0; i < kIdle; ++i) {
    idle.push_back(std::make_unique<test::LoopbackConnection>(viewer->port()));
    if (i % 2 == 1) {
      ASSERT_TRUE(idle.back()->send("GET /api/spheres HTT"));
    }
  }
  EXPECT_EQ(dial(viewer->port(), {get("/api/spheres")}).status, 200);
  EXPECT_EQ(idle.front()->readToEnd(), "") << "the oldest made room";
  EXPECT_FALSE(idle.back()->serverSpoke()) << "the newest is still open";
}

// Many clients each holding a large unfinished head: the server keeps at most its cap of them,
// each no larger than the head's bound, and closes the oldest to take the new ones.
TEST_F(ViewerServerTest, HeadsInProgressHoldBoundedMemoryHoweverManyClientsCome) {
  constexpr std::size_t kCap = 4;
  constexpr std::size_t kClients = 16;
  ViewerServer::Options options;
  options.maxConnections = kCap;
  auto viewer = server(false, options);
  viewer->start();
  const std::string partial = "GET /api/spheres HTTP/1.1\r\nX-Pad: " + std::string(60 * 1024, 'p');
  std::vector<std::unique_ptr<test::LoopbackConnection>> clients;
  for (std::size_t i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<test::LoopbackConnection>(viewer->port()));
    ASSERT_TRUE(clients.back()->send(partial));
  }
  // Until the server has closed the oldest and read the newest whole (a minute at most: a
  // net, not a timing check).
  const auto settled = [&] {
    for (std::size_t i = 0; i + kCap < kClients; ++i) {
      if (!clients[i]->serverSpoke()) return false;
    }
    return viewer->heldHeadBytes() >= kCap * partial.size();
  };
  for (int i = 0; i < 60'000 && !settled(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const std::size_t held = viewer->heldHeadBytes();
  EXPECT_GE(held, kCap * partial.size());
  EXPECT_LE(held, kCap * 2 * (ViewerServer::kMaxHeadBytes + 1)) << "heads held beyond the cap";
  for (std::size_t i = 0; i < kClients; ++i) {
    SCOPED_TRACE(i);
    if (i + kCap < kClients) {
      EXPECT_EQ(clients[i]->readToEnd(), "");
    } else {
      EXPECT_FALSE(clients[i]->serverSpoke());
    }
  }
  // A whole request is still answered, and what the closed ones held is given back.
  EXPECT_EQ(dial(viewer->port(), {get("/api/spheres")}).status, 200);
  clients.clear();
  for (int i = 0; i < 60'000 && viewer->heldHeadBytes() != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(viewer->heldHeadBytes(), 0u);
}

// ---- clients that never read their answers --------------------------------------------------

// The largest of the page's own files: anyone may ask for it, no key needed.
const ViewerPageAsset& largestAsset() {
  const auto assets = viewerPageAssets();
  return *std::max_element(assets.begin(), assets.end(), [](const ViewerPageAsset& a, const ViewerPageAsset& b) {
    return a.body.size() < b.body.size();
  });
}

// The system's buffers of both ends made small, as across a network: an answer then waits on
// a client that reads nothing instead of vanishing into the system at once.
constexpr int kSmallBuffer = 4096;

// Clients that ask for the largest file and never read: each holds no copy of it, and at the
// cap the stalled ones make room, so a request that comes after more of them than the cap is
// answered, and those that kept their place still get the whole file when they read.
TEST_F(ViewerServerTest, ClientsThatNeverReadTheirAnswersHoldNoCopyAndCannotHoldOutARequest) {
  constexpr std::size_t kCap = 4;
  constexpr std::size_t kReaders = kCap + 2;
  ViewerServer::Options options;
  options.maxConnections = kCap;
  options.sendBuffer = kSmallBuffer;
  options.idleTimeout = std::chrono::minutes(10);  // only the cap closes anything here
  auto viewer = server(false, options);
  viewer->start();
  const ViewerPageAsset& asset = largestAsset();
  ASSERT_GT(asset.body.size(), 64u * 1024) << "a file larger than the buffers of both ends";
  std::vector<std::unique_ptr<test::LoopbackConnection>> readers;
  for (std::size_t i = 0; i < kReaders; ++i) {
    SCOPED_TRACE(i);
    readers.push_back(std::make_unique<test::LoopbackConnection>(viewer->port(), kSmallBuffer));
    ASSERT_TRUE(readers.back()->send(get(std::string(asset.path))));
    ASSERT_TRUE(readers.back()->awaitServer()) << "answered, the cap notwithstanding";
  }
  EXPECT_LT(viewer->heldAnswerBytes(), kCap * 1024) << "the file is sent from where the program holds it";

  EXPECT_EQ(dial(viewer->port(), {get("/api/spheres")}).status, 200);
  std::size_t whole = 0;
  std::size_t cut = 0;
  for (const auto& reader : readers) {
    const Answer answer = readAnswer(reader->readToEnd());
    EXPECT_EQ(answer.status, 200);
    if (answer.body == asset.body) ++whole;
    if (answer.body.size() < asset.body.size()) ++cut;
  }
  EXPECT_EQ(cut, kReaders + 1 - kCap) << "one stalled answer made room for each newcomer beyond the cap";
  EXPECT_EQ(whole, kCap - 1) << "the others kept their place";
}

// A map layer is sent from one copy shared by every connection: two and three clients that
// download a layer at once through small buffers each get it whole, though a copy per
// connection would take the copies of answers beyond their bound, and the connections hold
// only their heads meanwhile.
TEST_F(ViewerServerTest, HonestDownloadsOfALayerAtOnceAllArriveWhole) {
  std::string layer = std::string("\x89PNG\r\n\x1a\n", 8);
  for (std::size_t i = 0; layer.size() < 1024 * 1024; ++i) layer += static_cast<char>('a' + i % 26);
  writeLayer("lights.png", layer);
  for (const std::size_t clients : {2u, 3u}) {
    SCOPED_TRACE(clients);
    ViewerServer::Options options;
    options.sendBuffer = kSmallBuffer;
    options.maxAnswerBytes = layer.size() / 2;
    options.idleTimeout = std::chrono::minutes(10);  // nothing closes on time here
    auto viewer = server(false, options);
    viewer->start();
    std::vector<std::unique_ptr<test::LoopbackConnection>> readers;
    for (std::size_t i = 0; i < clients; ++i) {
      readers.push_back(std::make_unique<test::LoopbackConnection>(viewer->port(), kSmallBuffer));
      ASSERT_TRUE(readers.back()->send(get("/maps/lights.png")));
      ASSERT_TRUE(readers.back()->awaitServer());
    }
    EXPECT_LT(viewer->heldAnswerBytes(), clients * 1024) << "no connection holds a copy of the layer";
    for (const auto& reader : readers) {
      const Answer answer = readAnswer(reader->readToEnd());
      EXPECT_EQ(answer.status, 200);
      EXPECT_TRUE(answer.body == layer) << answer.body.size() << " of " << layer.size() << " bytes";
    }
  }
}

// A layer whose file is replaced is sent anew: the shared copy is of the file it was read from.
TEST_F(ViewerServerTest, AReplacedLayerIsSentAsItsNewFile) {
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8);
  writeLayer("lights.png", png + "old");
  auto viewer = server();
  const std::optional<ViewerServer::Request> request = ViewerServer::parse(get("/maps/lights.png"));
  ASSERT_TRUE(request);
  const ViewerServer::Reply held = viewer->reply(*request, "127.0.0.1");  // keeps the old copy alive
  ASSERT_TRUE(held.shared);
  EXPECT_EQ(*held.shared, png + "old");
  const std::filesystem::path next = engine_->maps().folder() / "lights.png.next";
  std::ofstream(next, std::ios::binary) << png + "newer";
  std::filesystem::rename(next, engine_->maps().folder() / "lights.png");
  EXPECT_EQ(ask(*viewer, get("/maps/lights.png")).body, png + "newer");
}

// An answer of which the client takes nothing for the idle time is cut short: the connection
// closes. (A short idle time: the request comes in one write, so only the answer's wait is
// timed.)
TEST_F(ViewerServerTest, AnAnswerTheClientNeverReadsIsCutShortAfterTheIdleTime) {
  ViewerServer::Options options;
  options.sendBuffer = kSmallBuffer;
  options.idleTimeout = std::chrono::milliseconds(50);
  auto viewer = server(false, options);
  viewer->start();
  const ViewerPageAsset& asset = largestAsset();
  const std::size_t before = openDescriptors();
  // The idle time runs from the connection's acceptance: a loaded machine that holds the
  // request back for longer sees its connection closed unanswered, as it should be, and asks
  // again on a new one until the answer has begun.
  std::unique_ptr<test::LoopbackConnection> reader;
  for (int attempt = 0; attempt < 1000; ++attempt) {
    reader.reset();
    ASSERT_EQ(descriptorsSettledAt(before), before);
    reader = std::make_unique<test::LoopbackConnection>(viewer->port(), kSmallBuffer);
    ASSERT_TRUE(reader->send(get(std::string(asset.path))) || reader->serverClosedSilently());
    ASSERT_TRUE(reader->awaitServer());
    if (!reader->serverClosedSilently()) break;
  }
  EXPECT_EQ(descriptorsSettledAt(before + 1), before + 1) << "the server closed its side";
  const Answer answer = readAnswer(reader->readToEnd());
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.header("Content-Length"), std::to_string(asset.body.size()));
  EXPECT_LT(answer.body.size(), asset.body.size());
  EXPECT_EQ(answer.body, asset.body.substr(0, answer.body.size()));
}

TEST_F(ViewerServerTest, WritesTheExactHead) {
  auto viewer = server();
  const std::string page(viewerPage());
  EXPECT_EQ(
      viewer->respond(*ViewerServer::parse(get("/")), "192.168.1.4"),
      "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " + std::to_string(page.size()) +
          "\r\nCache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\nConnection: close\r\n\r\n" + page);

  viewer->start();
  const std::string body = "{\"error\":\"no such route\"}";
  EXPECT_EQ(dial(viewer->port(), {get("/api/nothing")}).raw,
            "HTTP/1.1 404 Not Found\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: " +
                std::to_string(body.size()) +
                "\r\nCache-Control: no-store\r\nX-Content-Type-Options: nosniff\r\nConnection: close\r\n\r\n" + body);
  const Answer refused = dial(viewer->port(), {"PUT / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"});
  EXPECT_EQ(refused.head.substr(0, refused.head.find("\r\n")), "HTTP/1.1 405 Method Not Allowed");
  const Answer unauthorized = dial(viewer->port(), {get("/api/graph", "evil.example")});
  EXPECT_EQ(unauthorized.head.substr(0, unauthorized.head.find("\r\n")), "HTTP/1.1 401 Unauthorized");
}

// ---- reading a request ------------------------------------------------------------------------

TEST_F(ViewerServerTest, ParsesTheQueryAsTheDashboardSendsIt) {
  using Query = std::map<std::string, std::string>;
  struct Case {
    const char* target;
    const char* path;
    Query query;
  };
  const std::vector<Case> cases = {
      {"/api/graph?budget=700", "/api/graph", {{"budget", "700"}}},
      {"/p?a=1=2", "/p", {{"a", "1"}}},                                          // a value ends at a second "="
      {"/p?a", "/p", {{"a", ""}}},                                               // a bare name
      {"/p?=v&b=2", "/p", {{"b", "2"}}},                                         // an item beginning "=" is skipped
      {"/p?a=%zz&b=%4&c=%ff", "/p", {{"a", "%zz"}, {"b", "%4"}, {"c", "%ff"}}},  // bad escapes stay
      {"/p?a=%41%20b&c=x+y", "/p", {{"a", "A b"}, {"c", "x+y"}}},                // good escapes decoded, "+" stays
      {"/p?a=1&a=2", "/p", {{"a", "2"}}},                                        // a later repeat wins
      {"/p?a=1?b=2", "/p", {{"a", "1"}}},                                        // the query ends at a second "?"
      {"/p?%61=1", "/p", {{"%61", "1"}}},                                        // names are not decoded
      {"/p?&&a=1&", "/p", {{"a", "1"}}},
      {"/p?", "/p", {}},
      {"/maps/%2e%2e%2fdrovi.sqlite", "/maps/%2e%2e%2fdrovi.sqlite", {}},  // the path is not decoded
  };
  for (const Case& c : cases) {
    const std::optional<ViewerServer::Request> request = ViewerServer::parse(get(c.target));
    ASSERT_TRUE(request) << c.target;
    EXPECT_EQ(request->method, "GET") << c.target;
    EXPECT_EQ(request->path, c.path) << c.target;
    EXPECT_EQ(request->query, c.query) << c.target;
  }
  EXPECT_FALSE(ViewerServer::parse("GET\r\n\r\n"));
  EXPECT_FALSE(ViewerServer::parse("\r\n\r\n"));
}

TEST_F(ViewerServerTest, ReadsOneHostHeader) {
  struct Case {
    const char* head;
    std::optional<std::string> host;
  };
  const std::vector<Case> cases = {
      {"GET / HTTP/1.1\r\nHost: 127.0.0.1:8788\r\n\r\n", "127.0.0.1:8788"},
      {"GET / HTTP/1.1\r\nhOsT:  \tlocalhost \t\r\nAccept: */*\r\n\r\n", "localhost"},
      {"GET / HTTP/1.1\r\nAccept: */*\r\n\r\n", std::nullopt},
      {"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: evil.example\r\n\r\n", std::nullopt},
      {"GET / HTTP/1.1\r\nX-Host: 127.0.0.1\r\n\r\n", std::nullopt},
      // Header lines end at CRLF: after a bare LF a Host stays inside the line before it.
      {"GET / HTTP/1.1\r\nAccept: */*\nHost: localhost\r\n\r\n", std::nullopt},
      {"GET / HTTP/1.1\r\nHost: localhost\nHost: evil.example\r\n\r\n", "localhost\nHost: evil.example"},
  };
  for (const Case& c : cases) {
    const std::optional<ViewerServer::Request> request = ViewerServer::parse(c.head);
    ASSERT_TRUE(request) << c.head;
    EXPECT_EQ(request->host, c.host) << c.head;
  }
}

TEST_F(ViewerServerTest, ReadsIfNoneMatchAsOneListBesideTheHost) {
  struct Case {
    std::string head;
    std::optional<std::string> host;
    std::optional<std::string> ifNoneMatch;
  };
  const std::vector<Case> cases = {
      {"GET / HTTP/1.1\r\nHost: localhost\r\nIf-None-Match: \"a\"\r\n\r\n", "localhost", "\"a\""},
      {"GET / HTTP/1.1\r\nIF-NONE-MATCH:\t \"a\", W/\"b\" \r\nHost: localhost\r\n\r\n", "localhost", "\"a\", W/\"b\""},
      {"GET / HTTP/1.1\r\nIf-None-Match: \"a\"\r\nHost: localhost\r\nIf-None-Match: *\r\n\r\n", "localhost",
       "\"a\", *"},
      // Two Host headers still name no host, and the lines after them are still read.
      {"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: evil.example\r\nIf-None-Match: \"a\"\r\n\r\n", std::nullopt,
       "\"a\""},
      {"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: evil.example\r\nHost: 127.0.0.1\r\n\r\n", std::nullopt,
       std::nullopt},
      {"GET / HTTP/1.1\r\nHost: localhost\r\nIf-None-Match:\r\n\r\n", "localhost", ""},
      {"GET / HTTP/1.1\r\nHost: localhost\r\nIf-None-Match : \"a\"\r\nX-If-None-Match: \"b\"\r\n\r\n", "localhost",
       std::nullopt},
      {"GET / HTTP/1.1\r\nIf-None-Match: " + std::string(4096, 'a') + "\r\n\r\n", std::nullopt, std::string(4096, 'a')},
      {"GET / HTTP/1.1\r\nIf-None-Match: " + std::string(4097, 'a') + "\r\n\r\n", std::nullopt, std::nullopt},
      // Once over the bound, later lines do not bring the header back.
      {"GET / HTTP/1.1\r\nIf-None-Match: " + std::string(4000, 'a') + "\r\nIf-None-Match: " + std::string(100, 'b') +
           "\r\nIf-None-Match: \"c\"\r\n\r\n",
       std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    const std::optional<ViewerServer::Request> request = ViewerServer::parse(c.head);
    ASSERT_TRUE(request) << c.head.substr(0, 200);
    EXPECT_EQ(request->host, c.host) << c.head.substr(0, 200);
    EXPECT_EQ(request->ifNoneMatch, c.ifNoneMatch) << c.head.substr(0, 200);
  }
}

// ---- who may read what ------------------------------------------------------------------------

TEST_F(ViewerServerTest, RefusesEveryMethodButGetEvenForThePage) {
  auto viewer = server();
  for (const char* method : {"POST", "HEAD", "PUT", "DELETE", "get"}) {
    for (const char* path : {"/", "/index.html", "/api/graph", "/api/admin", "/maps/lights.png", "/nothing"}) {
      for (const char* peer : {"127.0.0.1", "192.168.1.4"}) {
        const Answer answer =
            ask(*viewer, std::string(method) + " " + path + " HTTP/1.1\r\nHost: evil.example\r\n\r\n", peer);
        EXPECT_EQ(answer.status, 405) << method << " " << path << " from " << peer;
        EXPECT_EQ(answer.error(), "the viewer is read-only") << method << " " << path;
      }
    }
  }
  EXPECT_EQ(adminCalls_.load(), 0);
}

TEST_F(ViewerServerTest, DocumentsNeedALocalPeerAndALocalHostOrTheKey) {
  auto viewer = server();
  const std::string key = viewer->key();
  std::string otherCase = key;
  otherCase[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(otherCase[0])));
  if (otherCase == key) otherCase[0] = 'x';

  struct Case {
    std::string peer;
    std::optional<std::string> host;  // none: no Host header
    std::string path;                 // the key is added by the test where asked
    std::optional<std::string> given;
    int status;
    const char* error;  // null: a document
  };
  const std::vector<Case> cases = {
      // This computer, a Host naming it: no key needed.
      {"127.0.0.1", "127.0.0.1", "/api/spheres", std::nullopt, 200, nullptr},
      {"127.0.0.1", "127.0.0.1:8788", "/api/spheres", std::nullopt, 200, nullptr},
      {"127.0.0.1", "127.9.8.7", "/api/spheres", std::nullopt, 200, nullptr},
      {"127.0.0.1", "localhost", "/api/spheres", std::nullopt, 200, nullptr},
      {"127.0.0.1", "LocalHost:80", "/api/spheres", std::nullopt, 200, nullptr},
      {"127.0.0.1", "[::1]:8788", "/api/spheres", std::nullopt, 200, nullptr},
      {"::1", "[::1]", "/api/spheres", std::nullopt, 200, nullptr},
      {"::ffff:127.0.0.1", "localhost:8788", "/api/spheres", std::nullopt, 200, nullptr},
      {"127.4.5.6", "127.0.0.1", "/api/spheres", std::nullopt, 200, nullptr},
      // This computer, but the Host names another site (a name rebound to 127.0.0.1).
      {"127.0.0.1", "evil.example", "/api/graph", std::nullopt, 401, kNeedsKey},
      {"127.0.0.1", "evil.example:8788", "/api/graph", std::nullopt, 401, kNeedsKey},
      {"127.0.0.1", "127.0.0.1.evil.example", "/api/graph", std::nullopt, 401, kNeedsKey},
      {"127.0.0.1", "localhost.evil.example", "/api/graph", std::nullopt, 401, kNeedsKey},
      {"127.0.0.1", "127.0.0.256", "/api/graph", std::nullopt, 401, kNeedsKey},
      {"127.0.0.1", "128.0.0.1", "/api/graph", std::nullopt, 401, kNeedsKey},
      {"127.0.0.1", "127.0.0", "/api/graph", std::nullopt, 401, kNeedsKey},
      {"127.0.0.1", "127.0.0.1:80x", "/api/graph", std::nullopt, 401, kNeedsKey},
      {"127.0.0.1", "localhost:", "/api/graph", std::nullopt, 401, kNeedsKey},
      {"127.0.0.1", "[::1]x", "/api/graph", std::nullopt, 401, kNeedsKey},
      {"127.0.0.1", "[::2]", "/api/graph", std::nullopt, 401, kNeedsKey},
      {"127.0.0.1", "", "/api/graph", std::nullopt, 401, kNeedsKey},
      {"127.0.0.1", std::nullopt, "/api/graph", std::nullopt, 401, kNeedsKey},
      {"127.0.0.1", "evil.example", "/api/spheres", key, 200, nullptr},
      // Another computer: the key, exactly.
      {"192.168.1.4", "127.0.0.1", "/api/graph", std::nullopt, 401, kNeedsKey},
      {"::ffff:127.0.0.2", "127.0.0.1", "/api/graph", std::nullopt, 401, kNeedsKey},
      {"::ffff:192.168.1.4", "studio.local:8788", "/api/graph", std::nullopt, 401, kNeedsKey},
      {"192.168.1.4", "studio.local", "/api/spheres", key, 200, nullptr},
      {"192.168.1.4", "studio.local", "/api/spheres", otherCase, 401, kNeedsKey},
      {"192.168.1.4", "studio.local", "/api/spheres", key.substr(0, 19), 401, kNeedsKey},
      {"192.168.1.4", "studio.local", "/api/spheres", key + "0", 401, kNeedsKey},
      {"192.168.1.4", "studio.local", "/api/spheres", std::string(""), 401, kNeedsKey},
      {"192.168.1.4", "studio.local", "/maps/lights.png", std::nullopt, 401, kNeedsKey},
      {"192.168.1.4", "studio.local", "/nothing", std::nullopt, 401, kNeedsKey},
      {"192.168.1.4", "studio.local", "/nothing", key, 404, "no such route"},
      // The page, to everyone.
      {"192.168.1.4", "studio.local", "/", std::nullopt, 200, nullptr},
      {"192.168.1.4", std::nullopt, "/index.html", std::nullopt, 200, nullptr},
      {"127.0.0.1", "evil.example", "/", std::nullopt, 200, nullptr},
  };
  for (const Case& c : cases) {
    std::string target = c.path;
    if (c.given) target += "?key=" + *c.given;
    std::string head = "GET " + target + " HTTP/1.1\r\n";
    if (c.host) head += "Host: " + *c.host + "\r\n";
    head += "\r\n";
    const Answer answer = ask(*viewer, head, c.peer);
    const std::string label = c.peer + " Host " + c.host.value_or("(none)") + " " + target;
    EXPECT_EQ(answer.status, c.status) << label;
    if (c.error) {
      EXPECT_EQ(answer.error(), c.error) << label;
    } else if (c.path == "/" || c.path == "/index.html") {
      EXPECT_EQ(answer.body, viewerPage()) << label;
    } else {
      EXPECT_EQ(answer.error(), "(no error)") << label;
    }
  }
}

TEST_F(ViewerServerTest, AdminOnlyForThisComputer) {
  auto viewer = server();
  const std::string key = viewer->key();
  struct Case {
    const char* peer;
    const char* host;
    bool withKey;
    int status;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1", "127.0.0.1:8788", false, 200, nullptr},
      {"192.168.1.4", "studio.local", true, 401, kAdminElsewhere},
      {"192.168.1.4", "studio.local", false, 401, kNeedsKey},
      {"127.0.0.1", "evil.example", false, 401, kNeedsKey},
      {"127.0.0.1", "evil.example", true, 401, kAdminElsewhere},
  };
  int expectedCalls = 0;
  for (const Case& c : cases) {
    const std::string target = std::string("/api/admin") + (c.withKey ? "?key=" + key : "");
    const Answer answer = ask(*viewer, get(target, c.host), c.peer);
    EXPECT_EQ(answer.status, c.status) << c.peer << " " << c.host;
    if (c.error) {
      EXPECT_EQ(answer.error(), c.error) << c.peer << " " << c.host;
    } else {
      EXPECT_EQ(answer.body, "{\"ok\":true}");
      ++expectedCalls;
    }
    EXPECT_EQ(adminCalls_.load(), expectedCalls) << c.peer << " " << c.host;
  }
}

// ---- routes -----------------------------------------------------------------------------------

TEST_F(ViewerServerTest, RouteParametersTakeTheirDefaultsAndClamps) {
  using Document = ViewerServer::Document;
  constexpr double kNow = 1'800'000'000.0;
  struct Case {
    const char* target;
    Document document;
    std::int64_t number;
    double since = 0;
  };
  const std::vector<Case> cases = {
      {"/api/graph?budget=50", Document::graph, 100},
      {"/api/graph?budget=5000", Document::graph, 1500},
      {"/api/graph?budget=+700", Document::graph, 700},
      {"/api/graph?budget=-3", Document::graph, 100},
      {"/api/graph?budget=", Document::graph, 600},
      {"/api/graph?budget=12x", Document::graph, 600},
      {"/api/graph?budget=7.5", Document::graph, 600},
      {"/api/graph?budget=%20700", Document::graph, 600},
      {"/api/graph?budget=99999999999999999999", Document::graph, 600},
      {"/api/graph", Document::graph, 600},
      {"/api/recent?limit=1000", Document::recent, 150},
      {"/api/recent?limit=3", Document::recent, 10},
      {"/api/recent", Document::recent, 60},
      {"/api/activity?hours=1", Document::activity, 12},
      {"/api/activity?hours=500", Document::activity, 168},
      {"/api/activity", Document::activity, 48},
      {"/api/question", Document::question, 0},
      {"/api/question?id=42", Document::question, 42},
      {"/api/event?id=-9223372036854775808", Document::event, INT64_MIN},
      {"/api/event?id=9223372036854775808", Document::event, 0},
      {"/api/links?id=7", Document::links, 7},
      {"/api/force?id=x", Document::force, 0},
      {"/api/pulse", Document::pulse, 0, kNow - 600},
      {"/api/pulse?since=1700000000.5", Document::pulse, 0, 1'700'000'000.5},
      {"/api/pulse?since=-1e3", Document::pulse, 0, -1000},
      {"/api/pulse?since=soon", Document::pulse, 0, kNow - 600},
      {"/api/pulse?since=inf", Document::pulse, 0, kNow - 600},
      {"/api/pulse?since=nan", Document::pulse, 0, kNow - 600},
      {"/api/pulse?since=", Document::pulse, 0, kNow - 600},
      {"/api/spheres?budget=9", Document::spheres, 0},
  };
  for (const Case& c : cases) {
    const std::optional<ViewerServer::Route> route = ViewerServer::route(*ViewerServer::parse(get(c.target)), kNow);
    ASSERT_TRUE(route) << c.target;
    EXPECT_EQ(route->document, c.document) << c.target;
    EXPECT_EQ(route->number, c.number) << c.target;
    EXPECT_EQ(route->since, c.since) << c.target;
  }
  for (const char* target : {"/api/graph/", "/API/graph", "/api/Graph", "/api", "/api/", "/maps", "/index.htm"}) {
    EXPECT_FALSE(ViewerServer::route(*ViewerServer::parse(get(target)), kNow)) << target;
  }
}

TEST_F(ViewerServerTest, EachRouteAnswersItsDocument) {
  auto viewer = server();
  const double now = clock_.now();
  struct Case {
    std::string target;
    JSONValue expected;
  };
  const std::vector<Case> cases = {
      {"/api/graph?budget=50", viewerGraph(engine_->store(), engine_->clock(), 100)},
      {"/api/spheres", viewerSpheres(engine_->store(), engine_->clock())},
      {"/api/recent?limit=1000", viewerRecent(engine_->store(), engine_->clock(), 150, 3)},
      {"/api/geo", viewerGeo(engine_->store(), engine_->clock(), 7)},
      {"/api/forecasts", viewerForecasts(*engine_)},
      {"/api/forces", viewerForces(engine_->store(), engine_->clock(), 14)},
      {"/api/force?id=1", viewerForce(engine_->store(), engine_->clock(), 1)},
      {"/api/places", viewerPlaces(*engine_)},
      {"/api/links?id=1", viewerLinks(engine_->store(), engine_->clock(), 1, 48)},
      {"/api/question", viewerQuestion(*engine_, 0)},
      {"/api/event?id=1", viewerEvent(engine_->store(), engine_->clock(), 1)},
      {"/api/activity?hours=1", viewerActivity(engine_->store(), engine_->clock(), 12)},
      {"/api/pulse", viewerPulse(*engine_, now - 600)},
  };
  for (const Case& c : cases) {
    const Answer answer = ask(*viewer, get(c.target));
    EXPECT_EQ(answer.status, 200) << c.target;
    EXPECT_EQ(answer.header("Content-Type"), "application/json; charset=utf-8") << c.target;
    EXPECT_EQ(answer.header("Cache-Control"), "no-store") << c.target;
    EXPECT_EQ(answer.body, c.expected.text()) << c.target;
  }
  for (const char* target : {"/api/graph/", "/API/graph", "/api/Graph", "/favicon.ico"}) {
    const Answer answer = ask(*viewer, get(target));
    EXPECT_EQ(answer.status, 404) << target;
    EXPECT_EQ(answer.error(), "no such route") << target;
  }
}

// ---- map layers -------------------------------------------------------------------------------

TEST_F(ViewerServerTest, ServesOnlyListedMapLayersByTheirExactName) {
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(100, '\0') + "lights";
  writeLayer("lights.png", png);
  writeLayer("unlisted.json", "{}");
  auto viewer = server();

  const Answer lights = ask(*viewer, get("/maps/lights.png"));
  EXPECT_EQ(lights.status, 200);
  EXPECT_EQ(lights.header("Content-Type"), "image/png");
  EXPECT_EQ(lights.header("Cache-Control"), "private, max-age=604800");
  EXPECT_EQ(lights.header("Content-Length"), std::to_string(png.size()));
  EXPECT_EQ(lights.body, png);

  // The database lies beside the Maps folder: no request text may reach it.
  ASSERT_TRUE(std::filesystem::exists(engine_->maps().folder() / ".." / "drovi.sqlite"));
  for (const char* target :
       {"/maps/countries.json", "/maps/unlisted.json", "/maps/../drovi.sqlite", "/maps/%2e%2e%2fdrovi.sqlite",
        "/maps/%2E%2E%2Fdrovi.sqlite", "/maps/..%2fdrovi.sqlite", "/maps/./lights.png", "/maps/lights.png/",
        "/maps/LIGHTS.PNG", "/maps/", "/maps//lights.png"}) {
    const Answer answer = ask(*viewer, get(target));
    EXPECT_EQ(answer.status, 404) << target;
    EXPECT_EQ(answer.error(), kNoLayer) << target;
    EXPECT_EQ(answer.header("Content-Type"), "application/json; charset=utf-8") << target;
  }
}

// The page asks this list before any layer, so that a layer not fetched yet costs it no failed
// request: only listed names the folder holds, in the table's order, and behind the key.
TEST_F(ViewerServerTest, MapsDocumentListsTheLayersTheFolderHolds) {
  auto viewer = server();
  struct Case {
    std::vector<std::string> written;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {{}, R"({"layers":[]})"},
      {{"unlisted.json", "lights.png"}, R"({"layers":["lights.png"]})"},
      {{"rivers.json", "countries.json"}, R"({"layers":["countries.json","rivers.json","lights.png"]})"},
  };
  for (const Case& c : cases) {
    for (const std::string& name : c.written) writeLayer(name, "{}");
    const Answer answer = ask(*viewer, get("/api/maps"));
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(answer.header("Cache-Control"), "no-store");
    EXPECT_EQ(answer.body, c.expected);
  }
  const Answer elsewhere = ask(*viewer, get("/api/maps", "studio.local"), "192.168.1.4");
  EXPECT_EQ(elsewhere.status, 401);
  EXPECT_EQ(elsewhere.error(), kNeedsKey);
  const Answer withKey = ask(*viewer, get("/api/maps?key=" + viewer->key(), "studio.local"), "192.168.1.4");
  EXPECT_EQ(withKey.status, 200);
}

// The page itself is asked afresh every time; its libraries, compiled into the program, are
// kept by the browser, which asks again at every load with their tag: a rebuilt program with
// new bytes under the same path must not leave the old file in use beside the new page.
TEST_F(ViewerServerTest, LetsTheBrowserKeepThePagesOwnFilesButNotThePage) {
  auto viewer = server();
  auto another = server();
  ASSERT_FALSE(viewerPageAssets().empty());
  std::set<std::string> tags;
  for (const ViewerPageAsset& asset : viewerPageAssets()) {
    const Answer answer = ask(*viewer, get(std::string(asset.path)), "192.168.1.4");
    EXPECT_EQ(answer.status, 200) << asset.path;
    EXPECT_EQ(answer.header("Cache-Control"), "no-cache") << asset.path;
    EXPECT_EQ(answer.body, asset.body) << asset.path;
    // A strong tag: quoted, no "W/", only the characters an entity tag may hold.
    const std::string tag = answer.header("ETag");
    ASSERT_GE(tag.size(), 3u) << asset.path << " " << tag;
    EXPECT_EQ(tag.front(), '"') << asset.path;
    EXPECT_EQ(tag.back(), '"') << asset.path;
    EXPECT_EQ(tag.find('"', 1), tag.size() - 1) << asset.path;
    EXPECT_EQ(tag.find_first_of(" ,\t"), std::string::npos) << asset.path;
    // The same bytes give the same tag, from any server; other bytes another tag.
    EXPECT_EQ(ask(*another, get(std::string(asset.path))).header("ETag"), tag) << asset.path;
    EXPECT_TRUE(tags.insert(tag).second) << asset.path << " shares its tag " << tag;
  }
  for (const char* target : {"/", "/index.html"}) {
    const Answer page = ask(*viewer, get(target));
    EXPECT_EQ(page.header("Cache-Control"), "no-store") << target;
    EXPECT_EQ(page.header("ETag"), "(none)") << target;
  }
}

// A file the browser holds is answered 304 without its bytes when the If-None-Match it sends
// names the file's tag, in any of the forms a list may take; anything else gets the file.
TEST_F(ViewerServerTest, AnswersAnUnchangedFileNotModified) {
  auto viewer = server();
  const ViewerPageAsset& asset = viewerPageAssets().front();
  const std::string path(asset.path);
  const std::string tag = ask(*viewer, get(path)).header("ETag");
  ASSERT_NE(tag, "(none)");
  std::string otherTag = tag;
  otherTag[1] = otherTag[1] == '0' ? '1' : '0';
  const std::string inner = tag.substr(1, tag.size() - 2);

  struct Case {
    const char* name;
    std::string lines;  // header lines after Host, each ending "\r\n"
    int status;
  };
  const std::vector<Case> cases = {
      {"the tag", "If-None-Match: " + tag + "\r\n", 304},
      {"the header name in another case, blanks around", "if-NONE-match: \t" + tag + " \t\r\n", 304},
      {"another tag", "If-None-Match: " + otherTag + "\r\n", 200},
      {"a list holding it", "If-None-Match: \"a\", " + otherTag + ",\t" + tag + "\r\n", 304},
      {"a list with it first, empty items", "If-None-Match: ," + tag + ",,\"b\"\r\n", 304},
      {"a list without it", "If-None-Match: \"a\", " + otherTag + "\r\n", 200},
      {"its lines as one list", "If-None-Match: \"a\"\r\nAccept: */*\r\nIf-None-Match: " + tag + "\r\n", 304},
      {"any", "If-None-Match: *\r\n", 304},
      {"any, blanks around", "If-None-Match:  * \r\n", 304},
      {"the weak form", "If-None-Match: W/" + tag + "\r\n", 304},
      {"the weak form in a list", "If-None-Match: W/\"a\", W/" + tag + "\r\n", 304},
      {"a quoted star is a tag", "If-None-Match: \"*\"\r\n", 200},
      {"the weak prefix in lower case", "If-None-Match: w/" + tag + "\r\n", 200},
      {"the tag unquoted", "If-None-Match: " + inner + "\r\n", 200},
      {"the tag cut short", "If-None-Match: \"" + inner.substr(0, inner.size() - 1) + "\"\r\n", 200},
      {"the tag and more in its quotes", "If-None-Match: \"" + inner + "x\"\r\n", 200},
      {"a list that is not well formed", "If-None-Match: \"a\" b, " + tag + "\r\n", 200},
      {"an unclosed quote", "If-None-Match: " + tag + ", \"a\r\n", 200},
      {"an empty value", "If-None-Match:\r\n", 200},
      {"no header", "", 200},
      {"another header", "X-If-None-Match: " + tag + "\r\n", 200},
      {"a value over 4,096 bytes", "If-None-Match: \"a\"," + std::string(4096, ' ') + tag + "\r\n", 200},
      {"lines together over 4,096 bytes",
       "If-None-Match: \"" + std::string(4090, 'a') + "\"\r\nIf-None-Match: " + tag + "\r\n", 200},
  };
  for (const Case& c : cases) {
    // Another computer without the key: the page's files are everyone's, and so is the 304.
    const std::string head = "GET " + path + " HTTP/1.1\r\nHost: studio.local\r\n" + c.lines + "\r\n";
    const Answer answer = ask(*viewer, head, "192.168.1.4");
    EXPECT_EQ(answer.status, c.status) << c.name;
    EXPECT_EQ(answer.header("ETag"), tag) << c.name;
    EXPECT_EQ(answer.header("Cache-Control"), "no-cache") << c.name;
    EXPECT_EQ(answer.header("Content-Type"), asset.contentType) << c.name;
    if (c.status == 304) {
      EXPECT_EQ(answer.body, "") << c.name;
      EXPECT_EQ(answer.header("Content-Length"), "(none)") << c.name;
    } else {
      EXPECT_EQ(answer.body, asset.body) << c.name;
    }
  }

  // Over the wire: the exact head, and not one byte after it.
  viewer->start();
  const Answer wire =
      dial(viewer->port(), {"GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nIf-None-Match: " + tag + "\r\n\r\n"});
  EXPECT_EQ(wire.raw, "HTTP/1.1 304 Not Modified\r\nContent-Type: " + std::string(asset.contentType) +
                          "\r\nCache-Control: no-cache\r\nETag: " + tag +
                          "\r\nX-Content-Type-Options: nosniff\r\nConnection: close\r\n\r\n");
  const Answer whole = dial(viewer->port(), {get(path)});
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.header("Content-Length"), std::to_string(asset.body.size()));
  EXPECT_EQ(whole.body, asset.body);
}

// A condition changes nothing else: the page, the documents and the map layers are sent whole
// as before, and the key is asked for where it was.
TEST_F(ViewerServerTest, AConditionLeavesEverythingButThePagesOwnFilesAsItWas) {
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "lights";
  writeLayer("lights.png", png);
  auto viewer = server();
  const std::string key = viewer->key();
  const auto conditional = [](const std::string& target, const std::string& host) {
    return "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\nIf-None-Match: *\r\n\r\n";
  };
  struct Case {
    std::string peer;
    std::string host;
    std::string target;
    int status;
    std::string cache;  // the Cache-Control expected
  };
  const std::vector<Case> cases = {
      {"127.0.0.1", "127.0.0.1", "/", 200, "no-store"},
      {"192.168.1.4", "studio.local", "/index.html", 200, "no-store"},
      {"127.0.0.1", "127.0.0.1", "/api/spheres", 200, "no-store"},
      {"127.0.0.1", "127.0.0.1", "/maps/lights.png", 200, "private, max-age=604800"},
      {"192.168.1.4", "studio.local", "/maps/lights.png?key=" + key, 200, "private, max-age=604800"},
      {"192.168.1.4", "studio.local", "/maps/lights.png", 401, "no-store"},
      {"192.168.1.4", "studio.local", "/api/spheres", 401, "no-store"},
      {"127.0.0.1", "evil.example", "/api/spheres", 401, "no-store"},
      {"192.168.1.4", "studio.local", std::string(viewerPageAssets().front().path), 304, "no-cache"},
  };
  for (const Case& c : cases) {
    const Answer answer = ask(*viewer, conditional(c.target, c.host), c.peer);
    const std::string label = c.peer + " " + c.host + " " + c.target;
    EXPECT_EQ(answer.status, c.status) << label;
    EXPECT_EQ(answer.header("Cache-Control"), c.cache) << label;
    if (c.status == 304) continue;
    EXPECT_EQ(answer.header("ETag"), "(none)") << label;
    EXPECT_EQ(answer.header("Content-Length"), std::to_string(answer.body.size())) << label;
    if (c.status == 401) {
      EXPECT_EQ(answer.error(), kNeedsKey) << label;
    }
  }
  EXPECT_EQ(ask(*viewer, conditional("/", "127.0.0.1")).body, viewerPage());
  EXPECT_EQ(ask(*viewer, conditional("/maps/lights.png", "127.0.0.1")).body, png);
  EXPECT_EQ(ask(*viewer, conditional("/api/spheres", "127.0.0.1")).body,
            viewerSpheres(engine_->store(), engine_->clock()).text());
}

// ---- load -------------------------------------------------------------------------------------

TEST_F(ViewerServerTest, ManyClientsOverEveryRouteAreAllAnsweredAndLeaveNothingBehind) {
  writeLayer("lights.png", std::string("\x89PNG\r\n\x1a\n", 8) + std::string(4096, 'x'));
  auto viewer = server();
  const std::size_t descriptorsUnstarted = openDescriptors();
  viewer->start();
  const std::size_t descriptorsListening = openDescriptors();  // before any connection
  const std::uint16_t port = viewer->port();
  const std::string key = viewer->key();
  struct Request {
    std::string head;
    int status;
  };
  const std::vector<Request> requests = {
      {get("/"), 200},
      {get("/api/graph?budget=200"), 200},
      {get("/api/spheres"), 200},
      {get("/api/recent"), 200},
      {get("/api/geo"), 200},
      {get("/api/forecasts"), 200},
      {get("/api/forces"), 200},
      {get("/api/force?id=1"), 200},
      {get("/api/places"), 200},
      {get("/api/links?id=1"), 200},
      {get("/api/question?id=1"), 200},
      {get("/api/event?id=1"), 200},
      {get("/api/activity"), 200},
      {get("/api/pulse"), 200},
      {get("/api/admin"), 200},
      {get("/maps/lights.png"), 200},
      {get("/maps/rivers.json"), 404},
      {get("/api/maps"), 200},
      {get("/api/graph", "evil.example"), 401},
      {get("/api/graph?key=" + key, "evil.example"), 200},
      {"POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2\r\n\r\n{}", 405},
  };
  const auto round = [&](int clients, int rounds) {
    std::atomic<int> failures{0};
    test::ThreadGroup threads;  // joined however the test ends
    for (int c = 0; c < clients; ++c) {
      threads.start([&, c] {
        for (int r = 0; r < rounds; ++r) {
          const Request& request = requests[static_cast<std::size_t>(c + r) % requests.size()];
          try {
            const Answer answer = dial(port, {request.head});
            if (answer.status != request.status ||
                answer.header("Content-Length") != std::to_string(answer.body.size())) {
              ++failures;
            }
          } catch (const std::exception&) {
            ++failures;
          }
        }
      });
    }
    threads.joinAll();
    return failures.load();
  };

  // One pass over every route first, so that what the engine keeps once is in place.
  ASSERT_EQ(round(1, static_cast<int>(requests.size())), 0);
  const std::size_t heap = liveHeapBytes();

  EXPECT_EQ(round(16, 30), 0);

  EXPECT_EQ(descriptorsSettledAt(descriptorsListening), descriptorsListening);
  // Live blocks only: what the process keeps resident also holds the sanitizer's quarantine
  // and the pages of the memory-mapped database, which grow with the load and say nothing
  // about a leak.
  const std::size_t heapAfter = liveHeapBytes();
  EXPECT_LT(heapAfter, heap + 16 * 1024 * 1024) << "live heap grew from " << heap << " to " << heapAfter;
  viewer->stop();
  EXPECT_EQ(openDescriptors(), descriptorsUnstarted);
}

}  // namespace
}  // namespace drovi::viewer_server_test
