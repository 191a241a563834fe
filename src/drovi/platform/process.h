#pragma once
// Child processes with pipes, and fresh private temporary folders.
//
// `runProcess` starts one program with an argument vector (never through a shell), waits
// for it to end and returns what it printed. The child:
//   - gets standard input from /dev/null and one pipe each for standard output and error;
//   - runs in a process group of its own (or, on request, a session of its own), so the
//     watchdog can end it with its helpers;
//   - starts with the default action for the signals a parent may have ignored
//     (SIGPIPE, SIGINT, SIGQUIT, SIGHUP, SIGTERM) and an empty signal mask.
// Both pipes are drained at the same time with poll(), so a child that fills one cannot
// block. Once the watchdog time has passed the group is sent SIGTERM, and SIGKILL after
// the grace period. Reading stops when the child has exited and both pipes are closed,
// or at the latest one grace period after the child exited: helpers left behind that
// still hold the pipes are then killed with the group, so a stray grandchild can never
// keep the caller waiting.
//
// Every child that `runProcess` has started and not yet reaped, and every `TemporaryFolder`
// that exists, is known process-wide, so that a program ending on a signal can end the
// children's groups and remove the folders (`endChildSessions`) instead of leaving them
// behind, unwatched.
//
// Thread safety: `runProcess` may run on many threads at once; each call owns its child,
// pipes and descriptors (all opened close-on-exec, so concurrent spawns never leak them
// into each other's children). Failure: a child that cannot be started raises
// `ProcessStartError`; everything after a successful start is reported in the result.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace drovi {

// The longest single argument or environment entry Linux passes to a new program
// (MAX_ARG_STRLEN, 32 pages of 4 KiB, counting the terminating NUL byte).
inline constexpr size_t kMaxArgumentBytes = 128 * 1024;

struct ProcessOptions {
  // The arguments after the program's own path (argv[1] onwards), passed verbatim.
  std::vector<std::string> arguments;
  // The child's whole environment as "NAME=value" entries; absent inherits this process's.
  std::optional<std::vector<std::string>> environment;
  // The child's working folder; empty keeps this process's.
  std::filesystem::path workingFolder;
  // Watchdog: seconds after the start at which the group is sent SIGTERM; 0 or less: none.
  double timeoutSeconds = 900;
  // Seconds between SIGTERM and SIGKILL, and the longest wait for the pipes to close
  // after the child exited.
  double graceSeconds = 2;
  // At most this many bytes are kept of each stream; the rest is read and dropped.
  size_t maxOutputBytes = size_t{64} * 1024 * 1024;
  // Start the child in a session of its own, without a controlling terminal, instead of
  // only a process group of its own. An interactive shell needs this: in a background
  // group of the caller's terminal it would stop itself waiting to take the terminal over.
  bool newSession = false;
};

struct ProcessResult {
  int exitCode = 0;              // the exit status when the child exited normally, else 0
  int signal = 0;                // the signal that ended the child, 0 when it exited normally
  std::string standardOutput;    // raw bytes, at most maxOutputBytes
  std::string standardError;     // raw bytes, at most maxOutputBytes
  bool timedOut = false;         // the watchdog fired
  bool outputTruncated = false;  // a stream was longer than maxOutputBytes

  // The termination status as one number: the exit status, or the signal's number.
  int status() const { return signal != 0 ? signal : exitCode; }
};

// The child could not be started. what() is the system's description of the error
// (strerror), for example "No such file or directory" or "Argument list too long".
class ProcessStartError : public std::runtime_error {
 public:
  explicit ProcessStartError(int errorNumber);
  int errorNumber() const { return errorNumber_; }

 private:
  int errorNumber_;
};

// Runs `program` (a path; no search along PATH) to its end as described above. Throws
// ProcessStartError when it cannot be started, including when one argument or environment
// entry is longer than the system allows (E2BIG, checked before starting) or holds a NUL
// byte, which would silently cut it short (EINVAL).
ProcessResult runProcess(const std::string& program, const ProcessOptions& options);

// For a program that is about to end (on SIGINT, SIGTERM or SIGHUP): sends SIGTERM and
// SIGCONT (a stopped child must see its SIGTERM) to the group of every child `runProcess`
// has started and not yet reaped; waits until each of those children has exited, at most
// `graceSeconds`; sends SIGKILL to every one of those groups, so that helpers left behind
// go too; then removes every `TemporaryFolder` that exists. From then on the process is
// taken to be ending: a thread that would start a child, or that comes back from one,
// waits for the end of the process instead, so no caller goes on to act on a tool that was
// cut off, and no new folder can be made. Call it once, then end the process.
void endChildSessions(double graceSeconds);

// This process's environment as "NAME=value" entries, in order.
std::vector<std::string> currentEnvironment();

// A new folder in the system's temporary folder (TMPDIR, else /tmp) named `prefix`
// followed by a new upper-case UUID, made with mode 0700 (private to the user); missing
// parents are made first. The destructor removes it with everything inside, ignoring
// failures. Not copyable or movable: it owns the folder.
class TemporaryFolder {
 public:
  // Throws std::filesystem::filesystem_error when the folder cannot be made (also once
  // endChildSessions has run: the process is ending).
  explicit TemporaryFolder(std::string_view prefix);
  ~TemporaryFolder();
  TemporaryFolder(const TemporaryFolder&) = delete;
  TemporaryFolder& operator=(const TemporaryFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace drovi
