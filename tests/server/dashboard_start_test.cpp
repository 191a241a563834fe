// drovi-dashboard stopped while it starts: a SIGTERM at a random early moment, from the first
// its own code can see on (a library preloaded into it, early_stop.c, sends the signal while
// the program's libraries are being initialised, before main, at once or from a thread some
// microseconds later, into main and the preparation), ends it cleanly with status 0, never by
// the signal's own default (status 143).
#include <signal.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/cli_fixture.h"
#include "support/cli_runner.h"

namespace drovi {
namespace {

class DashboardStart : public test::CliSandbox {};

TEST_F(DashboardStart, ASigtermAtAnyEarlyMomentEndsItWithStatusZero) {
  useFirstRunDb();
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<long> later(1, 10'000);
  std::vector<long> moments = {0};  // during the libraries' initialisation itself
  for (int i = 0; i < 11; ++i) moments.push_back(later(random));
  const char* sanitizer = std::getenv("ASAN_OPTIONS");
  for (const long microseconds : moments) {
    test::CliOptions start = options();
    start.env["LD_PRELOAD"] = DROVI_EARLY_STOP_PATH;
    start.env["DROVI_EARLY_STOP_MICROSECONDS"] = std::to_string(microseconds);
    // A sanitizer runtime linked as a shared library (g++) otherwise insists on coming first.
    start.env["ASAN_OPTIONS"] = std::string(sanitizer != nullptr ? sanitizer : "") + ":verify_asan_link_order=0";
    const test::CliResult ended = test::runProgram(DROVI_DASHBOARD_PATH, {"--db", dbPath(), "--port", "0"}, start);
    EXPECT_EQ(ended.signal, 0) << "SIGTERM " << microseconds << " us into the start ended it by signal";
    EXPECT_EQ(ended.exitStatus, 0) << "SIGTERM " << microseconds << " us into the start\n" << ended.err;
  }
}

}  // namespace
}  // namespace drovi
