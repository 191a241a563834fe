/*
 * Runs small shell scripts through runProcess and checks what comes back: both output streams, the
 * exit code or signal, the timeout and truncation flags, and the errno of a child that could not
 * start. The ProcessTest fixture writes the scripts into a scratch folder, so a test describes its
 * child in a few words of shell. Scripts that leave processes behind write their ids to a file,
 * which the test reads afterwards and checks with isRunning. The last test covers TemporaryFolder,
 * on which the fixture rests.
 */
#include "drovi/platform/process.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <cerrno>
#include <csignal>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace drovi {
namespace {

namespace fs = std::filesystem;

using test::readText;

// Whether a process still runs: /proc/<pid>/stat exists and its state is not zombie.
bool isRunning(const std::string& pidText) {
  if (pidText.empty()) return false;
  std::ifstream in("/proc/" + pidText + "/stat");
  if (!in) return false;
  std::string line;
  std::getline(in, line);
  // The command name stands in parentheses and may itself hold spaces or a closing parenthesis, so
  // the search runs from the end of the line. In "42 (a) b) S 1" the last one is at index 8 and
  // the state at index 10.
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

class ProcessTest : public ::testing::Test {
 protected:
  // Writes an executable /bin/sh script into the scratch folder and returns its path.
  std::string script(const std::string& name, const std::string& body) {
    const fs::path path = scratch_.path() / name;
    // The temporary stream closes at the end of this statement, which flushes the script; Linux
    // refuses to execute a file that is still open for writing (ETXTBSY).
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(path, fs::perms::owner_all);
    return path.string();
  }
  fs::path scratchFile(const std::string& name) const { return scratch_.path() / name; }

  TemporaryFolder scratch_{"drovi-process-test-"};
};

TEST_F(ProcessTest, RunsTheChildAsConfigured) {
  const fs::path work = scratchFile("work");
  fs::create_directory(work);
  struct Case {
    const char* name;
    std::string body;
    std::function<void(ProcessOptions&)> configure;
    std::string out;
    std::string err;
    int exitCode;
    int signal;
  };
  // The group and session cases let the shell split its own stat line at spaces, which needs a
  // command name without any, such as "case4". The last argument, at kMaxArgumentBytes - 1
  // characters, reaches the limit exactly with its closing NUL.
  const std::vector<Case> cases = {
      {"arguments reach the child verbatim, no shell in between", R"(for a in "$@"; do printf '[%s]\n' "$a"; done)",
       [](ProcessOptions& o) { o.arguments = {"two words", "", "$HOME", "'q'", "a;b|c", "*"}; },
       "[two words]\n[]\n[$HOME]\n['q']\n[a;b|c]\n[*]\n", "", 0, 0},
      {"exit status and both streams", "echo out; echo err >&2; exit 3", nullptr, "out\n", "err\n", 3, 0},
      {"a signal ends the child", "echo before; kill -KILL $$", nullptr, "before\n", "", 0, SIGKILL},
      {"standard input is the null device", "cat; readlink /proc/self/fd/0", nullptr, "/dev/null\n", "", 0, 0},
      {"the child leads its own process group",
       R"(read -r pid comm state ppid pgrp rest < /proc/$$/stat; [ "$pid" = "$pgrp" ] && echo leader)", nullptr,
       "leader\n", "", 0, 0},
      {"on request the child leads a session of its own, and so its process group",
       R"(read -r pid comm state ppid pgrp session rest < /proc/$$/stat; [ "$pid" = "$pgrp" ] && [ "$pid" = "$session" ] && echo leader)",
       [](ProcessOptions& o) { o.newSession = true; }, "leader\n", "", 0, 0},
      {"by default it stays in the caller's session",
       R"(read -r pid comm state ppid pgrp session rest < /proc/$$/stat; [ "$pid" != "$session" ] && echo member)",
       nullptr, "member\n", "", 0, 0},
      {"the environment given is the whole environment", R"(echo "${ONLY-unset} ${HOME-unset}")",
       [](ProcessOptions& o) { o.environment = std::vector<std::string>{"ONLY=1"}; }, "1 unset\n", "", 0, 0},
      {"the working folder", "pwd -P", [&](ProcessOptions& o) { o.workingFolder = work; },
       fs::canonical(work).string() + "\n", "", 0, 0},
      {"an argument just under the system's limit", R"(printf '%s\n' "${#1}")",
       [](ProcessOptions& o) { o.arguments = {std::string(kMaxArgumentBytes - 1, 'x')}; },
       std::to_string(kMaxArgumentBytes - 1) + "\n", "", 0, 0},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessOptions options;
    // Cases written with nullptr hold an empty std::function, and calling one would throw
    // std::bad_function_call.
    if (c.configure) c.configure(options);
    const ProcessResult r = runProcess(script("case" + std::to_string(index++), c.body), options);
    EXPECT_EQ(r.standardOutput, c.out);
    EXPECT_EQ(r.standardError, c.err);
    EXPECT_EQ(r.exitCode, c.exitCode);
    EXPECT_EQ(r.signal, c.signal);
    EXPECT_EQ(r.status(), c.signal != 0 ? c.signal : c.exitCode);
    EXPECT_FALSE(r.timedOut);
    EXPECT_FALSE(r.outputTruncated);
  }
}

TEST_F(ProcessTest, DrainsBothPipesWhileTheChildRuns) {
  // Far more than a pipe holds, first all on standard error: a reader that waited on
  // standard output alone would block forever.
  const std::string program = script("flood", "head -c 3000000 /dev/zero >&2; head -c 2000000 /dev/zero");
  const ProcessResult r = runProcess(program, {});
  EXPECT_EQ(r.standardError.size(), 3000000u);
  EXPECT_EQ(r.standardOutput.size(), 2000000u);
  EXPECT_EQ(r.exitCode, 0);
}

// The shell reaches "echo finished" only after the pipeline has written all 500000 bytes, so a
// reader that stopped at 1000 and left the pipe full would never see that line. The nine bytes on
// standard error fit the limit and come back whole.
TEST_F(ProcessTest, KeepsOnlyTheLimitButReadsToTheEnd) {
  ProcessOptions options;
  options.maxOutputBytes = 1000;
  const ProcessResult r =
      runProcess(script("long", "head -c 500000 /dev/zero | tr '\\0' a; echo finished >&2"), options);
  EXPECT_EQ(r.standardOutput, std::string(1000, 'a'));
  EXPECT_EQ(r.standardError, "finished\n");
  EXPECT_TRUE(r.outputTruncated);
  EXPECT_EQ(r.exitCode, 0);
}

TEST_F(ProcessTest, WatchdogEndsTheToolAndItsHelpers) {
  struct Case {
    const char* name;
    std::string body;
    int signal;
  };
  // Each tool starts a helper that ignores SIGTERM and writes its id into "helper.pid".
  const std::string helper =
      "(trap '' TERM; exec sleep 60) >/dev/null 2>&1 & echo $! > '" + scratchFile("helper.pid").string() + "'; ";
  // In the first case exec puts sleep in the shell's place with SIGTERM at its default action, so
  // that signal ends it. In the second the empty trap is inherited through fork and exec, so the
  // sleeps ignore SIGTERM as well and it takes SIGKILL.
  const std::vector<Case> cases = {
      {"a tool that stops on SIGTERM", helper + "echo partial; exec sleep 60", SIGTERM},
      {"a tool that ignores SIGTERM", "trap '' TERM; " + helper + "echo partial; sleep 60; sleep 60", SIGKILL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this the second case could read the id left by the first and pass on a helper long
    // gone.
    fs::remove(scratchFile("helper.pid"));
    ProcessOptions options;
    options.timeoutSeconds = 2;  // room for a loaded machine to start the tool and its helper
    options.graceSeconds = 0.3;
    const ProcessResult r = runProcess(script("slow", c.body), options);
    EXPECT_TRUE(r.timedOut);
    EXPECT_EQ(r.signal, c.signal);
    EXPECT_EQ(r.standardOutput, "partial\n");
    const std::string helperPid = readText(scratchFile("helper.pid"));
    // echo ends the id with a newline, which the substr calls below cut off. With an empty text
    // size() - 1 would wrap round, isRunning would get an empty id and answer false, and the check
    // would pass without a helper.
    ASSERT_FALSE(helperPid.empty());
    // SIGKILL reaches the helper at the end of the grace; give the kernel a moment (a minute
    // at most: a net against a survivor, not a timing check).
    for (int i = 0; i < 3000 && isRunning(helperPid.substr(0, helperPid.size() - 1)); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_FALSE(isRunning(helperPid.substr(0, helperPid.size() - 1)));
  }
}

// The background sleep inherits both pipes, so end of file does not come when the shell exits.
// runProcess has to return after the grace with what it has read and the shell's own exit code,
// without calling this a timeout.
TEST_F(ProcessTest, StopsReadingWhenAGrandchildHoldsThePipes) {
  const std::string body = "sleep 60 & echo $! > '" + scratchFile("stray.pid").string() + "'; echo done; echo note >&2";
  ProcessOptions options;
  options.graceSeconds = 0.3;
  const ProcessResult r = runProcess(script("stray", body), options);
  EXPECT_EQ(r.standardOutput, "done\n");
  EXPECT_EQ(r.standardError, "note\n");
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_FALSE(r.timedOut);
  const std::string strayPid = readText(scratchFile("stray.pid"));
  // Ended at the end of the grace; a minute at most for the kernel to finish it (a net, not a
  // timing check).
  for (int i = 0; i < 3000 && isRunning(strayPid.substr(0, strayPid.size() - 1)); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_FALSE(isRunning(strayPid.substr(0, strayPid.size() - 1)));
}

TEST_F(ProcessTest, ReportsWhyAChildCouldNotStart) {
  const std::string plain = scratchFile("plain.txt").string();
  std::ofstream(plain) << "not a program\n";
  const std::string echo = script("echo", "echo never");
  struct Case {
    const char* name;
    std::string program;
    std::vector<std::string> arguments;
    int errorNumber;
    const char* text;
  };
  // The explicit length 8 covers "cut", the NUL and "here" (3 + 1 + 4); without it std::string
  // would stop at the NUL and hold only "cut". One character fewer than kMaxArgumentBytes is
  // accepted in RunsTheChildAsConfigured.
  const std::vector<Case> cases = {
      {"missing program", scratchFile("missing").string(), {}, ENOENT, "No such file or directory"},
      {"file without execute permission", plain, {}, EACCES, "Permission denied"},
      {"one argument longer than the system allows",
       echo,
       {std::string(kMaxArgumentBytes, 'x')},
       E2BIG,
       "Argument list too long"},
      // The program would only get the text up to the NUL: refused rather than cut.
      {"an argument holding a NUL byte", echo, {"before", std::string("cut\0here", 8)}, EINVAL, "Invalid argument"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessOptions options;
    options.arguments = c.arguments;
    try {
      runProcess(c.program, options);
      ADD_FAILURE() << "started";
    } catch (const ProcessStartError& e) {
      EXPECT_EQ(e.errorNumber(), c.errorNumber);
      EXPECT_STREQ(e.what(), c.text);
    }
  }
}

TEST_F(ProcessTest, ConcurrentRunsKeepTheirOwnOutput) {
  const std::string program = script("id", R"(sleep 0.1; echo "$1"; echo "$1" >&2)");
  std::vector<std::thread> threads;
  // Sized before the threads start, so each thread writes its own element without a lock; growing
  // the vector later would move elements under them.
  std::vector<ProcessResult> results(8);
  for (size_t i = 0; i < results.size(); ++i) {
    threads.emplace_back([&, i] {
      ProcessOptions options;
      options.arguments = {std::to_string(i)};
      results[i] = runProcess(program, options);
    });
  }
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < results.size(); ++i) {
    EXPECT_EQ(results[i].standardOutput, std::to_string(i) + "\n");
    EXPECT_EQ(results[i].standardError, std::to_string(i) + "\n");
  }
}

TEST(TemporaryFolder, IsPrivateUniqueAndRemovedWithItsContent) {
  fs::path kept;
  {
    TemporaryFolder a("drovi-test-");
    TemporaryFolder b("drovi-test-");
    kept = a.path();
    EXPECT_NE(a.path(), b.path());
    EXPECT_EQ(a.path().parent_path(), fs::temp_directory_path());
    const std::string name = a.path().filename().string();
    // After the 11 characters of the prefix come 36 more, as in a UUID's text form of 32 hex
    // digits and 4 hyphens. The loop takes them with substr(11), so another prefix length needs
    // that number changed too.
    ASSERT_EQ(name.size(), std::string("drovi-test-").size() + 36);
    for (char ch : name.substr(11)) EXPECT_TRUE(ch == '-' || std::isdigit(ch) || (ch >= 'A' && ch <= 'F')) << name;
    struct stat st {};
    ASSERT_EQ(::stat(a.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    fs::create_directories(a.path() / "inner" / "deeper");
    std::ofstream(a.path() / "inner" / "deeper" / "file.txt") << "x";
  }
  // kept was copied out of the block because a is destroyed at its end, taking the folder with it.
  EXPECT_FALSE(fs::exists(kept));
}

}  // namespace
}  // namespace drovi
