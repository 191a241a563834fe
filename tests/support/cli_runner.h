#pragma once
// Runs a program (by default the built drovi-cli) with an argv and no shell, its standard
// input from /dev/null, and captures standard output and standard error separately.
//
// The child gets this process's environment with the given changes, in a session of its
// own: the leader of its own process group, without a controlling terminal (as in CI) even
// when the tests run at one, and with SIGINT, SIGQUIT, SIGTERM, SIGHUP and SIGPIPE at their
// default actions even when this process ignores them. When it outlives the time limit the
// whole group is killed. Safe to call from several threads at once (each call has its own
// pipes), but the environment it copies is the process-wide one.

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "drovi/platform/file_descriptor.h"

namespace drovi::test {

struct CliOptions {
  std::map<std::string, std::string> env;  // set (or replace) these variables
  std::vector<std::string> unsetEnv;       // remove these variables
  std::string workingFolder;               // the child's current folder; empty: this process's
  double timeoutSeconds = 120;             // a safety net against a hung child, not a timing check
  std::string program;                     // CliProcess's program; empty: DROVI_CLI_PATH
};

struct CliResult {
  int exitStatus = -1;  // the exit status, or -1 when the child did not exit normally
  int signal = 0;       // the signal that ended the child, or 0
  bool timedOut = false;
  std::string out;
  std::string err;
};

// A drovi-cli run whose standard output the test reads line by line as it is written, and
// may close (as `drovi-cli ... | head -1` does) or keep full, so that the child stops in a
// write until the test lets it go on or kills it. Standard error is gathered at the end.
// The child is killed (its whole group) and reaped when the object goes without wait().
class CliProcess {
 public:
  // Starts DROVI_CLI_PATH (or options.program) with `args` as runCli does. Throws std::runtime_error when it
  // cannot be started.
  CliProcess(const std::vector<std::string>& args, const CliOptions& options = {});
  ~CliProcess();
  CliProcess(const CliProcess&) = delete;
  CliProcess& operator=(const CliProcess&) = delete;

  int pid() const { return pid_; }

  // Everything the child has written to standard output and the test has not read yet,
  // without waiting for more.
  std::string readAvailable();
  // The next whole line of standard output (without its line feed); none at the end of the
  // output. Waits for it.
  std::optional<std::string> readLine();
  // Closes the test's end of the output pipe: every later write of the child fails (EPIPE,
  // or SIGPIPE when the child does not ignore it).
  void closeOutput();

  // Fills the output pipe so that exactly `room` more bytes fit (room below 4096): the
  // child's next lines are taken while they fit, and the first that does not fit stops the
  // child in its write. The output must have been read to its end first, and the child
  // must not be writing meanwhile.
  void fillOutputLeaving(std::size_t room);
  // True while a thread of the child is stopped in a write to its standard output.
  bool blockedWritingOutput() const;

  // Ends the child with SIGKILL.
  void kill();
  // Waits for the child to end; the result holds the output not read yet and standard error.
  CliResult wait();

 private:
  int pid_ = -1;
  FileDescriptor out_;   // read end of standard output
  int outWriter_ = -1;   // a write end of the same pipe, of its own (non-blocking) open file
  FileDescriptor err_;   // read end of standard error
  std::string pending_;  // read from the output but not handed out yet
  bool reaped_ = false;
};

// Runs DROVI_CLI_PATH with `args` (not counting argv[0]).
CliResult runCli(const std::vector<std::string>& args, const CliOptions& options = {});

// Runs the program at `path` with `args` (not counting argv[0]). Throws std::runtime_error
// when it cannot be started.
CliResult runProgram(const std::string& path, const std::vector<std::string>& args, const CliOptions& options = {});

}  // namespace drovi::test
