// The Claude routing: plans per tier over the two allowances, blocks after a limit, lowered
// ceilings and the routing's own usage rows.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "drovi/database/settings_store.h"
#include "drovi/engine/claude_routing.h"
#include "drovi/platform/time.h"
#include "engine/engine_fixture.h"
#include "support/test_sql.h"

namespace drovi {
namespace {

using test::EngineFixture;

constexpr std::string_view kHaiku = ClaudeBudget::haiku;
constexpr std::string_view kSonnet = ClaudeBudget::sonnet;
constexpr std::string_view kOpus = ClaudeBudget::opus;
constexpr std::string_view kFable = ClaudeBudget::fable;

class RoutingTest : public EngineFixture {
 protected:
  RoutingTest() : claude_(builtIn("claude-sub")) {}

  ProviderConfig claude_;
};

TEST_F(RoutingTest, PlansFollowTheTierAndTheLoadOfEachAllowance) {
  // The first model of each plan answers; plan() itself is covered with the allowance rules,
  // so here: which model the engine's routing asks first for each kind of job.
  struct Case {
    std::string model;
    std::string purpose;
    bool opusForecasts;
    std::string_view first;
  } cases[] = {
      {std::string(kHaiku), "forecast", false, kHaiku},  // the provider's cheap model: light
      {claude_.model, "triage", false, kHaiku},          // a light purpose
      {claude_.model, "forecast", false, kFable},        // standard
      {claude_.model, "questions", false, kFable},       // heavy
      {claude_.model, "forecast", true, kFable},         // heavy through the setting
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model + "/" + c.purpose);
    editSettings([&](EngineSettings& s) { s.opusForecasts = c.opusForecasts; });
    script_.answer(answer(100, 10));
    const LLMResponse response = engine().call(claude_, c.model, request(c.purpose));
    EXPECT_EQ(response.model, c.first);
    EXPECT_EQ(script_.models().back(), c.first);
  }
}

TEST_F(RoutingTest, WalksThePlanPastLimitsAndBlocksEachAllowanceItMet) {
  editSettings([](EngineSettings& s) { s.opusForecasts = true; });
  // Heavy ladder: Fable, Opus (below 60 % of the shared ceiling), Sonnet.
  script_.fail(LLMError::outOfUsage("You've hit your Fable limit · resets 11pm (UTC)"));
  script_.fail(LLMError::outOfUsage("You've hit your usage limit · resets 11pm (UTC)"));
  script_.answer(answer(1000, 200, 0.5));
  const LLMResponse response = engine().call(claude_, claude_.model, request("forecast"));
  EXPECT_EQ(script_.models(),
            (std::vector<std::string>{std::string(kFable), std::string(kOpus), std::string(kSonnet)}));
  EXPECT_EQ(response.model, kSonnet);
  const TimePoint at11 = *dates::makeTime({2023, 11, 14, 23, 0, 0}, "UTC");
  EXPECT_EQ(SettingsStore(store().db()).get("claude.block.fable"), storedTimeText(at11));
  EXPECT_EQ(SettingsStore(store().db()).get("claude.block.shared"), storedTimeText(at11));

  const Rows rows = usageRows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].text("provider"), "claude-sub");
  EXPECT_EQ(rows[0].text("model"), kSonnet);
  EXPECT_EQ(rows[0].text("purpose"), "forecast");
  EXPECT_EQ(rows[0].int64("input_tokens"), 1000);
  EXPECT_EQ(rows[0].real("cost_usd"), 0.0);

  // Both allowances are now closed until 23:00: the next job is refused without asking.
  const std::size_t asked = script_.calls().size();
  try {
    engine().call(claude_, claude_.model, request("forecast"));
    FAIL() << "expected the resting error";
  } catch (const LLMError& e) {
    EXPECT_EQ(e.kind(), LLMError::Kind::OutOfUsage);
    EXPECT_EQ(std::string(e.what()), kClaudeRestingMessage);
  }
  EXPECT_EQ(script_.calls().size(), asked);
  // The gateway's own rest period is not used for the routing's limits.
  EXPECT_FALSE(SettingsStore(store().db()).get("rest.claude-sub"));
  // After the block time has passed, the allowances are open again.
  clock_.set(at11);
  script_.answer(answer(1, 1));
  EXPECT_NO_THROW(engine().call(claude_, claude_.model, request("forecast")));
}

TEST_F(RoutingTest, TheLastModelsLimitIsThrownWithTheToolsMessage) {
  // Light ladder: Haiku, then Sonnet.
  script_.fail(LLMError::outOfUsage("Claude AI usage limit reached"));
  script_.fail(LLMError::outOfUsage("Claude AI usage limit reached again"));
  try {
    engine().call(claude_, claude_.model, request("triage"));
    FAIL() << "expected out of usage";
  } catch (const LLMError& e) {
    EXPECT_EQ(e.kind(), LLMError::Kind::OutOfUsage);
    EXPECT_STREQ(e.what(), "Claude AI usage limit reached again");
  }
  EXPECT_EQ(script_.models(), (std::vector<std::string>{std::string(kHaiku), std::string(kSonnet)}));
  EXPECT_EQ(SettingsStore(store().db()).get("claude.block.shared"), storedTimeText(kNow + 3600));
  EXPECT_TRUE(usageRows().empty());
}

TEST_F(RoutingTest, AnotherFailureEndsTheCallAtOnce) {
  script_.fail(LLMError::http("cli", 500, "crashed"));
  script_.answer(answer(1, 1));
  EXPECT_THROW(engine().call(claude_, claude_.model, request("triage")), LLMError);
  EXPECT_EQ(script_.models(), std::vector<std::string>{std::string(kHaiku)});
  EXPECT_TRUE(usageRows().empty());
  EXPECT_FALSE(SettingsStore(store().db()).get("claude.block.shared"));
}

TEST_F(RoutingTest, AFullSharedAllowanceLeavesLightJobsNothingAndStandardJobsFable) {
  // 4.0 list-price dollars of Sonnet in the last five hours: the shared 5-hour ceiling.
  addUsage("claude-sub", std::string(kSonnet), 0, 400'000, 0, kNow - 3600);
  const ClaudePools pools = engine().claudePools(kNow);
  EXPECT_DOUBLE_EQ(pools.at(ClaudePool::Shared).used5h, 4.0);
  EXPECT_DOUBLE_EQ(pools.at(ClaudePool::Shared).load(), 1.0);
  try {
    engine().call(claude_, claude_.model, request("triage"));
    FAIL() << "expected the resting error";
  } catch (const LLMError& e) {
    EXPECT_EQ(std::string(e.what()), kClaudeRestingMessage);
  }
  EXPECT_TRUE(script_.calls().empty());
  EXPECT_EQ(ClaudeBudget::plan(ClaudeTier::Standard, pools, kNow), std::vector<std::string>{std::string(kFable)});
}

TEST_F(RoutingTest, PoolsCountEveryClaudeCodeProviderWithinTheirWindows) {
  struct Row {
    std::string provider;
    std::string_view model;
    TimePoint at;
  } rows[] = {
      {"claude-sub", kSonnet, kNow - 18'000},  // exactly 5 hours: both windows
      {"claude-sub", kSonnet, kNow - 18'001},  // week only
      {"claude-sub", kFable, kNow - 604'800},  // exactly 7 days: week
      {"claude-sub", kFable, kNow - 604'801},  // too old
      {"claude", kSonnet, kNow - 10},          // the hosted API is another provider
  };
  for (const Row& r : rows) addUsage(r.provider, std::string(r.model), 0, 100'000, 0, r.at);  // 1.0 Sonnet, 4.0 Fable
  const ClaudePools pools = engine().claudePools(kNow);
  EXPECT_DOUBLE_EQ(pools.at(ClaudePool::Shared).used5h, 1.0);
  EXPECT_DOUBLE_EQ(pools.at(ClaudePool::Shared).usedWeek, 2.0);
  EXPECT_DOUBLE_EQ(pools.at(ClaudePool::Fable).used5h, 0.0);
  EXPECT_DOUBLE_EQ(pools.at(ClaudePool::Fable).usedWeek, 4.0);
  EXPECT_EQ(pools.at(ClaudePool::Fable).ceilingWeek, 40);
  EXPECT_FALSE(pools.at(ClaudePool::Fable).blockedUntil);
}

TEST_F(RoutingTest, ALimitLowersTheCeilingToNinetyPercentOfTheUseMet) {
  struct Case {
    double fableWeekUse;  // list-price dollars of Fable 6 hours ago
    double ceilingBefore;
    double ceilingAfter;
  } cases[] = {
      {30, 40, 27},   // 0.9 × 30
      {0.5, 40, 40},  // too little use to judge by
      {45, 40, 40},   // 0.9 × use at or above the ceiling: only ever lowered
  };
  const std::string message = "You've hit your Fable limit · resets Jan 5 at 3pm (UTC)";
  const TimePoint until = *dates::makeTime({2024, 1, 5, 15, 0, 0}, "UTC");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fableWeekUse);
    store().db().execute("DELETE FROM usage");
    editSettings([&](EngineSettings& s) { s.claudeShare = ClaudeShare(); });
    addUsage("claude-sub", std::string(kFable), 0, static_cast<std::int64_t>(c.fableWeekUse * 25'000), 0,
             kNow - 6 * 3600);
    engine().noteClaudeLimit(message, kSonnet, kNow);
    EXPECT_EQ(SettingsStore(store().db()).get("claude.block.fable"), storedTimeText(until));
    EXPECT_DOUBLE_EQ(settings().claudeShare.fableWeek, c.ceilingAfter);
    EXPECT_EQ(settings().claudeShare.fable5h, 8);
    EXPECT_EQ(logLines().back(), "Claude Fable: limit reached, resting until " + dates::shortDateTime(until));
  }
}

TEST_F(RoutingTest, ANonLimitMessageBlocksTheAnsweringModelsAllowanceForAnHour) {
  addUsage("claude-sub", std::string(kOpus), 0, 100'000, 0, kNow - 60);  // 2.0 of the shared 5-hour 4.0
  engine().noteClaudeLimit("Service overloaded, out of capacity", kOpus, kNow);
  EXPECT_EQ(SettingsStore(store().db()).get("claude.block.shared"), storedTimeText(kNow + 3600));
  EXPECT_FALSE(SettingsStore(store().db()).get("claude.block.fable"));
  // Within five hours the 5-hour ceiling is the one lowered: 0.9 × 2.0.
  EXPECT_DOUBLE_EQ(settings().claudeShare.shared5h, 1.8);
  EXPECT_EQ(settings().claudeShare.sharedWeek, 30);
  EXPECT_EQ(logLines().back(),
            "Claude Haiku · Sonnet · Opus: limit reached, resting until " + dates::shortDateTime(kNow + 3600));
}

TEST_F(RoutingTest, WithTheRoutingOffClaudeCodeIsAskedLikeAnyProvider) {
  editSettings([](EngineSettings& s) { s.claudeRouting = false; });
  script_.answer(answer(10, 10, 0.0));
  engine().call(claude_, claude_.model, request("forecast"));
  EXPECT_EQ(script_.models(), std::vector<std::string>{claude_.model});
  // The gateway's row counts toward the allowances all the same.
  EXPECT_GT(engine().claudePools(kNow).at(ClaudePool::Fable).used5h, 0);
}

}  // namespace
}  // namespace drovi
