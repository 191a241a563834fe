#pragma once
// Runs a program (by default the built drovi-cli) with an argv and no shell, its standard
// input from /dev/null, and captures standard output and standard error separately.
//
// The child gets this process's environment with the given changes, in its own process
// group; when it outlives the time limit the whole group is killed. Safe to call from
// several threads at once (each call has its own pipes), but the environment it copies
// is the process-wide one.

#include <map>
#include <string>
#include <vector>

namespace drovi::test {

struct CliOptions {
  std::map<std::string, std::string> env;  // set (or replace) these variables
  std::vector<std::string> unsetEnv;       // remove these variables
  double timeoutSeconds = 120;             // a safety net against a hung child, not a timing check
};

struct CliResult {
  int exitStatus = -1;  // the exit status, or -1 when the child did not exit normally
  int signal = 0;       // the signal that ended the child, or 0
  bool timedOut = false;
  std::string out;
  std::string err;
};

// Runs DROVI_CLI_PATH with `args` (not counting argv[0]).
CliResult runCli(const std::vector<std::string>& args, const CliOptions& options = {});

// Runs the program at `path` with `args` (not counting argv[0]). Throws std::runtime_error
// when it cannot be started.
CliResult runProgram(const std::string& path, const std::vector<std::string>& args,
                     const CliOptions& options = {});

}  // namespace drovi::test
