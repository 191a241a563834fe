// The failure lines the programs write on standard error (startup's runMain and fail): one
// failure is one line, whatever line breaks the error text it quotes holds (a server's answer,
// a path), while a problem followed by its usage keeps its lines.
#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

#include "startup/startup.h"

namespace drovi::startup {
namespace {

struct Ended {
  int status = 0;
  std::string err;
};

Ended runCaptured(const std::function<int()>& work) {
  ::testing::internal::CaptureStderr();
  Ended ended;
  ended.status = runMain(work);
  ended.err = ::testing::internal::GetCapturedStderr();
  return ended;
}

TEST(FailureLine, AFailureIsOneLineWhateverItsErrorTextHolds) {
  const std::string answer = "the server answered 502:\n<html>\r\n  <body>Bad Gateway</body>\n</html>\n";
  const struct {
    const char* name;
    std::function<int()> work;
    int status;
    std::string err;
  } cases[] = {
      {"an error that reaches runMain", [&]() -> int { throw std::runtime_error(answer); }, 1,
       "Failed: the server answered 502: <html> <body>Bad Gateway</body> </html>\n"},
      {"a failure line a command writes", [&]() -> int { fail("Failed: " + answer); }, 1,
       "Failed: the server answered 502: <html> <body>Bad Gateway</body> </html>\n"},
      {"a path with a line separator and a line feed",
       []() -> int { fail("Failed: Cannot open the database at /tmp/a\u2028b\nc/drovi.sqlite: there is no folder"); },
       1, "Failed: Cannot open the database at /tmp/a b c/drovi.sqlite: there is no folder\n"},
      // Not a failure line: a problem and the usage line below it stay two lines.
      {"a problem and its usage",
       []() -> int { fail("ask needs the question text\nusage: drovi-cli ask TEXT [YYYY-MM-DD]"); }, 1,
       "ask needs the question text\nusage: drovi-cli ask TEXT [YYYY-MM-DD]\n"},
      {"a usage error", []() -> int { usageError("Unknown command: x", "usage: drovi-cli\n  more"); }, 2,
       "Unknown command: x\nusage: drovi-cli\n  more\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Ended ended = runCaptured(c.work);
    EXPECT_EQ(ended.status, c.status);
    EXPECT_EQ(ended.err, c.err);
  }
}

}  // namespace
}  // namespace drovi::startup
