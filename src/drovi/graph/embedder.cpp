// Embedder: the local embedding server, the on-device workers and feature hashing.
#include "drovi/graph/embedder.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <exception>
#include <thread>
#include <utility>

#include <fmt/printf.h>

#include "drovi/json/json_value.h"
#include "drovi/llm/llm.h"
#include "drovi/net/http.h"
#include "drovi/net/service_address.h"
#include "drovi/platform/hashing.h"
#include "drovi/platform/parallel_for.h"
#include "drovi/platform/text.h"
#include "drovi/platform/words.h"
#include "drovi/records/vector.h"

namespace drovi {

namespace {

constexpr size_t kMaxWorkers = 6;
constexpr size_t kServerBatch = 64;
constexpr size_t kMaxCharacters = 1200;

// Line feeds become spaces, then the text is cut to its first 1,200 characters.
std::string prepared(const std::string& text) {
  std::string s = text;
  std::replace(s.begin(), s.end(), '\n', ' ');
  return text::prefixCharacters(s, kMaxCharacters);
}

inline void addHashed(float* v, size_t dimension, uint64_t h, float weight) {
  const size_t slot = static_cast<size_t>(h % dimension);
  if (h >> 63) {
    v[slot] -= weight;
  } else {
    v[slot] += weight;
  }
}

// The components of one vector value of a reply: its numbers, and its strings that read as
// numbers, in order; other elements are skipped. A vector that is not an array is empty.
std::vector<float> replyVector(const JSONValue& value) {
  std::vector<float> v;
  if (value.kind() != JSONValue::Kind::Array) return v;
  const JSONValue::Array& elements = value.arrayValue();
  v.reserve(elements.size());
  for (const JSONValue& e : elements) {
    if (e.kind() != JSONValue::Kind::Number && e.kind() != JSONValue::Kind::String) continue;
    if (std::optional<double> d = e.doubleValue()) v.push_back(static_cast<float>(*d));
  }
  return v;
}

bool allFinite(const std::vector<float>& v) {
  return std::all_of(v.begin(), v.end(), [](float x) { return std::isfinite(x); });
}

// The server's reply to one batch. A request that got no whole answer within its time fails
// with a text that names the server and its model, not only curl's count of milliseconds.
JSONValue serverReply(const std::string& url, const JSONValue& body, const HTTPOptions& options,
                      const Embedder::LocalServer& server) {
  try {
    return HTTP::postJSON(url, {}, body, options);
  } catch (const TransportError& error) {
    if (error.kind() != TransportError::Kind::timedOut) throw;
    throw TransportError(TransportError::Kind::timedOut, error.host(),
                         "the embedding model " + server.model + " at " + shownAddress(server.baseURL) +
                             " gave no answer within " + fmt::sprintf("%g", options.exchangeSeconds) + " s",
                         error.mayHaveArrived());
  }
}

}  // namespace

struct Embedder::Worker {
  std::unique_ptr<SentenceEncoder> encoder;
  std::mutex lock;
};

size_t Embedder::workerSlots() {
  const unsigned cores = std::thread::hardware_concurrency();
  const size_t n = cores > 2 ? cores - 2 : 1;
  return std::clamp<size_t>(n, 1, kMaxWorkers);
}

SentenceEncoderSource Embedder::platformEncoders() {
  return [] { return std::unique_ptr<SentenceEncoder>(); };
}

Embedder::Embedder(std::optional<LocalServer> server)
    : Embedder(std::move(server), platformEncoders(), workerSlots()) {}

Embedder::Embedder(std::optional<LocalServer> server, const SentenceEncoderSource& source, size_t slots)
    : server_(std::move(server)) {
  for (size_t i = 0; i < slots && source; ++i) {
    std::unique_ptr<SentenceEncoder> encoder = source();
    if (!encoder) continue;
    auto worker = std::make_unique<Worker>();
    worker->encoder = std::move(encoder);
    workers_.push_back(std::move(worker));
  }
  if (!workers_.empty()) appleDimension_ = workers_.front()->encoder->dimension();
}

Embedder::~Embedder() = default;

std::optional<Embedder::LocalServer> Embedder::server() const {
  std::lock_guard<std::mutex> guard(serverLock_);
  return server_;
}

void Embedder::setServer(std::optional<LocalServer> server) {
  std::lock_guard<std::mutex> guard(serverLock_);
  server_ = std::move(server);
}

void Embedder::setStop(std::stop_token stop) {
  std::lock_guard<std::mutex> guard(serverLock_);
  stop_ = std::move(stop);
}

void Embedder::setServerCalls(ServerCalls calls) {
  std::lock_guard<std::mutex> guard(serverLock_);
  calls_ = std::move(calls);
}

Embedder::ServerCalls Embedder::serverCalls() const {
  std::lock_guard<std::mutex> guard(serverLock_);
  return calls_;
}

std::string Embedder::backendID() const {
  if (std::optional<LocalServer> s = server()) return "server:" + s->model;
  if (workers_.empty()) return "hash-512";
  return "apple-sentence-" + std::to_string(appleDimension_);
}

std::string Embedder::backendLabel() const {
  if (std::optional<LocalServer> s = server()) return s->model + " on the local model server (GPU)";
  if (workers_.empty()) return "feature hashing, 512 dimensions (CPU)";
  return "Apple sentence embedding, " + std::to_string(appleDimension_) + " dimensions, " +
         std::to_string(workers_.size()) + " parallel workers (CPU)";
}

std::vector<float> Embedder::embed(const std::string& text) const {
  std::vector<std::vector<float>> vectors = embed(std::vector<std::string>{text});
  if (vectors.empty()) return {};
  return std::move(vectors.front());
}

std::vector<std::vector<float>> Embedder::embed(const std::vector<std::string>& texts) const {
  if (texts.empty()) return {};
  if (std::optional<LocalServer> s = server()) return embedOnServer(texts, *s);

  std::vector<std::vector<float>> result(texts.size());
  const size_t stripes = std::max<size_t>(workers_.size(), 1);
  // Stripe w embeds texts w, w + c, w + 2c, ... on worker w; no two stripes share a slot of
  // `result`. Each stripe has a thread of its own, the caller's among them, all joined before
  // the result is handed back.
  const size_t busy = std::min(stripes, texts.size());
  parallelFor(
      busy,
      [&](size_t w) {
        for (size_t i = w; i < texts.size(); i += stripes) result[i] = embedOnDevice(texts[i], w);
      },
      busy);
  return result;
}

std::vector<float> Embedder::embedOnDevice(const std::string& text, size_t w) const {
  const std::string input = prepared(text);
  if (workers_.empty()) return hashed(input, appleDimension_);
  Worker& worker = *workers_[w % workers_.size()];
  std::optional<std::vector<double>> raw;
  try {
    std::lock_guard<std::mutex> guard(worker.lock);
    raw = worker.encoder->vector(input);
  } catch (const std::runtime_error&) {
    // catch-all: contract: a failing worker counts as giving no vector (the text is hashed instead); a
    // worker throws nothing else by its contract, and a fault is no runtime_error.
    raw.reset();
  }
  // A usable vector has the workers' dimension, finite components and one that is not 0;
  // anything else is replaced by hashing at that dimension, so every vector of this backend
  // can be compared with every other.
  if (raw && raw->size() == appleDimension_) {
    std::vector<float> v(raw->size());
    bool nonZero = false;
    bool finite = true;
    for (size_t i = 0; i < raw->size(); ++i) {
      v[i] = static_cast<float>((*raw)[i]);
      nonZero = nonZero || v[i] != 0.0f;
      finite = finite && std::isfinite(v[i]);
    }
    if (nonZero && finite) {
      Vector::normalize(v);
      return v;
    }
  }
  return hashed(input, appleDimension_);
}

std::vector<std::vector<float>> Embedder::embedOnServer(const std::vector<std::string>& texts,
                                                        const LocalServer& server) const {
  const std::string url = server.baseURL + (server.native ? "/api/embed" : "/embeddings");
  HTTPOptions options;
  {
    std::lock_guard<std::mutex> guard(serverLock_);
    options.stop = stop_;
    options.sleeper = calls_.sleeper;
    options.announce = calls_.announce;
    options.exchangeSeconds =
        std::isfinite(calls_.answerSeconds) && calls_.answerSeconds > 0 ? calls_.answerSeconds : kAnswerSeconds;
  }
  // Vectors of the same texts again: a resend changes nothing, and the server is a local one.
  options.resend = Resend::safe;
  std::vector<std::vector<float>> result;
  result.reserve(texts.size());
  for (size_t start = 0; start < texts.size(); start += kServerBatch) {
    const size_t end = std::min(texts.size(), start + kServerBatch);
    JSONValue::Array input;
    input.reserve(end - start);
    for (size_t i = start; i < end; ++i) input.emplace_back(prepared(texts[i]));
    JSONValue body = JSONValue::object({{"model", server.model}, {"input", JSONValue(std::move(input))}});
    const JSONValue reply = serverReply(url, body, options, server);

    std::vector<std::vector<float>> vectors;
    if (server.native) {
      const JSONValue& list = reply["embeddings"];
      if (list.kind() == JSONValue::Kind::Array) {
        for (const JSONValue& e : list.arrayValue()) vectors.push_back(replyVector(e));
      }
    } else {
      const JSONValue& list = reply["data"];
      if (list.kind() == JSONValue::Kind::Array) {
        for (const JSONValue& e : list.arrayValue()) vectors.push_back(replyVector(e["embedding"]));
      }
    }
    // Every text of the batch needs a vector: a short list, an empty vector or one that
    // does not fit in 32-bit floats fails the whole call.
    bool usable = vectors.size() == end - start;
    for (std::vector<float>& v : vectors) {
      usable = usable && !v.empty() && allFinite(v);
      if (!usable) break;
      Vector::normalize(v);
    }
    if (!usable) throw LLMError::badAnswer("the local embedding model " + server.model + " returned no vectors");
    for (std::vector<float>& v : vectors) result.push_back(std::move(v));
  }
  return result;
}

std::vector<float> Embedder::hashed(std::string_view text, size_t dimension) {
  std::vector<float> v(dimension, 0.0f);
  if (dimension == 0) return v;
  std::string scratch;
  // Each token adds itself with weight 1 and, once the next token is known, the bigram
  // "token_next" with weight 0.5; the bigram's hash continues from the first token's.
  uint64_t previous = 0;
  bool hasPrevious = false;
  words::splitWords(text, 3, scratch, [&](const words::Piece& piece) {
    if (hasPrevious) addHashed(v.data(), dimension, fnv1a64(piece.text, fnv1a64("_", previous)), 0.5f);
    const uint64_t h = fnv1a64(piece.text);
    addHashed(v.data(), dimension, h, 1.0f);
    previous = h;
    hasPrevious = true;
  });
  Vector::normalize(v);
  return v;
}

}  // namespace drovi
