// Weights of the panel's voices: skill from resolved forecasts, the quality factor, the
// pathway mark-down, the fleet's relay member and members carried at half weight.

#include "drovi/panel/member_weights.h"

#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <string>
#include <vector>

#include "drovi/database/question_store.h"
#include "drovi/providers/provider_registry.h"
#include "panel/panel_fixture.h"
#include "support/forecast_rows.h"
#include "support/provider_lists.h"

namespace drovi::test {
namespace {

using MemberWeights = PanelFixture;

// Takes skill from stored rows to the final factor. With outcome yes the Brier score is (1 − p)²,
// so a probability of 1 − √0.15, about 0.61, scores exactly 0.15, and 1 − √0.35, about 0.41,
// scores 0.35.
TEST_F(MemberWeights, SkillFromResolvedForecasts) {
  // Ten questions resolved yes: "sharp" said 1 − √0.15 on each (Brier 0.15), "dull" 1 − √0.35.
  for (int i = 0; i < 10; ++i) {
    const Question q = addQuestion();
    insertForecast(store().db(), systemClock(), q.id, "r", "sharp", "", 1 - std::sqrt(0.15), {}, {}, "", "");
    insertForecast(store().db(), systemClock(), q.id, "r", "dull", "", 1 - std::sqrt(0.35), {}, {}, "", "");
    EXPECT_TRUE(QuestionStore(store().db(), systemClock()).resolveQuestion(q.id, QuestionStatus::Yes));
  }
  // Forecasts of open questions do not count.
  insertForecast(store().db(), systemClock(), addQuestion().id, "r", "unresolved", "", 0.9, {}, {}, "", "");

  const SkillTable skills = skillTable(store());
  // With ten resolved forecasts the raw factor e^0.8 = 2.2255 is averaged evenly with a neutral 1,
  // which gives 1.6128. For "dull" the same sum with e^-0.8 = 0.4493 gives 0.7247. A short record
  // therefore moves a weight only part of the way.
  EXPECT_NEAR(skill(skills, "sharp"), (10 * std::exp(0.8) + 10) / 20, 1e-9);
  EXPECT_NEAR(skill(skills, "sharp"), 1.61, 0.005);
  EXPECT_NEAR(skill(skills, "dull"), 0.72, 0.005);
  EXPECT_EQ(skills.at("sharp").resolved, 10);
  // A source without a resolved forecast gets the neutral 1, whether it has open forecasts only or
  // no rows at all, so a newcomer is neither raised nor lowered.
  EXPECT_EQ(skill(skills, "unresolved"), 1);
  EXPECT_EQ(skill(skills, "market"), 1);
}

TEST_F(MemberWeights, QualityAndPathways) {
  SkillTable skills;
  // Filled in by hand, so the weights below do not depend on how skillTable() computes a score;
  // the last number, 1.6, is the skill that is multiplied in.
  skills["sharp"] = Prob::Score{"sharp", 10, 0.15, -0.4, 1.6};
  struct Case {
    const char* id;
    const char* json;
    double weight;
  };
  // The weight is skill × (0.5 + 0.5 × quality), times 0.7 when the pathways are too far from the
  // answer. A missing quality counts as 0.5, hence 0.75; "sharp" gets 1.6 × 0.75 = 1.2; quality 0
  // with a gap gives 0.5 × 0.7 = 0.35. The edge needs a tolerance: in doubles 0.8 − 0.6 comes out
  // slightly above 0.2, and a plain comparison would mark that answer down.
  const Case cases[] = {
      {"plain", R"({"probability": 0.6, "quality": 1})", 1},
      {"plain", R"({"probability": 0.6, "quality": 0})", 0.5},
      {"plain", R"({"probability": 0.6})", 0.75},
      {"sharp", R"({"probability": 0.6, "quality": 0.5})", 1.2},
      // Pathways summing to 0.9 against 0.6 are marked down; a gap of exactly 0.2 is not.
      {"plain", R"({"probability": 0.6, "quality": 1, "pathways": [{"probability": 0.5}, {"probability": 0.4}]})", 0.7},
      {"plain", R"({"probability": 0.6, "quality": 1, "pathways": [{"probability": 0.5}, {"probability": 0.3}]})", 1},
      {"plain", R"({"probability": 0.6, "quality": 1, "pathways": [{"probability": 0.5}, {"probability": 0.31}]})",
       0.7},
      {"plain", R"({"probability": 0.6, "quality": 0, "pathways": [{"probability": 0.1}]})", 0.35},
      // An answer in percent with its pathways in percent: same scale, no gap.
      {"plain", R"({"probability": 70, "quality": 1, "pathways": [{"probability": 40}, {"probability": 30}]})", 1},
      {"plain", R"({"probability": "70%", "quality": 1, "pathways": [{"probability": "40%"}, {"probability": 30}]})",
       1},
      {"plain", R"({"probability": 70, "quality": 1, "pathways": [{"probability": 40}, {"probability": 55}]})", 0.7},
      // Entries without a readable number are skipped; no numbers at all, no gap.
      {"plain",
       R"({"probability": 0.6, "quality": 1, "pathways": [{"probability": 0.6}, "x", {"name": "p"},
                                                          {"probability": "n/a"}, {"probability": "inf"}]})",
       1},
      {"plain", R"({"probability": 0.6, "quality": 1, "pathways": [{"name": "p"}]})", 1},
      {"plain", R"({"probability": 0.6, "quality": 1, "pathways": {"probability": 0.1}})", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_NEAR(answerWeight(answer(c.id, JSONValue::parse(c.json)), skills), c.weight, 1e-12);
  }
  // The gap is returned on the scale of 0 to 1 even when the answer is in percent: 40 + 50 = 90
  // against 70 is 0.2, not 20.
  EXPECT_NEAR(pathwayGap(answer("plain", JSONValue::parse(R"({"probability": 70, "pathways": [{"probability": 40},
                                                                {"probability": 50}]})"))),
              0.2, 1e-12);
}

TEST(RelayMember, ReadsTheFleetsAnswer) {
  const JSONValue answer = JSONValue::parse(R"({"probability": "62%", "drivers": [{"factor": "f"}],
      "model": "  fleet-model  ", "quality": 1.7})");
  EXPECT_NEAR(*relayProbability(answer), 0.62, 1e-12);
  // The probability is passed in separately, already read by relayProbability(). The provider's
  // fields are made up on the spot, with no registry involved, which is why each is checked below.
  const PanelAnswer member = relayMember(answer, 0.62);
  EXPECT_EQ(member.provider.id, "sentrel");
  EXPECT_EQ(member.provider.name, "Sentrel (relay)");
  EXPECT_EQ(member.provider.kind, ProviderKind::grokCLI);
  EXPECT_EQ(member.provider.model, "sentrel");
  EXPECT_EQ(member.provider.cheapModel, "sentrel");
  EXPECT_FALSE(member.provider.needsKey);
  EXPECT_FALSE(member.provider.nativeSchema);
  EXPECT_TRUE(member.provider.inPanel);
  // The reported model name is trimmed before it goes into the brackets. The quality of 1.7 is
  // capped at 1 in the member, while the JSON is kept as it came.
  EXPECT_EQ(member.model, "sentrel (fleet-model)");
  EXPECT_EQ(member.quality, 1);
  EXPECT_EQ(member.json, answer);

  // Out-of-range values are clamped to 0 to 1 and a percent string is read as a share. A missing
  // or unreadable quality, or JSON that is not an object, gives the middle value 0.5.
  const std::pair<const char*, double> qualities[] = {{R"({"quality": -0.2})", 0},
                                                      {R"({})", 0.5},
                                                      {R"({"quality": "80%"})", 0.8},
                                                      {R"({"quality": "good"})", 0.5},
                                                      {R"([1])", 0.5}};
  for (const auto& [json, quality] : qualities) {
    EXPECT_DOUBLE_EQ(relayMember(JSONValue::parse(json), 0.5).quality, quality) << json;
  }
}

TEST(RelayMember, ProbabilityAndModelReadings) {
  // A relay answer counts only if it is an object with a readable probability and a non-empty list
  // of drivers; "groups" is no substitute. Values above 1 are read as percent, and the result is
  // held within 0.005 to 0.995, so 250 becomes 2.5 and then 0.995.
  const std::pair<const char*, std::optional<double>> probabilities[] = {
      {R"({"probability": 0.7, "drivers": [1]})", 0.7},     {R"({"probability": 70, "drivers": [1]})", 0.7},
      {R"({"probability": 250, "drivers": [1]})", 0.995},   {R"({"probability": 0, "drivers": [1]})", 0.005},
      {R"({"probability": 0.7, "drivers": []})", {}},       {R"({"probability": 0.7, "groups": [1]})", {}},
      {R"({"probability": "likely", "drivers": [1]})", {}}, {R"({"drivers": [1]})", {}},
      {R"([{"probability": 0.7, "drivers": [1]}])", {}},
  };
  for (const auto& [json, expected] : probabilities) {
    SCOPED_TRACE(json);
    const std::optional<double> p = relayProbability(JSONValue::parse(json));
    ASSERT_EQ(p.has_value(), expected.has_value());
    if (p) {
      EXPECT_DOUBLE_EQ(*p, *expected);
    }
  }
  EXPECT_EQ(relayModel(JSONValue::parse(R"({"model": "   "})")), "sentrel");
  EXPECT_EQ(relayModel(JSONValue::parse(R"({"model": 4})")), "sentrel");
  EXPECT_EQ(relayModel(JSONValue::parse(R"("x")")), "sentrel");
  // The name has 46 characters and is cut to 40, so the accented letter at the end is gone
  // altogether.
  EXPECT_EQ(relayModel(JSONValue::object({{"model", std::string(45, 'a') + "é"}})),
            "sentrel (" + std::string(40, 'a') + ")");
}

TEST_F(MemberWeights, AbsentMembersHeardWithinAWeek) {
  std::vector<ProviderConfig> list = engine().registry().providers();
  for (ProviderConfig& c : list) {
    // Two separate switches, each enough to keep a provider from being carried: one is disabled,
    // the other stays enabled but is taken out of the panel.
    if (c.id == "openai") c.enabled = false;
    if (c.id == "gemini") c.inPanel = false;
  }
  test::saveProviders(engine().registry(), list);
  const Question q = addQuestion();
  const Question other = addQuestion();
  addForecast(q.id, "grok", 0.30, 0.8, kNow - 2 * kDay);
  addForecast(q.id, "grok", 0.35, 0.8, kNow - 3600);      // the newest row of a source counts
  // The window is 604,800 seconds and includes its far edge: a forecast of exactly that age is
  // carried, and one a second older is not.
  addForecast(q.id, "claude", 0.20, {}, kNow - 604'801);  // a second too old
  addForecast(q.id, "ollama", 0.50, {}, kNow - 604'800);  // exactly seven days: carried
  addForecast(q.id, "openai", 0.50, {}, kNow - 60);       // not enabled
  addForecast(q.id, "gemini", 0.50, {}, kNow - 60);       // not in the panel
  addForecast(q.id, "apple", 0.50, {}, kNow - 60);        // not in the panel
  addForecast(q.id, "grok-sub", 0.50, {}, kNow - 60);     // answered now
  addForecast(q.id, "ensemble", 0.50, {}, kNow - 60);     // not a member
  addForecast(q.id, "sentrel", 0.65, 0.4, kNow - 60);     // a member only with relay forecasts on
  addForecast(other.id, "claude-sub", 0.50, {}, kNow - 60);

  const auto carried = [&] {
    std::vector<std::string> out;
    // Ids are compared whole: an answer from "grok-sub" does not stand in for "grok", nor
    // "sentrel-x" for "sentrel". Engine and settings are read on each call, so the second call
    // sees the changed relay setting.
    for (const Forecast& f : absentMembers(engine(), q.id, {"grok-sub", "sentrel-x"}, kCarriedWindow)) {
      out.push_back(f.source + " " + std::to_string(f.probability).substr(0, 4));
    }
    return out;
  };
  EXPECT_EQ(carried(), (std::vector<std::string>{"grok 0.35", "ollama 0.50"}));
  editSettings([](EngineSettings& s) { s.relayForecasts = true; });
  EXPECT_EQ(carried(), (std::vector<std::string>{"grok 0.35", "ollama 0.50", "sentrel 0.65"}));
  EXPECT_TRUE(absentMembers(engine(), q.id, {"grok", "grok-sub", "ollama", "sentrel"}, kCarriedWindow).empty());
}

TEST_F(MemberWeights, CarriedAtHalfWeight) {
  SkillTable skills;
  skills["claude"] = Prob::Score{"claude", 10, 0.15, -0.4, 1.6};
  // The weight is skill × 0.5 × (0.5 + 0.5 × confidence): claude 1.6 × 0.5 × 0.8 = 0.64, ollama 1
  // × 0.5 × 0.75 = 0.375, grok 1 × 0.5 × 0.5 = 0.25. A stored confidence of 0 is thus not the same
  // as none, which counts as 0.5. Age plays no part once a row is carried.
  std::vector<Forecast> rows(3);
  rows[0].source = "claude";
  rows[0].probability = 0.3;
  rows[0].confidence = 0.6;
  rows[0].createdAt = kNow - 3 * kDay;
  rows[1].source = "ollama";
  rows[1].probability = 0.5;
  rows[1].createdAt = kNow - 3600;
  rows[2].source = "grok";
  // 0.125 is exact in binary, so 12.5% is a true tie; the log line expects it to round to the even
  // 12.
  rows[2].probability = 0.125;
  rows[2].confidence = 0;
  rows[2].createdAt = kNow;
  const std::vector<CarriedMember> carried = carriedMembers(rows, skills);
  ASSERT_EQ(carried.size(), 3u);
  EXPECT_NEAR(carried[0].weight, 1.6 * 0.5 * 0.8, 1e-12);
  EXPECT_NEAR(carried[1].weight, 0.375, 1e-12);  // no record, no stored confidence
  EXPECT_NEAR(carried[2].weight, 0.25, 1e-12);
  EXPECT_EQ(toJSON(carried[0]),
            JSONValue::object({{"source", "claude"}, {"probability", 0.3}, {"from", "2023-11-11"}}));
  EXPECT_EQ(carriedLogLine(carried),
            "Panel: claude did not answer; its 30% from 2023-11-11 is carried at half weight; "
            "ollama did not answer; its 50% from 2023-11-14 is carried at half weight; "
            "grok did not answer; its 12% from 2023-11-14 is carried at half weight");
  // With nobody carried the line is empty, without even the "Panel: " prefix, so a caller can test
  // for that.
  EXPECT_EQ(carriedLogLine({}), "");
}

}  // namespace
}  // namespace drovi::test
