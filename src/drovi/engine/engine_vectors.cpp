// The engine's vectors in the stored backend's space: queries compared only with vectors of
// their own backend, the error of a backend this process cannot serve, and the filling of the
// rows left without a vector by a long-lived process.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "drovi/database/database_errors.h"
#include "drovi/database/settings_store.h"
#include "drovi/database/store.h"
#include "drovi/engine/engine.h"
#include "drovi/graph/embedder.h"
#include "drovi/net/service_address.h"

namespace drovi {

namespace {

// The filling's batches: small, so that a pass holds the server briefly and writes in short
// transactions.
constexpr size_t kFillBatch = 32;
// The name of the filling's background task.
constexpr const char* kVectorFillingTask = "vector filling";
// How often the filling's thread looks at the engine's clock, in real seconds.
constexpr double kFillLookSeconds = 1;
// How many times a query is made again when the stored backend changed under it.
constexpr int kQueryTries = 3;

}  // namespace

std::optional<std::string> Engine::storedBackend() const {
  return SettingsStore(store().db()).get("embedding.backend");
}

Embedder::Embedded Engine::embedQuery(const std::vector<std::string>& texts) {
  for (int tries = 1;; ++tries) {
    Embedder::Embedded embedded = embed(texts);
    const std::optional<std::string> stored = storedBackend();
    // Made by the stored backend (or by this process's own switch, whose backend is not
    // stored yet): comparable with the stored vectors.
    if (!stored || *stored == embedded.backend || switching_.load(std::memory_order_acquire) > 0) return embedded;
    if (tries == kQueryTries) {
      throw EmbeddingSpaceError("another process switched embedding to " + *stored +
                                " while this one embedded a query, " + std::to_string(kQueryTries) +
                                " times over; ask again once the switch has finished");
    }
  }
}

Embedder::Embedded Engine::embedQuery(const std::string& text) { return embedQuery(std::vector<std::string>{text}); }

EmbeddingSpaceError Engine::unservable(const std::string& stored, const std::string& reason) {
  constexpr std::string_view kServer = "server:";
  std::string text;
  if (stored.starts_with(kServer)) {
    const std::string model = stored.substr(kServer.size());
    text = "another process switched embedding to " + model + " (at the embedding server it uses); ";
    const std::optional<Embedder::LocalServer> server = embedder_->server();
    if (server && server->model == model) {
      text += "this process's embedding server " + shownAddress(server->baseURL) + " cannot serve it: " + reason;
    } else {
      text += "this process has no embedding server to serve it: no local model provider is enabled";
    }
  } else {
    text = "another process switched embedding to " + stored + "; this process cannot make those vectors";
    if (!reason.empty()) text += ": " + reason;
  }
  bool tell = false;
  {
    std::lock_guard<std::mutex> guard(embeddingLock_);
    tell = toldUnservable_ != text;
    toldUnservable_ = text;
  }
  // Once, not once a request: the next time only after the backend served or the text changed.
  if (tell) log("Embedding: " + text);
  return EmbeddingSpaceError(text);
}

std::int64_t Engine::fillMissingVectors(const std::stop_token& stop) {
  const std::optional<std::string> stored = followStored();
  // Nothing stored yet (the start sets it), this process's own switch under way, or a backend
  // this process cannot serve: nothing to fill here.
  if (!stored || switching_.load(std::memory_order_acquire) > 0 || embedder_->backendID() != *stored) return 0;
  std::int64_t filled = 0;
  embedNodes(kFillBatch, stop, &filled);
  if (stop.stop_requested() || stopRequested()) return filled;
  filled += embedQuestionsIn(kFillBatch, stop);
  return filled;
}

void Engine::startVectorFilling() {
  {
    std::lock_guard<std::mutex> guard(embeddingLock_);
    if (filling_) return;
    filling_ = true;
  }
  // The interval counts from the call, not from when the task's thread gets going.
  const TimePoint first = clock_.now() + kVectorFillSeconds;
  background_.start(kVectorFillingTask, [this, first](const std::stop_token& stop) { fillVectorsUntil(stop, first); });
}

void Engine::fillVectorsUntil(const std::stop_token& stop, TimePoint first) {
  TimePoint due = first;
  std::unique_lock<std::mutex> guard(embeddingLock_);
  while (!stop.stop_requested()) {
    // The clock may be another than the system's: it is looked at every second.
    fillChanged_.wait_for(guard, stop, std::chrono::duration<double>(kFillLookSeconds), [&] { return fillWanted_; });
    if (stop.stop_requested()) return;
    if (!fillWanted_ && clock_.now() < due) continue;
    fillWanted_ = false;
    guard.unlock();
    // A database that cannot be read now is tried again at the next pass; a damaged one ends
    // the task (told by the background tasks' handler).
    onDatabaseError(
        [&] {
          const std::int64_t filled = fillMissingVectors(stop);
          if (filled > 0) log("Embedding: " + std::to_string(filled) + " rows without a vector were given one");
        },
        [&](const SQLiteError& error) {
          log(std::string("Embedding: the rows without a vector could not be read (") + error.what() + ")");
        });
    due = clock_.now() + kVectorFillSeconds;
    guard.lock();
  }
}

}  // namespace drovi
