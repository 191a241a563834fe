/*
 * Turns stop signals into plain reads on a dedicated thread. The constructor blocks the signals
 * and opens a signalfd and an eventfd; the thread polls both, ends the child sessions when a
 * signal comes, then calls the handler or ends the process. The destructor wakes the thread
 * through the eventfd and joins it before closing the descriptors it polls.
 */
#include "drovi/platform/signal_watcher.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include <utility>

#include "drovi/platform/process.h"

namespace drovi {

SignalWatcher::SignalWatcher(double graceSeconds) : SignalWatcher(graceSeconds, nullptr) {}

SignalWatcher::SignalWatcher(double graceSeconds, std::function<void(int)> onStop) : onStop_(std::move(onStop)) {
  sigemptyset(&watched_);
  bool any = false;
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction current;
    std::memset(&current, 0, sizeof current);
    if (::sigaction(sig, nullptr, &current) != 0 || current.sa_handler == SIG_IGN) continue;
    sigaddset(&watched_, sig);
    any = true;
  }
  // Blocked before the thread starts, so that it inherits the mask. This also fills previousMask_
  // when nothing is watched, which the destructor restores on every path.
  pthread_sigmask(SIG_BLOCK, &watched_, &previousMask_);
  if (!any) return;
  signals_ = FileDescriptor(::signalfd(-1, &watched_, SFD_CLOEXEC));
  stop_ = FileDescriptor(::eventfd(0, EFD_CLOEXEC));
  if (!signals_.isOpen() || !stop_.isOpen()) {
    // Without them the signals keep their default effect, as before the watcher.
    closeDescriptors();
    pthread_sigmask(SIG_SETMASK, &previousMask_, nullptr);
    return;
  }
  thread_ = std::thread([this, graceSeconds] { watch(graceSeconds); });
}

SignalWatcher::~SignalWatcher() {
  if (thread_.joinable()) {
    const std::uint64_t one = 1;
    // The poll has no timeout, so without this write the join would wait forever.
    while (::write(stop_.get(), &one, sizeof one) < 0 && errno == EINTR) {
    }
    thread_.join();
  }
  closeDescriptors();
  pthread_sigmask(SIG_SETMASK, &previousMask_, nullptr);
}

void SignalWatcher::closeDescriptors() {
  signals_.close();
  stop_.close();
}

void SignalWatcher::watch(double graceSeconds) {
  for (;;) {
    pollfd fds[2] = {{signals_.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Tested before the signal: one that arrives together with the stop stays unread and pending
    // until the destructor restores the mask.
    if (fds[1].revents != 0) return;  // the program is ending normally
    signalfd_siginfo info;
    const ssize_t n = ::read(signals_.get(), &info, sizeof info);
    if (n != static_cast<ssize_t>(sizeof info)) continue;
    const int sig = static_cast<int>(info.ssi_signo);

    endChildSessions(graceSeconds);
    if (onStop_) {
      // The program ends itself, or calls endWith when it does not take this signal.
      onStop_(sig);
      continue;
    }

    endWith(sig);
  }
}

void SignalWatcher::endWith(int signal) {
  // The signal's default action, delivered to this thread.
  struct sigaction standard;
  std::memset(&standard, 0, sizeof standard);
  standard.sa_handler = SIG_DFL;
  sigemptyset(&standard.sa_mask);
  ::sigaction(signal, &standard, nullptr);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, signal);
  // A blocked signal would only stay pending, so it is unblocked before the raise. _exit covers a
  // raise that returns, with 143 for SIGTERM (128 + 15).
  pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  ::raise(signal);
  ::_exit(128 + signal);
}

}  // namespace drovi
