/*
 * Checks how named background tasks start, fail, stop and are waited for. Each test holds its
 * tasks at a known point with a flag, a latch or a join, so the counts it then reads do not depend
 * on thread timing.
 */
#include "drovi/engine/background_tasks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <latch>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace drovi {
namespace {

TEST(BackgroundTasks, DestructionStopsAndJoinsRunningTasks) {
  std::atomic<bool> started{false};
  std::atomic<bool> sawStop{false};
  {
    BackgroundTasks tasks;
    ASSERT_TRUE(tasks.start("waiter", [&](std::stop_token stop) {
      started = true;
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock<std::mutex> lock(m);
      // The predicate is always false, so only a stop request ends this wait; without one, the
      // join would hang.
      cv.wait(lock, stop, [] { return false; });
      sawStop = stop.stop_requested();
    }));
    while (!started) std::this_thread::yield();
    EXPECT_EQ(tasks.running(), 1u);
  }
  // The task ran to its end before the owner was gone.
  EXPECT_TRUE(sawStop);
}

TEST(BackgroundTasks, ReportsAFailedTaskAndRefusesWorkAfterStopping) {
  // The mutex and list are declared before the owner, so they outlive the threads whose error
  // callback uses them.
  std::mutex m;
  std::vector<std::string> errors;
  BackgroundTasks tasks([&](const std::string& name, const std::string& what) {
    std::lock_guard<std::mutex> guard(m);
    errors.push_back(name + ": " + what);
  });
  ASSERT_TRUE(tasks.start("maps", [](std::stop_token) { throw std::runtime_error("no network"); }));
  std::atomic<int> ran{0};
  for (int i = 0; i < 20; ++i) tasks.start("count", [&](std::stop_token) { ++ran; });
  tasks.stopAndJoin();
  // The counting tasks ignore their stop token, so all 20 increments are in once the join returns.
  EXPECT_EQ(ran.load(), 20);
  EXPECT_EQ(tasks.running(), 0u);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], "maps: no network");
  EXPECT_FALSE(tasks.start("late", [&](std::stop_token) { ++ran; }));
  tasks.stopAndJoin();
  EXPECT_EQ(ran.load(), 20);
}

TEST(BackgroundTasks, WaitForReturnsOnceTheNamedTasksHaveFinished) {
  BackgroundTasks tasks;
  tasks.waitFor("idle");  // nothing of that name runs
  std::latch release(1);
  std::atomic<int> finished{0};
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(tasks.start("maps", [&](std::stop_token) {
      release.wait();
      ++finished;
    }));
  }
  // Another name does not wait for the blocked tasks.
  tasks.waitFor("other");
  EXPECT_EQ(finished, 0);
  // One count opens the latch for good, releasing both tasks.
  release.count_down();
  tasks.waitFor("maps");
  EXPECT_EQ(finished, 2);
  EXPECT_EQ(tasks.running(), 0u);
}

}  // namespace
}  // namespace drovi
