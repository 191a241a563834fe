/*
 * Starts programs as child processes for the tests and collects what they print. runProgram() runs
 * a child to its end under a time limit, while CliProcess leaves it running so that a test can
 * read line by line, fill its output pipe or kill it. Both start the child through spawnChild(),
 * read its pipes with poll() and readReady(), and collect its end with reap(). The child leads a
 * process group of its own, so a signal to the negative pid also reaches processes it started that
 * stay in that group. Once wait() has collected the child, neither kill() nor the destructor sends
 * a signal.
 */
#include "support/cli_runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <utility>

extern char** environ;

namespace drovi::test {

namespace {

// Starts from this process's own environment, removes names and then adds the given ones, so a
// name in both options ends up set. Going through a map keeps each name once.
std::vector<std::string> childEnvironment(const CliOptions& options) {
  std::map<std::string, std::string> vars;
  for (char** entry = environ; entry && *entry; ++entry) {
    const std::string text = *entry;
    const size_t eq = text.find('=');
    // Only the first "=" splits an entry: "A=b=c" gives the value "b=c". An entry without one
    // cannot be carried over as name and value and is dropped.
    if (eq == std::string::npos) continue;
    vars[text.substr(0, eq)] = text.substr(eq + 1);
  }
  for (const std::string& name : options.unsetEnv) vars.erase(name);
  for (const auto& [name, value] : options.env) vars[name] = value;
  std::vector<std::string> result;
  result.reserve(vars.size());
  for (const auto& [name, value] : vars) result.push_back(name + "=" + value);
  return result;
}

// The pointers lead into the strings of `texts`, which must stay alive and unchanged while they
// are used. The closing null marks the end of the list for posix_spawn.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> result;
  for (std::string& text : texts) result.push_back(text.data());
  result.push_back(nullptr);
  return result;
}

// Starts `path` with `args`: standard input from /dev/null, standard output and error on
// the given descriptors, in a session of its own (so in a process group of its own and
// without a controlling terminal, whether or not the tests run at one), SIGPIPE and the
// stop signals at their default actions (as a shell starts a command in the foreground,
// even when this process was started in the background with SIGINT ignored).
pid_t spawnChild(const std::string& path, const std::vector<std::string>& args, const CliOptions& options, int outFd,
                 int errFd) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // The duplicates at 1 and 2 lose the close-on-exec flag, while the pipe descriptors themselves
  // keep it and vanish in the new program. The child therefore holds each write end only as its
  // standard output or error.
  posix_spawn_file_actions_adddup2(&actions, outFd, 1);
  posix_spawn_file_actions_adddup2(&actions, errFd, 2);
  if (!options.workingFolder.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.workingFolder.c_str());
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGINT, SIGQUIT, SIGTERM, SIGHUP}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  // The set of signals above has no effect unless its flag is given here.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> argvTexts{path};
  argvTexts.insert(argvTexts.end(), args.begin(), args.end());
  // These strings are complete before pointers to them are taken, and they live until posix_spawn
  // has returned.
  std::vector<std::string> envTexts = childEnvironment(options);
  std::vector<char*> argv = pointers(argvTexts);
  std::vector<char*> envp = pointers(envTexts);

  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, path.c_str(), &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // posix_spawn returns the error number instead of setting errno, which is why `spawned` is what
  // gets turned into text.
  if (spawned != 0) throw std::runtime_error("cannot start " + path + ": " + std::strerror(spawned));
  return pid;
}

// Blocks until the child has ended and starts again when a signal interrupts the wait. A normal
// end fills the exit status, a death by signal fills the signal number.
void reap(pid_t pid, CliResult& result) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) result.exitStatus = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
}

// Reads what is there of `fd` into `sink` after poll() said it is ready; false at its end.
bool readReady(int fd, std::string& sink) {
  char buffer[65536];
  // One read for each poll() result: it returns what is there, up to 64 KiB, whereas a second read
  // could block on an empty pipe.
  const ssize_t n = ::read(fd, buffer, sizeof buffer);
  if (n > 0) {
    sink.append(buffer, static_cast<size_t>(n));
    return true;
  }
  // An interrupted read or one that finds nothing is not the end, so the caller keeps the
  // descriptor open. Zero bytes or another error is.
  return n < 0 && (errno == EINTR || errno == EAGAIN);
}

constexpr size_t kPage = 4096;

}  // namespace

CliResult runCli(const std::vector<std::string>& args, const CliOptions& options) {
  return runProgram(DROVI_CLI_PATH, args, options);
}

CliResult runProgram(const std::string& path, const std::vector<std::string>& args, const CliOptions& options) {
  int outPipe[2], errPipe[2];
  if (::pipe2(outPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe: " + std::string(std::strerror(errno)));
  FileDescriptor outRead(outPipe[0]), outWrite(outPipe[1]);
  if (::pipe2(errPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe: " + std::string(std::strerror(errno)));
  FileDescriptor errRead(errPipe[0]), errWrite(errPipe[1]);
  const pid_t pid = spawnChild(path, args, options, outWrite.get(), errWrite.get());
  // This process must give up its write ends; while one is open, the reads below would never see
  // the end of the output.
  outWrite.close();
  errWrite.close();

  CliResult result;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(options.timeoutSeconds);
  while (outRead.isOpen() || errRead.isOpen()) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      // The negative pid addresses the whole group. Killing only the child could leave a process
      // it started running.
      result.timedOut = true;
      ::kill(-pid, SIGKILL);
      break;
    }
    // poll() skips an entry with a negative descriptor, so a pipe that is already closed can stay
    // in the array and the loop waits for the other one.
    pollfd fds[2] = {{outRead.get(), POLLIN, 0}, {errRead.get(), POLLIN, 0}};
    const int ready = ::poll(fds, 2, static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    FileDescriptor* sources[2] = {&outRead, &errRead};
    std::string* sinks[2] = {&result.out, &result.err};
    for (int i = 0; i < 2; ++i) {
      // A hang-up counts as ready too, because the read that follows fetches any remaining text or
      // finds the end.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      if (!readReady(fds[i].fd, *sinks[i])) sources[i]->close();
    }
  }
  reap(pid, result);
  return result;
}

// ---- CliProcess ----------------------------------------------------------------------------------

CliProcess::CliProcess(const std::vector<std::string>& args, const CliOptions& options) {
  int outPipe[2], errPipe[2];
  if (::pipe2(outPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe: " + std::string(std::strerror(errno)));
  FileDescriptor outRead(outPipe[0]), outWrite(outPipe[1]);
  if (::pipe2(errPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe: " + std::string(std::strerror(errno)));
  FileDescriptor errRead(errPipe[0]), errWrite(errPipe[1]);
  // Sixteen pages, whatever the system's default: fillOutputLeaving counts on whole pages.
  if (::fcntl(outRead.get(), F_SETPIPE_SZ, static_cast<int>(16 * kPage)) < 0) {
    throw std::runtime_error("F_SETPIPE_SZ: " + std::string(std::strerror(errno)));
  }
  pid_ = spawnChild(options.program.empty() ? std::string(DROVI_CLI_PATH) : options.program, args, options,
                    outWrite.get(), errWrite.get());
  // The members take over the read ends only after the child has started. The write ends stay in
  // local objects whose life ends with the constructor.
  out_ = std::move(outRead);
  err_ = std::move(errRead);
}

// Covers a test that ends early, for example on a failed assertion: the child's group is killed
// and the child collected, so no process or zombie is left over.
CliProcess::~CliProcess() {
  if (!reaped_ && pid_ > 0) {
    ::kill(-pid_, SIGKILL);
    CliResult ignored;
    reap(pid_, ignored);
  }
}

// Never waits: poll() gets a timeout of 0. Text that an earlier readLine() read beyond its line
// comes first.
std::string CliProcess::readAvailable() {
  while (out_.isOpen()) {
    pollfd fd{out_.get(), POLLIN, 0};
    if (::poll(&fd, 1, 0) <= 0 || !(fd.revents & (POLLIN | POLLHUP | POLLERR))) break;
    if (!readReady(out_.get(), pending_)) break;
    if (fd.revents & POLLHUP && !(fd.revents & POLLIN)) break;
  }
  std::string out;
  out.swap(pending_);
  return out;
}

// Waits without a time limit for a whole line. After "a\nb" and the end of output the calls give
// "a", then "b", then nothing, so a last line without a line feed is still returned.
std::optional<std::string> CliProcess::readLine() {
  while (true) {
    const size_t end = pending_.find('\n');
    if (end != std::string::npos) {
      std::string line = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      return line;
    }
    if (!out_.isOpen()) break;
    pollfd fd{out_.get(), POLLIN, 0};
    if (::poll(&fd, 1, -1) < 0 && errno != EINTR) break;
    if (!readReady(out_.get(), pending_)) break;
  }
  if (pending_.empty()) return std::nullopt;
  std::string line;
  line.swap(pending_);
  return line;
}

// The child's next write to standard output then finds no reader and raises SIGPIPE, which
// spawnChild() has put back to its default action of ending the process.
void CliProcess::closeOutput() { out_.close(); }

void CliProcess::fillOutputLeaving(size_t room) {
  if (!out_.isOpen() || room >= kPage) {
    throw std::invalid_argument("fillOutputLeaving: no output, or room of a page or more");
  }
  const int pages = ::fcntl(out_.get(), F_GETPIPE_SZ) / static_cast<int>(kPage);
  // A write end of its own open file, so that being non-blocking does not change the child's.
  const std::string self = "/proc/self/fd/" + std::to_string(out_.get());
  const FileDescriptor writer(::open(self.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
  if (!writer.isOpen()) throw std::runtime_error("open " + self + ": " + std::strerror(errno));
  // An empty pipe takes each page-sized write in a page of its own; the last page is left
  // `room` bytes short, and a line of the child is added to it only when it fits whole.
  const std::string page(kPage, '.');
  // With 16 pages and a room of 100, fifteen writes of 4096 bytes and one of 3996 leave 100 bytes
  // free. The pipe must be empty beforehand; otherwise the non-blocking writer comes up short and
  // this throws.
  for (int i = 0; i < pages; ++i) {
    const size_t size = i + 1 < pages ? kPage : kPage - room;
    if (::write(writer.get(), page.data(), size) != static_cast<ssize_t>(size)) {
      throw std::runtime_error("the output pipe was not empty or not of whole pages");
    }
  }
}

bool CliProcess::blockedWritingOutput() const {
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid_) + "/task";
  // With an error code the iteration does not throw when the process is already gone; there are
  // then no threads to look at and the answer is false.
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
    std::ifstream file(task.path() / "syscall");
    long number = -1;
    std::string fd;
    // The file starts with the number of the system call a thread waits in, followed by its
    // arguments in hexadecimal. A thread that is running shows a word instead of a number and is
    // skipped; "0x1" is standard output as the first argument of a write.
    if (!(file >> number >> fd)) continue;
    if ((number == SYS_write || number == SYS_writev) && fd == "0x1") return true;
  }
  return false;
}

void CliProcess::kill() {
  // After wait() the system may give the pid to another process, so no signal is sent any more.
  // Killing does not collect the child; wait() or the destructor still has to.
  if (!reaped_) ::kill(-pid_, SIGKILL);
}

CliResult CliProcess::wait() {
  CliResult result;
  // The result begins with text that was read but not yet handed out; lines already returned by
  // readLine() are not repeated in it.
  result.out.swap(pending_);
  // Both pipes are read together, since a child that fills one while only the other is being read
  // would block for ever. There is no time limit here.
  while (out_.isOpen() || err_.isOpen()) {
    pollfd fds[2] = {{out_.get(), POLLIN, 0}, {err_.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
    FileDescriptor* sources[2] = {&out_, &err_};
    std::string* sinks[2] = {&result.out, &result.err};
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      if (!readReady(fds[i].fd, *sinks[i])) sources[i]->close();
    }
  }
  reap(pid_, result);
  reaped_ = true;
  return result;
}

}  // namespace drovi::test
