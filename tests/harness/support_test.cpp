/*
 * Checks the test helpers against the real file system, environment and child processes, and the
 * fake clock against plain arithmetic. Each test builds its own helpers on the stack, so scope
 * ends drive the cleanup. The runner tests start system programs by absolute path and judge them
 * by the result struct, except for a program that does not exist, which must throw.
 */
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <fstream>

#include "support/cli_runner.h"
#include "support/env_guard.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"

namespace drovi::test {
namespace {

namespace fs = std::filesystem;

TEST(TempDir, IsFreshUnderTmpdirAndRemovedWithItsContents) {
  TempDir outer;
  EnvGuard env;
  // Declared after outer, env is destroyed first, while the directory TMPDIR names still exists.
  env.set("TMPDIR", outer.path().string());
  fs::path inner;
  {
    TempDir first, second;
    inner = first.path();
    EXPECT_NE(first.path(), second.path());
    EXPECT_EQ(first.path().parent_path(), outer.path());
    EXPECT_TRUE(fs::is_empty(first.path()));
    EXPECT_EQ(first.file("a.txt"), first.path() / "a.txt");
    fs::create_directories(first.path() / "sub" / "deeper");
    std::ofstream(first.path() / "sub" / "deeper" / "f.txt") << "x";
  }
  // The path was copied out of the block, and the nested file means that removing only an empty
  // directory would not pass.
  EXPECT_FALSE(fs::exists(inner));
}

TEST(FakeSleeper, RecordsEverySleepAndAdvancesItsClock) {
  FakeClock clock(1000);
  FakeSleeper sleeper(&clock);
  Sleeper& asInterface = sleeper;
  asInterface.sleep(3);
  asInterface.sleep(0);
  asInterface.sleep(12.5);
  asInterface.sleep(-1);
  EXPECT_EQ(sleeper.sleeps(), (std::vector<double>{3, 0, 12.5, -1}));
  // The negative sleep is recorded but adds nothing: 3 + 0 + 12.5 = 15.5, where a plain sum would
  // give 14.5. The clock moves by the same amount, from 1000 to 1015.5.
  EXPECT_DOUBLE_EQ(sleeper.total(), 15.5);
  EXPECT_DOUBLE_EQ(clock.now(), 1015.5);
  clock.set(5);
  clock.advance(2);
  EXPECT_DOUBLE_EQ(clock.now(), 7);
}

TEST(CliRunner, CapturesBothStreamsAndTheExitStatusSeparately) {
  const CliResult missing = runProgram("/bin/ls", {"/nonexistent-drovi-path"});
  EXPECT_EQ(missing.exitStatus, 2);
  EXPECT_EQ(missing.out, "");
  EXPECT_NE(missing.err.find("nonexistent-drovi-path"), std::string::npos);

  // Arguments travel as they are: no shell sees them.
  const CliResult echoed = runProgram("/bin/echo", {"a b", "$HOME", "*;"});
  EXPECT_EQ(echoed.exitStatus, 0);
  EXPECT_EQ(echoed.out, "a b $HOME *;\n");
}

TEST(CliRunner, AppliesEnvironmentChanges) {
  EnvGuard env;
  env.set("DROVI_RUNNER_KEEP", "kept");
  env.set("DROVI_RUNNER_DROP", "dropped");
  CliOptions options;
  options.env = {{"DROVI_RUNNER_NEW", "x=y"}, {"DROVI_RUNNER_KEEP", "replaced"}};
  options.unsetEnv = {"DROVI_RUNNER_DROP"};
  const CliResult run = runProgram("/usr/bin/env", {}, options);
  EXPECT_EQ(run.exitStatus, 0);
  // The newlines on both sides pin a whole line, so the value must arrive uncut after its own
  // equals sign.
  EXPECT_NE(run.out.find("\nDROVI_RUNNER_NEW=x=y\n"), std::string::npos);
  EXPECT_NE(run.out.find("\nDROVI_RUNNER_KEEP=replaced\n"), std::string::npos);
  EXPECT_EQ(run.out.find("DROVI_RUNNER_DROP"), std::string::npos);
}

TEST(CliRunner, KillsAChildThatOutlivesItsLimitAndReportsAMissingProgram) {
  CliOptions options;
  options.timeoutSeconds = 0.2;
  const CliResult hung = runProgram("/bin/sleep", {"60"}, options);
  EXPECT_TRUE(hung.timedOut);
  // A killed child has no exit status of its own, so -1 stands in and the signal tells how it
  // ended.
  EXPECT_EQ(hung.exitStatus, -1);
  EXPECT_EQ(hung.signal, SIGKILL);
  EXPECT_THROW(runProgram("/nonexistent/program", {}), std::runtime_error);
}

}  // namespace
}  // namespace drovi::test
