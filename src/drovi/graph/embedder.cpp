// Embedder: the local embedding server, the on-device workers and feature hashing.
#include "drovi/graph/embedder.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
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

// Why vectors of `answered` floats from `server` cannot be compared with `whose` of `expected`,
// and the way back.
std::string mismatchText(const Embedder::LocalServer& server, size_t answered, size_t expected,
                         const std::string& whose) {
  return "The embedding model " + server.model + " at " + shownAddress(server.baseURL) + " answered vectors of " +
         std::to_string(answered) + " dimensions, and " + whose + " have " + std::to_string(expected) +
         ": vectors of two lengths cannot be compared. drovi-settings embeddingModel --default goes back to the "
         "built-in embedding, and the next start makes every vector again with it.";
}

// A request to `server` that got no usable answer, told as what it is and what to do: the
// server is not answering, the user checks that it runs, and it is asked again once the
// window of `failureSeconds` has passed (not the advice to give up the chosen model).
TransportError unreachable(const TransportError& error, const Embedder::LocalServer& server, double failureSeconds) {
  const std::string named = "the embedding model " + server.model + " at " + shownAddress(server.baseURL);
  // A timed-out request's text names the model already.
  const std::string what = error.kind() == TransportError::Kind::timedOut
                               ? error.reason()
                               : named + " does not answer (" + error.reason() + ")";
  return TransportError(error.kind(), error.host(),
                        what + "; check that its server runs: it is asked again " + fmt::sprintf("%g", failureSeconds) +
                            " s after this failure",
                        error.mayHaveArrived());
}

// The refusal of a call to `server`, which has answered nothing for `silent` seconds: no
// request is sent now, and the next asks it again within `probeSeconds`.
TransportError silentServer(const Embedder::LocalServer& server, double silent, double probeSeconds) {
  const std::string url = server.baseURL + (server.native ? "/api/embed" : "/embeddings");
  return TransportError(TransportError::Kind::other, HTTP::host(url),
                        "the embedding model " + server.model + " at " + shownAddress(server.baseURL) +
                            " has not answered for " + fmt::sprintf("%.0f", std::floor(silent)) +
                            " s; check that its server runs: it is asked again within " +
                            fmt::sprintf("%g", probeSeconds) + " s",
                        false);
}

// `value` when it is a finite number above 0, else `fallback`.
double positiveOr(double value, double fallback) { return std::isfinite(value) && value > 0 ? value : fallback; }

// Tells a request still without its answer: `tell` (with the seconds waited) once the attempt
// under way has waited `first` seconds, then every `every` seconds, on a thread of its own, so
// that a server sending a byte now and then is told as one sending nothing. The waits between
// attempts are no part of it: the HTTP helper tells them itself.
class AnswerWatch {
 public:
  using Tell = std::function<void(double waited)>;
  AnswerWatch(Tell tell, double first, double every) : tell_(std::move(tell)), first_(first), every_(every) {
    if (tell_) thread_ = std::jthread([this](const std::stop_token& stop) { run(stop); });
  }
  ~AnswerWatch() {
    if (!thread_.joinable()) return;
    thread_.request_stop();
    changed_.notify_all();
    thread_.join();
  }
  AnswerWatch(const AnswerWatch&) = delete;
  AnswerWatch& operator=(const AnswerWatch&) = delete;

  // An attempt leaves now.
  void begin() { set(std::chrono::steady_clock::now()); }
  // The attempt under way is over (answered, failed, or waiting to be sent again).
  void end() { set(std::nullopt); }

 private:
  using Instant = std::chrono::steady_clock::time_point;

  void set(std::optional<Instant> since) {
    {
      std::lock_guard<std::mutex> guard(lock_);
      since_ = since;
      ++attempt_;
    }
    changed_.notify_all();
  }

  void run(const std::stop_token& stop) {
    std::unique_lock<std::mutex> guard(lock_);
    while (!stop.stop_requested()) {
      if (!since_) {
        changed_.wait(guard, stop, [&] { return since_.has_value(); });
        continue;
      }
      const std::uint64_t attempt = attempt_;
      const Instant since = *since_;
      for (double waited = first_; !stop.stop_requested(); waited += every_) {
        const Instant at = since + std::chrono::duration_cast<Instant::duration>(std::chrono::duration<double>(waited));
        if (changed_.wait_until(guard, stop, at, [&] { return attempt_ != attempt; })) break;
        if (stop.stop_requested()) return;
        // Told without the lock: the request's thread is not held by the announcer.
        guard.unlock();
        try {
          tell_(waited);
        } catch (const std::exception&) {
          // catch-all: report: a line the announcer cannot take is not told; the request goes on, and
          // an exception leaving this thread would end the process.
        }
        guard.lock();
        if (attempt_ != attempt) break;
      }
    }
  }

  Tell tell_;
  double first_;
  double every_;
  std::mutex lock_;
  std::condition_variable_any changed_;
  std::optional<Instant> since_;  // under lock_: when the attempt under way left
  std::uint64_t attempt_ = 0;     // under lock_: moves on with every begin and end
  std::jthread thread_;           // last: started once the rest is made, joined first
};

// The sleeper the HTTP helper waits between attempts on: the watch counts no such wait.
class WatchedSleeper final : public Sleeper {
 public:
  WatchedSleeper(Sleeper& sleeper, AnswerWatch& watch) : sleeper_(sleeper), watch_(watch) {}
  void sleep(double seconds) override {
    watch_.end();
    sleeper_.sleep(seconds);
    watch_.begin();
  }

 private:
  Sleeper& sleeper_;
  AnswerWatch& watch_;
};

// Whether a failure of a request to the server says it cannot serve: no usable reply, or an
// error status after the retries. A stop request's failure says nothing of the server.
bool serverFailed(const std::exception& error, const std::stop_token& stop) {
  if (stop.stop_requested()) return false;
  if (dynamic_cast<const TransportError*>(&error) != nullptr) return true;
  const auto* llm = dynamic_cast<const LLMError*>(&error);
  return llm != nullptr && llm->kind() == LLMError::Kind::Http;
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

void Embedder::setStoredLength(StoredLength storedLength) {
  std::lock_guard<std::mutex> guard(serverLock_);
  storedLength_ = std::move(storedLength);
}

std::string Embedder::lengthMismatch(size_t answered, size_t stored) const {
  if (const std::optional<LocalServer> s = server()) return mismatchText(*s, answered, stored, "the stored vectors");
  return "The built-in embedding (" + backendLabel() + ") gives vectors of " + std::to_string(answered) +
         " dimensions, and the stored vectors have " + std::to_string(stored) +
         ": vectors of two lengths cannot be compared.";
}

std::optional<std::pair<size_t, bool>> Embedder::expectedLength(const LocalServer& server) const {
  StoredLength stored;
  {
    std::lock_guard<std::mutex> guard(serverLock_);
    stored = storedLength_;
  }
  if (stored) {
    if (const std::optional<size_t> length = stored("server:" + server.model); length && *length > 0) {
      return std::pair<size_t, bool>{*length, true};
    }
  }
  std::lock_guard<std::mutex> guard(serverLock_);
  for (const auto& [known, length] : lengths_) {
    if (known == server) return std::pair<size_t, bool>{length, false};
  }
  return std::nullopt;
}

std::string Embedder::backendID() const { return backendID(server()); }

std::string Embedder::backendID(const std::optional<LocalServer>& server) const {
  if (server) return "server:" + server->model;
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
  return embedWithBackend(texts).vectors;
}

Embedder::Embedded Embedder::embedWithBackend(const std::vector<std::string>& texts) const {
  // One reading of the server: the vectors and the id are of the same backend.
  const std::optional<LocalServer> s = server();
  Embedded embedded{{}, backendID(s)};
  if (texts.empty()) return embedded;
  if (s) {
    embedded.vectors = embedOnServer(texts, *s);
    return embedded;
  }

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
  embedded.vectors = std::move(result);
  return embedded;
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

TimePoint Embedder::beginRequest(const LocalServer& server, const Clock& clock, double probeSeconds) const {
  std::lock_guard<std::mutex> guard(serverLock_);
  const TimePoint now = clock.now();
  auto sent = std::find_if(sent_.begin(), sent_.end(), [&](const Sent& s) { return s.server == server; });
  if (sent != sent_.end()) {
    // The oldest request under way that the server answered nothing since: one that began no
    // earlier than its latest answer (every one when it never answered).
    const auto answered =
        std::find_if(successes_.begin(), successes_.end(), [&](const auto& s) { return s.first == server; });
    const auto oldest = answered == successes_.end() ? sent->open.begin() : sent->open.lower_bound(answered->second);
    // Held for longer than the probe interval: the server is silent, and only the next probe
    // is sent, once no request has begun within the interval.
    if (oldest != sent->open.end() && now - *oldest > probeSeconds && now - sent->latest < probeSeconds) {
      throw silentServer(server, now - *oldest, probeSeconds);
    }
  } else {
    sent = sent_.insert(sent_.end(), Sent{server, {}, now});
  }
  sent->open.insert(now);
  sent->latest = std::max(sent->latest, now);
  return now;
}

void Embedder::endRequest(const LocalServer& server, TimePoint began) const {
  std::lock_guard<std::mutex> guard(serverLock_);
  const auto sent = std::find_if(sent_.begin(), sent_.end(), [&](const Sent& s) { return s.server == server; });
  if (sent == sent_.end()) return;
  if (const auto at = sent->open.find(began); at != sent->open.end()) sent->open.erase(at);
}

std::vector<std::vector<float>> Embedder::embedOnServer(const std::vector<std::string>& texts,
                                                        const LocalServer& server) const {
  const std::string url = server.baseURL + (server.native ? "/api/embed" : "/embeddings");
  HTTPOptions options;
  double noticeSeconds = kNoticeSeconds;
  double noticeEverySeconds = kNoticeEverySeconds;
  const Clock* clock = nullptr;
  double failureSeconds = kFailureSeconds;
  double probeSeconds = kProbeSeconds;
  {
    std::lock_guard<std::mutex> guard(serverLock_);
    clock = calls_.clock != nullptr ? calls_.clock : &systemClock();
    failureSeconds = positiveOr(calls_.failureSeconds, kFailureSeconds);
    probeSeconds = positiveOr(calls_.probeSeconds, kProbeSeconds);
    // A failure within its window fails this call at once; one whose window has passed is
    // forgotten, and the server is asked again.
    const TimePoint now = clock->now();
    for (auto it = failed_.begin(); it != failed_.end(); ++it) {
      if (!(it->server == server)) continue;
      if (now < it->until) std::rethrow_exception(it->error);
      failed_.erase(it);
      break;
    }
    options.stop = stop_;
    options.announce = calls_.announce;
    options.exchangeSeconds = positiveOr(calls_.answerSeconds, kAnswerSeconds);
    noticeSeconds = positiveOr(calls_.noticeSeconds, kNoticeSeconds);
    noticeEverySeconds = positiveOr(calls_.noticeEverySeconds, kNoticeEverySeconds);
    if (calls_.sleeper != nullptr) options.sleeper = calls_.sleeper;
  }
  const std::string named = "the embedding model " + server.model + " at " + shownAddress(server.baseURL);
  AnswerWatch::Tell tell;
  if (options.announce) {
    tell = [announce = options.announce, named, bound = options.exchangeSeconds](double waited) {
      announce(named + " has not answered in " + fmt::sprintf("%g", waited) + " s; it has up to " +
               fmt::sprintf("%g", bound) + " s");
    };
  }
  AnswerWatch watch(std::move(tell), noticeSeconds, noticeEverySeconds);
  WatchedSleeper sleeper(options.sleeper != nullptr ? *options.sleeper : systemSleeper(), watch);
  options.sleeper = &sleeper;
  // Vectors of the same texts again: a resend changes nothing, and the server is a local one.
  options.resend = Resend::safe;

  // The length every vector of the call has: the stored vectors', else the server's earlier
  // ones', else its first vector's.
  std::optional<std::pair<size_t, bool>> expected = expectedLength(server);
  std::vector<std::vector<float>> result;
  result.reserve(texts.size());
  for (size_t start = 0; start < texts.size(); start += kServerBatch) {
    const size_t end = std::min(texts.size(), start + kServerBatch);
    JSONValue::Array input;
    input.reserve(end - start);
    for (size_t i = start; i < end; ++i) input.emplace_back(prepared(texts[i]));
    JSONValue body = JSONValue::object({{"model", server.model}, {"input", JSONValue(std::move(input))}});
    JSONValue reply;
    // When this request began: a failure counts against the server only if nothing it
    // answered since then shows it working. A server silent for longer than the probe
    // interval is not sent one more request to hold, but for the next probe.
    const TimePoint began = beginRequest(server, *clock, probeSeconds);
    struct Over {
      const Embedder& embedder;
      const LocalServer& server;
      TimePoint began;
      ~Over() { embedder.endRequest(server, began); }
    } over{*this, server, began};
    try {
      watch.begin();
      reply = serverReply(url, body, options, server);
      watch.end();
    } catch (const ServiceError& error) {
      watch.end();
      if (!serverFailed(error, options.stop)) throw;
      // Later calls within the window fail at once with this error rather than wait for the
      // server again.
      std::exception_ptr failure = std::current_exception();
      if (const auto* transport = dynamic_cast<const TransportError*>(&error)) {
        failure = std::make_exception_ptr(unreachable(*transport, server, failureSeconds));
      }
      {
        std::lock_guard<std::mutex> guard(serverLock_);
        // A request sent before the server's latest answer (one held through a hang, timing
        // out long after the server came back) says nothing of the server now.
        const auto answered =
            std::find_if(successes_.begin(), successes_.end(), [&](const auto& s) { return s.first == server; });
        if (answered == successes_.end() || !(began < answered->second)) {
          std::erase_if(failed_, [&](const Failure& f) { return f.server == server; });
          failed_.push_back(Failure{server, failure, clock->now() + failureSeconds});
        }
      }
      std::rethrow_exception(failure);
    }
    {
      std::lock_guard<std::mutex> guard(serverLock_);
      const TimePoint at = clock->now();
      const auto known =
          std::find_if(successes_.begin(), successes_.end(), [&](const auto& s) { return s.first == server; });
      if (known == successes_.end()) {
        successes_.emplace_back(server, at);
      } else {
        known->second = std::max(known->second, at);
      }
    }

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
    for (const std::vector<float>& v : vectors) {
      if (!expected) expected = std::pair<size_t, bool>{v.size(), false};
      if (v.size() == expected->first) continue;
      throw EmbeddingLengthError(mismatchText(server, v.size(), expected->first,
                                              expected->second ? "the stored vectors" : "its earlier vectors"));
    }
    for (std::vector<float>& v : vectors) result.push_back(std::move(v));
  }
  if (expected && !expected->second) {
    std::lock_guard<std::mutex> guard(serverLock_);
    const bool known = std::any_of(lengths_.begin(), lengths_.end(), [&](const auto& k) { return k.first == server; });
    if (!known) lengths_.emplace_back(server, expected->first);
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
