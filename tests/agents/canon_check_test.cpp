// Canon source checks: which principles are still unchecked, and what an answer does to the
// rule base (verdicts by rule id, corrections, endorsements once, additions capped at ten
// and limited to canon modules, a bad rule id skipping only its element, the summary line
// and the rules' embedding on an engine task).
#include "drovi/agents/canon_check.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agents/agents_fixture.h"
#include "drovi/agents/finishing.h"
#include "drovi/database/settings_store.h"
#include "support/test_sql.h"

namespace drovi {
namespace canon_check_test {

class CanonCheck : public test::AgentsFixture {
 protected:
  // The base constructor has already opened the engine, so the store is usable here. Emptying the
  // table leaves the tests with just the rules they add, which the exact lists and row counts
  // below depend on.
  CanonCheck() { store().db().execute("DELETE FROM rule"); }

  // Inserts one rule and returns its id. The fixed provenance 'seed' and the Sun Tzu source are
  // the starting values that the verdict test compares against after an answer is applied.
  std::int64_t rule(const std::string& module, const std::string& title, std::int64_t votes, double strength = 0.5,
                    bool enabled = true) {
    return store().db().insert(
        "INSERT INTO rule(module, title, cond, implication, fails_when, strength, votes, enabled, provenance, source,"
        " created_at) VALUES(?,?,'c','i','f',?,?,?,'seed','Sun Tzu, Art of War',0)",
        {module, title, strength, votes, enabled});
  }

  // Keeps the order of the rules, so a comparison with a list of titles checks the sorting as well
  // as the selection.
  std::vector<std::string> titles(const std::vector<ExpertRule>& rules) {
    std::vector<std::string> out;
    for (const ExpertRule& r : rules) out.push_back(r.title);
    return out;
  }

  Row ruleRow(std::int64_t id) {
    // The id must belong to an existing rule, since front() on an empty result is undefined.
    return store().db().query("SELECT votes, provenance, source FROM rule WHERE id = ?", {id}).front();
  }
};

// The rules to be left out carry 9 votes, more than the rest, so one that slipped through would
// show up in the list. Expected order: "high" with 5 votes, then the two with 1 vote by strength,
// "strong" at 0.9 before "low" at 0.5. A stored canon.checked entry is enough to exclude a rule,
// whatever its text.
TEST_F(CanonCheck, UncheckedPrinciplesAreTheEnabledRulesWithoutAStateInRuleBaseOrder) {
  rule("strategy", "low", 1);
  rule("strategy", "high", 5);
  const std::int64_t checked = rule("strategy", "checked", 9);
  const std::int64_t emptyState = rule("strategy", "empty state", 9);
  rule("strategy", "disabled", 9, 0.5, false);
  rule("strategy", "strong", 1, 0.9);
  rule("psychology", "elsewhere", 9);
  SettingsStore(store().db()).set("canon.checked." + std::to_string(checked), "pending drv-000000000001");
  SettingsStore(store().db()).set("canon.checked." + std::to_string(emptyState), "");
  EXPECT_EQ(titles(uncheckedPrinciples(engine().store(), "strategy")),
            (std::vector<std::string>{"high", "strong", "low"}));
}

TEST_F(CanonCheck, VerdictsEndorseCorrectOrCountUnclearByRuleID) {
  const std::int64_t a = rule("strategy", "a", 1);
  const std::int64_t b = rule("strategy", "b", 1);
  const std::int64_t c = rule("strategy", "c", 1);
  const std::int64_t d = rule("strategy", "d", 1);
  const std::int64_t e = rule("strategy", "e", 1);
  // Ten elements, of which five take effect. The id of a is a number, that of b a string, and that
  // of c has a fraction (.7) that is cut off. The verdict of d is not text and becomes "unclear".
  // Skipped are an id beyond the 64-bit range (1e300), one that is no number ("x"), an element
  // without an id, and two that are not objects.
  const std::string answer = R"({"verdicts": [)"
                             R"({"rule_id": )" +
                             std::to_string(a) +
                             R"(, "verdict": "supported"},)"
                             R"({"rule_id": ")" +
                             std::to_string(b) +
                             R"(", "verdict": "misattributed", "source": "Clausewitz, On War"},)"
                             R"({"rule_id": )" +
                             std::to_string(c) +
                             R"(.7, "verdict": "misattributed"},)"
                             R"({"rule_id": )" +
                             std::to_string(d) +
                             R"(, "verdict": 3},)"
                             R"({"rule_id": 1e300, "verdict": "supported"},)"
                             R"({"rule_id": "x", "verdict": "supported"},)"
                             R"({"verdict": "supported"}, [], 7,)"
                             R"({"rule_id": )" +
                             std::to_string(e) + R"(, "verdict": "not_a_principle"}]})";
  applySourceCheck(engine(), JSONValue::parse(answer));
  // Confirms a second time the rule that the first answer already endorsed; its votes must go from
  // 1 to 2 and stay there.
  applySourceCheck(engine(), JSONValue::parse(R"({"verdicts": [{"rule_id": )" + std::to_string(a) +
                                              R"(, "verdict": "supported"}]})"));

  EXPECT_EQ(ruleRow(a).int64("votes"), 2);  // endorsed once, however often confirmed
  EXPECT_EQ(ruleRow(a).text("provenance"), "seed, sentrel");
  EXPECT_EQ(ruleRow(b).text("source"), "Clausewitz, On War (corrected by Sentrel)");
  EXPECT_EQ(ruleRow(c).text("source"), "Sun Tzu, Art of War");  // no source given: unchanged
  EXPECT_EQ(ruleRow(e).int64("votes"), 1);
  const std::vector<std::pair<std::int64_t, std::string>> states = {
      {a, "supported"}, {b, "misattributed"}, {c, "misattributed"}, {d, "unclear"}, {e, "not_a_principle"}};
  // The state keeps the verdict as given even where the summary counts it differently: c is stored
  // as "misattributed" but, having no replacement source, is not counted as corrected.
  for (const auto& [id, state] : states)
    EXPECT_EQ(SettingsStore(store().db()).get("canon.checked." + std::to_string(id)), state) << id;
  const std::vector<std::string> log = logLines();
  ASSERT_GE(log.size(), 2u);
  // The last line is the summary of the second call, so the first call's is the one before it. Its
  // numbers add up to the five rules: a confirmed, b corrected, and c, d and e together the 3
  // unclear.
  EXPECT_EQ(log[log.size() - 2],
            "Sentrel checked the canon: 1 sources confirmed, 1 corrected, 3 unclear, 0 principles added");
  // Applying an answer starts the embedding in the background; the test waits for it so that the
  // task is not still running when the fixture is torn down.
  engine().background().waitFor("embed rules");
}

TEST_F(CanonCheck, TheFirstTenAdditionsNamingACanonModuleBecomeCheckedRules) {
  std::string additions;
  // Builds twelve additions with three faulty ones among the first ten. Nine are well formed,
  // fewer than ten, so a cap that counted accepted additions would let all nine in; the seven rows
  // expected below show that it counts places in the list.
  for (int i = 0; i < 12; ++i) {
    // Place 1 names a module outside the canon, and place 2 differs from "strategy" in its capital
    // letter alone, which shows that the module name is matched by case.
    const std::string module = i == 1 ? "ai" : (i == 2 ? "Strategy" : "reasoning");
    if (i > 0) additions += ",";
    if (i == 3) {
      additions += R"({"module": "reasoning", "title": "no when", "then": "t"})";
      continue;
    }
    // Place 0 carries the optional fields and the later ones leave them out, so the first two
    // stored rows show given values next to defaults.
    additions += R"({"module": ")" + module + R"(", "title": "added )" + std::to_string(i) +
                 R"(", "when": "w", "then": "t")" +
                 (i == 0 ? R"(, "fails_when": "f", "evidence": "established",)"
                           R"( "source": "Kahneman, Thinking")"
                         : "") +
                 "}";
  }
  applySourceCheck(engine(), JSONValue::parse(R"({"additions": [)" + additions + "]}"));
  // Must come before the query, which checks that the embeddings have been written.
  engine().background().waitFor("embed rules");

  const Rows rows = store().db().query(
      "SELECT id, module, topic, title, cond, implication, strength, horizon, fails_when, evidence, votes, "
      "provenance, enabled, embedding IS NOT NULL AS embedded, created_at, source FROM rule ORDER BY id");
  // Places 0..9: "ai", "Strategy" and the one without "when" are skipped; 10 and 11 are
  // never looked at.
  ASSERT_EQ(rows.size(), 7u);
  EXPECT_EQ(rows[0].text("title"), "added 0");
  EXPECT_EQ(rows[0].text("module"), "reasoning");
  EXPECT_EQ(rows[0].text("topic"), "Added by Sentrel");
  EXPECT_EQ(rows[0].text("cond"), "w");
  EXPECT_EQ(rows[0].text("implication"), "t");
  // The answer names no strength, horizon or votes; 0.5, "any" and 1 are what an added rule starts
  // with.
  EXPECT_EQ(rows[0].real("strength"), 0.5);
  EXPECT_EQ(rows[0].text("horizon"), "any");
  EXPECT_EQ(rows[0].text("fails_when"), "f");
  EXPECT_EQ(rows[0].text("evidence"), "established");
  EXPECT_EQ(rows[0].text("source"), "Kahneman, Thinking");
  EXPECT_EQ(rows[0].int64("votes"), 1);
  EXPECT_EQ(rows[0].text("provenance"), "sentrel");
  EXPECT_EQ(rows[0].int64("enabled"), 1);
  // Exact equality holds because the time comes from the fake clock, which has not moved since the
  // fixture set it to kNow.
  EXPECT_EQ(rows[0].real("created_at"), kNow);
  // Row 1 is "added 4", as places 1 to 3 were skipped. It gave no evidence, so this is the
  // default.
  EXPECT_EQ(rows[1].text("evidence"), "contested");
  EXPECT_EQ(rows[1].text("fails_when"), "");
  EXPECT_EQ(rows.back().text("title"), "added 9");
  for (const Row& row : rows) {
    // An added rule is stored as already checked, which keeps it out of uncheckedPrinciples() and
    // so from being put up for a check again.
    EXPECT_EQ(SettingsStore(store().db()).get("canon.checked." + std::to_string(row.int64("id"))), "supported");
    EXPECT_EQ(row.int64("embedded"), 1) << row.text("title");
  }
  EXPECT_EQ(logLines().back(),
            "Sentrel checked the canon: 0 sources confirmed, 0 corrected, 0 unclear, "
            "7 principles added");
}

TEST_F(CanonCheck, AnAnswerOfAnyOtherShapeChangesNothingAndStillReports) {
  const std::int64_t a = rule("strategy", "a", 1);
  // Covers an object without the two lists, an array, a bare string, and an object whose two
  // fields have the wrong type. The last holds a rule_id directly under "verdicts", which must not
  // be read as a verdict.
  for (const char* answer : {"{}", "[]", R"("text")", R"({"verdicts": {"rule_id": 1}, "additions": "none"})"}) {
    applySourceCheck(engine(), JSONValue::parse(answer));
    EXPECT_EQ(logLines().back(),
              "Sentrel checked the canon: 0 sources confirmed, 0 corrected, 0 unclear, "
              "0 principles added")
        << answer;
  }
  engine().background().waitFor("embed rules");
  EXPECT_EQ(ruleRow(a).int64("votes"), 1);
  // No state may be written either, or the rule would drop out of the unchecked ones without
  // having been checked.
  EXPECT_EQ(SettingsStore(store().db()).get("canon.checked." + std::to_string(a)), std::nullopt);
}

// Goes the whole way from a file in the exchange folder to the rule base: collectResponses() has
// to match the answer to the pending action, and the kind "check_sources" has to lead it to the
// source check.
TEST_F(CanonCheck, ACollectedSourceCheckAnswerIsApplied) {
  const std::int64_t a = rule("reasoning", "a", 1);
  addAction("drv-0000000000d1", "check_sources", "pending", kNow - 60);
  // The file name carries the same id as the action row above; that is how the answer finds its
  // action.
  writeAnswer("drv-0000000000d1",
              R"({"verdicts": [{"rule_id": )" + std::to_string(a) + R"(, "verdict": "supported"}]})");
  // The result counts the answers collected, here the one file. The embedding it sets off is
  // waited for as in the tests that call applySourceCheck() directly.
  EXPECT_EQ(collectResponses(engine()), 1);
  engine().background().waitFor("embed rules");
  EXPECT_EQ(ruleRow(a).int64("votes"), 2);
  EXPECT_EQ(SettingsStore(store().db()).get("canon.checked." + std::to_string(a)), "supported");
}

}  // namespace canon_check_test
}  // namespace drovi
