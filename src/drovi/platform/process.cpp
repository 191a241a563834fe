#include "drovi/platform/process.h"

#include "drovi/platform/file_descriptor.h"
#include "drovi/platform/uuid.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstring>
#include <mutex>
#include <system_error>

extern char** environ;

namespace drovi {

namespace {

struct Pipe {
  FileDescriptor read;
  FileDescriptor write;
};

Pipe makePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw ProcessStartError(errno);
  return Pipe{FileDescriptor(fds[0]), FileDescriptor(fds[1])};
}

// Frees posix_spawn's file actions and attributes however the start ends.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  SpawnSetup() {
    int rc = posix_spawn_file_actions_init(&actions);
    if (rc != 0) throw ProcessStartError(rc);
    rc = posix_spawnattr_init(&attributes);
    if (rc != 0) {
      posix_spawn_file_actions_destroy(&actions);
      throw ProcessStartError(rc);
    }
  }
  ~SpawnSetup() {
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

void check(int rc) {
  if (rc != 0) throw ProcessStartError(rc);
}

std::vector<char*> pointersTo(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  pointers.reserve(strings.size() + 1);
  for (std::string& s : strings) pointers.push_back(s.data());
  pointers.push_back(nullptr);
  return pointers;
}

// Seconds on the monotonic clock.
double monotonicSeconds() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// One output stream of the child being read into memory.
struct Stream {
  FileDescriptor fd;
  std::string bytes;
  bool truncated = false;
};

// Reads what is available on `stream` (poll reported it readable or hung up); closes it
// at end of file or on a read error.
void drain(Stream& stream, size_t limit) {
  char buffer[65536];
  const ssize_t n = ::read(stream.fd.get(), buffer, sizeof buffer);
  if (n > 0) {
    const size_t room = stream.bytes.size() < limit ? limit - stream.bytes.size() : 0;
    const size_t keep = std::min(room, static_cast<size_t>(n));
    stream.bytes.append(buffer, keep);
    if (keep < static_cast<size_t>(n)) stream.truncated = true;
    return;
  }
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
  stream.fd.close();
}

// Reads what the pipes already hold without waiting for more. Bounded, so a writer that
// is still alive cannot keep the caller here.
void drainBuffered(Stream (&streams)[2], size_t limit) {
  for (int round = 0; round < 1024; ++round) {
    bool any = false;
    for (Stream& stream : streams) {
      if (!stream.fd.isOpen()) continue;
      pollfd fd{stream.fd.get(), POLLIN, 0};
      if (::poll(&fd, 1, 0) > 0 && (fd.revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) != 0) {
        drain(stream, limit);
        any = true;
      }
    }
    if (!any) return;
  }
}

// What the process has going: the children runProcess started and has not reaped (their
// process ids, which are also their group ids) and the temporary folders that exist. The
// lock is held only for short steps (a spawn, an entry in or out) and, once, by
// endChildSessions for the whole shutdown.
struct LiveChildren {
  std::mutex mutex;
  std::vector<pid_t> groups;
  std::vector<std::filesystem::path> folders;
  bool ending = false;
};

// Never destroyed: a signal may end the program while static objects are being torn down.
LiveChildren& live() {
  static LiveChildren& children = *new LiveChildren;
  return children;
}

// The process is ending (endChildSessions ran): wait here for its end. The signals that
// end it are taken by the thread that watches for them, so this never returns.
[[noreturn]] void waitForTheEnd() {
  for (;;) ::pause();
}

// Whether the child `pid` (not yet reaped; any thread may ask) has exited.
bool exited(pid_t pid) {
  siginfo_t info;
  std::memset(&info, 0, sizeof info);
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    if (errno != EINTR) return true;  // no such child: nothing left to wait for
  }
  return info.si_pid == pid;
}

template <typename T>
void erase(std::vector<T>& list, const T& value) {
  list.erase(std::remove(list.begin(), list.end(), value), list.end());
}

// The started child. Until it is reaped, its process id (which is also its group id) stays
// reserved, so signalling the group can never reach an unrelated process: it is taken out
// of the live list before it is reaped. If the run ends by an exception, the destructor
// kills the group and reaps the child.
class Child {
 public:
  // `pid` must already be in the live list.
  explicit Child(pid_t pid) : pid_(pid) {
    const long fd = ::syscall(SYS_pidfd_open, pid, 0);
    pidfd_ = FileDescriptor(fd >= 0 ? static_cast<int>(fd) : -1);
  }
  ~Child() {
    if (reaped_) return;
    signalGroup(SIGKILL);
    reap();
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  int pidfd() const { return pidfd_.get(); }
  void signalGroup(int sig) const { ::kill(-pid_, sig); }

  // Whether the child has exited, without reaping it.
  bool hasExited() const { return exited(pid_); }

  // Waits for the child and returns its wait status.
  int reap() {
    {
      LiveChildren& children = live();
      std::lock_guard lock(children.mutex);
      // Cut off by a signal to the program: whatever it printed must not be acted on.
      if (children.ending) waitForTheEnd();
      erase(children.groups, pid_);
    }
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0) {
      if (errno != EINTR) break;
    }
    reaped_ = true;
    pidfd_.close();
    return status;
  }

 private:
  pid_t pid_;
  FileDescriptor pidfd_;
  bool reaped_ = false;
};

pid_t spawn(const std::string& program, const ProcessOptions& options, Pipe& out, Pipe& err) {
  std::vector<std::string> argv;
  argv.reserve(options.arguments.size() + 1);
  argv.push_back(program);
  argv.insert(argv.end(), options.arguments.begin(), options.arguments.end());
  std::vector<std::string> envp = options.environment ? *options.environment : currentEnvironment();
  // Linux refuses a single string longer than this with E2BIG; report it before starting.
  // A NUL byte would end the string early and the program would get a silently cut text.
  for (const auto* list : {&argv, &envp}) {
    for (const std::string& s : *list) {
      if (s.size() + 1 > kMaxArgumentBytes) throw ProcessStartError(E2BIG);
      if (s.find('\0') != std::string::npos) throw ProcessStartError(EINVAL);
    }
  }

  SpawnSetup setup;
  check(posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0));
  check(posix_spawn_file_actions_adddup2(&setup.actions, out.write.get(), STDOUT_FILENO));
  check(posix_spawn_file_actions_adddup2(&setup.actions, err.write.get(), STDERR_FILENO));
  if (!options.workingFolder.empty()) {
    check(posix_spawn_file_actions_addchdir_np(&setup.actions, options.workingFolder.c_str()));
  }

  sigset_t empty;
  sigemptyset(&empty);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGINT, SIGQUIT, SIGHUP, SIGTERM}) sigaddset(&defaults, sig);
  // A new session also makes the child the leader of a new process group (setsid), so the
  // watchdog's group signals reach it either way; the two flags cannot be combined.
  const short grouping = options.newSession ? POSIX_SPAWN_SETSID : POSIX_SPAWN_SETPGROUP;
  check(posix_spawnattr_setflags(&setup.attributes,
                                 static_cast<short>(grouping | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF)));
  if (!options.newSession) check(posix_spawnattr_setpgroup(&setup.attributes, 0));
  check(posix_spawnattr_setsigmask(&setup.attributes, &empty));
  check(posix_spawnattr_setsigdefault(&setup.attributes, &defaults));

  std::vector<char*> argPointers = pointersTo(argv);
  std::vector<char*> envPointers = pointersTo(envp);
  pid_t pid = 0;
  // Started and listed in one step, so that a shutdown can never miss a child.
  LiveChildren& children = live();
  std::lock_guard lock(children.mutex);
  if (children.ending) waitForTheEnd();
  check(posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attributes, argPointers.data(), envPointers.data()));
  children.groups.push_back(pid);
  return pid;
}

int pollMilliseconds(double seconds) {
  if (!(seconds > 0)) return 0;
  const double ms = std::ceil(seconds * 1000.0);
  return ms >= static_cast<double>(INT_MAX) ? INT_MAX : static_cast<int>(ms);
}

}  // namespace

ProcessStartError::ProcessStartError(int errorNumber)
    : std::runtime_error(std::strerror(errorNumber)), errorNumber_(errorNumber) {}

std::vector<std::string> currentEnvironment() {
  std::vector<std::string> entries;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) entries.emplace_back(*entry);
  return entries;
}

ProcessResult runProcess(const std::string& program, const ProcessOptions& options) {
  Pipe outPipe = makePipe();
  Pipe errPipe = makePipe();
  Child child(spawn(program, options, outPipe, errPipe));
  // Only the child writes into the pipes; closing our ends lets end of file arrive.
  outPipe.write.close();
  errPipe.write.close();

  Stream streams[2];
  streams[0].fd = std::move(outPipe.read);
  streams[1].fd = std::move(errPipe.read);

  const double grace = std::max(0.0, options.graceSeconds);
  const bool watchdog = options.timeoutSeconds > 0;
  const double start = monotonicSeconds();
  const double deadline = start + options.timeoutSeconds;
  std::optional<double> exitedAt;
  std::optional<double> terminatedAt;
  bool killed = false;
  ProcessResult result;

  for (;;) {
    double now = monotonicSeconds();
    if (!exitedAt && child.hasExited()) exitedAt = now;
    const bool pipesOpen = streams[0].fd.isOpen() || streams[1].fd.isOpen();

    if (!exitedAt && watchdog && !terminatedAt && now >= deadline) {
      child.signalGroup(SIGTERM);
      terminatedAt = now;
      result.timedOut = true;
    }
    if (terminatedAt && !killed && now >= *terminatedAt + grace) {
      // Also after the tool itself has gone: its helpers must not outlive the watchdog.
      child.signalGroup(SIGKILL);
      killed = true;
    }
    if (exitedAt && pipesOpen && now >= *exitedAt + grace) {
      // Helpers left behind still hold the pipes; end them, take what is already in the
      // pipes and stop reading.
      child.signalGroup(SIGKILL);
      drainBuffered(streams, options.maxOutputBytes);
      break;
    }
    // Done once the child has exited and the pipes are closed; after the watchdog fired,
    // only once the group has had its SIGKILL.
    if (exitedAt && !pipesOpen && (!terminatedAt || killed)) break;

    // Sleep in poll until output arrives, the child exits or the next deadline.
    std::optional<double> wake;
    auto wakeBy = [&wake](double t) { wake = wake ? std::min(*wake, t) : t; };
    if (!exitedAt && watchdog && !terminatedAt) wakeBy(deadline);
    if (terminatedAt && !killed) wakeBy(*terminatedAt + grace);
    if (exitedAt && pipesOpen) wakeBy(*exitedAt + grace);
    if (!exitedAt && child.pidfd() < 0) wakeBy(now + 0.01);  // no pidfd: look again soon

    pollfd fds[3];
    Stream* polled[3] = {nullptr, nullptr, nullptr};
    nfds_t count = 0;
    for (Stream& stream : streams) {
      if (!stream.fd.isOpen()) continue;
      fds[count] = pollfd{stream.fd.get(), POLLIN, 0};
      polled[count++] = &stream;
    }
    if (!exitedAt && child.pidfd() >= 0) fds[count++] = pollfd{child.pidfd(), POLLIN, 0};

    const int timeout = wake ? pollMilliseconds(*wake - now) : -1;
    const int ready = ::poll(fds, count, timeout);
    if (ready < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "poll");
    }
    for (nfds_t i = 0; i < count; ++i) {
      if (polled[i] != nullptr && (fds[i].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) != 0) {
        drain(*polled[i], options.maxOutputBytes);
      }
    }
  }

  const int status = child.reap();
  if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  result.standardOutput = std::move(streams[0].bytes);
  result.standardError = std::move(streams[1].bytes);
  result.outputTruncated = streams[0].truncated || streams[1].truncated;
  return result;
}

void endChildSessions(double graceSeconds) {
  LiveChildren& children = live();
  // Held to the end: no child is reaped (so no group id can be reused) and none started.
  std::lock_guard lock(children.mutex);
  children.ending = true;
  for (pid_t group : children.groups) {
    ::kill(-group, SIGTERM);
    ::kill(-group, SIGCONT);
  }

  std::vector<FileDescriptor> pidfds;
  for (pid_t group : children.groups) {
    const long fd = ::syscall(SYS_pidfd_open, group, 0);
    pidfds.emplace_back(fd >= 0 ? static_cast<int>(fd) : -1);
  }
  const double deadline = monotonicSeconds() + std::max(0.0, graceSeconds);
  for (;;) {
    std::vector<pollfd> waiting;
    bool unwatched = false;  // a child without a pidfd is looked at again soon
    for (size_t i = 0; i < children.groups.size(); ++i) {
      if (exited(children.groups[i])) continue;
      if (pidfds[i].isOpen()) {
        waiting.push_back(pollfd{pidfds[i].get(), POLLIN, 0});
      } else {
        unwatched = true;
      }
    }
    const double now = monotonicSeconds();
    if ((waiting.empty() && !unwatched) || now >= deadline) break;
    int timeout = pollMilliseconds(deadline - now);
    if (unwatched) timeout = std::min(timeout, 10);
    if (::poll(waiting.data(), waiting.size(), timeout) < 0 && errno != EINTR) break;
  }
  for (pid_t group : children.groups) ::kill(-group, SIGKILL);

  for (const std::filesystem::path& folder : children.folders) {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }
}

TemporaryFolder::TemporaryFolder(std::string_view prefix) {
  const std::filesystem::path parent = std::filesystem::temp_directory_path();
  std::filesystem::create_directories(parent);
  std::filesystem::path folder = parent / (std::string(prefix) + newUUID());
  // Made and listed in one step, so that a shutdown removes every folder.
  LiveChildren& children = live();
  std::lock_guard lock(children.mutex);
  if (children.ending) {
    throw std::filesystem::filesystem_error("the program is ending", folder,
                                            std::make_error_code(std::errc::operation_canceled));
  }
  if (::mkdir(folder.c_str(), 0700) != 0) {
    throw std::filesystem::filesystem_error("cannot make the temporary folder", folder,
                                            std::error_code(errno, std::generic_category()));
  }
  children.folders.push_back(folder);
  path_ = std::move(folder);
}

TemporaryFolder::~TemporaryFolder() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
  LiveChildren& children = live();
  std::lock_guard lock(children.mutex);
  erase(children.folders, path_);
}

}  // namespace drovi
