#include "drovi/graph/embedder.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "drovi/json/json_value.h"
#include "drovi/llm/llm.h"
#include "drovi/net/http.h"
#include "drovi/records/vector.h"
#include "support/fake_clock.h"
#include "support/stub_http_server.h"

namespace drovi {
namespace {

using test::StubHttpServer;
using test::StubReply;
using test::StubRequest;

// An independent statement of the hashing rule: each listed token with weight 1, each pair
// of neighbours joined by "_" with weight 0.5, slot = FNV-1a % dimension, top bit = minus.
std::vector<float> expectedHash(const std::vector<std::string>& tokens, size_t dimension) {
  auto fnv1a = [](const std::string& s) {
    uint64_t h = 0xcbf29ce484222325ull;
    for (unsigned char c : s) h = (h ^ c) * 0x100000001b3ull;
    return h;
  };
  std::vector<double> v(dimension, 0.0);
  auto add = [&](const std::string& s, double w) {
    const uint64_t h = fnv1a(s);
    v[h % dimension] += (h >> 63) ? -w : w;
  };
  for (size_t i = 0; i < tokens.size(); ++i) {
    add(tokens[i], 1.0);
    if (i + 1 < tokens.size()) add(tokens[i] + "_" + tokens[i + 1], 0.5);
  }
  double length = 0;
  for (double x : v) length += x * x;
  length = std::sqrt(length);
  std::vector<float> out(dimension);
  for (size_t i = 0; i < dimension; ++i) out[i] = static_cast<float>(length > 0 ? v[i] / length : 0.0);
  return out;
}

void expectVectorsNear(const std::vector<float>& got, const std::vector<float>& want, const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (size_t i = 0; i < got.size(); ++i) ASSERT_NEAR(got[i], want[i], 1e-6) << what << " slot " << i;
}

TEST(HashedEmbeddingTest, AbcLandsWithMinusOneInSlot331) {
  const std::vector<float> v = Embedder::hashed("abc", 512);
  ASSERT_EQ(v.size(), 512u);
  for (size_t i = 0; i < v.size(); ++i) EXPECT_EQ(v[i], i == 331 ? -1.0f : 0.0f) << i;
}

TEST(HashedEmbeddingTest, TokensAreLowerCasedWordsOfThreeOrMoreCharactersWithBigrams) {
  struct Case {
    std::string text;
    std::vector<std::string> tokens;  // empty: the all-zero vector
  };
  const Case cases[] = {
      {"The war in the Gulf", {"the", "war", "the", "gulf"}},
      {"a to of", {}},
      {"", {}},
      {"...  !!", {}},
      // No stopwords here, numbers count, every non-alphanumeric splits.
      {"The 2024 vote—and its AFTERMATH_x", {"the", "2024", "vote", "and", "its", "aftermath"}},
      // Characters are grapheme clusters: "été" has 3 (5 bytes) and stays; "éé" written
      // with combining accents has 2 (6 bytes) and goes.
      {"ÉTÉ e\xCC\x81"
       "e\xCC\x81 Über",
       {"été", "über"}},
      // Full case mapping, letters of any script.
      {"ΣΟΦΊΑ Straße 東京都", {"σοφία", "straße", "東京都"}},
  };
  for (const Case& c : cases) {
    for (size_t dimension : {512u, 7u}) {
      const std::vector<float> got = Embedder::hashed(c.text, dimension);
      if (c.tokens.empty()) {
        EXPECT_EQ(got, std::vector<float>(dimension, 0.0f)) << c.text;
      } else {
        expectVectorsNear(got, expectedHash(c.tokens, dimension), c.text);
      }
    }
  }
  EXPECT_TRUE(Embedder::hashed("abc", 0).empty());
}

TEST(EmbedderTest, WithoutServerOrWorkersItHashesInto512Dimensions) {
  Embedder embedder;  // Linux has no on-device sentence embedding
  EXPECT_EQ(embedder.backendID(), "hash-512");
  EXPECT_EQ(embedder.backendLabel(), "feature hashing, 512 dimensions (CPU)");
  EXPECT_TRUE(embedder.embed(std::vector<std::string>{}).empty());

  std::string longText;
  for (int i = 0; i < 300; ++i) longText += "word" + std::to_string(i) + "\n";
  const std::vector<std::string> texts = {"Gulf war", "", "oil\nprices", longText};
  const auto vectors = embedder.embed(texts);
  ASSERT_EQ(vectors.size(), texts.size());
  EXPECT_EQ(vectors[0], Embedder::hashed("Gulf war", 512));
  EXPECT_EQ(vectors[1], std::vector<float>(512, 0.0f));
  EXPECT_EQ(vectors[2], Embedder::hashed("oil prices", 512));
  // Only the first 1,200 characters count.
  std::string cut = longText.substr(0, 1200);
  std::replace(cut.begin(), cut.end(), '\n', ' ');
  EXPECT_EQ(vectors[3], Embedder::hashed(cut, 512));
  EXPECT_EQ(embedder.embed(std::string("Gulf war")), vectors[0]);
}

TEST(EmbedderTest, BackendNamesFollowTheChosenBackend) {
  Embedder embedder(Embedder::LocalServer{"http://10.0.0.5:11434", "nomic-embed-text", true});
  EXPECT_EQ(embedder.backendID(), "server:nomic-embed-text");
  EXPECT_EQ(embedder.backendLabel(), "nomic-embed-text on the local model server (GPU)");
  embedder.setServer(std::nullopt);
  EXPECT_EQ(embedder.backendID(), "hash-512");
  EXPECT_FALSE(embedder.server().has_value());
}

// --- the local embedding server -----------------------------------------------------------

class EmbedServerTest : public ::testing::Test {
 protected:
  // Answers each text of a request with the vector [number of bytes of the text, 1]
  // (before normalisation), in the reply shape of the given endpoint.
  void answerWithLengths(bool native) {
    const std::string path = native ? "/api/embed" : "/embeddings";
    server_.onRequest("POST", path, [native](const StubRequest& request) {
      const JSONValue body = JSONValue::parse(request.body);
      JSONValue list = JSONValue::Array{};
      for (const JSONValue& text : body["input"].arrayValue()) {
        const JSONValue v = JSONValue::array({static_cast<double>(text.stringValue()->size()), 1});
        list.push(native ? v : JSONValue::object({{"embedding", v}, {"object", "embedding"}}));
      }
      const JSONValue reply = native ? JSONValue::object({{"embeddings", list}}) : JSONValue::object({{"data", list}});
      return StubReply::json(200, reply.text());
    });
  }

  Embedder::LocalServer local(bool native) { return {server_.baseURL(), "embed-model", native}; }

  StubHttpServer server_;
};

TEST_F(EmbedServerTest, SendsBatchesOf64InOrderAndKeepsTheOrderOfTheVectors) {
  for (bool native : {true, false}) {
    server_.clearRequests();
    answerWithLengths(native);
    Embedder embedder(local(native));
    std::vector<std::string> texts;
    for (int i = 0; i < 130; ++i) texts.push_back(std::string(static_cast<size_t>(i + 1), 'x'));
    const auto vectors = embedder.embed(texts);

    const auto requests = server_.requestsTo("POST", native ? "/api/embed" : "/embeddings");
    ASSERT_EQ(requests.size(), 3u);
    size_t sent = 0;
    for (size_t r = 0; r < 3; ++r) {
      const JSONValue body = JSONValue::parse(requests[r].body);
      EXPECT_EQ(body["model"], JSONValue("embed-model"));
      const auto& input = body["input"].arrayValue();
      EXPECT_EQ(input.size(), r < 2 ? 64u : 2u);
      for (const JSONValue& text : input) EXPECT_EQ(text, JSONValue(texts[sent++]));
      EXPECT_EQ(requests[r].header("Content-Type"), "application/json");
    }
    ASSERT_EQ(vectors.size(), 130u);
    for (size_t i = 0; i < vectors.size(); ++i) {
      expectVectorsNear(vectors[i], Vector::normalized(std::vector<float>{static_cast<float>(i + 1), 1.0f}),
                        "vector " + std::to_string(i));
    }
  }
}

TEST_F(EmbedServerTest, SendsLineFeedsAsSpacesAndOnlyTheFirst1200Characters) {
  answerWithLengths(true);
  Embedder embedder(local(true));
  // 1,500 characters of which many are several bytes long, with line feeds.
  std::string text;
  std::string expected;
  for (int i = 0; i < 500; ++i) {
    text += "é\nx";
    if (i < 400) expected += "é x";
  }
  ASSERT_EQ(embedder.embed(std::vector<std::string>{text, "plain"}).size(), 2u);
  const JSONValue body = JSONValue::parse(server_.requests().at(0).body);
  EXPECT_EQ(body["input"][0], JSONValue(expected));
  EXPECT_EQ(body["input"][1], JSONValue("plain"));
}

TEST_F(EmbedServerTest, AnEmptyListAsksNothing) {
  Embedder embedder(local(true));
  EXPECT_TRUE(embedder.embed(std::vector<std::string>{}).empty());
  EXPECT_EQ(server_.requestCount(), 0u);
}

TEST_F(EmbedServerTest, ReadsNumbersAndNumericTextsAndSkipsOtherComponents) {
  server_.on("POST", "/api/embed",
             {StubReply::json(200, R"({"embeddings":[["12%", true, null, " 0.16 ", {"a":1}, "x"]]})")});
  Embedder embedder(local(true));
  expectVectorsNear(embedder.embed(std::string("one")), {0.6f, 0.8f}, "mixed components");
}

TEST_F(EmbedServerTest, AReplyWithoutOneUsableVectorPerTextFailsTheWholeCall) {
  struct Case {
    const char* name;
    bool native;
    std::string reply;
  };
  const Case cases[] = {
      {"two vectors for three texts", true, R"({"embeddings":[[1],[1]]})"},
      {"four vectors for three texts", true, R"({"embeddings":[[1],[1],[1],[1]]})"},
      {"one empty vector", true, R"({"embeddings":[[1],[],[1]]})"},
      {"a vector of no numbers", true, R"({"embeddings":[[1],[true,null],[1]]})"},
      {"a vector that is not a list", true, R"({"embeddings":[[1],"1",[1]]})"},
      {"no embeddings key", true, R"({"data":[[1],[1],[1]]})"},
      {"a reply that is a list", true, R"([[1],[1],[1]])"},
      {"a component beyond float range", true, R"({"embeddings":[[1],[1e300],[1]]})"},
      {"a component that is not a number", true, R"({"embeddings":[[1],["nan"],[1]]})"},
      {"an element without embedding", false, R"({"data":[{"embedding":[1]},{"vector":[1]},{"embedding":[1]}]})"},
      {"an element that is not an object", false, R"({"data":[{"embedding":[1]},[1],{"embedding":[1]}]})"},
      {"data not a list", false, R"({"data":{"embedding":[1]}})"},
  };
  for (const Case& c : cases) {
    server_.on("POST", c.native ? "/api/embed" : "/embeddings", {StubReply::json(200, c.reply)});
    Embedder embedder(local(c.native));
    try {
      embedder.embed(std::vector<std::string>{"a", "b", "c"});
      ADD_FAILURE() << c.name << ": no error";
    } catch (const LLMError& error) {
      EXPECT_EQ(error.kind(), LLMError::Kind::BadAnswer) << c.name;
      EXPECT_STREQ(error.what(),
                   "The model's answer could not be used: the local embedding model embed-model returned no vectors")
          << c.name;
    }
  }
}

TEST_F(EmbedServerTest, ALaterBadBatchDiscardsTheEarlierOnes) {
  std::string good = R"({"embeddings":[)";
  for (int i = 0; i < 64; ++i) good += std::string(i ? "," : "") + "[1,0]";
  good += "]}";
  server_.on("POST", "/api/embed", {StubReply::json(200, good), StubReply::json(200, R"({"embeddings":[]})")});
  Embedder embedder(local(true));
  EXPECT_THROW(embedder.embed(std::vector<std::string>(70, "text")), LLMError);
  EXPECT_EQ(server_.requestCount(), 2u);
}

TEST_F(EmbedServerTest, ServerFailuresPassUnchangedAndNothingFallsBack) {
  server_.on("POST", "/api/embed", {StubReply::json(404, R"({"error":"model \"embed-model\" not found"})")});
  Embedder embedder(local(true));
  try {
    embedder.embed(std::string("text"));
    ADD_FAILURE() << "no error";
  } catch (const LLMError& error) {
    EXPECT_EQ(error.kind(), LLMError::Kind::Http);
    EXPECT_EQ(error.status(), 404);
  }
  server_.on("POST", "/api/embed", {StubReply::html(200, "<html>busy</html>")});
  EXPECT_THROW(embedder.embed(std::string("text")), LLMError);

  Embedder closed(Embedder::LocalServer{"http://127.0.0.1:1", "m", true});
  EXPECT_THROW(closed.embed(std::string("text")), TransportError);
}

// A server answering with retry statuses is asked again after the HTTP helper's waits, each
// told first and slept on the sleeper given.
TEST_F(EmbedServerTest, WaitsBetweenAttemptsAreToldAndSleptOnTheGivenSleeper) {
  struct Case {
    const char* name;
    std::vector<StubReply> replies;
    std::vector<double> sleeps;
    std::vector<std::string> told;  // after "127.0.0.1 "
    bool succeeds;
  };
  const StubReply good = StubReply::json(200, R"({"embeddings":[[1,0]]})");
  const StubReply busy = StubReply::json(500, R"({"error":"busy"})");
  const Case cases[] = {
      {"one 500", {busy, good}, {3}, {"answered 500; asking again in 3 s"}, true},
      {"500 three times",
       {busy, busy, busy},
       {3, 12},
       {"answered 500; asking again in 3 s", "answered 500; asking again in 12 s"},
       false},
      {"at once", {good}, {}, {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.on("POST", "/api/embed", c.replies);
    test::FakeSleeper sleeper;
    std::vector<std::string> told;
    Embedder embedder(local(true));
    Embedder::ServerCalls calls;
    calls.sleeper = &sleeper;
    calls.announce = [&told](const std::string& line) { told.push_back(line); };
    embedder.setServerCalls(calls);
    if (c.succeeds) {
      EXPECT_EQ(embedder.embed(std::string("text")).size(), 2u);
    } else {
      EXPECT_THROW(embedder.embed(std::string("text")), LLMError);
    }
    EXPECT_EQ(sleeper.sleeps(), c.sleeps);
    std::vector<std::string> expected;
    for (const std::string& line : c.told) expected.push_back("127.0.0.1 " + line);
    EXPECT_EQ(told, expected);
  }
}

// A server that takes a request and never answers holds the caller no longer than the bound,
// and the failure names the server and its model (the bound is shortened here; 60 s in use).
TEST_F(EmbedServerTest, AServerThatNeverAnswersFailsAtTheBoundNamingTheServer) {
  // Shared with the stub's handler, which may still be waking when the test ends.
  struct Hold {
    std::mutex lock;
    std::condition_variable released;
    bool release = false;
  };
  const auto hold = std::make_shared<Hold>();
  server_.onRequest("POST", "/api/embed", [hold](const StubRequest&) {
    std::unique_lock<std::mutex> guard(hold->lock);
    hold->released.wait(guard, [&] { return hold->release; });
    return StubReply::json(200, R"({"embeddings":[[1,0]]})");
  });
  Embedder embedder(local(true));
  Embedder::ServerCalls calls;
  calls.answerSeconds = 0.25;
  embedder.setServerCalls(calls);
  try {
    embedder.embed(std::string("text"));
    ADD_FAILURE() << "no error";
  } catch (const TransportError& error) {
    EXPECT_EQ(error.kind(), TransportError::Kind::timedOut);
    EXPECT_EQ(std::string(error.what()), "Network error talking to 127.0.0.1: the embedding model embed-model at " +
                                             server_.baseURL() +
                                             " gave no answer within 0.25 s; check that its server runs: it is asked "
                                             "again 30 s after this failure");
  }
  {
    std::lock_guard<std::mutex> guard(hold->lock);
    hold->release = true;
  }
  hold->released.notify_all();
}

// A stub handler's hold: requests wait until the test releases them. Shared with the handler,
// which may still be waking when the test ends.
struct HeldReplies {
  std::mutex lock;
  std::condition_variable changed;
  bool release = false;

  void wait() {
    std::unique_lock<std::mutex> guard(lock);
    changed.wait(guard, [&] { return release; });
  }
  void releaseAll() {
    {
      std::lock_guard<std::mutex> guard(lock);
      release = true;
    }
    changed.notify_all();
  }
};

// The lines an embedder told, as the announcer of its server calls receives them (from the
// timer's thread too).
struct ToldLines {
  std::mutex lock;
  std::condition_variable changed;
  std::vector<std::string> lines;

  std::function<void(const std::string&)> announcer() {
    return [this](const std::string& line) {
      {
        std::lock_guard<std::mutex> guard(lock);
        lines.push_back(line);
      }
      changed.notify_all();
    };
  }
  // Waits until `count` lines were told; false after 30 s.
  bool waitFor(size_t count) {
    std::unique_lock<std::mutex> guard(lock);
    return changed.wait_for(guard, std::chrono::seconds(30), [&] { return lines.size() >= count; });
  }
  std::vector<std::string> copy() {
    std::lock_guard<std::mutex> guard(lock);
    return lines;
  }
};

// A loopback HTTP server that answers each request, one connection at a time, with the
// native reply of one vector [1, 0] whose body begins with 400 blanks: a blank every 20 ms
// until released (a release before the request counts for none), then the rest at once. No
// idle limit sees such a server.
class TricklingServer {
 public:
  TricklingServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof(address);
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        ::listen(listener_, 4) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      throw std::runtime_error("the trickling server cannot listen");
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~TricklingServer() {
    release();
    stopped_ = true;
    ::shutdown(listener_, SHUT_RDWR);  // wakes the accept
    thread_.join();
    ::close(listener_);
  }
  TricklingServer(const TricklingServer&) = delete;
  TricklingServer& operator=(const TricklingServer&) = delete;

  std::string baseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void release() { released_ = true; }

 private:
  void serve() {
    while (!stopped_) {
      const int connection = ::accept(listener_, nullptr, nullptr);
      if (connection < 0) return;
      released_ = false;  // a release is for the request of its time
      answer(connection);
      ::close(connection);
    }
  }
  void answer(int connection) {
    std::string request;
    char buffer[4096];
    size_t body = std::string::npos;
    size_t length = 0;
    while (body == std::string::npos || request.size() < body + length) {
      const ssize_t n = ::recv(connection, buffer, sizeof buffer, 0);
      if (n <= 0) return;
      request.append(buffer, static_cast<size_t>(n));
      if (body != std::string::npos) continue;
      const size_t end = request.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      body = end + 4;
      const size_t field = request.find("Content-Length: ");
      if (field != std::string::npos && field < end) length = std::stoul(request.substr(field + 16));
    }
    const std::string reply = std::string(400, ' ') + R"({"embeddings":[[1,0]]})";
    const std::string head =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(reply.size()) +
        "\r\nConnection: close\r\n\r\n";
    if (!sendAll(connection, head)) return;
    size_t sent = 0;
    for (; sent < 400 && !released_; ++sent) {
      if (!sendAll(connection, reply.substr(sent, 1))) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    sendAll(connection, reply.substr(sent));
  }
  static bool sendAll(int connection, const std::string& bytes) {
    for (size_t at = 0; at < bytes.size();) {
      const ssize_t n = ::send(connection, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
      if (n <= 0) return false;
      at += static_cast<size_t>(n);
    }
    return true;
  }

  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> released_{false};
  std::atomic<bool> stopped_{false};
  std::thread thread_;
};

// A reply of the native endpoint: each text of the request gets a vector of `length` ones.
StubReply onesOfLength(const StubRequest& request, size_t length) {
  JSONValue::Array vectors;
  for (size_t i = 0; i < JSONValue::parse(request.body)["input"].arrayValue().size(); ++i) {
    vectors.push_back(JSONValue(JSONValue::Array(length, JSONValue(1.0))));
  }
  return StubReply::json(200, JSONValue::object({{"embeddings", JSONValue(vectors)}}).text());
}

// Waits until `server` has received `count` requests; false after 30 s.
bool waitForRequests(const StubHttpServer& server, size_t count) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (server.requestCount() < count) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Vectors of two lengths cannot be compared: a call whose vectors differ from the stored ones'
// (or, with none stored for the backend in use, from the server's earlier ones', also within
// the call) fails whole with the model, the server, both lengths and the way back.
TEST_F(EmbedServerTest, VectorsOfAnotherLengthThanTheStoredOrEarlierOnesFailTheCall) {
  struct Case {
    const char* name;
    std::optional<size_t> stored;  // what the stored-length reader gives
    std::vector<size_t> replies;   // each request's vector length, in order
    std::vector<size_t> calls;     // the number of texts of each call, in order
    std::string whose;             // empty: every call succeeds; else the last call fails
    size_t answered = 0;
    size_t expected = 0;
  };
  const Case cases[] = {
      {"the stored length", 8, {8}, {1, 70}, ""},
      {"another than the stored length", 8, {3}, {1}, "the stored vectors", 3, 8},
      {"nothing stored: the server's own first length",
       std::nullopt,
       {8, 8, 3},
       {1, 1, 1},
       "its earlier vectors",
       3,
       8},
      {"two lengths within one call", std::nullopt, {8, 3}, {70}, "its earlier vectors", 3, 8},
      {"the stored length, then another", 8, {8, 3}, {1, 1}, "the stored vectors", 3, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto next = std::make_shared<std::atomic<size_t>>(0);
    server_.onRequest("POST", "/api/embed", [next, replies = c.replies](const StubRequest& request) {
      const size_t at = std::min(next->fetch_add(1), replies.size() - 1);
      return onesOfLength(request, replies[at]);
    });
    Embedder embedder(local(true));
    std::vector<std::string> asked;
    embedder.setStoredLength([&](const std::string& backend) {
      asked.push_back(backend);
      return c.stored;
    });
    for (size_t i = 0; i < c.calls.size(); ++i) {
      const std::vector<std::string> texts(c.calls[i], "text");
      if (i + 1 < c.calls.size() || c.whose.empty()) {
        const auto vectors = embedder.embed(texts);
        ASSERT_EQ(vectors.size(), texts.size());
        for (const auto& v : vectors) EXPECT_EQ(v.size(), c.replies.front());
        continue;
      }
      try {
        embedder.embed(texts);
        ADD_FAILURE() << "no error";
      } catch (const EmbeddingLengthError& error) {
        EXPECT_EQ(std::string(error.what()),
                  "The embedding model embed-model at " + server_.baseURL() + " answered vectors of " +
                      std::to_string(c.answered) + " dimensions, and " + c.whose + " have " +
                      std::to_string(c.expected) +
                      ": vectors of two lengths cannot be compared. drovi-settings embeddingModel --default goes "
                      "back to the built-in embedding, and the next start makes every vector again with it.");
      }
    }
    EXPECT_EQ(asked, std::vector<std::string>(c.calls.size(), "server:embed-model"));
  }
}

// A request still without its answer is told after noticeSeconds and again every
// noticeEverySeconds, naming the server, on a timer of the request's whole time: a server
// that holds the request and one that sends a byte now and then are told alike. (The 5 s and
// 15 s in use are shortened here; the replies are held until the lines are told.)
TEST_F(EmbedServerTest, ARequestWithoutItsAnswerIsToldAtItsNoticeAndAgainAtEachInterval) {
  const std::string held = "the embedding model embed-model at " + server_.baseURL();
  // A loopback server that sends its answer a byte at a time until released.
  TricklingServer trickling;
  const std::string trickled = "the embedding model embed-model at " + trickling.baseURL();
  struct Case {
    const char* name;
    Embedder::LocalServer server;
    std::string named;
  };
  const Case cases[] = {
      {"held", local(true), held},
      {"a byte now and then", {trickling.baseURL(), "embed-model", true}, trickled},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ToldLines told;
    const auto hold = std::make_shared<HeldReplies>();
    server_.onRequest("POST", "/api/embed", [hold](const StubRequest& request) {
      hold->wait();
      return onesOfLength(request, 2);
    });
    std::thread release([&] {
      if (!told.waitFor(2)) return;
      hold->releaseAll();
      trickling.release();
    });
    Embedder embedder(c.server);
    Embedder::ServerCalls calls;
    calls.announce = told.announcer();
    calls.noticeSeconds = 0.05;
    calls.noticeEverySeconds = 0.3;
    embedder.setServerCalls(calls);
    EXPECT_EQ(embedder.embed(std::string("text")).size(), 2u);
    hold->releaseAll();
    trickling.release();
    release.join();
    const std::vector<std::string> lines = told.copy();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], c.named + " has not answered in 0.05 s; it has up to 60 s");
    EXPECT_EQ(lines[1], c.named + " has not answered in 0.35 s; it has up to 60 s");
  }
}

// A server that failed a request is not asked again: the next call fails at once with the same
// error, telling nothing and sending nothing, while another server is still asked.
TEST_F(EmbedServerTest, AServerThatFailedARequestFailsTheLaterCallsAtOnce) {
  const StubReply busy = StubReply::json(500, R"({"error":"busy"})");
  struct Case {
    const char* name;
    bool hold;                       // the server takes the request and never answers
    std::vector<StubReply> replies;  // otherwise its replies
    size_t requests;                 // sent by the first call
  };
  const Case cases[] = {
      {"no answer within the bound", true, {}, 1},
      {"500 after every retry", false, {busy}, 3},
      {"404", false, {StubReply::json(404, R"({"error":"model not found"})")}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.clearRequests();
    const auto hold = std::make_shared<HeldReplies>();
    // The held request ends with the case, however it ends.
    const std::unique_ptr<HeldReplies, void (*)(HeldReplies*)> releasing(hold.get(),
                                                                         [](HeldReplies* h) { h->releaseAll(); });
    if (c.hold) {
      server_.onRequest("POST", "/api/embed", [hold](const StubRequest& request) {
        hold->wait();
        return onesOfLength(request, 2);
      });
    } else {
      server_.on("POST", "/api/embed", c.replies);
    }
    test::FakeSleeper sleeper;
    ToldLines told;
    Embedder embedder(local(true));
    Embedder::ServerCalls calls;
    calls.sleeper = &sleeper;
    calls.announce = told.announcer();
    // The held request times out; the bound leaves a loaded machine ample time to deliver it.
    calls.answerSeconds = 5;
    embedder.setServerCalls(calls);
    std::string first;
    try {
      embedder.embed(std::string("text"));
      ADD_FAILURE() << "no error";
    } catch (const ServiceError& error) {
      first = error.what();
    }
    // The stub may take up a request after its client has given up on it.
    EXPECT_TRUE(waitForRequests(server_, c.requests));
    EXPECT_EQ(server_.requestCount(), c.requests);
    const size_t toldBefore = told.copy().size();
    try {
      embedder.embed(std::vector<std::string>{"other", "texts"});
      ADD_FAILURE() << "no error";
    } catch (const ServiceError& error) {
      EXPECT_EQ(std::string(error.what()), first);
    }
    EXPECT_EQ(server_.requestCount(), c.requests);
    EXPECT_EQ(told.copy().size(), toldBefore);

    StubHttpServer other;
    other.onRequest("POST", "/api/embed", [](const StubRequest& request) { return onesOfLength(request, 2); });
    embedder.setServer(Embedder::LocalServer{other.baseURL(), "embed-model", true});
    calls.answerSeconds = Embedder::kAnswerSeconds;  // a new server's first answer may be slow here
    embedder.setServerCalls(calls);
    EXPECT_EQ(embedder.embed(std::string("text")).size(), 2u);
  }
}

// A failure counts against the server only when its request began after the server's latest
// answer: a request held through a hang that fails after the server answered others again
// (timed out, or answered with an error) fails its own call and shuts nobody out, so the next
// call asks the server; a failure with no answer since its request began still opens the
// window.
TEST_F(EmbedServerTest, AFailureOfARequestSentBeforeTheServersLatestAnswerShutsNobodyOut) {
  struct Case {
    const char* name;
    bool timesOut;  // the held request times out; else it is answered 404 once released
  };
  const Case cases[] = {{"timed out after the answer", true}, {"answered 404 after the answer", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.clearRequests();
    const auto hold = std::make_shared<HeldReplies>();
    const std::unique_ptr<HeldReplies, void (*)(HeldReplies*)> releasing(hold.get(),
                                                                         [](HeldReplies* h) { h->releaseAll(); });
    server_.onRequest("POST", "/api/embed", [hold](const StubRequest& request) {
      const JSONValue body = JSONValue::parse(request.body);
      if (body["input"].arrayValue().front().stringValue() != "held") return onesOfLength(request, 2);
      hold->wait();
      return StubReply::json(404, R"({"error":"gone"})");
    });
    test::FakeClock clock;
    test::FakeSleeper sleeper;
    Embedder embedder(local(true));
    Embedder::ServerCalls calls;
    calls.sleeper = &sleeper;
    calls.clock = &clock;
    // Only the held request waits out its bound; the other answers come in milliseconds.
    calls.answerSeconds = c.timesOut ? 5 : Embedder::kAnswerSeconds;
    embedder.setServerCalls(calls);
    std::string heldFailure;
    std::thread held([&] {
      try {
        embedder.embed(std::string("held"));
      } catch (const ServiceError& error) {
        heldFailure = error.what();
      }
    });
    ASSERT_TRUE(waitForRequests(server_, 1));
    // The server answers others meanwhile, 50 s into the hang.
    clock.advance(50);
    EXPECT_EQ(embedder.embed(std::string("answered")).size(), 2u);
    if (!c.timesOut) hold->releaseAll();
    held.join();
    EXPECT_FALSE(heldFailure.empty());
    clock.advance(1);
    const size_t before = server_.requestCount();
    EXPECT_EQ(embedder.embed(std::string("later")).size(), 2u);
    EXPECT_EQ(server_.requestCount(), before + 1);
  }
}

// Requests a stub holds until the test releases them, by the first text of each: a text
// never released is held until the test ends. Shared with the stub's handler.
struct HeldByText {
  std::mutex lock;
  std::condition_variable changed;
  std::set<std::string> released;
  bool ending = false;

  void wait(const std::string& text) {
    std::unique_lock<std::mutex> guard(lock);
    changed.wait(guard, [&] { return ending || released.contains(text); });
  }
  void release(const std::string& text) {
    {
      std::lock_guard<std::mutex> guard(lock);
      released.insert(text);
    }
    changed.notify_all();
  }
  void end() {
    {
      std::lock_guard<std::mutex> guard(lock);
      ending = true;
    }
    changed.notify_all();
  }
};

// The first text of a request to the native endpoint.
std::string firstText(const StubRequest& request) {
  return JSONValue::parse(request.body)["input"].arrayValue().front().stringValue().value_or("");
}

// A call of its own thread, for a request the stub holds: its vectors' count, or its error. One
// not waited for (the test ended early) releases every held request first.
class HeldCall {
 public:
  HeldCall(const Embedder& embedder, HeldByText& held, std::string text)
      : held_(held), thread_([this, &embedder, text = std::move(text)] {
          try {
            answered_ = embedder.embed(std::vector<std::string>{text}).size();
          } catch (const ServiceError& error) {
            failure_ = error.what();
          }
        }) {}
  ~HeldCall() {
    if (!thread_.joinable()) return;
    held_.end();
    thread_.join();
  }
  HeldCall(const HeldCall&) = delete;
  HeldCall& operator=(const HeldCall&) = delete;

  // Waits for the call to end.
  void join() { thread_.join(); }
  size_t answered() const { return answered_; }
  const std::string& failure() const { return failure_; }

 private:
  HeldByText& held_;
  size_t answered_ = 0;
  std::string failure_;
  std::thread thread_;  // last: started once the rest is made
};

// A server that has answered nothing for longer than the probe interval (5 s on the embedder's
// clock) since a request it holds began is sent no more requests to hold: a call fails at once,
// sending nothing, until no request has begun within the interval; then one probe is sent, and
// calls fail at once again while it is held. Once the server answers the probe, calls reach it
// again at once, and the requests held through the silence that time out later open no window.
TEST_F(EmbedServerTest, ASilentServerIsSentOneProbeAnIntervalUntilItAnswersAgain) {
  const auto held = std::make_shared<HeldByText>();
  const std::unique_ptr<HeldByText, void (*)(HeldByText*)> ending(held.get(), [](HeldByText* h) { h->end(); });
  server_.onRequest("POST", "/api/embed", [held](const StubRequest& request) {
    const std::string text = firstText(request);
    if (text != "answered") held->wait(text);
    return onesOfLength(request, 2);
  });
  test::FakeClock clock;
  const TimePoint start = clock.now();
  test::FakeSleeper sleeper;
  Embedder embedder(local(true));
  Embedder::ServerCalls calls;
  calls.sleeper = &sleeper;
  calls.clock = &clock;
  // The two first requests are never answered and time out at this bound; everything else in
  // the test is done in milliseconds, which leaves a loaded machine ample time.
  calls.answerSeconds = 5;
  embedder.setServerCalls(calls);
  const std::string named = "Network error talking to 127.0.0.1: the embedding model embed-model at " +
                            server_.baseURL() + " has not answered for ";
  const auto refused = [&](double at, const std::string& silent) {
    SCOPED_TRACE(at);
    clock.set(start + at);
    const size_t before = server_.requestCount();
    try {
      embedder.embed(std::string("answered"));
      ADD_FAILURE() << "no error";
    } catch (const TransportError& error) {
      EXPECT_EQ(error.kind(), TransportError::Kind::other);
      EXPECT_FALSE(error.mayHaveArrived());
      EXPECT_EQ(std::string(error.what()),
                named + silent + " s; check that its server runs: it is asked again within 5 s");
    }
    EXPECT_EQ(server_.requestCount(), before);
  };

  HeldCall first(embedder, *held, "first");
  ASSERT_TRUE(waitForRequests(server_, 1));
  // 3 s on: not silent yet, so the next request is sent.
  clock.set(start + 3);
  HeldCall second(embedder, *held, "second");
  ASSERT_TRUE(waitForRequests(server_, 2));
  // The first request is 6 s and 7.9 s old, and the second began within the last 5 s.
  refused(6, "6");
  refused(7.9, "7");
  // 5 s after the latest request began: this call is the probe.
  clock.set(start + 8);
  HeldCall probe(embedder, *held, "probe");
  ASSERT_TRUE(waitForRequests(server_, 3));
  refused(8.5, "8");
  // The probe is answered: calls reach the server again, one after another.
  held->release("probe");
  probe.join();
  EXPECT_EQ(probe.answered(), 1u);
  for (int call = 1; call <= 3; ++call) {
    SCOPED_TRACE(call);
    const size_t before = server_.requestCount();
    EXPECT_EQ(embedder.embed(std::string("answered")).size(), 2u);
    EXPECT_EQ(server_.requestCount(), before + 1);
  }
  // The held requests time out, later than the server's latest answer: they fail their own
  // calls alone, and the server is asked again at once.
  first.join();
  second.join();
  EXPECT_NE(first.failure().find("gave no answer within 5 s"), std::string::npos) << first.failure();
  EXPECT_NE(second.failure().find("gave no answer within 5 s"), std::string::npos) << second.failure();
  clock.set(start + 9);
  const size_t before = server_.requestCount();
  EXPECT_EQ(embedder.embed(std::string("answered")).size(), 2u);
  EXPECT_EQ(server_.requestCount(), before + 1);
}

// A server that answers slowly but keeps answering (each request within the bound, one answered
// while others wait) is not refused: a request it has held for longer than the probe interval
// makes it silent only when it has answered nothing since that request began.
TEST_F(EmbedServerTest, AServerThatAnswersSlowlyButKeepsAnsweringIsNotRefused) {
  const auto held = std::make_shared<HeldByText>();
  const std::unique_ptr<HeldByText, void (*)(HeldByText*)> ending(held.get(), [](HeldByText* h) { h->end(); });
  server_.onRequest("POST", "/api/embed", [held](const StubRequest& request) {
    const std::string text = firstText(request);
    if (text != "answered") held->wait(text);
    return onesOfLength(request, 2);
  });
  test::FakeClock clock;
  const TimePoint start = clock.now();
  Embedder embedder(local(true));
  Embedder::ServerCalls calls;
  calls.clock = &clock;
  embedder.setServerCalls(calls);

  HeldCall a(embedder, *held, "a");
  ASSERT_TRUE(waitForRequests(server_, 1));
  clock.set(start + 3);
  HeldCall b(embedder, *held, "b");
  ASSERT_TRUE(waitForRequests(server_, 2));
  // The first is answered after 6 s; the second, held 6 s by then, began before that answer.
  clock.set(start + 6);
  held->release("a");
  a.join();
  EXPECT_EQ(a.answered(), 1u);
  clock.set(start + 9);
  HeldCall c(embedder, *held, "c");
  ASSERT_TRUE(waitForRequests(server_, 3));
  // Another request began 0.5 s ago and the second has waited 6.5 s: still sent.
  clock.set(start + 9.5);
  EXPECT_EQ(embedder.embed(std::string("answered")).size(), 2u);
  EXPECT_EQ(server_.requestCount(), 4u);
  held->release("b");
  held->release("c");
  b.join();
  c.join();
  EXPECT_EQ(b.answered(), 1u);
  EXPECT_EQ(c.answered(), 1u);
}

// A failed server is remembered for a window (30 s on the embedder's clock), not for the
// embedder's life: within it every call fails at once without a request, so a command pays
// once; the first call after it asks the server again, which serves once it is back, and a
// server still down is remembered for another window. Its error says what to do, not the way
// back to the built-in embedding.
TEST_F(EmbedServerTest, AFailedServerIsAskedAgainOnceItsWindowHasPassed) {
  enum class Then { failsAtOnce, asksAndFails, serves };
  struct Call {
    double at;  // seconds after the first failure
    Then then;
  };
  struct Case {
    const char* name;
    double back;  // seconds after the first failure that the server answers again
    std::vector<Call> calls;
  };
  const Case cases[] = {
      {"back at 10 s", 10, {{5, Then::failsAtOnce}, {20, Then::failsAtOnce}, {30, Then::serves}}},
      {"back at 45 s",
       45,
       {{29, Then::failsAtOnce}, {30, Then::asksAndFails}, {45, Then::failsAtOnce}, {60, Then::serves}}},
      {"back after ten minutes", 600, {{600, Then::serves}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::FakeClock clock;
    const double failedAt = clock.now();
    server_.clearRequests();
    server_.onRequest("POST", "/api/embed", [&clock, failedAt, back = c.back](const StubRequest& request) {
      if (clock.now() < failedAt + back) return StubReply::json(503, R"({"error":"starting"})");
      return onesOfLength(request, 2);
    });
    test::FakeSleeper sleeper;
    Embedder embedder(local(true));
    Embedder::ServerCalls calls;
    calls.sleeper = &sleeper;
    calls.clock = &clock;
    embedder.setServerCalls(calls);
    std::string failure;
    try {
      embedder.embed(std::string("text"));
      ADD_FAILURE() << "no error";
    } catch (const ServiceError& error) {
      failure = error.what();
    }
    EXPECT_GT(server_.requestCount(), 0u);
    for (const Call& call : c.calls) {
      SCOPED_TRACE(call.at);
      clock.set(failedAt + call.at);
      const size_t before = server_.requestCount();
      if (call.then == Then::serves) {
        EXPECT_EQ(embedder.embed(std::string("text")).size(), 2u);
        EXPECT_EQ(server_.requestCount(), before + 1);
        continue;
      }
      try {
        embedder.embed(std::string("text"));
        ADD_FAILURE() << "no error";
      } catch (const ServiceError& error) {
        if (call.then == Then::failsAtOnce) {
          EXPECT_EQ(std::string(error.what()), failure);
        }
      }
      if (call.then == Then::failsAtOnce) {
        EXPECT_EQ(server_.requestCount(), before);
      }
      if (call.then == Then::asksAndFails) {
        EXPECT_GT(server_.requestCount(), before);
      }
    }
  }
}

// A server that cannot be reached is told as such: its model and address, to check that it
// runs, and when it is asked again; not the advice to drop the chosen model.
TEST_F(EmbedServerTest, AServerThatCannotBeReachedIsToldAsSuch) {
  std::string address;
  {
    StubHttpServer gone;
    address = gone.baseURL();
  }
  test::FakeSleeper sleeper;
  Embedder embedder(Embedder::LocalServer{address, "embed-model", true});
  Embedder::ServerCalls calls;
  calls.sleeper = &sleeper;
  embedder.setServerCalls(calls);
  try {
    embedder.embed(std::string("text"));
    ADD_FAILURE() << "no error";
  } catch (const TransportError& error) {
    const std::string what = error.what();
    EXPECT_EQ(error.kind(), TransportError::Kind::cannotConnect);
    EXPECT_NE(what.find("the embedding model embed-model at " + address + " does not answer ("), std::string::npos)
        << what;
    EXPECT_NE(what.find("check that its server runs: it is asked again 30 s after this failure"), std::string::npos)
        << what;
    EXPECT_EQ(what.find("--default"), std::string::npos) << what;
  }
}

// --- the on-device worker seam ---------------------------------------------------------------

// A scripted sentence encoder: dimension 4; the text decides the answer. Records which
// worker saw which text and fails the test if a worker is ever entered by two threads.
struct EncoderLog {
  std::mutex mutex;
  std::map<std::string, int> workerOfText;
  std::atomic<int> made{0};
  std::atomic<bool> overlapped{false};
};

class FakeEncoder : public SentenceEncoder {
 public:
  FakeEncoder(int index, EncoderLog& log) : index_(index), log_(log) {}
  size_t dimension() const override { return 4; }
  std::optional<std::vector<double>> vector(const std::string& text) override {
    if (inside_.fetch_add(1) != 0) log_.overlapped = true;
    struct Leave {
      std::atomic<int>& inside;
      ~Leave() { inside.fetch_sub(1); }
    } leave{inside_};
    {
      std::lock_guard<std::mutex> guard(log_.mutex);
      log_.workerOfText[text] = index_;
    }
    if (text.find("none") != std::string::npos) return std::nullopt;
    if (text.find("zero") != std::string::npos) return std::vector<double>(4, 0.0);
    if (text.find("short") != std::string::npos) return std::vector<double>{1.0, 2.0};
    if (text.find("nan") != std::string::npos) return std::vector<double>{std::nan(""), 1, 1, 1};
    if (text.find("throw") != std::string::npos) throw std::runtime_error("encoder failed");
    return std::vector<double>{0.0, 3.0, 0.0, 4.0};
  }

 private:
  int index_;
  EncoderLog& log_;
  std::atomic<int> inside_{0};
};

TEST(EmbedderWorkersTest, StripesTextsOverTheWorkersAndHashesWhatTheyCannotEmbed) {
  EncoderLog log;
  int asked = 0;
  // Five slots; the platform gives nothing on the second request, so four workers remain.
  SentenceEncoderSource source = [&]() -> std::unique_ptr<SentenceEncoder> {
    if (asked++ == 1) return nullptr;
    return std::make_unique<FakeEncoder>(log.made++, log);
  };
  Embedder embedder(std::nullopt, source, 5);
  EXPECT_EQ(asked, 5);
  EXPECT_EQ(embedder.backendID(), "apple-sentence-4");
  EXPECT_EQ(embedder.backendLabel(), "Apple sentence embedding, 4 dimensions, 4 parallel workers (CPU)");

  std::vector<std::string> texts;
  for (int i = 0; i < 40; ++i) texts.push_back("text " + std::to_string(i));
  texts[5] = "none 5";
  texts[6] = "zero 6";
  texts[7] = "short 7";
  texts[8] = "nan 8";
  texts[9] = "throw 9";
  texts[10] = "line\nfeed 10";
  const auto vectors = embedder.embed(texts);
  ASSERT_EQ(vectors.size(), texts.size());
  EXPECT_FALSE(log.overlapped.load());
  for (size_t i = 0; i < texts.size(); ++i) {
    std::string prepared = texts[i];
    std::replace(prepared.begin(), prepared.end(), '\n', ' ');
    EXPECT_EQ(log.workerOfText.at(prepared), static_cast<int>(i % 4)) << i;
    if (i >= 5 && i <= 9) {
      EXPECT_EQ(vectors[i], Embedder::hashed(prepared, 4)) << texts[i];
    } else {
      expectVectorsNear(vectors[i], {0.0f, 0.6f, 0.0f, 0.8f}, texts[i]);
    }
  }
}

TEST(EmbedderWorkersTest, AServerTakesPrecedenceAndNoWorkerMeansHashing) {
  EncoderLog log;
  SentenceEncoderSource source = [&] { return std::make_unique<FakeEncoder>(log.made++, log); };
  Embedder withServer(Embedder::LocalServer{"http://127.0.0.1:1", "m", false}, source, 2);
  EXPECT_EQ(withServer.backendID(), "server:m");

  Embedder none(
      std::nullopt, [] { return std::unique_ptr<SentenceEncoder>(); }, 6);
  EXPECT_EQ(none.backendID(), "hash-512");
  EXPECT_LE(Embedder::workerSlots(), 6u);
  EXPECT_GE(Embedder::workerSlots(), 1u);
}

}  // namespace
}  // namespace drovi
