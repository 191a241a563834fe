/*
 * Pins the default usage ceilings per pool and window, the exact JSON form of the record, and the
 * texts that name the pools. Reading the object is all or nothing.
 */
#include "drovi/records/claude_share.h"

#include <gtest/gtest.h>

namespace drovi {
namespace {

TEST(ClaudeShare, CeilingsByPoolAndWindowAndTheStrictObjectForm) {
  ClaudeShare share;
  EXPECT_EQ(share.ceiling(ClaudePool::Shared, false), 4.0);
  EXPECT_EQ(share.ceiling(ClaudePool::Shared, true), 30.0);
  EXPECT_EQ(share.ceiling(ClaudePool::Fable, false), 8.0);
  EXPECT_EQ(share.ceiling(ClaudePool::Fable, true), 40.0);
  // Only the weekly Fable ceiling moves to 27; the five-hour one stays at 8.
  share.set(ClaudePool::Fable, true, 27.0);
  EXPECT_EQ(share.fableWeek, 27.0);
  EXPECT_EQ(share.fable5h, 8.0);

  EXPECT_EQ(share.toJSON().text(), R"({"fable5h":8,"fableWeek":27,"shared5h":4,"sharedWeek":30})");
  EXPECT_EQ(ClaudeShare::fromJSON(share.toJSON()), share);
  // Unknown members are ignored, and the positional order is shared5h, sharedWeek, fable5h,
  // fableWeek, unlike the name-sorted text.
  EXPECT_EQ(ClaudeShare::fromJSON(
                JSONValue::parse(R"({"shared5h":1.5,"sharedWeek":2,"fable5h":3,"fableWeek":4,"other":true})")),
            (ClaudeShare{1.5, 2, 3, 4}));
  // A missing, textual or null ceiling rejects the whole object instead of falling back to that
  // ceiling's default.
  for (const char* bad :
       {R"({"shared5h":1,"sharedWeek":2,"fable5h":3})", R"({"shared5h":1,"sharedWeek":2,"fable5h":3,"fableWeek":"4"})",
        R"({"shared5h":1,"sharedWeek":2,"fable5h":3,"fableWeek":null})", "[1,2,3,4]"}) {
    EXPECT_FALSE(ClaudeShare::fromJSON(JSONValue::parse(bad))) << bad;
  }
  EXPECT_EQ(toText(ClaudePool::Fable), "fable");
  EXPECT_EQ(toText(ClaudePool::Shared), "shared");
  for (ClaudePool pool : kAllClaudePools) EXPECT_EQ(claudePoolFromText(toText(pool)), pool);
  for (const char* other : {"Shared", "FABLE", "fable ", "Fable", ""}) {
    EXPECT_EQ(claudePoolFromText(other), std::nullopt) << other;
  }
  EXPECT_EQ(title(ClaudePool::Shared), "Haiku \u00B7 Sonnet \u00B7 Opus");
}

}  // namespace
}  // namespace drovi
