// parallelFor: every iteration once on any thread count, the bound on threads, the wait for
// every thread before returning, and errors.
#include "drovi/platform/parallel_for.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <barrier>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "drovi/platform/system_info.h"

namespace drovi {
namespace {

TEST(ParallelForTest, RunsEveryIterationExactlyOnceOnAnyThreadCount) {
  for (std::size_t iterations : {0u, 1u, 5u, 16u, 1000u}) {
    for (std::size_t threads : {0u, 1u, 2u, 3u, 16u, 64u}) {
      SCOPED_TRACE(testing::Message() << iterations << " iterations on " << threads << " threads");
      std::vector<std::atomic<int>> calls(iterations);
      parallelFor(
          iterations, [&](std::size_t i) { calls[i].fetch_add(1); }, threads);
      for (std::size_t i = 0; i < iterations; ++i) EXPECT_EQ(calls[i].load(), 1) << "iteration " << i;
    }
  }
}

TEST(ParallelForTest, UsesUpToTheThreadCountAndNoMore) {
  // Four iterations meet at a barrier of four: they can only get past it when four threads run
  // them side by side. The calling thread is one of them.
  std::barrier<> meeting(4);
  std::mutex lock;
  std::set<std::thread::id> seen;
  parallelFor(
      4,
      [&](std::size_t) {
        {
          std::lock_guard<std::mutex> guard(lock);
          seen.insert(std::this_thread::get_id());
        }
        meeting.arrive_and_wait();
      },
      4);
  EXPECT_EQ(seen.size(), 4u);
  EXPECT_TRUE(seen.count(std::this_thread::get_id()));

  // One thread: everything on the caller.
  seen.clear();
  parallelFor(
      50,
      [&](std::size_t) {
        std::lock_guard<std::mutex> guard(lock);
        seen.insert(std::this_thread::get_id());
      },
      1);
  EXPECT_EQ(seen, std::set<std::thread::id>{std::this_thread::get_id()});
}

// Counts the helper threads that have ended: a thread-local object's destructor runs when its
// thread exits.
std::atomic<int> endedHelpers{0};
struct EndOfThread {
  bool used = false;
  ~EndOfThread() {
    if (used) endedHelpers.fetch_add(1);
  }
};
thread_local EndOfThread endOfThread;

TEST(ParallelForTest, EveryHelperThreadHasEndedWhenItReturns) {
  endedHelpers = 0;
  std::barrier<> meeting(3);
  const std::thread::id caller = std::this_thread::get_id();
  parallelFor(
      3,
      [&](std::size_t) {
        if (std::this_thread::get_id() != caller) endOfThread.used = true;
        meeting.arrive_and_wait();
      },
      3);
  EXPECT_EQ(endedHelpers.load(), 2);
}

TEST(ParallelForTest, RethrowsTheFirstErrorAndStartsNoFurtherIteration) {
  std::vector<int> ran;
  try {
    parallelFor(
        10,
        [&](std::size_t i) {
          ran.push_back(static_cast<int>(i));
          if (i == 3) throw std::runtime_error("iteration 3 failed");
        },
        1);
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "iteration 3 failed");
  }
  EXPECT_EQ(ran, (std::vector<int>{0, 1, 2, 3}));

  // On several threads the error still arrives, after every worker has finished.
  std::atomic<int> finished{0};
  EXPECT_THROW(parallelFor(
                   100,
                   [&](std::size_t i) {
                     if (i % 7 == 0) throw std::logic_error("bad iteration");
                     finished.fetch_add(1);
                   },
                   4),
               std::logic_error);
  EXPECT_LT(finished.load(), 100);
}

TEST(ParallelForTest, RangesCoverEveryIndexOnceInConsecutiveRuns) {
  struct Case {
    std::size_t count;
    std::size_t ranges;
    std::vector<std::pair<std::size_t, std::size_t>> expected;
  } cases[] = {
      {0, 4, {}},
      {10, 0, {{0, 10}}},
      {10, 1, {{0, 10}}},
      {10, 3, {{0, 4}, {4, 8}, {8, 10}}},
      {10, 4, {{0, 3}, {3, 6}, {6, 9}, {9, 10}}},
      {9, 4, {{0, 3}, {3, 6}, {6, 9}}},  // a fourth range would be empty
      {3, 8, {{0, 1}, {1, 2}, {2, 3}}},
  };
  for (const Case& c : cases) {
    std::mutex lock;
    std::set<std::pair<std::size_t, std::size_t>> seen;
    std::set<std::thread::id> threads;
    parallelForRanges(c.count, c.ranges, [&](std::size_t begin, std::size_t end) {
      std::lock_guard<std::mutex> guard(lock);
      seen.emplace(begin, end);
      threads.insert(std::this_thread::get_id());
    });
    const std::set<std::pair<std::size_t, std::size_t>> expected(c.expected.begin(), c.expected.end());
    EXPECT_EQ(seen, expected) << c.count << " in " << c.ranges;
    const std::set<std::thread::id> callerAlone = {std::this_thread::get_id()};
    if (c.expected.size() == 1) {
      EXPECT_EQ(threads, callerAlone);
    }
  }
}

TEST(ParallelForTest, ARangeThatThrowsReachesTheCallerOnceEveryRangeHasEnded) {
  // Every range waits for the others to start, so the one that throws does so while the
  // others still run on threads of their own; its error reaches the caller, not the end of
  // the process.
  for (const std::size_t failing : {std::size_t{0}, std::size_t{2}}) {
    std::barrier started(4);
    std::atomic<int> ended{0};
    try {
      parallelForRanges(400, 4, [&](std::size_t begin, std::size_t) {
        started.arrive_and_wait();
        if (begin / 100 == failing) throw std::runtime_error("range " + std::to_string(begin) + " failed");
        ended.fetch_add(1);
      });
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "range " + std::to_string(failing * 100) + " failed");
    }
    EXPECT_EQ(ended.load(), 3);
  }
}

TEST(SystemInfoProcessors, ActiveProcessorsFollowTheAffinityMask) {
  cpu_set_t original;
  ASSERT_EQ(sched_getaffinity(0, sizeof(original), &original), 0);
  EXPECT_EQ(activeProcessorCount(), static_cast<unsigned>(CPU_COUNT(&original)));
  int first = 0;
  while (!CPU_ISSET(first, &original)) ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
  EXPECT_EQ(activeProcessorCount(), 1u);
  ASSERT_EQ(sched_setaffinity(0, sizeof(original), &original), 0);
}

}  // namespace
}  // namespace drovi
