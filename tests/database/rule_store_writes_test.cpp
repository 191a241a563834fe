// The rule writes of distilling and consolidation (inserts, endorsements that agree with a
// recount of the provenance, and merges that land whole or not at all) and of the canon check
// (a principle added as given, a corrected source).

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "drovi/database/rule_store.h"
#include "drovi/database/store.h"
#include "drovi/records/vector.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"
#include "support/test_sql.h"

namespace drovi {
namespace {

// The distinct names of a provenance as the recount of votes finds them: pieces between
// ", ", trimmed of spaces and tabs, empty ones dropped.
std::int64_t recountedNames(const std::string& provenance) {
  std::set<std::string> names;
  // The added separator ends the last name like the others, so find() always has a match inside
  // the loop and end is never npos. "seed, grok" becomes "seed, grok, " and gives the pieces
  // "seed" and "grok".
  const std::string text = provenance + ", ";
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find(", ", start);
    std::string piece = text.substr(start, end - start);
    while (!piece.empty() && (piece.front() == ' ' || piece.front() == '\t')) piece.erase(0, 1);
    while (!piece.empty() && (piece.back() == ' ' || piece.back() == '\t')) piece.pop_back();
    // The set makes a repeated name count once. An empty provenance yields one empty piece, so the
    // result is 0; callers that want the minimum of one vote must raise it themselves.
    if (!piece.empty()) names.insert(piece);
    start = end + 2;
  }
  return static_cast<std::int64_t>(names.size());
}

// Results are read back by plain SQL and not through RuleStore's own reads, so a mistake in the
// row mapping can't hide one in a write.
class RuleStoreWrites : public ::testing::Test {
 protected:
  // Strength, evidence and enabled are left to the table's defaults. The caller must pass votes
  // that fit the provenance if the test compares them with a recount.
  std::int64_t addRule(const std::string& provenance, std::int64_t votes, const std::string& title = "A rule") {
    return store_.db().insert(
        "INSERT INTO rule(module, topic, title, cond, implication, votes, provenance, created_at) "
        "VALUES('ai', 'Compute', ?, 'when', 'then', ?, ?, 0)",
        {title, votes, provenance});
  }
  // The check is an EXPECT because GoogleTest's fatal ASSERT macros can't be used in a function
  // that returns a value. It names the id, which a failure of at(0) alone would not.
  Row ruleRow(std::int64_t id) {
    const Rows rows = store_.db().query("SELECT * FROM rule WHERE id = ?", {id});
    EXPECT_EQ(rows.size(), 1u) << "rule " << id;
    return rows.at(0);
  }
  std::int64_t ruleCount() { return store_.db().scalarInt("SELECT count(*) FROM rule"); }

  // The text fields differ from one another, so two columns swapped in the insert would show up.
  // The id, votes and enabled keep the record's defaults, and only the strength varies between
  // calls.
  static ExpertRule proposal(double strength) {
    ExpertRule rule;
    rule.module = "smart-money";
    rule.topic = "Credit spreads and funding stress";
    rule.title = "Spreads lead equities";
    rule.when = "High-yield spreads widen by 100 basis points in a month";
    rule.then = "Equity drawdowns follow within a quarter";
    rule.strength = strength;
    rule.horizon = "weeks to months";
    rule.failsWhen = "The widening comes from one sector";
    rule.evidence = "folklore";
    rule.provenance = "grok";
    rule.source = "";
    return rule;
  }

  // Members are built in this order: the store needs the directory's path, and rules_ needs both
  // the open database and the clock. The fixed time lets a test compare created_at exactly.
  test::TempDir dir_;
  Store store_{dir_.file("drovi.sqlite").string()};
  test::FakeClock clock_{1'800'000'000.0};
  RuleStore rules_{store_.db(), clock_};
};

TEST_F(RuleStoreWrites, EndorsingMatchesWholeNamesAsTheRecountDoes) {
  struct Case {
    std::string provenance;
    std::string endorser;
    std::string expected;  // the provenance afterwards
    bool counted;          // the vote rose
  };
  // A plain substring search would find "grok" in "grok-sub" or "xgrok" and wrongly refuse the
  // vote, so these cases need a comparison of whole names. A refused endorsement must also leave
  // the stored text as it was, with its odd spacing.
  const std::vector<Case> cases = {
      {"grok-sub", "grok", "grok-sub, grok", true},  // a longer name that contains it
      {"seed, grok-sub, claude", "grok", "seed, grok-sub, claude, grok", true},
      {"xgrok", "grok", "xgrok, grok", true},
      {"Grok", "grok", "Grok, grok", true},  // names are case-sensitive
      {"seed, grok", "grok", "seed, grok", false},
      {"grok, seed", "grok", "grok, seed", false},
      {"grok", "grok", "grok", false},
      {"seed,  grok\t", "grok", "seed,  grok\t", false},  // trimmed like the recount
      {"seed", " grok ", "seed, grok", true},             // the endorser too
      {"seed,grok", "grok", "seed,grok, grok", true},     // no space: one name "seed,grok"
      {"", "grok", ", grok", true},
      {"seed", " \t", "seed", false},  // no name at all
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("provenance \"" + c.provenance + "\", endorser \"" + c.endorser + "\"");
    // The rule starts with the votes a recount would give, at least 1, so any difference
    // afterwards comes from the endorsement. For "seed, grok-sub, claude" that is 3, and the new
    // name makes it 4.
    const std::int64_t votes = std::max<std::int64_t>(recountedNames(c.provenance), 1);
    const std::int64_t id = addRule(c.provenance, votes);
    rules_.endorseRule(id, c.endorser);
    const Row row = ruleRow(id);
    EXPECT_EQ(row.text("provenance"), c.expected);
    EXPECT_EQ(row.int64("votes"), votes + (c.counted ? 1 : 0));
    // Apart from the empty provenance (recounted as one vote, not none), an endorsement
    // leaves the votes the recount would give.
    if (!c.provenance.empty()) {
      EXPECT_EQ(row.int64("votes"), recountedNames(row.text("provenance")));
    }
  }
}

TEST_F(RuleStoreWrites, EndorsingTouchesOnlyItsRuleAndThrowsADatabaseError) {
  // The two rules are alike except for their id, so an update that matched on anything else would
  // change both.
  const std::int64_t endorsed = addRule("seed", 1);
  const std::int64_t other = addRule("seed", 1);
  // The second endorsement has to build on the stored result of the first: the votes go 1, 2, 3
  // and the names are appended in the order of the calls.
  rules_.endorseRule(endorsed, "grok");
  rules_.endorseRule(endorsed, "claude");
  EXPECT_EQ(ruleRow(endorsed).text("provenance"), "seed, grok, claude");
  EXPECT_EQ(ruleRow(endorsed).int64("votes"), 3);
  EXPECT_EQ(ruleRow(other).text("provenance"), "seed");
  EXPECT_NO_THROW(rules_.endorseRule(99999, "grok"));  // no such rule: nothing to change

  // The trigger is created only now, since the endorsements above need their updates to go
  // through.
  store_.db().execute("CREATE TRIGGER refuse BEFORE UPDATE ON rule BEGIN SELECT RAISE(ABORT, 'refused'); END");
  EXPECT_THROW(rules_.endorseRule(other, "grok"), SQLiteError);
  EXPECT_EQ(ruleRow(other).text("provenance"), "seed");
}

TEST_F(RuleStoreWrites, InsertsWithOneVoteAClampedStrengthAndTheVector) {
  struct Case {
    double strength;
    double stored;
  };
  // Strengths are held to the range 0 to 1, with both ends allowed. NaN compares false with either
  // bound, so a plain clamp would let it through; it is stored as the middle value 0.5 instead.
  const std::vector<Case> cases = {{0.7, 0.7}, {1.7, 1.0}, {-0.2, 0.0},
                                   {1.0, 1.0}, {0.0, 0.0}, {std::numeric_limits<double>::quiet_NaN(), 0.5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.strength);
    const std::int64_t id = rules_.insertRule(proposal(c.strength), std::nullopt);
    ASSERT_GT(id, 0);
    EXPECT_DOUBLE_EQ(ruleRow(id).real("strength"), c.stored);
  }

  // This record sets the fields the insert must ignore to values that would be noticed: 7 votes
  // and a switched-off rule have to come back as 1 vote and enabled.
  ExpertRule rule = proposal(0.6);
  rule.id = 5000;  // ignored, as are votes and enabled
  rule.votes = 7;
  rule.enabled = false;
  rule.source = "Keynes, General Theory";
  const std::vector<float> vector = {0.6F, 0.8F};
  const std::int64_t id = rules_.insertRule(rule, vector);
  ASSERT_GT(id, 0);
  EXPECT_NE(id, 5000);
  const Row row = ruleRow(id);
  EXPECT_EQ(row.text("module"), "smart-money");
  EXPECT_EQ(row.text("topic"), "Credit spreads and funding stress");
  EXPECT_EQ(row.text("title"), "Spreads lead equities");
  EXPECT_EQ(row.text("cond"), "High-yield spreads widen by 100 basis points in a month");
  EXPECT_EQ(row.text("implication"), "Equity drawdowns follow within a quarter");
  EXPECT_EQ(row.text("horizon"), "weeks to months");
  EXPECT_EQ(row.text("fails_when"), "The widening comes from one sector");
  EXPECT_EQ(row.text("evidence"), "folklore");
  EXPECT_EQ(row.text("provenance"), "grok");
  EXPECT_EQ(row.text("source"), "Keynes, General Theory");
  EXPECT_EQ(row.int64("votes"), 1);
  EXPECT_EQ(row.int64("enabled"), 1);
  EXPECT_EQ(row.real("created_at"), 1'800'000'000.0);  // the given clock's
  // The ASSERT stops the test before the next line dereferences an empty optional.
  ASSERT_TRUE(row.blob("embedding").has_value());
  EXPECT_EQ(Vector::floats(*row.blob("embedding")), vector);
  // Without a vector the column stays NULL, which keeps "no embedding" distinct from an embedding
  // of length zero.
  EXPECT_TRUE(isNull(ruleRow(rules_.insertRule(proposal(0.5), std::nullopt)).value("embedding")));
  // An empty vector is a vector: an empty blob, not NULL.
  EXPECT_EQ(ruleRow(rules_.insertRule(proposal(0.5), std::vector<float>{})).blob("embedding"), SQLBlob{});
}

TEST_F(RuleStoreWrites, AFailedInsertIsThrownAndGivesNoID) {
  addRule("seed", 1);  // an earlier insert of the connection must not pass for this one's id
  // After a failed insert SQLite's last insert rowid still names the earlier row, so code that
  // read it without checking the failure would return a valid-looking id of the wrong rule.
  store_.db().execute("CREATE TRIGGER refuse BEFORE INSERT ON rule BEGIN SELECT RAISE(ABORT, 'refused'); END");
  EXPECT_THROW(rules_.insertRule(proposal(0.5), std::nullopt), SQLiteError);
}

TEST_F(RuleStoreWrites, AnAddedPrincipleKeepsItsTextsAndARefusedAddOrSourceIsThrownAndChangesNothing) {
  // Fields not named here, such as strength and horizon, keep the record's defaults. There is no
  // vector argument, unlike insertRule().
  const std::optional<std::int64_t> rule = rules_.insertSeedRule(
      {.module = "realism", .topic = "t", .title = "A principle", .when = "w", .then = "t", .source = "Waltz"});
  EXPECT_EQ(ruleRow(*rule).text("title"), "A principle");
  EXPECT_EQ(ruleRow(*rule).int64("votes"), 1);
  EXPECT_EQ(ruleRow(*rule).real("created_at"), 1'800'000'000.0);  // the given clock's
  rules_.setRuleSource(*rule, "Waltz, Theory of International Politics");
  EXPECT_EQ(ruleRow(*rule).text("source"), "Waltz, Theory of International Politics");

  // One trigger blocks each of the two writes. The second fires only for updates that name the
  // source column, and both are created after the successful writes above.
  for (const char* trigger : {
           "CREATE TRIGGER refuse_rules BEFORE INSERT ON rule BEGIN SELECT RAISE(ABORT, 'refused'); END",
           "CREATE TRIGGER refuse_sources BEFORE UPDATE OF source ON rule BEGIN SELECT RAISE(ABORT, 'refused'); END",
       }) {
    store_.db().execute(trigger);
  }
  EXPECT_THROW(rules_.insertSeedRule({.module = "realism", .title = "Another"}), SQLiteError);
  // Only the first principle is there, so the refused one left no row behind.
  EXPECT_EQ(ruleCount(), 1);
  EXPECT_THROW(rules_.setRuleSource(*rule, "elsewhere"), SQLiteError);
  EXPECT_EQ(ruleRow(*rule).text("source"), "Waltz, Theory of International Politics");
}

TEST_F(RuleStoreWrites, AMergeUpdatesTheSurvivorAndCountsOnlyRulesDeleted) {
  const std::int64_t survivor = addRule("a, b", 2);
  const std::int64_t second = addRule("b, c", 2);
  const std::int64_t third = addRule("d", 1);
  const std::int64_t bystander = addRule("e", 1);
  // The merge is still given this id, as if the rule had vanished between planning and writing.
  // Its delete matches no row, so the merge reports 1 and not 2, and does not fail.
  store_.db().execute("DELETE FROM rule WHERE id = ?", {third});  // gone before the merge

  // The caller works out the merged values and mergeRules() stores them as given. Here the names
  // of "a, b", "b, c" and "d" unite to four, hence 4 votes.
  ExpertRule merged;
  merged.id = survivor;
  merged.votes = 4;
  merged.provenance = "a, b, c, d";
  merged.evidence = "contested";
  merged.strength = 0.65;
  // A merge writes only votes, provenance, evidence and strength of those set here; the title must
  // stay the "A rule" that addRule() gave it.
  merged.title = "not written";
  EXPECT_EQ(rules_.mergeRules(merged, {second, third}), 1);
  const Row row = ruleRow(survivor);
  EXPECT_EQ(row.int64("votes"), 4);
  EXPECT_EQ(row.text("provenance"), "a, b, c, d");
  EXPECT_EQ(row.text("evidence"), "contested");
  EXPECT_DOUBLE_EQ(row.real("strength"), 0.65);
  EXPECT_EQ(row.text("title"), "A rule");
  // Four rules were added, one was deleted beforehand and one by the merge, which leaves the
  // survivor and the bystander.
  EXPECT_EQ(ruleCount(), 2);
  EXPECT_EQ(ruleRow(bystander).text("provenance"), "e");
}

TEST_F(RuleStoreWrites, ARefusedDeleteUndoesTheWholeMerge) {
  const std::int64_t survivor = addRule("a", 1);
  const std::int64_t kept = addRule("b", 1, "Kept");
  const std::int64_t refused = addRule("c", 1, "Refused");
  // The trigger refuses just one rule, by its title, so the other writes of the merge can succeed
  // first and there is something to undo.
  store_.db().execute(
      "CREATE TRIGGER refuse BEFORE DELETE ON rule WHEN OLD.title = 'Refused' BEGIN SELECT RAISE(ABORT, 'refused'); "
      "END");
  ExpertRule merged;
  merged.id = survivor;
  merged.votes = 3;
  merged.provenance = "a, b, c";
  merged.evidence = "folklore";
  merged.strength = 0.9;
  // The rule that can be deleted is listed before the refused one. If each statement were
  // committed by itself, a failure on the second would leave the first already gone.
  EXPECT_THROW(rules_.mergeRules(merged, {kept, refused}), SQLiteError);
  // All three rules are back with their old values: neither the survivor's new provenance and
  // votes nor the delete of the first listed rule may remain.
  EXPECT_EQ(ruleCount(), 3);
  EXPECT_EQ(ruleRow(survivor).text("provenance"), "a");
  EXPECT_EQ(ruleRow(survivor).int64("votes"), 1);
  EXPECT_EQ(ruleRow(kept).text("provenance"), "b");
  EXPECT_EQ(ruleRow(refused).text("provenance"), "c");
  // The transaction must also be closed when the exception leaves mergeRules(); otherwise later
  // writes on this connection would land inside it and stay uncommitted.
  EXPECT_EQ(store_.db().transactionDepth(), 0);
}

}  // namespace
}  // namespace drovi
