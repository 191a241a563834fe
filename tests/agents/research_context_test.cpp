// What commissioned research gives the panel: the key facts and research blocks, the
// researched estimate, the recent deep dive, and the estimate read from an answer; then the
// dossier and a panel run drawing on stored research actions.

#include "drovi/panel/research_context.h"

#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "drovi/agents/agent_services.h"
#include "drovi/database/store.h"
#include "drovi/panel/dossier.h"
#include "drovi/panel/pooling.h"
#include "panel/panel_fixture.h"
#include "support/test_sql.h"

namespace drovi::test {
namespace {

// Writes action rows straight into the table, so that a test chooses state, kind, target and both
// times itself, and then reads them through the functions under test.
class ResearchContextTest : public PanelFixture {
 protected:
  // A research action row written as a finished commission leaves it; `completedAgo` none
  // leaves completed_at NULL.
  void addAction(std::int64_t questionID, const std::string& result, double createdAgo,
                 std::optional<double> completedAgo, const std::string& target = "sentrel",
                 const std::string& kind = "research", const std::string& status = "done") {
    // The counter runs on through the whole test, so ids stay distinct even when rows belong to
    // several questions.
    const std::string id = "drv-" + std::to_string(++actions_);
    std::optional<double> completed;
    // Ages are given in seconds before kNow, so a larger number is an older row, whatever the
    // order of insertion.
    if (completedAgo) completed = kNow - *completedAgo;
    store().db().execute(
        "INSERT INTO action(id, kind, target, payload, status, result, question_id, created_at, completed_at) "
        "VALUES(?,?,?,'{}',?,?,?,?,?)",
        {id, kind, target, status, result, questionID, kNow - createdAgo, completed});
  }
  // A finished research answer made and completed `ago` seconds before now.
  void addResearch(std::int64_t questionID, const std::string& result, double ago,
                   const std::string& target = "sentrel") {
    // Creation lies ten minutes before completion so that the two cannot be confused. An answer
    // finished exactly two days ago was created 600 seconds earlier, and a two-day window holds it
    // only if completion is what counts.
    addAction(questionID, result, ago + 600, ago, target);
  }

  // Builds an answer with numbered facts: factsOf(2, "f") gives {"facts": ["f0","f1"]}. The stem
  // is not escaped, so it must hold no quotes or backslashes.
  static std::string factsOf(int count, const std::string& stem) {
    std::string facts = "[";
    for (int i = 0; i < count; ++i) facts += (i ? ",\"" : "\"") + stem + std::to_string(i) + "\"";
    return R"({"facts": )" + facts + "]}";
  }

  // A final line break adds no empty line, but a blank line before the end does: "- a\n\n" gives
  // "- a" and "". KeyFacts relies on that one empty last entry.
  static std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  int actions_ = 0;
};

// Spelled out here in full, so a change to the wording that the panel reads shows up as a failing
// test.
const std::string kKeyFactsHeading =
    "KEY FACTS, CHECKED BY SEARCH (newer than your training data; where they conflict with what you remember, these "
    "are right)\n";
// Opens with a line break, which sets the block off from the text before it in the dossier.
const std::string kResearchHeading = "\nCOMMISSIONED RESEARCH (treat as one more source, not as settled)\n";
// 21 days in seconds, 1,814,400.
constexpr double kKeyFactsWindow = 21 * 86'400.0;

TEST(ResearchEstimate, ReadsTheFirstStatedEstimate) {
  struct Case {
    const char* answer;
    std::optional<double> expected;
  };
  // A number above 1 is read as a percentage, so 62 gives 0.62, while 1 stays 1. The result is
  // then held between 0.005 and 0.995: 150 becomes 1.5 and then 0.995, and -3 becomes 0.005. A
  // range counts by its middle, so 20 and 40 give 0.3, and one with an end missing gives nothing.
  const Case cases[] = {
      {R"({"probability": 0.62})", 0.62},
      {R"({"probability": 62})", 0.62},
      {R"({"probability": "62%"})", 0.62},
      {R"({"probability": " 0.4 "})", 0.4},
      {R"({"probability": 1})", 0.995},  // 1 is no percentage; the clamp holds it
      {R"({"probability": 0})", 0.005},
      {R"({"probability": 150})", 0.995},
      {R"({"probability": 100})", 0.995},
      {R"({"probability": -3})", 0.005},
      // The keys in their order; one of another kind, or text without a number, is passed over.
      {R"({"independent_estimate": 0.3, "probability": 0.7, "estimate": 0.9})", 0.3},
      {R"({"independent_estimate": "about even", "probability": 0.7})", 0.7},
      {R"({"independent_estimate": true, "probability": null, "estimate": "25%"})", 0.25},
      {R"({"probability": 0.7, "suggested_probability": 0.2})", 0.7},
      {R"({"suggested_probability": 0.2})", 0.2},
      {R"({"suggested_probability": "35"})", 0.35},
      {R"({"suggested_probability": {"low": 20, "high": 40}})", 0.3},
      {R"({"suggested_probability": {"low": "0.2", "high": 0.4}})", 0.3},
      {R"({"suggested_probability": {"low": 20}})", std::nullopt},
      {R"({"suggested_probability": [0.2, 0.4]})", std::nullopt},
      {R"({"summary": "no number here"})", std::nullopt},
      {R"({"estimate": "n/a"})", std::nullopt},
      {R"(0.4)", std::nullopt},
      {R"(["probability", 0.4])", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    const std::optional<double> got = estimate(JSONValue::parse(c.answer));
    // Stops the case when only one side has a value, so both can be dereferenced below.
    ASSERT_EQ(got.has_value(), c.expected.has_value());
    if (got) {
      // Dividing by 100 and taking the middle of a range can round, so the comparison allows a
      // tiny difference.
      EXPECT_NEAR(*got, *c.expected, 1e-12);
    }
  }
}

// Each row misses in one respect: still pending, ended in error, of a kind that is no research, or
// belonging to another question.
TEST_F(ResearchContextTest, NothingWithoutFinishedResearch) {
  const Question q = addQuestion();
  const Question other = addQuestion();
  // Holds a summary, a fact and a probability, so a row wrongly let through would show in each of
  // the three functions.
  const std::string answer = R"({"summary": "S", "facts": ["F"], "probability": 0.4})";
  addAction(q.id, answer, 60, std::nullopt, "sentrel", "research", "pending");
  addAction(q.id, answer, 60, 30, "sentrel", "research", "error");
  addAction(q.id, answer, 60, 30, "grok", "verify");
  addAction(q.id, answer, 60, 30, "grok", "note");
  addResearch(other.id, answer, 30);
  EXPECT_EQ(researchSection(engine().store(), q.id), "");
  EXPECT_EQ(keyFactsSection(engine().store(), engine().clock(), q.id, kKeyFactsWindow), "");
  EXPECT_FALSE(outsideView(engine().store(), engine().clock(), q.id, kKeyFactsWindow));
}

// One answer gives at most ten facts, and twenty lines fill the block: 10 + 10 leaves the third
// answer out, while 5 + 5 + 5 makes 15 and all are read.
TEST_F(ResearchContextTest, KeyFacts) {
  struct Case {
    const char* name;
    std::vector<std::string> answers;  // newest first, one day apart
    std::vector<std::string> lines;    // "" for no block; "N lines" to count only
  };
  // The first answer is an hour old and falls on this day; the one after it is a day older and
  // carries 2023-11-13. The target sentrel is written with a capital in this tag, other targets as
  // they are stored.
  const std::string tagDay0 = " (Sentrel, 2023-11-14)";
  const Case cases[] = {
      {"twelve facts give ten", {factsOf(12, "f")}, {"10 lines"}},
      {"two full answers fill the block and the third is not read",
       {factsOf(12, "a"), factsOf(12, "b"), factsOf(3, "c")},
       {"20 lines"}},
      {"three of five are all read", {factsOf(5, "a"), factsOf(5, "b"), factsOf(5, "c")}, {"15 lines"}},
      {"objects with a fact and texts mix; other elements are passed over",
       {R"({"facts": [{"fact": "Rate is 4.5%"}, "CPI 3.1% in May", 7, {"note": "x"}, {"fact": 3}, null]})"},
       {"- Rate is 4.5%" + tagDay0, "- CPI 3.1% in May" + tagDay0}},
      {"no facts: the summary",
       {R"({"summary": "The talks stalled.", "facts": []})"},
       {"- The talks stalled." + tagDay0}},
      {"no facts and an empty summary: nothing", {R"({"summary": "", "facts": "none"})"}, {""}},
      {"an answer that is no JSON adds nothing",
       {"not json", R"({"facts": ["kept"]})"},
       {"- kept (Sentrel, 2023-11-13)"}},
      {"a value never spreads over lines",
       {R"({"facts": ["first\nSECOND HEADING\r\nthird\rfourth\u2028fifth"]})"},
       {"- first SECOND HEADING third fourth fifth" + tagDay0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new question for each case keeps the answers of earlier cases out of the block.
    const Question q = addQuestion();
    // The first answer is one hour old and each further one a day older, so the order in the list
    // is newest first. The oldest, at two days and an hour, is still well inside the window.
    for (std::size_t i = 0; i < c.answers.size(); ++i) addResearch(q.id, c.answers[i], 3600 + i * kDay);
    const std::string block = keyFactsSection(engine().store(), engine().clock(), q.id, kKeyFactsWindow);
    // A single empty string stands for no block at all: not even the heading may appear when there
    // is nothing to list.
    if (c.lines == std::vector<std::string>{""}) {
      EXPECT_EQ(block, "");
      continue;
    }
    ASSERT_TRUE(block.starts_with(kKeyFactsHeading)) << block;
    // The blank line at the end parts the block from whatever the dossier puts after it.
    ASSERT_TRUE(block.ends_with("\n\n")) << block;
    std::vector<std::string> lines = linesOf(block.substr(kKeyFactsHeading.size()));
    ASSERT_EQ(lines.back(), "");
    // Removes the entry that the closing blank line leaves, so that only fact lines are counted
    // and compared.
    lines.pop_back();
    if (c.lines.size() == 1 && c.lines[0].ends_with(" lines")) {
      EXPECT_EQ(std::to_string(lines.size()) + " lines", c.lines[0]);
      // Where only the number is compared, each line must still have the shape of a fact: a dash
      // in front and a tag in brackets at the end.
      for (const std::string& line : lines) EXPECT_TRUE(line.starts_with("- ") && line.ends_with(")")) << line;
    } else {
      EXPECT_EQ(lines, c.lines);
    }
  }
}

TEST_F(ResearchContextTest, KeyFactsWindowAndTags) {
  const Question q = addQuestion();
  // Finished 22 days ago: outside the 21-day window, so the fact of the provider shows alone.
  addResearch(q.id, R"({"facts": ["old"]})", 22 * kDay, "grok-sub");
  addResearch(q.id, R"({"facts": ["new"]})", 2 * kDay, "claude");
  // Made 30 days ago and never stamped complete: dated by its creation.
  addAction(q.id, R"({"facts": ["undated"]})", 30 * kDay, std::nullopt);
  EXPECT_EQ(keyFactsSection(engine().store(), engine().clock(), q.id, kKeyFactsWindow),
            kKeyFactsHeading + "- new (claude, 2023-11-12)\n\n");
  // With 25 days the 22-day-old fact comes in, below the newer one. The undated answer, 30 days
  // old by its creation, stays out until the window is 31 days.
  EXPECT_EQ(keyFactsSection(engine().store(), engine().clock(), q.id, 25 * kDay),
            kKeyFactsHeading + "- new (claude, 2023-11-12)\n- old (grok-sub, 2023-10-23)\n\n");
  EXPECT_EQ(keyFactsSection(engine().store(), engine().clock(), q.id, 31 * kDay),
            kKeyFactsHeading +
                "- new (claude, 2023-11-12)\n- old (grok-sub, 2023-10-23)\n- undated (Sentrel, 2023-10-15)\n\n");
  // Exactly at the window's edge still counts.
  EXPECT_EQ(keyFactsSection(engine().store(), engine().clock(), q.id, 2 * kDay),
            kKeyFactsHeading + "- new (claude, 2023-11-12)\n\n");
  // The answer is exactly two days old, so a window one second shorter leaves nothing.
  EXPECT_EQ(keyFactsSection(engine().store(), engine().clock(), q.id, 2 * kDay - 1), "");
}

TEST_F(ResearchContextTest, ResearchBlock) {
  // Older than the other two, so it falls outside the two that are shown; its base rate would give
  // it away.
  const Question q = addQuestion();
  // Three finished answers: only the two newest are shown, with no age limit.
  addResearch(q.id, R"({"summary": "Oldest.", "base_rates": ["never shown"]})", 40 * kDay);
  // Elements that are not text are passed over and use up no place. The number 1 is skipped and r1
  // to r5 fill the five base rates; the object is skipped and d1 to d6 fill the six drivers. At 22
  // days old it would be outside the key facts window, but this block takes no window.
  addResearch(q.id,
              R"({"summary": "Talks resumed.", "base_rates": [1, "r1", "r2", "r3", "r4", "r5", "r6"],
                  "drivers": ["d1", {"d": 2}, "d2", "d3", "d4", "d5", "d6", "d7"],
                  "explanation": "Why now:\nTHE VOTE moved."})",
              22 * kDay);
  // A deep dive counts as research here. Its line break becomes a space, so an answer cannot start
  // a line of its own that looks like a heading, and the explanation, being a number, is left out.
  addAction(q.id, R"({"summary": "Deep.\nLINE", "explanation": 4})", kDay + 600, kDay, "grok-sub", "deep_dive");
  // Newest first, each dated by its completion. The source is the target as stored, so sentrel has
  // a small letter here, unlike in the key facts tag.
  EXPECT_EQ(researchSection(engine().store(), q.id), kResearchHeading +
                                                         "From grok-sub, 2023-11-13: Deep. LINE\n"
                                                         "From sentrel, 2023-10-23: Talks resumed.\n"
                                                         "  Base rate: r1\n  Base rate: r2\n  Base rate: r3\n"
                                                         "  Base rate: r4\n  Base rate: r5\n"
                                                         "  Driver: d1\n  Driver: d2\n  Driver: d3\n  Driver: d4\n"
                                                         "  Driver: d5\n  Driver: d6\n"
                                                         "  Why now: THE VOTE moved.\n");

  // An answer that is JSON but no object gives its line with an empty summary; one that is
  // no JSON gives nothing.
  const Question other = addQuestion();
  addResearch(other.id, "not json", 3600);
  addResearch(other.id, R"(["a list"])", 7200, "claude");
  EXPECT_EQ(researchSection(engine().store(), other.id), kResearchHeading + "From claude, 2023-11-14: \n");
}

// Goes from the newest answer back and takes the first that states an estimate, reading three
// answers at most and none older than the window.
TEST_F(ResearchContextTest, OutsideViewTakesTheNewestEstimateInTheWindow) {
  const Question q = addQuestion();
  EXPECT_FALSE(outsideView(engine().store(), engine().clock(), q.id, 7 * kDay));
  addResearch(q.id, R"({"suggested_probability": {"low": 20, "high": 40}})", 3 * kDay, "claude");
  addResearch(q.id, R"({"summary": "no estimate"})", 2 * kDay);
  addResearch(q.id, "broken", kDay);
  // The newest two give no estimate, so the third is tried.
  const std::optional<OutsideView> view = outsideView(engine().store(), engine().clock(), q.id, 7 * kDay);
  ASSERT_TRUE(view);
  EXPECT_NEAR(view->probability, 0.3, 1e-12);
  EXPECT_EQ(view->source, "claude");
  // The date is the time of completion, not the creation 600 seconds before it.
  EXPECT_EQ(view->date, kNow - 3 * kDay);
  // One second short of three days shuts out the claude answer, and the two that remain state no
  // estimate.
  EXPECT_FALSE(outsideView(engine().store(), engine().clock(), q.id, 3 * kDay - 1));

  // Only the newest three are read: a fourth answer with an estimate is newer and wins,
  // and the claude one then lies beyond the three read.
  addResearch(q.id, R"({"probability": "70%"})", 3600, "sentrel");
  EXPECT_EQ(outsideView(engine().store(), engine().clock(), q.id, 7 * kDay),
            (OutsideView{0.7, "sentrel", kNow - 3600}));
  addResearch(q.id, R"({"summary": "later"})", 1800);
  addResearch(q.id, R"({"summary": "latest"})", 900);
  // Three answers without an estimate are now newer than the 70% one, which becomes the fourth. It
  // is still inside the seven days, but it is no longer read, so there is no outside view.
  addResearch(q.id, R"({"summary": "newest"})", 60);
  EXPECT_FALSE(outsideView(engine().store(), engine().clock(), q.id, 7 * kDay));
}

// A pending deep dive counts like a finished one, but one that ended in error does not. The window
// leaves out its own edge: at exactly three days the answer is no, whereas the key facts window
// still takes in an answer at its edge.
TEST_F(ResearchContextTest, RecentDeepDive) {
  struct Case {
    const char* name;
    const char* kind;
    const char* status;
    double createdAgo;
    bool recent;
  };
  const Case cases[] = {
      {"pending", "deep_dive", "pending", kDay, true},
      {"done", "deep_dive", "done", kDay, true},
      {"ended in error", "deep_dive", "error", kDay, false},
      {"research is no deep dive", "research", "done", kDay, false},
      {"older than the window", "deep_dive", "done", 3 * kDay + 1, false},
      {"exactly at the window's edge", "deep_dive", "pending", 3 * kDay, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Question q = addQuestion();
    // No case has a completion time, not even the finished ones, so the age can come only from the
    // creation.
    addAction(q.id, "{}", c.createdAgo, std::nullopt, "sentrel", c.kind, c.status);
    EXPECT_EQ(recentDeepDive(engine().store(), engine().clock(), q.id, 3 * kDay), c.recent);
    // The same row asked for under another question's id must not count.
    EXPECT_FALSE(recentDeepDive(engine().store(), engine().clock(), q.id + 1000, 3 * kDay));
  }
}

TEST_F(ResearchContextTest, TheDossierOpensWithKeyFactsAndShowsTheResearch) {
  const Question q = addQuestion();
  addResearch(q.id,
              R"({"summary": "The central bank held rates.", "facts": ["Policy rate 4.25% since March"],
                  "drivers": ["inflation"]})",
              kDay);
  const std::string text = assembleDossier(engine(), q).text;
  // The key facts must be the very first text, with nothing before their heading.
  EXPECT_TRUE(text.starts_with(kKeyFactsHeading + "- Policy rate 4.25% since March (Sentrel, 2023-11-13)\n\n"))
      << text.substr(0, 300);
  // The research block may stand anywhere further down, so it is searched for; its own lines must
  // still follow each other exactly.
  EXPECT_NE(
      text.find(kResearchHeading + "From sentrel, 2023-11-13: The central bank held rates.\n  Driver: inflation\n"),
      std::string::npos)
      << text;
}

// Two panel answers and one researched estimate go in. The estimate must be stored as a row of its
// own and be named in the pooled one.
TEST_F(ResearchContextTest, AForecastPoolsTheResearchedEstimate) {
  const Question q = addQuestion();
  // Two days old, which gives the date 2023-11-12 in the rationale checked below.
  addResearch(q.id, R"({"summary": "s", "probability": 0.2})", 2 * kDay, "claude");
  PanelTailInput in = input(q, {answer("grok", 0.6, 1), answer("claude-sub", 0.7, 1)});
  finishForecast(engine(), in, panelAgents());
  // Without this flag the loop would pass when no research row was written at all, since its
  // checks would then never run.
  bool researchRow = false;
  for (const Row& row : runRows(in.runID)) {
    if (row.text("source") != "research") continue;
    researchRow = true;
    EXPECT_EQ(row.text("model"), "claude");
    EXPECT_NEAR(row.real("probability"), 0.2, 1e-12);
    EXPECT_EQ(row.text("rationale"), "Researched estimate of 2023-11-12");
  }
  EXPECT_TRUE(researchRow);
  const Rows rows = runRows(in.runID);
  // Stops the test before back() is called on an empty list.
  ASSERT_FALSE(rows.empty());
  // The pooled forecast is the last row of the run, and the ending of its model text records that
  // research took part.
  EXPECT_EQ(rows.back().text("source"), "ensemble");
  EXPECT_TRUE(rows.back().text("model").ends_with(" + research")) << rows.back().text("model");
}

}  // namespace
}  // namespace drovi::test
