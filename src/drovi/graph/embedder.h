#pragma once
// Embedder: turns texts into fixed-length vectors of 32-bit floats. Every stored vector of
// the system (nodes, questions, rules, reference cases) comes from the one Embedder the
// engine owns, so any two can be compared by a dot product: every vector it returns has
// unit length or is all zeros.
//
// Three backends, chosen when the engine starts:
// - a local embedding server, when `server` is set: it serves every request, and its
//   failures reach the caller (nothing falls back to the other backends);
// - on-device sentence embedding workers: a `SentenceEncoder` per worker, each serving one
//   thread at a time. Linux offers no such facility, so the default constructor finds no
//   worker and this backend is never chosen; the seam stays for a facility that fills it;
// - feature hashing (`hashed`), which needs nothing outside the process: 512 dimensions
//   when it is the backend ("hash-512"), and the stand-in, at the workers' dimension, for
//   any text a worker gives no usable vector for.
//
// Requests to the server: a wait between attempts longer than 2 s (a server that answers
// 500, a lost connection) is told first to the announcer of setServerCalls, as the other
// services' waits are; an attempt still without its whole answer after noticeSeconds (5 s) is
// told too, naming the server, and again every noticeEverySeconds (15 s) after that, on a timer
// of the attempt's whole time (a server that sends a byte a second is told as one that sends
// nothing); and one request that has no whole answer within answerSeconds (60 s) fails with a
// TransportError (kind timedOut) that names the server's address and model, so a server that
// accepts a connection and never answers holds no caller for longer.
//
// A server that failed a request (no usable reply, or an error status after the retries) is
// not asked again by this embedder for failureSeconds (30 s) on the clock of setServerCalls:
// every call for the same server within that window fails at once with the same error, so a
// command pays for a dead server once, not once a request; the first call after the window
// asks the server again, so a long-lived process uses a server that came back without a
// restart. A failure counts so only when its request began (on that clock) no earlier than
// the server's latest answer to any request of this embedder: a request sent during a hang
// that times out after the server answered others again fails its own caller alone, and
// shuts nobody out. A stop request's failure is not kept. A server that cannot be reached fails with a
// TransportError whose text names the model and its address, says to check that its server
// runs, and when it is asked again.
//
// A server that holds requests without answering is not sent more and more of them to hold:
// while a request to it has gone unanswered for longer than probeSeconds (5 s) and it has
// answered nothing since that request began, it is silent, and a request is sent only when
// none to it began within the last probeSeconds (the next probe); every other call fails at
// once with a TransportError (kind other, nothing sent) that names the model and its address,
// says how long it has been silent and that it is asked again within probeSeconds. So a hang
// holds about answerSeconds / probeSeconds requests beyond those sent in its first
// probeSeconds, while a server that answers slowly is silent only until its next answer. Such
// a refusal is no failure of the server and opens no window; once the server answers a probe
// (or any held request), calls flow again at once, and the requests held through the hang
// that time out later are failures of their own callers alone (above).
//
// Lengths. Vectors of two lengths cannot be compared, so every vector a server call returns
// has the length of the stored vectors when the backend is the one they were made with
// (setStoredLength), else the length the server's first vectors had in this process; a call
// whose vectors differ fails whole with EmbeddingLengthError, naming the model, its server,
// both lengths and the way back.
//
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "drovi/net/service_error.h"
#include "drovi/platform/clock.h"

namespace drovi {

// An embedding server's vectors whose length differs from the stored ones' (or from its own
// earlier ones'): what() names the model, its server, both lengths and the way back. A
// ServiceError, so a caller that leaves the work for later when the server fails leaves it
// alike, and stores nothing of the call.
class EmbeddingLengthError : public ServiceError {
 public:
  using ServiceError::ServiceError;
};

// One on-device sentence-embedding worker: given an English text, a vector of doubles of a
// fixed dimension, or nothing. A worker that fails throws std::runtime_error (taken as
// nothing). The Embedder calls `vector` from one thread at a time per worker (under that
// worker's own lock); `dimension` may be called at any time.
class SentenceEncoder {
 public:
  virtual ~SentenceEncoder() = default;
  virtual size_t dimension() const = 0;
  virtual std::optional<std::vector<double>> vector(const std::string& text) = 0;
};

// Makes one worker, or gives null when the platform has no sentence embedding.
using SentenceEncoderSource = std::function<std::unique_ptr<SentenceEncoder>()>;

class Embedder {
 public:
  // A local embedding server. Equal when all three fields are equal.
  struct LocalServer {
    std::string baseURL;  // exactly as configured for its provider
    std::string model;    // the embedding model's name, sent with every request
    bool native = false;  // true: "<baseURL>/api/embed"; false: "<baseURL>/embeddings"
    bool operator==(const LocalServer&) const = default;
  };

  // The number of workers asked for: the active processors minus 2, at least 1, at most 6.
  static size_t workerSlots();

  // The platform's sentence embedding: on Linux there is none, so this source always
  // gives null.
  static SentenceEncoderSource platformEncoders();

  // Asks the platform for workerSlots() workers (none on Linux) and keeps `server`.
  explicit Embedder(std::optional<LocalServer> server = std::nullopt);
  // Asks `source` `slots` times in turn; each non-null result becomes a worker. The first
  // worker's dimension becomes `appleDimension` (512 without a worker).
  Embedder(std::optional<LocalServer> server, const SentenceEncoderSource& source, size_t slots);
  ~Embedder();
  Embedder(const Embedder&) = delete;
  Embedder& operator=(const Embedder&) = delete;

  std::optional<LocalServer> server() const;
  void setServer(std::optional<LocalServer> server);
  // Requests to the server take `stop`: once it is requested, a request in flight is aborted
  // (TransportError, no retry) and every later one fails the same way at once.
  void setStop(std::stop_token stop);

  // The longest one request to the server waits for its whole answer, in seconds.
  static constexpr double kAnswerSeconds = 60;
  // When a request still without its answer is first told, and how often again after that.
  static constexpr double kNoticeSeconds = 5;
  static constexpr double kNoticeEverySeconds = 15;
  // How long a server that failed a request is not asked again.
  static constexpr double kFailureSeconds = 30;
  // How long a request may go unanswered, with nothing answered since it began, before the
  // server counts as silent, and how often a silent server is asked again.
  static constexpr double kProbeSeconds = 5;
  // How requests to the server wait and are told.
  struct ServerCalls {
    // Waits between attempts; null: systemSleeper(). Not owned; must outlive the embedder.
    Sleeper* sleeper = nullptr;
    // Told, on the request's thread, each wait between attempts longer than 2 s before it
    // begins ("HOST answered 500; asking again in 3 s"); null: nothing is told.
    std::function<void(const std::string& line)> announce;
    // The longest one request (its connection included) may take before it fails; a value
    // that is not above 0 counts as kAnswerSeconds.
    double answerSeconds = kAnswerSeconds;
    // An attempt still without its whole answer after noticeSeconds is told to `announce`
    // ("the embedding model M at ADDRESS has not answered in 5 s; it has up to 60 s"), and
    // again every noticeEverySeconds; told on a timer thread of the call. A value that is not
    // above 0 counts as the constant.
    double noticeSeconds = kNoticeSeconds;
    double noticeEverySeconds = kNoticeEverySeconds;
    // The clock the window of a failed server is counted on; null: systemClock(). Not owned;
    // must outlive the embedder.
    const Clock* clock = nullptr;
    // How long a server that failed is not asked again, in seconds; a value that is not above
    // 0 counts as kFailureSeconds.
    double failureSeconds = kFailureSeconds;
    // How long a request may go unanswered before a server that answered nothing since it
    // began counts as silent, and how often a silent server is asked again, in seconds of
    // `clock`; a value that is not above 0 counts as kProbeSeconds.
    double probeSeconds = kProbeSeconds;
  };
  // Replaces the way requests to the server wait and are told; a call already running keeps
  // the one it started with.
  void setServerCalls(ServerCalls calls);
  ServerCalls serverCalls() const;

  // The length (in floats) of the stored vectors when `backendID` is the backend they were
  // made with, else none (no vector stored, or the backend changed: a rebuild makes them anew).
  using StoredLength = std::function<std::optional<size_t>(const std::string& backendID)>;
  // Sets the reader of the stored vectors' length that every server call compares its
  // vectors with (see "Lengths" above); null: only the server's earlier vectors count.
  void setStoredLength(StoredLength storedLength);

  // Why vectors of `answered` floats from the backend in use cannot be compared with stored
  // ones of `stored`: the text EmbeddingLengthError carries ("The embedding model M at ADDRESS
  // answered vectors of 3 dimensions, and the stored vectors have 8: ..." and the way back).
  std::string lengthMismatch(size_t answered, size_t stored) const;

  // One vector per text, in input order; the empty list for the empty list, with no request.
  // With a server: batches of at most 64 texts, one request at a time; each text has its line
  // feeds turned into spaces and is cut to its first 1,200 characters. Throws what the HTTP
  // helper throws (TransportError, LLMError http or badAnswer), and LLMError badAnswer "the
  // local embedding model MODEL returned no vectors" when a reply does not hold one
  // non-empty, finite vector per text of its batch, and EmbeddingLengthError when the vectors'
  // length is not the one expected (see "Lengths" above); nothing of the call is returned then.
  // A server that failed an earlier call within the last failureSeconds fails this one at once,
  // with that call's error; a silent server's refusal (see above) fails it at once too.
  // Without a server: on the workers (or by hashing), never throws.
  std::vector<std::vector<float>> embed(const std::vector<std::string>& texts) const;
  // The first vector of embedding the one-element list, or the empty vector.
  std::vector<float> embed(const std::string& text) const;

  // Vectors with the id of the backend that made them (backendID()), taken together: the
  // embedder may be pointed at another server by another thread meanwhile, and a vector is
  // stored only under the backend that made it.
  struct Embedded {
    std::vector<std::vector<float>> vectors;
    std::string backend;
  };
  // As embed, with the backend that served the call; throws as embed does.
  Embedded embedWithBackend(const std::vector<std::string>& texts) const;

  // The feature-hashing embedding of `text` into `dimension` slots, normalised; the all-zero
  // vector when the text has no word of 3 or more characters, the empty vector when
  // `dimension` is 0. Touches no instance state.
  static std::vector<float> hashed(std::string_view text, size_t dimension);

  // "server:" + model with a server; "hash-512" without workers; else "apple-sentence-" +
  // appleDimension.
  std::string backendID() const;
  // The id this embedder would have when pointed at `server` (none: the built-in backend).
  std::string backendID(const std::optional<LocalServer>& server) const;
  // For the log and the setup report: "MODEL on the local model server (GPU)", "feature
  // hashing, 512 dimensions (CPU)", or "Apple sentence embedding, D dimensions, N parallel
  // workers (CPU)".
  std::string backendLabel() const;

 private:
  struct Worker;

  std::vector<std::vector<float>> embedOnServer(const std::vector<std::string>& texts, const LocalServer& server) const;
  // The length this call's vectors must have for `server`, if one is known yet, and whether
  // it is the stored vectors'.
  std::optional<std::pair<size_t, bool>> expectedLength(const LocalServer& server) const;
  std::vector<float> embedOnDevice(const std::string& text, size_t worker) const;
  // Counts a request to `server` beginning now on `clock` and gives its time; throws the
  // TransportError of a silent server instead when it is not the next probe.
  TimePoint beginRequest(const LocalServer& server, const Clock& clock, double probeSeconds) const;
  // The request to `server` that began at `began` is over, however it ended.
  void endRequest(const LocalServer& server, TimePoint began) const;

  std::vector<std::unique_ptr<Worker>> workers_;
  size_t appleDimension_ = 512;
  mutable std::mutex serverLock_;
  std::optional<LocalServer> server_;
  std::stop_token stop_;       // under serverLock_
  ServerCalls calls_;          // under serverLock_
  StoredLength storedLength_;  // under serverLock_
  // A server that failed a request: the error it failed with, kept until `until` (the
  // clock's time) and not asked again before then.
  struct Failure {
    LocalServer server;
    std::exception_ptr error;
    TimePoint until = 0;
  };
  // The servers that failed within their window; under serverLock_.
  mutable std::vector<Failure> failed_;
  // When each server last answered a request (the clock's time); under serverLock_.
  mutable std::vector<std::pair<LocalServer, TimePoint>> successes_;
  // The requests to a server under way: when each began, and when the latest of all its
  // requests began (the clock's time).
  struct Sent {
    LocalServer server;
    std::multiset<TimePoint> open;
    TimePoint latest = 0;
  };
  // Per server that was sent a request; under serverLock_.
  mutable std::vector<Sent> sent_;
  // The length of the first vectors each server model gave in this process; under serverLock_.
  mutable std::vector<std::pair<LocalServer, size_t>> lengths_;
};

}  // namespace drovi
