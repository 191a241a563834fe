// Reading members' answers: which are usable, the failure line of each that is not, the
// probability and quality readings, and the timeline points.

#include <gtest/gtest.h>

#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "drovi/json/json_value.h"
#include "drovi/llm/llm.h"
#include "drovi/panel/panel_answer.h"
#include "panel/timeline_print.h"

namespace drovi {
namespace {

// Feeds hand-made member results to usable() and checks what comes out: accepted answers in the
// returned vector, and one line per rejected member added to the failures vector the caller passes
// in. Small makers build a result from a response or from an exception, and most tests walk a
// table of raw JSON texts with the reading expected for it. The last two tests call
// timelinePoints() directly on parsed JSON. No model or database is involved, so a failing case
// points at the reading rules themselves.
ProviderConfig named(const std::string& name) {
  ProviderConfig c;
  c.id = name + "-id";
  c.name = name;
  return c;
}

// Passing std::nullopt for `json` makes a reply that arrived without any JSON, which differs from
// a member that failed with an error.
MemberResult answered(const std::string& name, std::optional<JSONValue> json, const std::string& model = "m") {
  LLMResponse response;
  response.json = std::move(json);
  response.model = model;
  return {named(name), response};
}

// An exception_ptr can hold a thrown value of any type, which lets a test pass even a plain int as
// the error.
MemberResult failed(const std::string& name, std::exception_ptr error) { return {named(name), error}; }

// One driver is enough to get past the placeholder check, so the probability and quality cases
// depend on their own reading alone.
const JSONValue kDrivers = JSONValue::array({JSONValue::object({{"factor", "f"}})});

// `raw` is parsed as JSON, so a text value carries its own quotes: 70 is a number and "70%" in
// quotes is a string. An empty `expected` means the answer must be rejected.
struct ProbabilityCase {
  const char* raw;  // the JSON text of "probability"; nullptr: member missing
  std::optional<double> expected;
};

TEST(PanelAnswers, ProbabilityReadings) {
  // Numbers above 1 count as percentages, so 70 gives 0.7, while 1 stays a probability and is
  // clamped to 0.995. 250 becomes 2.5 and is clamped too; 0, -3 and 0.001 end at the lower bound
  // 0.005. "150%" ends at 0.015, which is 150 divided by 100 twice. Space around the text is
  // accepted, but a space before the percent sign is not.
  const ProbabilityCase cases[] = {
      {"0.7", 0.7},         {"70", 0.7},        {R"("0.7")", 0.7}, {R"("70%")", 0.7}, {R"("70 %")", {}},
      {R"("\t70% ")", 0.7}, {R"("7e-1")", 0.7}, {"1", 0.995},      {"100", 0.995},    {"250", 0.995},
      {R"("150%")", 0.015}, {"0", 0.005},       {"-3", 0.005},     {"0.001", 0.005},  {R"("nan")", {}},
      {"true", {}},         {"false", {}},      {"null", {}},      {nullptr, {}},     {"[0.7]", {}},
      {R"("seventy")", {}}, {R"("")", {}},
  };
  for (const ProbabilityCase& c : cases) {
    SCOPED_TRACE(c.raw ? c.raw : "(missing)");
    JSONValue json = JSONValue::object({{"drivers", kDrivers}});
    // A null `raw` leaves the member out altogether, which is a different case from the JSON value
    // null; both must be rejected.
    if (c.raw) json.set("probability", JSONValue::parse(c.raw));
    std::vector<std::string> failures;
    const std::vector<PanelAnswer> answers = usable({answered("Grok", json)}, failures);
    if (c.expected) {
      // ASSERT leaves the test here when the answer was rejected, since answers[0] below would
      // read past an empty vector.
      ASSERT_EQ(answers.size(), 1u);
      EXPECT_DOUBLE_EQ(answers[0].probability, *c.expected);
      EXPECT_TRUE(failures.empty());
    } else {
      EXPECT_TRUE(answers.empty());
      EXPECT_EQ(failures, std::vector<std::string>{"Grok: no probability in the answer"});
    }
  }
}

struct ShapeCase {
  const char* json;
  const char* failure;  // nullptr: usable
};

TEST(PanelAnswers, DriversOrGroupsMustHoldSomething) {
  // At least one of the two must be an array with an entry in it. What the entry holds does not
  // matter, so [1] passes, while text or a non-empty object in place of the array does not count.
  const ShapeCase cases[] = {
      {R"({"probability": 0.6, "drivers": [{"factor": "a"}]})", nullptr},
      {R"({"probability": 0.6, "drivers": [], "groups": [{"name": "g"}]})", nullptr},
      {R"({"probability": 0.6, "drivers": "text", "groups": [1]})", nullptr},
      {R"({"probability": 0.6, "drivers": [], "groups": []})", "Grok: returned a placeholder instead of a forecast"},
      {R"({"probability": 0.6, "drivers": "some text"})", "Grok: returned a placeholder instead of a forecast"},
      {R"({"probability": 0.6, "drivers": {"a": 1}})", "Grok: returned a placeholder instead of a forecast"},
      {R"({"probability": 0.6})", "Grok: returned a placeholder instead of a forecast"},
      // Without a probability the probability line wins, whatever the drivers hold.
      {R"({"drivers": []})", "Grok: no probability in the answer"},
      {R"({})", "Grok: no probability in the answer"},
      {R"([{"probability": 0.6, "drivers": [1]}])", "Grok: no probability in the answer"},
      {R"("0.6")", "Grok: no probability in the answer"},
  };
  for (const ShapeCase& c : cases) {
    SCOPED_TRACE(c.json);
    std::vector<std::string> failures;
    // The whole answer is parsed from the case, so the root itself can be an array or a string;
    // those have no probability member to find.
    const std::vector<PanelAnswer> answers = usable({answered("Grok", JSONValue::parse(c.json))}, failures);
    if (c.failure) {
      EXPECT_TRUE(answers.empty());
      EXPECT_EQ(failures, std::vector<std::string>{c.failure});
    } else {
      EXPECT_EQ(answers.size(), 1u);
      EXPECT_TRUE(failures.empty());
    }
  }
}

TEST(PanelAnswers, QualityReadings) {
  // Quality never makes an answer unusable: what cannot be read as a finite number becomes 0.5.
  // Unlike a probability, a plain 80 is not taken as a percentage but clamped to 1, and only the
  // text "80%" gives 0.8. -1 is clamped to 0.
  const std::pair<const char*, double> cases[] = {
      {"0.8", 0.8},   {R"("80%")", 0.8}, {"80", 1},     {R"("0.3")", 0.3}, {R"("high")", 0.5},
      {nullptr, 0.5}, {"-1", 0},         {"true", 0.5}, {R"("nan")", 0.5}, {R"("inf")", 0.5},
  };
  for (const auto& [raw, expected] : cases) {
    SCOPED_TRACE(raw ? raw : "(missing)");
    JSONValue json = JSONValue::object({{"probability", 0.6}, {"drivers", kDrivers}});
    if (raw) json.set("quality", JSONValue::parse(raw));
    std::vector<std::string> failures;
    const std::vector<PanelAnswer> answers = usable({answered("Grok", json)}, failures);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_DOUBLE_EQ(answers[0].quality, expected);
  }
}

TEST(PanelAnswers, OneLinePerUnusableMemberInResultOrder) {
  // Has no quality member, so the accepted answer must show the default 0.5 further down.
  const JSONValue good = JSONValue::object({{"probability", "65%"}, {"drivers", kDrivers}, {"watch", "x"}});
  // Five of the six results are unusable, each for a different cause: an LLMError, no JSON, a
  // standard exception, an empty groups array, and a thrown int that has no message to show.
  const std::vector<MemberResult> results = {
      failed("Claude", std::make_exception_ptr(LLMError::http("api.anthropic.com", 529, "Overloaded"))),
      answered("Grok", good, "grok-4.7-fast"),
      answered("Gemini", std::nullopt),
      failed("Ollama", std::make_exception_ptr(std::runtime_error("connection reset"))),
      answered("OpenAI", JSONValue::object({{"probability", 0.2}, {"groups", JSONValue::Array{}}})),
      failed("Odd", std::make_exception_ptr(42)),
  };
  // Starting with a line already present shows that usable() appends and leaves earlier entries
  // alone.
  std::vector<std::string> failures = {"earlier line"};
  const std::vector<PanelAnswer> answers = usable(results, failures);
  EXPECT_EQ(failures, (std::vector<std::string>{
                          "earlier line",
                          "Claude: api.anthropic.com returned HTTP 529: Overloaded",
                          "Gemini: no probability in the answer",
                          "Ollama: connection reset",
                          "OpenAI: returned a placeholder instead of a forecast",
                          "Odd: unknown error",
                      }));
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].provider.id, "Grok-id");
  // The model comes from the response; named() sets no model on the provider.
  EXPECT_EQ(answers[0].model, "grok-4.7-fast");
  EXPECT_DOUBLE_EQ(answers[0].probability, 0.65);
  EXPECT_DOUBLE_EQ(answers[0].quality, 0.5);
  EXPECT_EQ(answers[0].json, good);  // kept whole, unread members included
}

TEST(PanelAnswers, TimelinePoints) {
  // Days 7 at 0.1; days and probability as text; no probability; not an object; a
  // percentage; an empty object; days cut to whole days; days that cannot be a whole number
  // of days; a probability above 1 read as a percentage; 0 clamped.
  const JSONValue answer = JSONValue::parse(R"({"timeline": [
      {"days": 7, "probability": 0.1},
      {"days": "30", "probability": "20%"},
      {"days": 90},
      5,
      {"days": 365, "probability": 45},
      {},
      {"days": 30.9, "probability": 0.3},
      {"days": 1e300, "probability": 0.3},
      {"days": "inf", "probability": 0.3},
      {"days": true, "probability": 0.3},
      {"days": 60, "probability": 1.5},
      {"days": 7, "probability": 0}
  ]})");
  // Points keep the order of the input and are neither sorted nor merged: 7 and 30 both appear
  // twice. Six of the twelve entries survive.
  EXPECT_EQ(timelinePoints(answer),
            (std::vector<TimelinePoint>{{7, 0.1}, {30, 0.2}, {365, 0.45}, {30, 0.3}, {60, 0.015}, {7, 0.005}}));
  EXPECT_EQ(toJSON(timelinePoints(answer)).arrayValue().front(),
            JSONValue::object({{"days", 7}, {"probability", 0.1}}));
}

TEST(PanelAnswers, TimelineThatIsNoArrayGivesNoPointsAndStaysUsable) {
  const JSONValue json =
      JSONValue::parse(R"({"probability": 0.4, "drivers": [1], "timeline": {"days": 30, "probability": 0.2}})");
  // An object with the right members is still not an array, so it is not read as a single point.
  EXPECT_TRUE(timelinePoints(json).empty());
  EXPECT_TRUE(timelinePoints(JSONValue::parse(R"({"probability": 0.4})")).empty());
  std::vector<std::string> failures;
  EXPECT_EQ(usable({answered("Grok", json)}, failures).size(), 1u);
}

}  // namespace
}  // namespace drovi
