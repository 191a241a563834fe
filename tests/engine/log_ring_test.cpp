/*
 * Checks that a log ring stamps lines from its clock, keeps the newest 300, and returns those
 * after a given time oldest first, with a hand-driven clock making the stamps exact.
 */
#include "drovi/engine/log_ring.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "support/fake_clock.h"

namespace drovi {
namespace {

TEST(LogRing, KeepsTheNewest300Lines) {
  test::FakeClock clock(1000);
  LogRing ring(clock);
  for (int i = 0; i < 305; ++i) {
    clock.advance(1);
    ring.append("line " + std::to_string(i));
  }
  EXPECT_EQ(ring.size(), 300u);
  // Lines 5 to 304 remain; since() gives the newest 40 of them.
  const auto lines = ring.since(0);
  ASSERT_EQ(lines.size(), 40u);
  EXPECT_EQ(lines.front().line, "line 265");
  EXPECT_EQ(lines.back().line, "line 304");
  EXPECT_EQ(lines.back().at, 1305);
}

TEST(LogRing, SinceIsStrictlyAfterAndOldestFirst) {
  test::FakeClock clock(100);
  LogRing ring(clock);
  ring.append("a");
  clock.advance(1);
  ring.append("b");
  ring.append("c");
  clock.advance(1);
  ring.append("d");
  const auto lines = ring.since(101);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], (LogLine{102, "d"}));
  // 100.5 falls between a at 100 and b at 101, so b, c and d all qualify.
  const auto fromB = ring.since(100.5);
  ASSERT_EQ(fromB.size(), 3u);
  EXPECT_EQ(fromB[0].line, "b");
  EXPECT_EQ(fromB[2].line, "d");
  EXPECT_TRUE(ring.since(102).empty());
}

TEST(LogRing, SinceSkipsOlderLinesBetweenNewerOnesAfterAClockStepBack) {
  test::FakeClock clock(200);
  LogRing ring(clock);
  ring.append("new");
  clock.set(50);
  ring.append("stepped back");
  clock.set(300);
  ring.append("newest");
  // Stamps run 200, 50, 300 in append order, so a backward search that ended at the first old line
  // would lose "new".
  const auto lines = ring.since(100);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].line, "new");
  EXPECT_EQ(lines[1].line, "newest");
}

TEST(LogRing, ConcurrentAppendsAllCountUpToCapacity) {
  LogRing ring;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&ring] {
      for (int i = 0; i < 100; ++i) ring.append("x");
    });
  }
  // Joining first ensures all 400 appends are done before size() is read, and that no thread
  // outlives the ring it references.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(ring.size(), 300u);
}

}  // namespace
}  // namespace drovi
