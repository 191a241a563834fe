// The rule base: seeding from small fixture texts with the markers per module, the owner's
// principles, embedding, the nearest-rule scores (vote bonus cap, earned lift, stable ties)
// and the principles near a graph node.
#include "drovi/modules/rule_base.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "drovi/database/node_store.h"
#include "drovi/database/rule_store.h"
#include "drovi/database/settings_store.h"
#include "drovi/database/store.h"
#include "drovi/graph/embedder.h"
#include "drovi/platform/clock.h"
#include "drovi/records/expert_modules.h"
#include "drovi/records/vector.h"
#include "engine/engine_fixture.h"
#include "support/test_sql.h"

namespace drovi {
namespace rule_base_test {

// Six lines: two luxury rules (one strength no number), a canon rule with a source and an
// eleventh field, a strength below 0, a line of eight fields and a smart-money line wrapped
// in spaces and tabs; and empty lines.
constexpr std::string_view kFixture =
    "luxury|Auctions|Sell-through|Sales fall|Prices follow|0.6|months|Never|established\n"
    "\n"
    "luxury|Cycle|Slow turn|Volumes drop|Prices lag|high|years|Credit is loose|contested\n"
    "strategy|Thucydides|Rising power|A power rises|Fear grows|1.4|decades|Trade binds|established|Thucydides, "
    "History|extra\n"
    "ai|Labs|Talent moves|People leave|News follows|-0.2|weeks|Never|contested\n"
    "prediction-markets|Bias|Eight fields|W|T|0.6|any|F\n"
    " \tsmart-money|Bonds|Curve|The curve inverts|Recession follows|0.7|a year|QE|established\t \n\n";

// Two paths put rules in the table: the seeding functions under test, and addRule, which writes
// rows straight through SQL so that a test can fix votes, strength, vector and the enabled flag
// itself.
class RuleBaseTest : public test::EngineFixture {
 protected:
  // Keyed by title, so two rules with one title collapse into the later one; a test that looks for
  // duplicates has to count the rows instead. The map also hands the titles back in alphabetical
  // order.
  std::map<std::string, ExpertRule> byTitle() {
    std::map<std::string, ExpertRule> out;
    // The title can serve as the key although the rule is moved in the same statement: std::move
    // only casts, and the fields leave the rule in the assignment, after the key has been looked
    // up.
    for (ExpertRule& rule : RuleStore(store().db(), systemClock()).rules(std::nullopt, false))
      out[rule.title] = std::move(rule);
    return out;
  }

  // Returns the row's id. Columns not named in the insert keep their defaults, and passing nullopt
  // as the vector leaves the rule without an embedding.
  std::int64_t addRule(const std::string& module, const std::string& title, std::int64_t votes, double strength,
                       const std::optional<std::vector<float>>& vector, bool enabled = true) {
    const std::int64_t id = store().db().insert(
        "INSERT INTO rule(module, title, cond, implication, strength, votes, enabled, created_at) "
        "VALUES(?,?,'c','i',?,?,?,0)",
        {module, title, strength, votes, enabled});
    if (vector)
      store().db().execute("UPDATE rule SET embedding = ? WHERE id = ?", {SQLBlob(Vector::data(*vector)), id});
    return id;
  }
};

TEST_F(RuleBaseTest, FreshSeedingInsertsEveryUsableLineOnceAndMarksEveryModule) {
  // Six lines hold text, and the one with eight fields is dropped: two luxury rules and one each
  // for strategy, ai and smart-money make 5.
  EXPECT_EQ(seedModules(store(), kFixture), 5);
  const auto rules = byTitle();
  ASSERT_EQ(rules.size(), 5u);
  EXPECT_EQ(rules.at("Sell-through").strength, 0.6);
  EXPECT_EQ(rules.at("Slow turn").strength, 0.5);  // "high" is no number
  // Strengths are held within 0 to 1: the fixture's 1.4 comes back as 1.0 and its -0.2 as 0.0.
  EXPECT_EQ(rules.at("Rising power").strength, 1.0);
  EXPECT_EQ(rules.at("Talent moves").strength, 0.0);
  // The source is the tenth field and may contain a comma; the eleventh, "extra", is ignored. A
  // line that ends after nine fields is still usable and gets an empty source.
  EXPECT_EQ(rules.at("Rising power").source, "Thucydides, History");
  EXPECT_EQ(rules.at("Sell-through").source, "");
  const ExpertRule& curve = rules.at("Curve");
  EXPECT_EQ(curve.module, "smart-money");  // the line was trimmed of its spaces and tabs
  EXPECT_EQ(curve.evidence, "established");
  EXPECT_EQ(curve.provenance, "seed");
  EXPECT_EQ(curve.votes, 1);
  EXPECT_TRUE(curve.enabled);
  EXPECT_EQ(curve.when, "The curve inverts");
  EXPECT_EQ(curve.then, "Recession follows");
  EXPECT_EQ(curve.horizon, "a year");
  EXPECT_EQ(curve.failsWhen, "QE");
  EXPECT_EQ(rules.count("Eight fields"), 0u);
  // The marker does not depend on rules having gone in: technical-analysis has no line in the
  // fixture and is marked all the same.
  for (const ExpertModule& module : Modules::all())
    EXPECT_EQ(SettingsStore(store().db()).get(moduleSeedKey(module.id)), "1");
  EXPECT_EQ(SettingsStore(store().db()).get("modules.seed"), "1");

  // A second start inserts nothing.
  EXPECT_EQ(seedModules(store(), kFixture), 0);
  // Counts the rows rather than using byTitle, which would hide a second copy of a rule under its
  // title.
  EXPECT_EQ(RuleStore(store().db(), systemClock()).rules(std::nullopt, false).size(), 5u);
}

TEST_F(RuleBaseTest, MarkersDecideWhichModulesAreSeeded) {
  struct MarkerCase {
    const char* name;
    std::vector<std::string> marked;  // keys set to "1" before seeding
    // In alphabetical order, because the whole list is compared with titles read from a sorted
    // map.
    std::vector<std::string> titles;  // the rules inserted
  };
  // In the first case the general marker alone keeps out Curve, the smart-money rule, while
  // strategy, luxury and ai are still seeded. In the second, without the general marker, only
  // luxury's own marker holds anything back.
  const std::vector<MarkerCase> cases = {
      // An earlier seeding without markers per module held the first three modules' rules.
      {"only modules.seed", {"modules.seed"}, {"Rising power", "Sell-through", "Slow turn", "Talent moves"}},
      {"one module marked", {"modules.seed.luxury"}, {"Curve", "Rising power", "Talent moves"}},
      // A module added to the catalogue later has no marker yet: its lines go in.
      {"all but strategy",
       {"modules.seed", "modules.seed.luxury", "modules.seed.ai", "modules.seed.smart-money"},
       {"Rising power"}},
  };
  for (const MarkerCase& c : cases) {
    SCOPED_TRACE(c.name);
    store().db().execute("DELETE FROM rule");
    // The rounds share one database, so rules and markers are both cleared. The pattern matches
    // the general key as well as the keys per module, since % also stands for no characters.
    store().db().execute("DELETE FROM kv WHERE key LIKE 'modules.seed%'");
    for (const std::string& key : c.marked) SettingsStore(store().db()).set(key, "1");
    seedModules(store(), kFixture);
    std::vector<std::string> titles;
    for (const auto& [title, rule] : byTitle()) titles.push_back(title);
    EXPECT_EQ(titles, c.titles);
    for (const ExpertModule& module : Modules::all())
      EXPECT_EQ(SettingsStore(store().db()).get(moduleSeedKey(module.id)), "1");
  }
}

TEST_F(RuleBaseTest, AFailedInsertFailsTheSeedingAndLeavesItForTheNextStart) {
  // Only this one title is refused; the fixture's other rules would be accepted. An empty table
  // afterwards therefore shows that the seeding is undone as a whole.
  store().db().execute(
      "CREATE TRIGGER no_slow BEFORE INSERT ON rule WHEN NEW.title = 'Slow turn' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  EXPECT_THROW(seedModules(store(), kFixture), SQLiteError);
  EXPECT_TRUE(byTitle().empty());
  // A marker left behind here would make the next start skip luxury, and its rules would never go
  // in.
  EXPECT_EQ(SettingsStore(store().db()).get(moduleSeedKey("luxury")), std::nullopt);
  store().db().execute("DROP TRIGGER no_slow");
  EXPECT_EQ(seedModules(store(), kFixture), 5);
  EXPECT_EQ(byTitle().count("Slow turn"), 1u);
}

TEST_F(RuleBaseTest, OwnerPrinciplesGoInOnce) {
  EXPECT_EQ(seedOwnerPrinciples(store()), 2);
  EXPECT_EQ(seedOwnerPrinciples(store()), 0);
  EXPECT_EQ(SettingsStore(store().db()).get("modules.owner"), "1");
  const auto rules = byTitle();
  ASSERT_EQ(rules.size(), 2u);
  const ExpertRule& levels = rules.at("Widely watched signals are self-fulfilling");
  EXPECT_EQ(levels.module, "technical-analysis");
  // The topic is compared with the ninth entry of the module's list in the catalogue, so
  // reordering that list changes what this expects.
  EXPECT_EQ(levels.topic, Modules::module("technical-analysis")->topics.at(8));
  EXPECT_EQ(levels.strength, 0.5);
  EXPECT_EQ(levels.horizon, "days to weeks");
  EXPECT_EQ(levels.provenance, "owner");
  EXPECT_EQ(levels.evidence, "contested");
  const ExpertRule& size = rules.at("Who trades, and how big, is a real forward guide");
  EXPECT_EQ(size.module, "smart-money");
  EXPECT_EQ(size.topic, Modules::module("smart-money")->topics.at(8));
  EXPECT_EQ(size.strength, 0.7);
  EXPECT_EQ(size.horizon, "weeks to quarters");
  EXPECT_EQ(size.source, "");
}

TEST_F(RuleBaseTest, EmbeddingGivesEveryRuleWithoutAVectorItsText) {
  seedModules(store(), kFixture);
  const std::int64_t kept = addRule("luxury", "Has one", 1, 0.5, std::vector<float>{1, 0});
  // Five and not six: the rule added by hand already has a vector and is passed over.
  EXPECT_EQ(embedRules(engine()), 5);
  EXPECT_EQ(embedRules(engine()), 0);
  // Ordering by id puts Curve first, because it was seeded before the other rule was added.
  const Rows rows =
      store().db().query("SELECT id, embedding FROM rule WHERE title = 'Curve' OR id = ? ORDER BY id", {kept});
  ASSERT_EQ(rows.size(), 2u);
  // The embedded text is the title, a full stop, the condition and the implication; horizon and
  // exceptions stay out of it. The comparison is exact, so it relies on the embedder giving the
  // same vector for the same text.
  EXPECT_EQ(Vector::floats(*rows[0].blobView("embedding")),
            engine().embedder().embed(std::string("Curve. The curve inverts Recession follows")));
  EXPECT_EQ(Vector::floats(*rows[1].blobView("embedding")), (std::vector<float>{1, 0}));
}

// A score is the dot product with the query, plus 0.03 for each vote up to four, plus the rule's
// earned lift. It is no cosine: (0.5, 0) against (1, 0) counts 0.5, not 1.
TEST(NearestRuleScores, VoteBonusCapEarnedLiftAndStableTies) {
  const auto entry = [](std::int64_t id, std::int64_t votes, std::optional<std::vector<float>> vector) {
    ExpertRule rule;
    rule.id = id;
    rule.votes = votes;
    return std::pair{rule, std::move(vector)};
  };
  // In the rule base's order (votes, strength, id).
  const RuleBase base(std::vector<std::pair<ExpertRule, std::optional<std::vector<float>>>>{
      entry(1, 9, std::vector<float>{0.5f, 0}),  // 0.5 + 0.12 (capped at four votes)
      entry(2, 4, std::vector<float>{0.5f, 0}),  // 0.5 + 0.12: a tie, kept after rule 1
      entry(3, 1, std::vector<float>{0.5f, 0}),  // 0.5 + 0.03 + 0.2 earned
      entry(4, 1, std::vector<float>{1, 0, 0}),  // another length: left out
      entry(5, 1, std::nullopt),                 // no vector: left out
      entry(6, 0, std::vector<float>{0, 1}),     // 0
  });
  const std::vector<float> query = {1, 0};
  // A lift may be negative, and the score is not cut off at zero: rule 6 has similarity 0 and no
  // votes, so it ends at -0.1 and is still returned.
  const std::unordered_map<std::int64_t, double> earned = {{3, 0.2}, {6, -0.1}};
  const std::vector<RuleMatch> all = nearestRules(base, query, 10, earned);
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[0].rule.id, 3);
  EXPECT_NEAR(all[0].score, 0.73, 1e-9);
  EXPECT_EQ(all[1].rule.id, 1);
  EXPECT_EQ(all[2].rule.id, 2);
  EXPECT_NEAR(all[1].score, 0.62, 1e-9);
  // Compared exactly on purpose: nine votes and four votes must give the same bonus, or the order
  // of rules 1 and 2 would not test a tie.
  EXPECT_EQ(all[1].score, all[2].score);
  EXPECT_EQ(all[3].rule.id, 6);
  EXPECT_NEAR(all[3].score, -0.1, 1e-9);

  // The limit applies after ranking: rule 3 stands third in the base, yet it is among the two
  // returned.
  EXPECT_EQ(nearestRules(base, query, 2, earned).size(), 2u);
  EXPECT_EQ(nearestRules(base, query, 2, earned)[1].rule.id, 1);
  EXPECT_TRUE(nearestRules(base, query, 0, earned).empty());
  EXPECT_TRUE(nearestRules(RuleBase(), query, 3, earned).empty());
}

TEST_F(RuleBaseTest, EngineSearchReadsTheCachedEnabledRulesOfOneModule) {
  addRule("luxury", "near", 1, 0.5, std::vector<float>{1, 0});
  // Same vector as "near" and a higher strength, so only the enabled flag keeps it out.
  addRule("luxury", "off", 1, 0.9, std::vector<float>{1, 0}, false);
  addRule("luxury", "far", 1, 0.5, std::vector<float>{0, 1});
  addRule("property", "elsewhere", 1, 0.5, std::vector<float>{1, 0});
  const std::vector<float> query = {1, 0};
  std::vector<std::string> titles;
  for (const RuleMatch& m : nearestRules(engine(), query, "luxury", 5, {})) titles.push_back(m.rule.title);
  // "far" is at right angles to the query and is still listed: this search has no minimum
  // closeness, only the limit.
  EXPECT_EQ(titles, (std::vector<std::string>{"near", "far"}));
}

TEST_F(RuleBaseTest, PrinciplesNearANodeComeFromTheCanonModules) {
  NodeStore nodes(store().db(), systemClock());
  const std::int64_t node =
      nodes.upsert(NodeKind::Event, "", "An event", "Summary", "", std::nullopt, std::nullopt, std::nullopt, 0.5).id;
  addRule("strategy", "strategy far", 1, 0.5, std::vector<float>{0.2f, 1});
  addRule("psychology", "psychology near", 1, 0.5, std::vector<float>{0.9f, 0});
  // Added before "strategy tie" and so given the lower id; the order expected below can then not
  // come from the order of insertion.
  addRule("reasoning", "reasoning tie", 1, 0.5, std::vector<float>{0.5f, 0});
  addRule("strategy", "strategy tie", 1, 0.5, std::vector<float>{0.5f, 0});
  // This rule and the next two have four votes and a first component of 1, so each would be a
  // strong candidate for the top if its exclusion failed: one is disabled, one belongs to luxury,
  // one has a vector of another length.
  addRule("psychology", "psychology off", 4, 0.9, std::vector<float>{1, 0}, false);
  addRule("luxury", "not canon", 4, 0.5, std::vector<float>{1, 0});
  addRule("reasoning", "other length", 4, 0.5, std::vector<float>{1, 0, 0});
  const auto titles = [&](std::int64_t id, std::size_t limit) {
    std::vector<std::string> out;
    for (const ExpertRule& rule : principles(engine(), id, limit)) out.push_back(rule.title);
    return out;
  };
  EXPECT_TRUE(titles(node, 3).empty());  // no vector yet
  // An id without a node gives an empty list, just like a node without a vector, and does not
  // throw.
  EXPECT_TRUE(titles(999'999, 3).empty());

  nodes.setEmbedding(node, std::vector<float>{1, 0});
  // Ties keep the catalogue's module order: strategy before reasoning.
  EXPECT_EQ(titles(node, 3), (std::vector<std::string>{"psychology near", "strategy tie", "reasoning tie"}));
  // With room for ten, the four usable rules come back, down to "strategy far" with a similarity
  // of 0.2.
  EXPECT_EQ(titles(node, 10),
            (std::vector<std::string>{"psychology near", "strategy tie", "reasoning tie", "strategy far"}));
  EXPECT_EQ(titles(node, 1), (std::vector<std::string>{"psychology near"}));
  EXPECT_TRUE(titles(node, 0).empty());
}

}  // namespace rule_base_test
}  // namespace drovi
