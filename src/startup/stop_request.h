#pragma once
// StopRequest: how a program that ends itself cleanly on SIGINT or SIGTERM (a server that
// answers the request in hand first, then closes its engine and exits with status 0) learns
// of the stop. The process's signal watcher (platform/signal_watcher.h) calls request() on
// its thread; the program's main thread waits for it.
//
// Until the program claims stops (claim()), request() answers false and the caller ends the
// process with the signal, as a program that does not end itself does: drovi-cli claims them
// only while `serve` serves, drovi-dashboard from its start. A stop that comes while an engine
// is being prepared is passed on to it (Engine::requestStop), so the preparation ends at its
// next step.
//
// A second stop: while the program has named a quicker way to stop (whenRepeated: a server
// stops its engine, so that the model calls and other outside requests its handlers wait on
// are abandoned, and cuts short the answers its stop lets finish), the second request runs
// it and answers true;
// any other request after the first answers false, and the caller ends the process with the
// signal, so a stop that hangs can still be interrupted.
//
// Thread safety: every member may be called from any thread.

#include <condition_variable>
#include <functional>
#include <mutex>

namespace drovi {
class Engine;
}

namespace drovi::startup {

class StopRequest {
 public:
  // From now on a stop is the program's to carry out: request() records it and answers true.
  void claim();
  // Records a stop and wakes wait(); passes it on to the engine being prepared. Answers
  // whether the program ends itself (it has claimed stops); false: nothing was recorded. A
  // later request runs the quicker stop once (see the top of this file).
  bool request();
  // Names what a second stop does (empty: nothing, the caller ends the process). It runs on
  // the thread of that request and must not block.
  void whenRepeated(std::function<void()> quicker);
  // Names the engine being prepared (null once it is prepared); a stop that came first is
  // passed on at once.
  void whilePreparing(Engine* engine);
  // Whether a stop has been recorded.
  bool already();
  // Returns once a stop has been recorded.
  void wait();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool claimed_ = false;
  bool requested_ = false;
  Engine* preparing_ = nullptr;    // the engine while it is being prepared
  std::function<void()> quicker_;  // what a second stop does, until it has done it
};

// The process's one stop request.
StopRequest& processStop();

}  // namespace drovi::startup
