// How the process's stop request takes SIGINT and SIGTERM: the first is the program's to carry
// out once it has claimed stops; a second runs the quicker stop it has named (a server cutting
// the answers its stop lets finish), once; any other is left to the caller, which ends the
// process with the signal.
#include <gtest/gtest.h>

#include "startup/stop_request.h"

namespace drovi {
namespace {

TEST(StopRequestTest, ASecondStopRunsTheQuickerStopOnceAndAnyOtherIsTheCallers) {
  struct Case {
    const char* name;
    bool quickerNamed;
    bool secondTaken;  // what the second request answers
  };
  const Case cases[] = {{"a quicker stop named", true, true}, {"none named", false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    startup::StopRequest stop;
    int quicker = 0;
    EXPECT_FALSE(stop.request()) << "not claimed yet: the caller ends the process";
    EXPECT_FALSE(stop.already());
    stop.claim();
    if (c.quickerNamed) stop.whenRepeated([&quicker] { ++quicker; });
    EXPECT_TRUE(stop.request());
    EXPECT_TRUE(stop.already());
    stop.wait();  // recorded: returns at once
    EXPECT_EQ(quicker, 0) << "the first stop is the ordinary one";
    EXPECT_EQ(stop.request(), c.secondTaken);
    EXPECT_EQ(quicker, c.quickerNamed ? 1 : 0);
    EXPECT_FALSE(stop.request()) << "a third stop is the caller's: a hanging stop can still be interrupted";
    EXPECT_EQ(quicker, c.quickerNamed ? 1 : 0);
  }
}

// Once the program has finished its stop it takes the quicker one back: a later signal ends the
// process.
TEST(StopRequestTest, AQuickerStopTakenBackLeavesTheSecondToTheCaller) {
  startup::StopRequest stop;
  stop.claim();
  int quicker = 0;
  stop.whenRepeated([&quicker] { ++quicker; });
  EXPECT_TRUE(stop.request());
  stop.whenRepeated(nullptr);
  EXPECT_FALSE(stop.request());
  EXPECT_EQ(quicker, 0);
}

}  // namespace
}  // namespace drovi
