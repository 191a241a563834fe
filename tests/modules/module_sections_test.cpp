// The module and canon sections of the dossier, with the module readings filled by fakes:
// which questions get which readings, rules and lens; the rule, lens and canon lines; and
// the rule ids recorded as used.
#include "drovi/modules/module_sections.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "drovi/database/position_store.h"
#include "drovi/database/question_store.h"
#include "drovi/database/series_store.h"
#include "drovi/database/store.h"
#include "drovi/records/expert_modules.h"
#include "drovi/records/vector.h"
#include "engine/engine_fixture.h"
#include "support/test_sql.h"

namespace drovi {
namespace module_sections_test {

// Checks the text that moduleSection and canonSection build for a question, and the list of rule
// ids they extend. The fixture answers four reading functions with fixed data, while rules,
// questions, price series and positions go into its store, so a test fills the store first, reads
// its question back and then asks for a section. The ids added to the caller's list are turned
// back into titles to show which rules were chosen and in what order. This query vector lies on
// the first axis, so a rule's first component is its dot product with it.
const std::vector<float> kQuery = {1, 0};

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The search resumes one character after the last hit, so overlapping matches count too: "aa"
// occurs twice in "aaa". An empty part would match at every position, so callers pass real text.
std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

class ModuleSectionsTest : public test::EngineFixture {
 protected:
  ModuleSectionsTest() {
    // Of these three readings only the yield curve one turns up for the interest rate question;
    // the gold and fund ones are there to be left out.
    readings_.smartMoneyReadings = [](Engine&) {
      return std::vector<ModuleReading>{{"smart-money", "yield curve", "The curve is inverted.", -1},
                                        {"smart-money", "Gold futures positioning", "Gold longs crowded.", 1},
                                        {"smart-money", "Fund X filing", "Fund X bought.", 0}};
    };
    // Gives eight numbered readings for whatever module is asked, two more than the six a section
    // shows, so that the cut can be seen.
    readings_.fieldReadings = [](Engine&, const std::string& module) {
      std::vector<ModuleReading> out;
      for (int i = 1; i <= 8; ++i) out.push_back({module, "s" + std::to_string(i), "reading " + std::to_string(i), 0});
      return out;
    };
    // Fewer than three closes give no reading. The word "over" after the name matters: the
    // instrument test cuts the name out of the line at that point.
    readings_.technicals = [](std::string_view name, std::span<const double> closes) -> std::optional<std::string> {
      if (closes.size() < 3) return std::nullopt;
      return std::string(name) + " over " + std::to_string(closes.size()) + " days";
    };
    readings_.instrumentTerms = [] {
      return std::vector<std::pair<std::string, std::vector<std::string>>>{{"GC=F", {"gold"}}};
    };
  }

  // Three rules of every catalogue module, the nearest first, with votes 1, 2 and 0.
  void addRulesOfEveryModule() {
    // The first components come out as 0.9, 0.8 and 0.7, so rule 1 is nearest to the query. The
    // votes 1, 2 and 0 run in a different order, so a choice made by votes would put rule 2 first
    // and be noticed.
    for (const ExpertModule& module : Modules::all()) {
      for (int i = 1; i <= 3; ++i) {
        const float closeness = 1.0f - 0.1f * static_cast<float>(i);
        addRule(module.id, module.id + " rule " + std::to_string(i), i == 2 ? 2 : i == 3 ? 0 : 1, {closeness, 0.1f});
      }
    }
  }

  // Every rule gets the same implication, failure clause and grade, so in the expected texts rules
  // of one module differ by their source count or title. The default condition ends in a full
  // stop, as do the fixed clauses, which puts the trimming in the rule lines to work. The vector
  // may have any length; one test stores three components against a query of two.
  std::int64_t addRule(const std::string& module, const std::string& title, std::int64_t votes,
                       std::vector<float> vector, const std::string& when = "A condition holds.",
                       const std::string& source = "") {
    const std::int64_t id = store().db().insert(
        "INSERT INTO rule(module, title, cond, implication, fails_when, evidence, votes, created_at, source, "
        "embedding) VALUES(?,?,?,'It follows.','Never.','established',?,0,?,?)",
        {module, title, when, votes, source, SQLBlob(Vector::data(vector))});
    return id;
  }

  // The origin is polymarket for each question, yet that alone does not bring the prediction
  // market rules: the eclipse question has this origin and no price, and gets none of them. Only
  // the id is returned, so tests read the full record back from the store.
  std::int64_t addQuestion(const std::string& text, std::optional<double> marketProb = std::nullopt) {
    NewQuestion q;
    q.text = text;
    q.origin = "polymarket";
    q.marketProb = marketProb;
    return QuestionStore(store().db(), systemClock()).upsertQuestion(q).id;
  }

  // The ids are appended to the caller's list, which is not emptied first; a test that calls this
  // twice clears the list in between.
  std::string section(const Question& question, std::vector<std::int64_t>& used) {
    return moduleSection(engine(), question, kQuery, used, readings_);
  }

  // Queries one id at a time so that the titles keep the order of the ids, which the tests
  // compare. Each id must exist, since the first row is read without a check.
  std::vector<std::string> ruleTitles(const std::vector<std::int64_t>& ids) {
    std::vector<std::string> titles;
    for (std::int64_t id : ids) {
      titles.push_back(store().db().query("SELECT title FROM rule WHERE id = ?", {id})[0].text(0));
    }
    return titles;
  }

  // This initialiser runs before the constructor body, which then overwrites four of the
  // functions; whatever it does not overwrite stays as standardReadings made it.
  ModuleReadings readings_ = standardReadings();
};

TEST_F(ModuleSectionsTest, ARatesQuestionIsAFinanceQuestionWithoutNamingAnInstrument) {
  addRulesOfEveryModule();
  const Question q =
      *QuestionStore(store().db(), systemClock()).question(addQuestion("Will the Fed cut interest rates by June?"));
  // The id already in the list shows that the section adds to it: 42 must still be at the front at
  // the end.
  std::vector<std::int64_t> used = {42};
  const std::string text = section(q, used);
  // Comparing the whole text fixes the order of the blocks and of the modules, the singular "1
  // source" beside "0 sources", and the two absent readings. The lens takes two of the three AI
  // rules, and its lines carry no source count.
  EXPECT_EQ(text,
            "\nEXPERT MODULE READINGS (computed from data on file)\n"
            "- Smart money: The curve is inverted.\n"
            "\nEXPERT RULES THAT MAY APPLY (practitioners' heuristics with their evidence grade; weigh, do not obey)\n"
            "- [Prediction markets; established; 1 source] When a condition holds: it follows. Fails when never.\n"
            "- [Prediction markets; established; 2 sources] When a condition holds: it follows. Fails when never.\n"
            "- [Prediction markets; established; 0 sources] When a condition holds: it follows. Fails when never.\n"
            "- [Smart money; established; 1 source] When a condition holds: it follows. Fails when never.\n"
            "- [Smart money; established; 2 sources] When a condition holds: it follows. Fails when never.\n"
            "- [Smart money; established; 0 sources] When a condition holds: it follows. Fails when never.\n"
            "- [Technical analysis; established; 1 source] When a condition holds: it follows. Fails when never.\n"
            "- [Technical analysis; established; 2 sources] When a condition holds: it follows. Fails when never.\n"
            "- [Technical analysis; established; 0 sources] When a condition holds: it follows. Fails when never.\n"
            "\nAI DEVELOPMENTS LENS (advances in AI bear on most forecasts; say in one line whether either of these "
            "changes yours within the horizon, and leave them aside if not)\n"
            "- [AI developments; established] When a condition holds: it follows. Fails when never.\n"
            "- [AI developments; established] When a condition holds: it follows. Fails when never.\n");
  // Skips the 42 put in beforehand. Nine module rules and two lens rules make eleven ids, in the
  // order in which their lines are printed.
  EXPECT_EQ(ruleTitles({used.begin() + 1, used.end()}),
            (std::vector<std::string>{"prediction-markets rule 1", "prediction-markets rule 2",
                                      "prediction-markets rule 3", "smart-money rule 1", "smart-money rule 2",
                                      "smart-money rule 3", "technical-analysis rule 1", "technical-analysis rule 2",
                                      "technical-analysis rule 3", "ai rule 1", "ai rule 2"}));
  EXPECT_EQ(used.front(), 42);
}

// A market price is enough for the rules, but the line that compares prices also needs a
// probability of Drovi's own, so the readings block is missing until one is stored.
TEST_F(ModuleSectionsTest, AMarketPriceAloneBringsThePredictionMarketRulesAndWithAProbabilityItsLine) {
  addRulesOfEveryModule();
  const std::int64_t id = addQuestion("Will the comet be visible in July?", 0.42);
  std::vector<std::int64_t> used;
  std::string text = section(*QuestionStore(store().db(), systemClock()).question(id), used);
  EXPECT_FALSE(has(text, "EXPERT MODULE READINGS"));
  EXPECT_EQ(occurrences(text, "- [Prediction markets;"), 3u);
  EXPECT_FALSE(has(text, "Smart money"));
  EXPECT_FALSE(has(text, "Technical analysis"));

  // Sets the probability directly in the table; the question has to be read again below for the
  // section to see it. The line prints whole per cents, so 0.371 becomes 37%.
  store().db().execute("UPDATE question SET prob = 0.371 WHERE id = ?", {id});
  used.clear();
  text = section(*QuestionStore(store().db(), systemClock()).question(id), used);
  EXPECT_TRUE(
      text.starts_with("\nEXPERT MODULE READINGS (computed from data on file)\n"
                       "- Prediction market: polymarket prices this at 42%; Drovi's last ensemble was 37%\n"
                       "\nEXPERT RULES"))
      << text;
}

TEST_F(ModuleSectionsTest, AQuestionNamingNvidiaTakesTheAIModuleAsAFieldAndNoLens) {
  addRulesOfEveryModule();
  // With these two the AI module has five rules with dot products 0.9, 0.8, 0.7, 0.5 and 0.4, and
  // the fifth falls to the limit of four. The order expected below depends on the plain product: a
  // cosine would score both of these as 1 and put them first.
  addRule("ai", "ai rule 4", 1, {0.5f, 0});
  addRule("ai", "ai rule 5", 1, {0.4f, 0});
  std::vector<std::int64_t> used;
  const std::string text = section(
      *QuestionStore(store().db(), systemClock()).question(addQuestion("Will Nvidia ship its next chip this year?")),
      used);
  for (int i = 1; i <= 6; ++i) EXPECT_TRUE(has(text, "- AI developments: reading " + std::to_string(i) + "\n"));
  EXPECT_FALSE(has(text, "reading 7"));
  // The semicolon after the grade is part of the pattern because only the field form goes on to a
  // source count; a lens line closes the bracket there.
  EXPECT_EQ(occurrences(text, "- [AI developments; established; "), 4u);
  EXPECT_FALSE(has(text, "AI DEVELOPMENTS LENS"));
  // Nvidia is on the default watch list, so the question is also a finance question; the AI
  // rules come after the keyword-free modules' ones.
  const std::vector<std::string> titles = ruleTitles(used);
  // Stops the test before the next statement steps back four places from the end of a shorter
  // list.
  ASSERT_GE(titles.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(titles.end() - 4, titles.end()),
            (std::vector<std::string>{"ai rule 1", "ai rule 2", "ai rule 3", "ai rule 4"}));
  // Counts over the whole list, so an AI rule recorded a second time, or through the lens as well,
  // would show here.
  EXPECT_EQ(std::ranges::count_if(titles, [](const std::string& t) { return t.starts_with("ai "); }), 4);
}

TEST_F(ModuleSectionsTest, AQuestionOutsideEveryFieldGetsTheLensAndTheCanon) {
  addRulesOfEveryModule();
  const Question q =
      *QuestionStore(store().db(), systemClock()).question(addQuestion("Will the eclipse be seen from Lisbon?"));
  std::vector<std::int64_t> used;
  const std::string text = section(q, used);
  // Starting with the lens means that neither a readings heading nor a rules heading was printed
  // for this question.
  EXPECT_TRUE(text.starts_with("\nAI DEVELOPMENTS LENS")) << text;
  EXPECT_EQ(ruleTitles(used), (std::vector<std::string>{"ai rule 1", "ai rule 2"}));

  used.clear();
  const std::string canon = canonSection(engine(), q, kQuery, used);
  EXPECT_TRUE(
      canon.starts_with("\nPRINCIPLES FROM THE CANON (strategy, human psychology and reasoning; apply one "
                        "only where its condition is met here and its failure condition is not, and name it "
                        "in your judgement if it moves your number)\n"));
  // Strategy and psychology have a third rule on file and still give two each, while reasoning
  // gives all three of its rules.
  EXPECT_EQ(ruleTitles(used),
            (std::vector<std::string>{"strategy rule 1", "strategy rule 2", "psychology rule 1", "psychology rule 2",
                                      "reasoning rule 1", "reasoning rule 2", "reasoning rule 3"}));
  EXPECT_TRUE(has(canon,
                  "- [Strategy and statecraft] strategy rule 1. When a condition holds: it follows. Fails "
                  "when never.\n"));
}

TEST_F(ModuleSectionsTest, WithoutEmbeddedRulesOnlyReadingsRemainAndNothingIsUsed) {
  // Three components cannot be compared with the two of the query, so this rule is passed over
  // rather than causing a failure. The next one has no embedding at all.
  addRule("ai", "another length", 1, {1, 0, 0});
  store().db().execute("INSERT INTO rule(module, title, cond, implication, created_at) VALUES('ai','bare','c','i',0)");
  const Question q =
      *QuestionStore(store().db(), systemClock()).question(addQuestion("Will the Fed cut interest rates by June?"));
  std::vector<std::int64_t> used = {7};
  // The rules heading and the lens heading are both left out when no rule qualifies, so no empty
  // block is printed.
  EXPECT_EQ(section(q, used),
            "\nEXPERT MODULE READINGS (computed from data on file)\n- Smart money: The curve is inverted.\n");
  EXPECT_EQ(canonSection(engine(), q, kQuery, used), "");
  EXPECT_EQ(used, std::vector<std::int64_t>{7});
  // With the stand-in readers there is nothing at all.
  EXPECT_EQ(moduleSection(engine(), q, kQuery, used), "");
}

TEST_F(ModuleSectionsTest, InstrumentsByTermOrWatchListWithTheirReadings) {
  // Replaces the watch list with two entries of symbol and name. The first has the same short text
  // for both, the second a name that is unlike its symbol.
  editSettings([](EngineSettings& s) { s.watchlist = {{"GE", "GE"}, {"TTWO", "Take-Two Interactive"}}; });
  for (const char* symbol : {"GE", "TTWO", "GC=F"}) {
    std::vector<SeriesPoint> points;
    // Five daily closes, from 100 to 104, are enough for the fake technical reading, which needs
    // three.
    for (int day = 0; day < 5; ++day) points.push_back({1.7e9 + day * 86400.0, 100.0 + day});
    SeriesStore(store().db()).saveSeries(symbol, symbol, points);
  }
  // Twelve weekly reports of gold futures, the speculators ever more long.
  std::vector<PositionRow> rows;
  // The reports are 604800 seconds apart, which is one week. The fifth value climbs from 100 to
  // 430 while the two after it stay the same, so the last week is the most extreme.
  for (int week = 0; week < 12; ++week) {
    rows.push_back({"cot", "speculators", "Gold futures", 1.6e9 + week * 604800.0, 100.0 + 30 * week, 100, 1000});
  }
  PositionStore(store().db()).savePositions(rows);

  struct TermCase {
    const char* text;
    std::vector<std::string> technical;  // the names of the technical lines, in order
  };
  const std::vector<TermCase> cases = {
      {"Will GE shares rise this week?", {"GE"}},  // a short name matches by its symbol as a word
      {"Will ge shares rise this week?", {}},      // ... in the same letter case only
      {"Will take-two interactive beat estimates?", {"Take-Two Interactive"}},  // by name, any case
      {"Will GOLD hit a record?", {"Gold"}},                                    // by an instrument's term
  };
  // The questions pile up in one store, but each section is built for its own question and with a
  // fresh id list.
  for (const TermCase& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<std::int64_t> used;
    const std::string text = section(*QuestionStore(store().db(), systemClock()).question(addQuestion(c.text)), used);
    std::vector<std::string> names;
    // Each name starts 13 characters after the hit, the length of the searched text, and ends
    // before " over ". From "- Technical: GE over 5 days" this takes "GE".
    for (std::size_t at = text.find("- Technical: "); at != std::string::npos;
         at = text.find("- Technical: ", at + 1)) {
      const std::size_t start = at + 13;
      names.push_back(text.substr(start, text.find(" over ", start) - start));
    }
    EXPECT_EQ(names, c.technical);
  }

  // Gold's positioning line is shown once: the crowded-positioning reading repeats its text.
  std::vector<std::int64_t> used;
  const std::string gold =
      section(*QuestionStore(store().db(), systemClock()).question(addQuestion("Will GOLD hit a record?")), used);
  EXPECT_EQ(occurrences(gold, "- Positioning: Gold futures: large speculators"), 1u) << gold;
  EXPECT_FALSE(has(gold, "- Most crowded futures positioning: Gold futures")) << gold;
}

// Builds the rule in memory, without the fixture or a store, because ruleLine needs just the
// module and the rule.
TEST(ModuleRuleLine, CountsSourcesAndDropsOneFullStopPerClause) {
  const ExpertModule& markets = *Modules::module("prediction-markets");
  ExpertRule rule;
  rule.evidence = "established";
  rule.votes = 1;
  rule.when = "A real-money market prices an outcome below about 10 per cent";
  rule.then = "The true chance is usually lower still, and above 90 per cent usually higher";
  rule.failsWhen = "Fees and capital lock-up are small, or the market is deep and near expiry";
  // Each clause starts in lower case inside the sentence, and the closing full stop is added by
  // the line itself, as these clauses have none.
  EXPECT_EQ(ruleLine(markets, rule),
            "- [Prediction markets; established; 1 source] When a real-money market prices an outcome below about 10 "
            "per cent: the true chance is usually lower still, and above 90 per cent usually higher. Fails when fees "
            "and capital lock-up are small, or the market is deep and near expiry.");
  rule.votes = 0;
  // The first letter is outside ASCII and must still become lower case. One of the two full stops
  // is dropped and the other stays, which gives "high.:"; the empty implication leaves just ": ."
  // behind.
  rule.when = "Élan is high..";
  rule.then = "";
  rule.failsWhen = "X.";
  EXPECT_EQ(ruleLine(markets, rule),
            "- [Prediction markets; established; 0 sources] When élan is high.: . Fails when x.");
}

TEST_F(ModuleSectionsTest, ACanonRuleWithASourceNamesIt) {
  // The condition has no full stop here, so nothing is trimmed from it, and the commas in the
  // source must come through unchanged.
  addRule("reasoning", "Base rates first", 1, {1, 0}, "A case looks special", "Kahneman, Thinking, Fast and Slow");
  std::vector<std::int64_t> used;
  const std::string canon = canonSection(
      engine(), *QuestionStore(store().db(), systemClock()).question(addQuestion("Anything?")), kQuery, used);
  // Cuts off the heading and compares from the first rule line on. If there were no such line,
  // substr would throw and the test would fail.
  EXPECT_EQ(canon.substr(canon.find("\n- ")),
            "\n- [Reasoning and probability; Kahneman, Thinking, Fast and Slow] Base rates first. When a case looks "
            "special: it follows. Fails when never.\n");
}

}  // namespace module_sections_test
}  // namespace drovi
