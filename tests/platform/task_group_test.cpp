// TaskGroup: the bound on children running at once, completion order, results by index,
// errors, and the wait for every child at the end.
#include "drovi/platform/task_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <future>
#include <stdexcept>
#include <string>
#include <vector>

namespace drovi {
namespace {

TEST(TaskGroupTest, NeverRunsMoreChildrenThanTheLimitAndReachesIt) {
  // Children meet in pairs at a barrier: with a limit of 2 every pair runs side by side (a
  // group that ran them one at a time would never get past the barrier), and the count of
  // children inside never passes 2.
  std::barrier<> pair(2);
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  TaskGroup<int> group(2);
  for (int i = 0; i < 8; ++i) {
    group.add([&, i] {
      const int now = ++inside;
      int seen = most.load();
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      pair.arrive_and_wait();
      --inside;
      return i;
    });
  }
  EXPECT_EQ(group.results(), (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(most.load(), 2);
}

TEST(TaskGroupTest, NextHandsChildrenBackInTheOrderTheyFinish) {
  // The first child waits until the second has finished.
  std::promise<void> secondDone;
  std::shared_future<void> released = secondDone.get_future().share();
  TaskGroup<std::string> group(2);
  EXPECT_EQ(group.add([released] {
    released.wait();
    return std::string("first");
  }),
            0u);
  EXPECT_EQ(group.add([] { return std::string("second"); }), 1u);

  auto finished = group.next();
  ASSERT_TRUE(finished);
  EXPECT_EQ(finished->index, 1u);
  EXPECT_EQ(finished->value, "second");
  secondDone.set_value();
  finished = group.next();
  ASSERT_TRUE(finished);
  EXPECT_EQ(finished->index, 0u);
  EXPECT_EQ(finished->value, "first");
  EXPECT_FALSE(group.next());
  EXPECT_TRUE(group.results().empty());
}

TEST(TaskGroupTest, ResultsComeInTheOrderAddedWhateverTheOrderOfFinishing) {
  // Each child waits for the one added after it, so they finish last to first.
  constexpr int kChildren = 4;
  std::vector<std::promise<void>> done(kChildren);
  std::vector<std::shared_future<void>> after;
  for (auto& p : done) after.push_back(p.get_future().share());
  TaskGroup<int> group(kChildren);
  for (int i = 0; i < kChildren; ++i) {
    group.add([&, i] {
      if (i + 1 < kChildren) after[i + 1].wait();
      done[i].set_value();
      return i * 10;
    });
  }
  EXPECT_EQ(group.results(), (std::vector<int>{0, 10, 20, 30}));
}

TEST(TaskGroupTest, AChildsExceptionReachesTheCallerAndSparesTheOthers) {
  TaskGroup<int> group(1);
  group.add([] { return 1; });
  group.add([]() -> int { throw std::runtime_error("child failed"); });
  group.add([] { return 3; });
  std::vector<int> values;
  std::vector<std::string> errors;
  for (;;) {
    try {
      auto finished = group.next();
      if (!finished) break;
      values.push_back(finished->value);
    } catch (const std::runtime_error& error) {
      errors.push_back(error.what());
    }
  }
  EXPECT_EQ(values, (std::vector<int>{1, 3}));  // a limit of 1 runs them in the order added
  EXPECT_EQ(errors, (std::vector<std::string>{"child failed"}));

  TaskGroup<int> all(3);
  all.add([] { return 1; });
  all.add([]() -> int { throw std::runtime_error("second"); });
  all.add([]() -> int { throw std::runtime_error("third"); });
  try {
    all.results();
    FAIL() << "results() should rethrow";
  } catch (const std::runtime_error& error) {
    EXPECT_EQ(std::string(error.what()), "second");  // the first failure by index
  }
}

TEST(TaskGroupTest, TheEndOfTheGroupWaitsForEveryChildQueuedOrRunning) {
  std::atomic<int> ran{0};
  {
    TaskGroup<int> group(2);
    for (int i = 0; i < 10; ++i) {
      group.add([&ran] { return ++ran; });
    }
  }
  EXPECT_EQ(ran.load(), 10);
}

}  // namespace
}  // namespace drovi
