#pragma once
// SignalWatcher: ends the program cleanly on SIGINT, SIGTERM and SIGHUP.
//
// The command-line tools a program runs sit in sessions of their own, so neither Ctrl-C
// nor a closing terminal reaches them. Built first thing in main, before any other thread
// starts, the watcher blocks the three signals in the calling thread (and so in every
// thread started later; children get an empty mask from runProcess) and waits for them on
// a thread of its own (through a signalfd). When one arrives it ends every child's group and removes the
// temporary folders (endChildSessions, with the usual grace between SIGTERM and SIGKILL),
// then ends the process with that same signal, so the parent sees how the program ended
// (a shell reports 128 + the signal's number).
//
// A program that ends itself cleanly (a server that answers the request in hand first) gives
// a stop handler instead: each signal ends the children as above, then calls the handler on
// the watcher's thread with the signal's number and lets the program go on. A handler that
// finds the program does not take that signal calls endWith: a program takes its first stop,
// and a second only while it has a quicker way to stop (startup/stop_request.h), so a stop
// that hangs can still be interrupted.
//
// A signal that was ignored when the watcher was built (SIGHUP under nohup, SIGINT for a
// background job) stays ignored. The destructor stops and joins the thread and restores
// the signal mask; a signal that arrives after that has its default effect.
//
// Thread safety: build one, in main, while the process has one thread.

#include <signal.h>

#include <functional>
#include <thread>

#include "drovi/platform/file_descriptor.h"

namespace drovi {

class SignalWatcher {
 public:
  // `graceSeconds` between SIGTERM and SIGKILL to the children; the same as runProcess's
  // watchdog by default.
  explicit SignalWatcher(double graceSeconds = 2);
  // As above, with a stop handler for the first signal (see the top of this file).
  SignalWatcher(double graceSeconds, std::function<void(int signal)> onStop);
  ~SignalWatcher();
  // Ends the process with `signal` the way a watcher without a stop handler does: the
  // signal's default action, raised in the calling thread. For a stop handler that finds the
  // program is not ending itself at this point. Never returns.
  [[noreturn]] static void endWith(int signal);
  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;

 private:
  void watch(double graceSeconds);

  std::function<void(int)> onStop_;
  void closeDescriptors();

  sigset_t watched_;
  sigset_t previousMask_;
  FileDescriptor signals_;  // signalfd of the watched signals
  FileDescriptor stop_;     // eventfd the destructor writes to stop the thread
  std::thread thread_;
};

}  // namespace drovi
