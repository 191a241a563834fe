#pragma once
// Threads in tests that a failed assertion cannot leave behind.
//
// A fatal assertion (ASSERT_*) returns from the test at once. A std::thread still joinable
// then ends the whole test program in std::terminate, and a thread still waiting for a step
// the test never took (a handler held until the test lets it go) keeps the test from ending.
// JoiningThread joins its thread when it leaves its scope, after opening the gates it was
// given, so the failure is reported as a failure and the next test runs.

#include <functional>
#include <latch>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace drovi::test {

// A gate threads wait at until it opens. Opening it again does nothing (a std::latch counted
// down twice is undefined behaviour), so the test and a clean-up may both open it.
class Gate {
 public:
  void open() {
    std::call_once(opened_, [this] { latch_.count_down(); });
  }
  void wait() const { latch_.wait(); }

 private:
  mutable std::latch latch_{1};
  std::once_flag opened_;
};

// Opens a gate when it leaves its scope. Made after an object whose end waits for a thread
// held at the gate (a server whose stop waits for its handler), it lets that thread go before
// the object ends, however the test ends.
class OpensAtExit {
 public:
  explicit OpensAtExit(Gate& gate) : gate_(gate) {}
  ~OpensAtExit() { gate_.open(); }
  OpensAtExit(const OpensAtExit&) = delete;
  OpensAtExit& operator=(const OpensAtExit&) = delete;

 private:
  Gate& gate_;
};

// A thread joined when it leaves its scope; each gate in `opens` is opened first, so that a
// thread waiting at one (or waiting for one that waits there) can end.
class JoiningThread {
 public:
  template <typename Body>
  explicit JoiningThread(Body&& body, std::vector<Gate*> opens = {})
      : opens_(std::move(opens)), thread_(std::forward<Body>(body)) {}
  ~JoiningThread() { join(); }
  JoiningThread(const JoiningThread&) = delete;
  JoiningThread& operator=(const JoiningThread&) = delete;

  // Opens the gates and joins (once; later calls do nothing).
  void join() {
    if (!thread_.joinable()) return;
    for (Gate* gate : opens_) gate->open();
    thread_.join();
  }

 private:
  std::vector<Gate*> opens_;
  std::thread thread_;
};

// Threads started one by one and all joined when the group leaves its scope: the threads
// started before a failed start, or before a failed assertion, are joined all the same.
class ThreadGroup {
 public:
  ThreadGroup() = default;
  ~ThreadGroup() { joinAll(); }
  ThreadGroup(const ThreadGroup&) = delete;
  ThreadGroup& operator=(const ThreadGroup&) = delete;

  template <typename Body>
  void start(Body&& body) {
    threads_.emplace_back(std::forward<Body>(body));
  }
  void joinAll() {
    for (std::thread& thread : threads_) {
      if (thread.joinable()) thread.join();
    }
    threads_.clear();
  }

 private:
  std::vector<std::thread> threads_;
};

}  // namespace drovi::test
