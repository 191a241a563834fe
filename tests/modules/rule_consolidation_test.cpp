// The decisions of rule consolidation: which ids of an answer form groups, which rule of a
// group survives, and the endorsers, votes, evidence and strength of the merged rule.
#include "drovi/modules/rule_consolidation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "drovi/database/store.h"
#include "drovi/json/json_value.h"
#include "drovi/providers/provider_registry.h"
#include "engine/engine_fixture.h"
#include "support/provider_lists.h"
#include "support/test_sql.h"

namespace drovi {
namespace {

// Title, when and then are built from the id, so a test can tell rules apart by id alone. Rules
// with single-digit ids tie on length: "when 5" and "then 5" come to 12 characters, while id 12
// would give 14. Tests where length decides the survivor overwrite these texts.
ExpertRule consolidationRule(std::int64_t id, const std::string& provenance = "seed",
                             const std::string& evidence = "established", double strength = 0.5) {
  ExpertRule rule;
  rule.id = id;
  rule.module = "strategy";
  rule.topic = "Bargaining";
  rule.title = "Rule " + std::to_string(id);
  rule.when = "when " + std::to_string(id);
  rule.then = "then " + std::to_string(id);
  rule.provenance = provenance;
  rule.evidence = evidence;
  rule.strength = strength;
  rule.votes = 1;
  return rule;
}

// Reduces the groups to their ids but keeps both orders, so the comparison also pins the order of
// the groups and of the ids inside them. That order is the answer's, not the topic's: [7, 9, 5]
// stays 7, 9, 5.
std::vector<std::vector<std::int64_t>> groupIDs(const std::string& answer, const std::vector<ExpertRule>& rules) {
  std::vector<std::vector<std::int64_t>> out;
  for (const std::vector<ExpertRule>& group : RuleConsolidation::groups(JSONValue::parse(answer), rules)) {
    std::vector<std::int64_t> ids;
    for (const ExpertRule& rule : group) ids.push_back(rule.id);
    out.push_back(ids);
  }
  return out;
}

using IDGroups = std::vector<std::vector<std::int64_t>>;

TEST(RuleConsolidationGroups, KeepOnlyIdsOfTheTopicEachOnce) {
  // The ids have gaps on purpose of the cases below: 40, -12 and 0 are well-formed numbers that
  // match no rule here.
  const std::vector<ExpertRule> topic = {consolidationRule(5), consolidationRule(7), consolidationRule(9),
                                         consolidationRule(12), consolidationRule(31)};
  struct Case {
    std::string answer;
    IDGroups expected;
  };
  // An empty expected list means that nothing is merged. Claims are settled from first to last:
  // after {5, 7}, the group [5, 9, 12] loses 5 and keeps {9, 12}, whereas [7, 9] loses 7 and, with
  // one id left, is dropped.
  const std::vector<Case> cases = {
      {R"({"groups": [{"ids": [12, 31]}, {"ids": [7, 9, 5]}]})", {{12, 31}, {7, 9, 5}}},
      // Texts of digits and reals read as whole numbers, cut toward zero.
      {R"({"groups": [{"ids": ["12", 31.0, " 9 ", 5.9]}]})", {{12, 31, 9, 5}}},
      // Ids of another topic or of no rule are passed over; too few left merges nothing.
      {R"({"groups": [{"ids": [12, 40, -12, 0]}, {"ids": [5, 40, 7]}]})", {{5, 7}}},
      // A rule claimed twice stays with its first group; a repeat inside a group counts once.
      {R"({"groups": [{"ids": [5, 7]}, {"ids": [5, 9, 12]}, {"ids": [31, 31]}]})", {{5, 7}, {9, 12}}},
      {R"({"groups": [{"ids": [5, 7]}, {"ids": [7, 9]}]})", {{5, 7}}},
      // Numbers beyond the 64-bit integers, or not finite, name no rule.
      {R"({"groups": [{"ids": [1e19, -1e19, "1e999", "nan", "inf", 12, 31]}]})", {{12, 31}}},
      {R"({"groups": [{"ids": [true, null, [5], {"id": 5}, "five", "5%", 9, 12]}]})", {{9, 12}}},
      // Malformed answers name nothing.
      {R"({"groups": {"ids": [5, 7]}})", {}},
      {R"({"groups": [[5, 7], {"ids": "5, 7"}, {"id": [5, 7]}]})", {}},
      {R"([{"ids": [5, 7]}])", {}},
      {R"({})", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    EXPECT_EQ(groupIDs(c.answer, topic), c.expected);
  }
}

TEST(RuleConsolidationMerge, EvidenceIsTheWeakestGradeAndAnUnknownOneIsContested) {
  struct Case {
    std::vector<std::string> grades;
    std::string expected;
  };
  // From strongest to weakest the grades run established, contested, folklore. An unlisted grade,
  // the empty one included, takes the middle place: it pulls established down to contested but
  // still yields to folklore.
  const std::vector<Case> cases = {
      {{"established", "established"}, "established"},
      {{"established", "contested"}, "contested"},
      {{"established", "folklore"}, "folklore"},
      {{"contested", "folklore", "established"}, "folklore"},
      {{"", ""}, "contested"},
      {{"anecdotal", "established"}, "contested"},
      {{"Established", "established"}, "contested"},  // grades are exact
      {{"anecdotal", "folklore"}, "folklore"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.grades));
    // The grade is checked twice, first from the bare list and then through a full merge, so that
    // merged() cannot drift from weakestEvidence().
    EXPECT_EQ(RuleConsolidation::weakestEvidence(c.grades), c.expected);
    std::vector<ExpertRule> group;
    for (const std::string& grade : c.grades) {
      // The size is read before the rule is added, so the ids run 1, 2, 3 in the order of the
      // grades.
      group.push_back(consolidationRule(static_cast<std::int64_t>(group.size()) + 1, "seed", grade));
    }
    EXPECT_EQ(RuleConsolidation::merged(group).evidence, c.expected);
  }
}

TEST(RuleConsolidationMerge, TheLongestRuleSurvivesWithEveryEndorser) {
  // The endorsers overlap on purpose: b and c are each named by two rules and must appear once in
  // the merged rule.
  std::vector<ExpertRule> group = {consolidationRule(3, "a, b", "established", 0.8),
                                   consolidationRule(4, "b, c", "established", 0.5),
                                   consolidationRule(8, "c", "established", 0.5)};
  group[0].when = std::string(40, 'w');
  group[0].then = std::string(40, 't');
  group[0].failsWhen = std::string(40, 'f');  // 120 characters
  // The length that decides is when, then and failsWhen taken together. This rule has 50 + 50 + 50
  // = 150, which beats the 120 of the first; the third also reaches 150, with its when text alone,
  // and a tie goes to the rule that comes earlier in the group.
  group[1].when = std::string(50, 'w');
  group[1].then = std::string(50, 't');
  group[1].failsWhen = std::string(50, 'f');  // 150
  group[2].when = std::string(150, 'w');      // 150 as well, but later
  group[2].then = "";
  group[1].enabled = false;
  const ExpertRule merged = RuleConsolidation::merged(group);
  EXPECT_EQ(merged.id, 4);
  EXPECT_FALSE(merged.enabled);  // a disabled rule can survive, and stays disabled
  EXPECT_EQ(merged.title, "Rule 4");
  EXPECT_EQ(merged.provenance, "a, b, c");
  // Votes are the number of distinct endorsers, here a, b and c. Adding up the single votes of
  // three rules would give 3 as well; the pair below, which ends with 0 votes, tells the two
  // apart.
  EXPECT_EQ(merged.votes, 3);
  // Strength is the plain mean over the group, whichever rule survives: (0.8 + 0.5 + 0.5) / 3 =
  // 0.6.
  EXPECT_DOUBLE_EQ(merged.strength, 0.6);

  // Two rules: strengths 0.8 and 0.5 give 0.65; empty provenances give no endorser at all.
  const ExpertRule pair = RuleConsolidation::merged(
      {consolidationRule(1, "", "established", 0.8), consolidationRule(2, ", ", "established", 0.5)});
  // Both rules have texts of the same length, so the first one survives.
  EXPECT_EQ(pair.id, 1);
  EXPECT_EQ(pair.provenance, "");
  EXPECT_EQ(pair.votes, 0);
  EXPECT_DOUBLE_EQ(pair.strength, 0.65);
}

TEST(RuleConsolidationMerge, LengthsAreCountedInCharactersNotBytes) {
  std::vector<ExpertRule> group = {consolidationRule(1), consolidationRule(2)};
  // Counted in bytes, this rule would win with 6 against 4. Counted in characters it has 3 and
  // loses to the 4 of "abcd", so the surviving id shows which count was used.
  group[0].when = "\u00e9\u00e9\u00e9";  // three characters, six bytes
  group[0].then = "";
  group[1].when = "abcd";
  group[1].then = "";
  EXPECT_EQ(RuleConsolidation::merged(group).id, 2);
}

TEST(RuleConsolidationRequest, ListsTheTopicsRulesByID) {
  // The ids are deliberately unsorted: the prompt must list the rules in the order they are passed
  // in, 12, 31, 7.
  std::vector<ExpertRule> rules = {consolidationRule(12), consolidationRule(31), consolidationRule(7)};
  rules[0].title = "Deterrence needs credibility";
  rules[0].when = "A threat is costly to carry out.";
  rules[0].then = "Expect it to be doubted.";
  const LLMRequest request = RuleConsolidation::request("Bargaining", rules);
  // A full stop is added after the title but none after the when text, so a condition's own
  // punctuation shows through, as the first rule and "Rule 31" demonstrate. The scripted model of
  // the engine tests below recognises a topic by this heading line, so a change of its wording
  // breaks those tests too.
  EXPECT_EQ(request.prompt,
            "RULES ON THE TOPIC \"Bargaining\"\n"
            "[12] Deterrence needs credibility. When A threat is costly to carry out. Then Expect it to be doubted.\n"
            "[31] Rule 31. When when 31 Then then 31\n"
            "[7] Rule 7. When when 7 Then then 7\n");
  // Only the opening and the closing sentences of the instructions are pinned; the text between
  // them can be reworded without touching this test.
  EXPECT_EQ(request.system.rfind("You are tidying the rule base of an expert system.", 0), 0u);
  const std::string last = "When unsure, leave rules apart. Give only groups of two or more.";
  EXPECT_EQ(request.system.substr(request.system.size() - last.size()), last);
  EXPECT_EQ(request.schemaName, "groups");
  // The check stops the test here when there is no schema, because the next one dereferences it.
  ASSERT_TRUE(request.schema.has_value());
  // The schema is compared as compact text with its keys in alphabetical order. Both object levels
  // require their one property and forbid others, which matches what groups() reads: an object
  // with "groups", each holding an "ids" array.
  EXPECT_EQ(request.schema->text(),
            R"({"additionalProperties":false,"properties":{"groups":{"items":{"additionalProperties":false,)"
            R"("properties":{"ids":{"items":{"type":"integer"},"type":"array"}},"required":["ids"],"type":"object"},)"
            R"("type":"array"}},"required":["groups"],"type":"object"})");
  EXPECT_EQ(request.purpose, "consolidate");
  EXPECT_EQ(request.effort, Effort::Medium);
  EXPECT_EQ(request.maxTokens, 8000);
  EXPECT_EQ(request.search, SearchMode::None);
}

}  // namespace
}  // namespace drovi

// ---- Consolidating a module on an engine with a scripted reasoning model ------------------------

namespace drovi {
namespace {

// Runs consolidation against a real rule table with scripted model replies. A test adds its rules,
// queues the replies, consolidates, and then judges the result by the returned counts, the rows
// left in the table and the log lines. Replies have to be queued before the call that uses them.
class ConsolidateTest : public test::EngineFixture {
 protected:
  // The local model server is the only provider, so it does the reasoning task.
  ConsolidateTest() {
    test::saveProviders(engine().registry(), test::onlyOllama("big:1", ""));
    // Empties the table so that the before and after counts cover only the rules a test adds
    // itself.
    store().db().execute("DELETE FROM rule");
  }

  // Condition and implication are fixed one-letter texts, so failsWhen alone decides which rule is
  // longest; when it is equal too, the order in the group decides. The returned id is what tests
  // put into the scripted groups.
  std::int64_t addRule(const std::string& topic, const std::string& title, const std::string& provenance,
                       const std::string& evidence, double strength, const std::string& failsWhen = "",
                       const std::string& module = "strategy") {
    // The bound values follow the column list, not the parameter order of this helper: strength
    // and fails_when come before evidence, and provenance is last. Votes start at 1 and created_at
    // at 0 for each row.
    return store().db().insert(
        "INSERT INTO rule(module, topic, title, cond, implication, strength, fails_when, evidence, votes, provenance, "
        "created_at) VALUES(?,?,?,'c','i',?,?,?,1,?,0)",
        {module, topic, title, strength, failsWhen, evidence, provenance});
  }
  RuleCounts consolidateStrategy() { return consolidate(engine(), "strategy"); }

  // Answers each topic's request with the groups listed for the topic named in its prompt.
  void answerByTopic(const std::map<std::string, std::string>& answers) {
    // Queues one reply per expected topic. Each reply holds the whole table of answers and picks
    // by prompt, so the test does not depend on the order in which topics are asked.
    for (std::size_t i = 0; i < answers.size(); ++i) {
      // The answers are captured by copy because the reply runs later, during consolidation, when
      // this function has already returned.
      script_.respond([answers](const LLMRequest& request, const std::string&) {
        for (const auto& [topic, json] : answers) {
          // The closing quote and the line feed are part of the match, so a topic whose name
          // merely begins like another one is not mistaken for it.
          if (request.prompt.rfind("RULES ON THE TOPIC \"" + topic + "\"\n", 0) == 0) {
            LLMResponse r;
            r.json = JSONValue::parse(json);
            return r;
          }
        }
        // Thrown as a model error, an unforeseen topic is treated like any failed topic and so
        // shows up in the results instead of passing as an empty answer.
        throw LLMError::failed("unexpected topic");
      });
    }
  }
  // Builds the answer text in the shape groups() expects: {{a, b}} with ids 1 and 2 becomes one
  // object whose "ids" array holds 1 and 2.
  static std::string groupsOf(const std::vector<std::vector<std::int64_t>>& groups) {
    JSONValue list{JSONValue::Array{}};
    for (const auto& group : groups) {
      JSONValue ids{JSONValue::Array{}};
      for (std::int64_t id : group) ids.push(JSONValue(static_cast<double>(id)));
      list.push(JSONValue::object({{"ids", ids}}));
    }
    return JSONValue::object({{"groups", list}}).text();
  }
  // An empty result means that the row is gone, which is how the tests recognise a rule merged
  // into another.
  std::optional<Row> rule(std::int64_t id) {
    const Rows rows = store().db().query("SELECT * FROM rule WHERE id = ?", {id});
    if (rows.empty()) return std::nullopt;
    return rows[0];
  }
  // Compares whole lines, so counts and error texts in a log message must match exactly.
  bool loggedLine(const std::string& line) {
    const std::vector<std::string> lines = logLines();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
};

TEST_F(ConsolidateTest, MergesEachGroupIntoItsSurvivor) {
  // The lengths are 1 + 1 + 5 = 7 for this rule and far more for B, so B survives although it
  // comes second and is the weaker of the two.
  const std::int64_t a = addRule("Bargaining", "A", "seed, grok", "established", 0.8, "short");
  const std::int64_t b = addRule("Bargaining", "B", "grok, claude", "contested", 0.5, "a much longer fails-when text");
  const std::int64_t c = addRule("Bargaining", "C", "openai", "established", 0.6);
  const std::int64_t d = addRule("Escalation", "D", "seed", "anecdotal", 0.4);
  const std::int64_t e = addRule("Escalation", "E", "gemini", "", 0.6);
  const std::int64_t f = addRule("Escalation", "F", "seed", "established", 0.5);
  const std::int64_t g = addRule("Cycles", "G", "seed", "established", 0.5);  // a topic of two: not asked
  const std::int64_t h = addRule("Cycles", "H", "grok", "established", 0.5);
  const std::int64_t other = addRule("Bargaining", "Other module", "seed", "established", 0.5, "", "psychology");
  // The Bargaining answer also names a rule of the psychology module. It has the same topic name
  // but is not among the rules asked about, so the group shrinks to a and b.
  answerByTopic({{"Bargaining", groupsOf({{a, b, other}})}, {"Escalation", groupsOf({{d, e}})}});

  // Eight strategy rules, a to h, go in; the psychology rule is not counted. Each of the two
  // merged pairs loses one rule, which leaves 6.
  EXPECT_EQ(consolidateStrategy(), (RuleCounts{8, 6}));
  const auto calls = script_.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].model, "big:1");
  EXPECT_EQ(calls[0].request.purpose, "consolidate");

  const std::optional<Row> survivor = rule(b);
  ASSERT_TRUE(survivor.has_value());
  // Endorsers keep the order of the group, not of the survivor or the alphabet: first "seed, grok"
  // from a, then claude as the only new name from b.
  EXPECT_EQ(survivor->text("provenance"), "seed, grok, claude");
  // Three distinct endorsers give 3 votes, although the two merged rows held only one vote each.
  EXPECT_EQ(survivor->int64("votes"), 3);
  EXPECT_EQ(survivor->text("evidence"), "contested");
  EXPECT_DOUBLE_EQ(survivor->real("strength"), 0.65);
  EXPECT_FALSE(rule(a).has_value());
  // d and e are equally long: the first of the group survives; an unknown grade and an
  // empty one count as contested.
  ASSERT_TRUE(rule(d).has_value());
  EXPECT_FALSE(rule(e).has_value());
  EXPECT_EQ(rule(d)->text("evidence"), "contested");
  EXPECT_EQ(rule(d)->text("provenance"), "seed, gemini");
  EXPECT_DOUBLE_EQ(rule(d)->real("strength"), 0.5);
  // Left alone for different reasons: c and f were in no group, g and h belong to a topic too
  // small to be asked about, and the last is in another module.
  for (std::int64_t id : {c, f, g, h, other}) EXPECT_TRUE(rule(id).has_value()) << id;
  EXPECT_TRUE(loggedLine("Consolidated Strategy and statecraft: 8 rules became 6"));
}

TEST_F(ConsolidateTest, ARefusedDeleteKeepsTheWholeGroup) {
  const std::int64_t a = addRule("Bargaining", "A", "x", "established", 0.8);
  const std::int64_t b = addRule("Bargaining", "Refused", "y", "established", 0.6);
  addRule("Bargaining", "C", "z", "established", 0.5);
  const std::int64_t d = addRule("Escalation", "D", "x", "established", 0.8);
  const std::int64_t e = addRule("Escalation", "E", "y", "folklore", 0.6);
  addRule("Escalation", "F", "z", "established", 0.5);
  // RAISE(ABORT) undoes only the statement that failed, here the DELETE of b. That a also keeps
  // its old values, as checked below, therefore shows that the update and the deletes of a group
  // are undone as one unit.
  store().db().execute(
      "CREATE TRIGGER refuse BEFORE DELETE ON rule WHEN OLD.title = 'Refused' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  answerByTopic({{"Bargaining", groupsOf({{a, b}})}, {"Escalation", groupsOf({{d, e}})}});

  // Only e disappears. The refused Bargaining group keeps both of its rules, and the failure does
  // not stop the Escalation group from being merged.
  EXPECT_EQ(consolidateStrategy(), (RuleCounts{6, 5}));
  EXPECT_EQ(rule(a)->text("provenance"), "x");  // the survivor's update was undone too
  EXPECT_EQ(rule(a)->int64("votes"), 1);
  EXPECT_TRUE(rule(b).has_value());
  EXPECT_EQ(rule(d)->text("provenance"), "x, y");
  EXPECT_EQ(rule(d)->text("evidence"), "folklore");
  EXPECT_FALSE(rule(e).has_value());
  EXPECT_TRUE(loggedLine("Rules " + std::to_string(a) + ", " + std::to_string(b) +
                         " could not be merged: SQLite error 19: refused"));
  EXPECT_TRUE(loggedLine("Consolidated Strategy and statecraft: 6 rules became 5"));
}

TEST_F(ConsolidateTest, FailedTopicsAreNamedAndAllFailingThrows) {
  // Equal votes and strengths: the topics come in the order their rules were added.
  for (const std::string topic : {"Bargaining", "Escalation", "Cycles"}) {
    for (int i = 0; i < 3; ++i) addRule(topic, topic + std::to_string(i), "seed", "established", 0.5);
  }
  LLMResponse noGroups;
  noGroups.json = JSONValue::parse(R"({"groups": []})");
  // Replies are used up in the order they are queued: the first topic gets an empty list of
  // groups, the second a server error and the third an answer without JSON.
  script_.answer(noGroups);
  script_.fail(LLMError::http("127.0.0.1", 500, "overloaded"));
  script_.answer(LLMResponse{});  // an answer without JSON is no failure
  // One failed topic out of three does not make the call throw; the other two count as done even
  // though they merged nothing.
  EXPECT_EQ(consolidateStrategy(), (RuleCounts{9, 9}));
  const std::string description = LLMError::http("127.0.0.1", 500, "overloaded").what();
  EXPECT_TRUE(loggedLine("Consolidated Strategy and statecraft: 9 rules became 9; 1 of 3 topics could not be done (" +
                         description + ")"));

  // The first run changed no rule, so the same three topics are asked again, and this time each of
  // them fails.
  script_.fail(LLMError::http("127.0.0.1", 500, "first"));
  script_.fail(LLMError::http("127.0.0.1", 500, "second"));
  script_.fail(LLMError::badAnswer("third"));
  const std::optional<LLMError> error = llmErrorOf([&] { consolidateStrategy(); });
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->kind(), LLMError::Kind::Failed);
  // Of the three errors the message carries the last one, "third"; the thrown error has the kind
  // Failed even though that last one was a bad answer.
  EXPECT_EQ(std::string(error->what()),
            builtIn("ollama").name + " could not be reached for any topic: " + LLMError::badAnswer("third").what());
  const std::vector<std::string> lines = logLines();
  // The single summary line comes from the first run: a run that throws writes none.
  EXPECT_EQ(
      std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.rfind("Consolidated ", 0) == 0; }),
      1);
}

TEST_F(ConsolidateTest, SmallTopicsAndNoProvider) {
  addRule("Bargaining", "A", "seed", "established", 0.5);
  addRule("Bargaining", "B", "seed", "established", 0.5);
  // With two rules the topic is below the size worth asking about, so the counts are equal and the
  // model is not called, yet the summary is still logged.
  EXPECT_EQ(consolidateStrategy(), (RuleCounts{2, 2}));
  EXPECT_TRUE(script_.calls().empty());
  EXPECT_TRUE(loggedLine("Consolidated Strategy and statecraft: 2 rules became 2"));
  // An unknown module is not an error. It simply has no rules, and the log shows the id as given
  // because there is no display name for it.
  EXPECT_EQ(consolidate(engine(), "nonesuch"), (RuleCounts{0, 0}));
  EXPECT_TRUE(loggedLine("Consolidated nonesuch: 0 rules became 0"));

  // The two rules from above are still there and would need no model call, yet the run must throw:
  // a missing model is reported even when no topic is large enough to ask about.
  test::saveProviders(engine().registry(), test::noProviders());
  for (const auto& run :
       std::vector<std::function<void()>>{[&] { consolidate(engine(), "strategy"); }, [&] { consolidateStrategy(); }}) {
    const std::optional<LLMError> error = llmErrorOf(run);
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(std::string(error->what()), "No model is available to consolidate with.");
  }
}

}  // namespace
}  // namespace drovi
