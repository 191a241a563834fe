/*
 * Runs the call through std::async and, once patience runs out, keeps opening and closing the
 * pipes for writing until it returns.
 */
#include "support/pipe_waits.h"

#include <fcntl.h>
#include <unistd.h>

#include <future>

namespace drovi::test {

bool returnsWithoutWaitingOnPipes(const std::function<void()>& call, const std::vector<std::filesystem::path>& pipes,
                                  std::chrono::seconds patience) {
  std::future<void> running = std::async(std::launch::async, call);
  if (running.wait_for(patience) == std::future_status::ready) {
    running.get();
    return true;
  }
  while (running.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
    for (const std::filesystem::path& pipe : pipes) {
      // O_NONBLOCK makes the open fail at once when no reader is there, so this loop cannot itself
      // hang.
      const int fd = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) ::close(fd);
    }
  }
  running.get();
  return false;
}

}  // namespace drovi::test
