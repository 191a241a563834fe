#include "drovi/graph/embedder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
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
                                             server_.baseURL() + " gave no answer within 0.25 s");
  }
  {
    std::lock_guard<std::mutex> guard(hold->lock);
    hold->release = true;
  }
  hold->released.notify_all();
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
