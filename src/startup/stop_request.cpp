/*
 * Keeps one mutex-guarded record of a stop, which request() sets and wait() sleeps on. The quicker
 * callback is moved out under the lock but run after its release, so it may call back into this
 * object without deadlock.
 */
#include "startup/stop_request.h"

#include "drovi/engine/engine.h"

namespace drovi::startup {

void StopRequest::claim() {
  std::lock_guard<std::mutex> guard(mutex_);
  claimed_ = true;
}

bool StopRequest::request() {
  std::function<void()> quicker;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (!claimed_) return false;
    if (requested_) {
      // A second stop: the quicker one, once; after it the caller ends the process.
      if (!quicker_) return false;
      quicker = std::move(quicker_);
      // A moved-from std::function has an unspecified state; the explicit null makes a third
      // request answer false.
      quicker_ = nullptr;
    }
    requested_ = true;
    if (preparing_ && !quicker) preparing_->requestStop();
  }
  if (quicker) {
    quicker();
    return true;
  }
  changed_.notify_all();
  return true;
}

void StopRequest::whenRepeated(std::function<void()> quicker) {
  std::lock_guard<std::mutex> guard(mutex_);
  quicker_ = std::move(quicker);
}

void StopRequest::whilePreparing(Engine* engine) {
  std::lock_guard<std::mutex> guard(mutex_);
  preparing_ = engine;
  // Shares the mutex with request(), so a stop reaches the engine whether it comes before or after
  // this call.
  if (requested_ && engine) engine->requestStop();
}

bool StopRequest::already() {
  std::lock_guard<std::mutex> guard(mutex_);
  return requested_;
}

void StopRequest::wait() {
  std::unique_lock<std::mutex> guard(mutex_);
  changed_.wait(guard, [this] { return requested_; });
}

StopRequest& processStop() {
  static StopRequest stop;
  return stop;
}

}  // namespace drovi::startup
