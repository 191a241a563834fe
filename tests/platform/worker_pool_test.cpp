// WorkerPool: an exception a job lets out reaches whoever waits for the pool, once, and spares
// the other jobs.
#include "drovi/platform/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>

namespace drovi {
namespace {

TEST(WorkerPoolTest, AJobsExceptionReachesTheNextWaitOnceAndSparesTheOtherJobs) {
  WorkerPool pool(2);
  std::atomic<int> ran{0};
  pool.submit([] { throw std::runtime_error("job failed"); });
  for (int i = 0; i < 5; ++i) pool.submit([&ran] { ++ran; });
  try {
    pool.wait();
    FAIL() << "wait() returned although a job failed";
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(std::string(error.what()), "job failed");
  }
  EXPECT_EQ(ran.load(), 5);
  pool.submit([&ran] { ++ran; });
  EXPECT_NO_THROW(pool.wait());  // handed over once
  EXPECT_EQ(ran.load(), 6);
}

}  // namespace
}  // namespace drovi
