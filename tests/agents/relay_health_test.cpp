// The fleet's record (relay health and its summary) and the relay patience it sets.

#include "drovi/agents/relay_health.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "drovi/database/store.h"
#include "drovi/json/json_value.h"
#include "engine/engine_fixture.h"

namespace drovi::test {
namespace {

constexpr double kMinute = 60;
constexpr double kHour = 3600;
constexpr double kDays = 86'400;

class RelayHealthTest : public EngineFixture {
 protected:
  // An action row; times are seconds before now, `completedAgo` none for NULL.
  std::string addFleetAction(const std::string& status, double createdAgo, std::optional<double> completedAgo,
                             const std::string& result = "", const std::string& kind = "research",
                             const std::string& target = "sentrel", const std::string& payload = "{}") {
    const std::string id = "drv-" + std::to_string(++fleetActions_);
    std::optional<double> completed;
    if (completedAgo) completed = kNow - *completedAgo;
    store().db().execute(
        "INSERT INTO action(id, kind, target, payload, status, result, created_at, completed_at) "
        "VALUES(?,?,?,?,?,?,?,?)",
        {id, kind, target, payload, status, result, kNow - createdAgo, completed});
    return id;
  }
  // A done fleet action made a day ago and answered after `minutes`.
  void addAnswered(double minutes, const std::string& model = "") {
    const std::string result = model.empty() ? "{}" : JSONValue::object({{"model", model}}).text();
    addFleetAction("done", kDays, kDays - minutes * kMinute, result);
  }

  int fleetActions_ = 0;
};

TEST_F(RelayHealthTest, AnswerTimesGiveTheMedianAndUpperQuartile) {
  struct Case {
    std::vector<double> minutes;
    std::optional<double> median;
    std::optional<double> p75;
  };
  const Case cases[] = {
      {{}, std::nullopt, std::nullopt},
      {{5, 9}, 9, 9},
      {{9, 5}, 9, 9},
      {{4, 2, 1, 3}, 3, 4},
      {{12.4}, 12.4, 12.4},
      {{1, 2, 3, 4, 5, 6, 7, 8}, 5, 7},
      {{-10, 6}, 6, 6},  // an answer completed before it was made counts 0 minutes
      {{-10, -20, 6}, 0, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.minutes));
    store().db().execute("DELETE FROM action");
    for (double m : c.minutes) addAnswered(m);
    const RelayHealth health = relayHealth(engine(), 14);
    EXPECT_EQ(health.answered, static_cast<int>(c.minutes.size()));
    EXPECT_EQ(health.medianMinutes, c.median);
    EXPECT_EQ(health.p75Minutes, c.p75);
  }
}

TEST_F(RelayHealthTest, CountsAndSummary) {
  EXPECT_EQ(relayHealth(engine(), 14), RelayHealth{});
  EXPECT_EQ(relayHealth(engine(), 14).summary(), "No requests sent yet");

  // Seven requests in the window: five answered (8, 10, 12, 30 and 60 minutes), one waiting,
  // one failed; the latest answer names grok-4.
  addAnswered(8, "grok-3");
  addAnswered(10);
  addAnswered(12, "grok-2");
  addAnswered(30, "grok-3");
  addFleetAction("done", 2 * kHour, kHour, R"({"model": "grok-4"})");
  addFleetAction("pending", kHour, std::nullopt);
  addFleetAction("error", kHour, 30 * kMinute, "Failed: 500");
  // Outside the window, or not the fleet's: not counted.
  addFleetAction("done", 15 * kDays, 15 * kDays - 60, R"({"model": "old"})");
  addFleetAction("done", kHour, 0, R"({"model": "claude-model"})", "research", "claude");

  RelayHealth health = relayHealth(engine(), 14);
  EXPECT_EQ(health.sent, 7);
  EXPECT_EQ(health.answered, 5);
  EXPECT_EQ(health.waiting, 1);
  EXPECT_EQ(health.failed, 1);
  EXPECT_EQ(health.medianMinutes, 12);
  EXPECT_EQ(health.p75Minutes, 30);
  EXPECT_EQ(health.lastAnswer, kNow - kHour);
  EXPECT_EQ(health.lastModel, "grok-4");
  EXPECT_EQ(health.summary(), "5 of 7 answered, usually in 12 min, 1 waiting, 1 failed; latest answer from grok-4");
  EXPECT_EQ(relayHealth(engine(), 20).sent, 8);

  // Summary parts appear only where they apply.
  struct Case {
    RelayHealth health;
    const char* line;
  };
  RelayHealth oneOff;
  oneOff.sent = 1;
  oneOff.answered = 1;
  oneOff.medianMinutes = 12.4;
  RelayHealth unanswered;
  unanswered.sent = 2;
  unanswered.waiting = 2;
  RelayHealth noTimes;
  noTimes.sent = 3;
  noTimes.answered = 2;
  noTimes.failed = 1;
  const Case cases[] = {
      {oneOff, "1 of 1 answered, usually in 12 min"},
      {unanswered, "0 of 2 answered, 2 waiting"},
      {noTimes, "2 of 3 answered, 1 failed"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.health.summary(), c.line);
}

TEST_F(RelayHealthTest, TheLatestAnswerAndItsModel) {
  // Of two equal completion times the first row read wins; a done row without a completion
  // time counts as answered and nothing more; an answer that is no JSON object names no model.
  addFleetAction("done", kDays, kHour, R"({"model": "first"})");
  addFleetAction("done", kDays, kHour, R"({"model": "second"})");
  addFleetAction("done", kDays, std::nullopt, R"({"model": "undated"})");
  RelayHealth health = relayHealth(engine(), 14);
  EXPECT_EQ(health.answered, 3);
  EXPECT_EQ(health.lastModel, "first");
  EXPECT_EQ(health.medianMinutes, 23 * 60);

  addFleetAction("done", kDays, 60, "not json");
  health = relayHealth(engine(), 14);
  EXPECT_EQ(health.lastAnswer, kNow - 60);
  EXPECT_EQ(health.lastModel, "");
  EXPECT_EQ(health.summary(), "4 of 4 answered, usually in 1380 min");
  addFleetAction("done", kDays, 30, R"(["model", "x"])");
  EXPECT_EQ(relayHealth(engine(), 14).lastModel, "");
  addFleetAction("done", kDays, 10, R"({"model": 4})");
  EXPECT_EQ(relayHealth(engine(), 14).lastModel, "");
}

TEST_F(RelayHealthTest, PatienceFollowsTheFleetsAnswerTimes) {
  struct Case {
    std::int64_t waitMinutes;
    std::optional<double> p75;  // one answer of that many minutes; none for no history
    double ordinary;
    double tournament;
  };
  const Case cases[] = {
      {3, std::nullopt, 3, 3},  {3, 10, 12, 12}, {3, 25, 20, 27}, {3, 40, 20, 30},
      {25, std::nullopt, 20, 25}, {3, 0.5, 3, 3},  {10, 5, 10, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.waitMinutes) + " " + (c.p75 ? std::to_string(*c.p75) : "none"));
    store().db().execute("DELETE FROM action");
    editSettings([&](EngineSettings& s) { s.relayWaitMinutes = c.waitMinutes; });
    if (c.p75) addAnswered(*c.p75);
    // A request still waiting adds no answer time.
    addFleetAction("pending", kHour, std::nullopt);
    EXPECT_DOUBLE_EQ(relayPatienceMinutes(engine(), false), c.ordinary);
    EXPECT_DOUBLE_EQ(relayPatienceMinutes(engine(), true), c.tournament);
    EXPECT_DOUBLE_EQ(relayPatience(engine(), nullptr), c.ordinary * 60);
    Question metaculus;
    metaculus.origin = "metaculus";
    EXPECT_DOUBLE_EQ(relayPatience(engine(), &metaculus), c.tournament * 60);
    Question local;
    local.origin = "user";
    EXPECT_DOUBLE_EQ(relayPatience(engine(), &local), c.ordinary * 60);
  }
}

}  // namespace
}  // namespace drovi::test
