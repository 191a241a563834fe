// The rule base's reads: the row mapping, the order and filters of rules(), the vectors of
// ruleEmbeddings(), and the recount of votes from the provenance.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "drovi/database/rule_store.h"
#include "drovi/database/store.h"
#include "drovi/records/vector.h"
#include "support/temp_dir.h"
#include "support/test_sql.h"

namespace drovi {
namespace rule_store_test {

// GoogleTest builds a fresh fixture for each test. Rules go in by plain SQL and are mostly read
// back through RuleStore, so the reads don't depend on its insert code.
class RuleStoreTest : public ::testing::Test {
 protected:
  RuleStoreTest() : store_(dir_.file("rules.sqlite").string()) {}

  // Votes and provenance are set independently, so a test can store a count that disagrees with
  // the names. The enabled and embedding columns are left to the table's defaults.
  std::int64_t add(const std::string& module, const std::string& title, double strength = 0.5, std::int64_t votes = 1,
                   const std::string& provenance = "seed") {
    return store_.db().insert(
        "INSERT INTO rule(module, topic, title, cond, implication, strength, horizon, fails_when, evidence, votes, "
        "provenance, created_at, source) VALUES(?,'T',?,'C','I',?,'any','F','established',?,?,0,'S')",
        {module, title, strength, votes, provenance});
  }

  std::vector<std::string> titles(const std::vector<ExpertRule>& rules) {
    std::vector<std::string> out;
    for (const ExpertRule& rule : rules) out.push_back(rule.title);
    return out;
  }

  // Declaration order matters: store_ takes its path from dir_, and rules_ is built on
  // store_.db().
  test::TempDir dir_;
  Store store_;
  RuleStore rules_{store_.db(), systemClock()};
};

TEST_F(RuleStoreTest, RulesAreOrderedByModuleVotesStrengthAndIdAndFiltered) {
  // Insertion order differs from the expected order, so the sort keys must do the work. Module a
  // comes first; inside b, 2 votes put the switched-off rule ahead of strength 0.9, 0.9 beats 0.3,
  // and the two rules at 0.3 fall back to the lower id.
  const std::int64_t first = add("b", "b weak", 0.3);
  add("a", "a endorsed", 0.1, 3);
  add("b", "b strong", 0.9);
  add("b", "b weak later", 0.3);
  const std::int64_t off = add("b", "b off", 0.8, 2);
  rules_.setRule(off, false);

  EXPECT_EQ(titles(rules_.rules(std::nullopt, false)),
            (std::vector<std::string>{"a endorsed", "b off", "b strong", "b weak", "b weak later"}));
  EXPECT_EQ(titles(rules_.rules("b", true)), (std::vector<std::string>{"b strong", "b weak", "b weak later"}));
  EXPECT_EQ(titles(rules_.rules(std::nullopt, true)).size(), 4u);
  EXPECT_TRUE(rules_.rules("none", false).empty());

  // With the switched-off rule filtered out, index 1 is the earlier rule at 0.3. Comparing whole
  // records checks the column mapping in one go, including enabled, which add() never sets.
  const ExpertRule rule = rules_.rules("b", true).at(1);
  EXPECT_EQ(rule,
            (ExpertRule{first, "b", "T", "b weak", "C", "I", 0.3, "any", "F", "established", 1, "seed", true, "S"}));
  rules_.setRule(off, true);
  EXPECT_EQ(rules_.rules("b", true).size(), 4u);
}

TEST_F(RuleStoreTest, AHostSwitchesAndDeletesOneRuleAndARefusalIsThrown) {
  const std::int64_t kept = add("b", "kept");
  const std::int64_t off = add("b", "off");
  rules_.setRule(off, false);
  rules_.setRule(off, false);  // again: still off
  EXPECT_EQ(titles(rules_.rules("b", true)), (std::vector<std::string>{"kept"}));
  EXPECT_FALSE(rules_.rules("b", false).at(1).enabled);  // still listed, only switched off

  rules_.deleteRule(off);
  EXPECT_EQ(titles(rules_.rules(std::nullopt, false)), (std::vector<std::string>{"kept"}));
  EXPECT_NO_THROW(rules_.deleteRule(off));  // no such rule: nothing happens
  EXPECT_NO_THROW(rules_.setRule(off, true));

  // The triggers come last because the calls above need their updates and deletes to succeed.
  // RAISE(ABORT) fails the statement, and that must surface as an exception.
  store_.db().executeScript(
      "CREATE TRIGGER keep_rules BEFORE DELETE ON rule BEGIN SELECT RAISE(ABORT, 'refused'); END;\n"
      "CREATE TRIGGER keep_switches BEFORE UPDATE OF enabled ON rule BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  EXPECT_THROW(rules_.deleteRule(kept), SQLiteError);
  EXPECT_THROW(rules_.setRule(kept, false), SQLiteError);
  // Listing only enabled rules covers both refusals: a deleted or a switched-off rule would be
  // missing here.
  EXPECT_EQ(rules_.rules("b", true).size(), 1u);
}

TEST_F(RuleStoreTest, RowMappingReadsMistypedColumnsAsTheRecordsDefaults) {
  const std::int64_t id = add("m", "odd");
  // A fractional vote count reads as 2, cut down from 2.7, and a blob in topic reads as empty
  // text, not as its bytes.
  store_.db().execute("UPDATE rule SET strength = 1, votes = 2.7, topic = X'41' WHERE id = ?", {id});
  const ExpertRule rule = rules_.rules("m", false).at(0);
  EXPECT_EQ(rule.strength, 1.0);
  EXPECT_EQ(rule.votes, 2);
  EXPECT_EQ(rule.topic, "");
}

TEST_F(RuleStoreTest, EmbeddingsOfOneModuleAsFloatsSkippingOtherCells) {
  const std::int64_t a = add("m", "vector");
  const std::int64_t b = add("m", "text in the blob column");
  add("m", "none");
  const std::int64_t other = add("n", "other module");
  const std::vector<float> v = {0.5f, -1.25f};
  // The rule of the other module gets the same vector, so only the module filter can keep it out.
  store_.db().execute("UPDATE rule SET embedding = ? WHERE id IN (?, ?)", {SQLBlob(Vector::data(v)), a, other});
  store_.db().execute("UPDATE rule SET embedding = 'not a blob' WHERE id = ?", {b});
  const auto vectors = rules_.ruleEmbeddings("m");
  ASSERT_EQ(vectors.size(), 1u);
  EXPECT_EQ(vectors[0].first, a);
  EXPECT_EQ(vectors[0].second, v);
}

TEST_F(RuleStoreTest, RecountCountsDistinctEndorsersBetweenCommaAndSpace) {
  struct Case {
    std::string provenance;
    std::int64_t stored;
    std::int64_t recounted;
  };
  const std::vector<Case> cases = {
      {"seed", 1, 1},                      // unchanged, not rewritten
      {"seed, grok, grok", 3, 2},          // a repeated endorser counts once
      {"grok,claude", 2, 1},               // no space after the comma: one name
      {"", 4, 1},                          // at least one
      {", grok", 1, 1},                    // an empty piece is dropped
      {"seed,  grok \t, grok-sub", 1, 3},  // pieces trimmed of spaces and tabs
      {"Grok, grok", 1, 2},                // compared exactly
      {"grok-sub, grok", 1, 2},            // a name inside another is its own
  };
  std::vector<std::int64_t> ids;
  for (const Case& c : cases) ids.push_back(add("m", c.provenance, 0.5, c.stored, c.provenance));
  // SQLite keeps text that is no number as text, even in an integer column, so this rule needs a
  // rewrite although its single name counts as 1. Six of the cases above differ from their
  // recount; this one makes seven.
  const std::int64_t textVotes = add("m", "votes as text", 0.5, 1, "seed");
  store_.db().execute("UPDATE rule SET votes = 'many' WHERE id = ?", {textVotes});

  // Rewritten: every case whose count differs, and the one whose votes are no number.
  EXPECT_EQ(rules_.recountRuleVotes(), 7);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].provenance);
    EXPECT_EQ(store_.db().query("SELECT votes FROM rule WHERE id = ?", {ids[i]})[0].int64(0), cases[i].recounted);
  }
  EXPECT_EQ(store_.db().query("SELECT votes FROM rule WHERE id = ?", {textVotes})[0].int64(0), 1);
  // A second pass finds the counts already right, the former text included.
  EXPECT_EQ(rules_.recountRuleVotes(), 0);
}

TEST_F(RuleStoreTest, RecountRewritesNothingWhenAnUpdateFailsAndThrows) {
  add("m", "x", 0.5, 3, "seed");
  add("m", "y", 0.5, 2, "seed");
  // Both rules recount to 1, but only the write for y is refused, so x may already have been
  // changed when the failure comes.
  store_.db().execute(
      "CREATE TRIGGER no_votes BEFORE UPDATE OF votes ON rule WHEN NEW.title = 'y' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  EXPECT_THROW(rules_.recountRuleVotes(), SQLiteError);
  // The sum stays at 3 + 2; had the rewrite of x been kept, it would be 1 + 2 = 3.
  EXPECT_EQ(store_.db().query("SELECT sum(votes) FROM rule")[0].int64(0), 5);
}

}  // namespace rule_store_test
}  // namespace drovi
