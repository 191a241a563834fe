// The `modules` and `rules` commands on a database's first starts: the seed rules and the
// owner's principles go in once, per-module markers decide what a later start adds, and the
// listings follow the store's order. Expected counts come from the embedded seed text itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "cli/cli_fixture.h"
#include "drovi/database/settings_store.h"
#include "drovi/database/store.h"
#include "drovi/embedded/modules_data.h"
#include "drovi/records/expert_modules.h"
#include "support/test_sql.h"

namespace drovi {
namespace modules_command_test {

using test::CliResult;
using Lines = std::vector<std::string>;

// The number of rules the embedded seed text holds for each module (lines of nine or more
// fields, as the seeding reads them).
std::map<std::string, std::int64_t> seedCounts() {
  std::map<std::string, std::int64_t> counts;
  const std::string_view text = embedded::data_seed_rules();
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    if (std::ranges::count(line, '|') >= 8) ++counts[std::string(line.substr(0, line.find('|')))];
    start = end + 1;
  }
  return counts;
}

std::int64_t total(const std::map<std::string, std::int64_t>& counts) {
  std::int64_t sum = 0;
  for (const auto& [module, count] : counts) sum += count;
  return sum;
}

class ModulesCommandTest : public test::CliSandbox {
 protected:
  std::int64_t ruleRows() const {
    Store store(dbPath());
    return store.db().query("SELECT count(*) FROM rule")[0].int64(0);
  }
};

TEST_F(ModulesCommandTest, FirstStartSeedsEveryModuleOnceAndListsTheRules) {
  const std::map<std::string, std::int64_t> seeded = seedCounts();
  // Every line of the seed text names a module of the catalogue (else it would go in again at
  // every start, its marker never being set).
  for (const auto& [module, count] : seeded) EXPECT_NE(Modules::module(module), nullptr) << module;
  const std::int64_t expected = total(seeded) + 2;  // and the owner's two principles

  const CliResult rules = runOnDb({"rules"});
  ASSERT_EQ(rules.exitStatus, 0) << rules.err;
  const Lines lines = reportLines(rules.out);
  ASSERT_EQ(static_cast<std::int64_t>(lines.size()), 2 * expected);
  for (std::size_t i = 0; i < lines.size(); i += 2) {
    EXPECT_TRUE(lines[i].starts_with("  [")) << lines[i];
    EXPECT_TRUE(lines[i + 1].starts_with("      when ")) << lines[i + 1];
    EXPECT_NE(lines[i + 1].find(" -> "), std::string::npos) << lines[i + 1];
  }
  EXPECT_NE(std::ranges::find(lines,
                              "  [technical-analysis; contested; 1x; owner] Widely watched signals are "
                              "self-fulfilling"),
            lines.end());

  const CliResult modules = runOnDb({"modules"});
  ASSERT_EQ(modules.exitStatus, 0) << modules.err;
  const Lines moduleLines = reportLines(modules.out);
  ASSERT_EQ(moduleLines.size(), Modules::all().size());
  for (std::size_t i = 0; i < moduleLines.size(); ++i) {
    const std::string& id = Modules::all()[i].id;
    const auto found = seeded.find(id);
    std::int64_t count = found == seeded.end() ? 0 : found->second;
    if (id == "technical-analysis" || id == "smart-money") ++count;
    EXPECT_EQ(moduleLines[i], "  " + id + ": " + std::to_string(count) + " rules (0 with more than one source)");
  }

  // A second and third start add nothing.
  EXPECT_EQ(ruleRows(), expected);
  ASSERT_EQ(runOnDb({"modules"}).exitStatus, 0);
  EXPECT_EQ(ruleRows(), expected);
  Store store(dbPath());
  for (const ExpertModule& module : Modules::all())
    EXPECT_EQ(SettingsStore(store.db()).get("modules.seed." + module.id), "1");
  EXPECT_EQ(SettingsStore(store.db()).get("modules.seed"), "1");
  EXPECT_EQ(SettingsStore(store.db()).get("modules.owner"), "1");
  EXPECT_EQ(SettingsStore(store.db()).get("rules.recounted"), "1");
  // Every rule got a vector at start-up.
  EXPECT_EQ(store.db().query("SELECT count(*) FROM rule WHERE embedding IS NULL")[0].int64(0), 0);
}

// A database seeded before the markers per module: only the seven modules the first seeding
// did not hold get their seed rules.
TEST_F(ModulesCommandTest, AnEarlierSeedingWithoutModuleMarkersGetsTheOtherModulesOnly) {
  {
    Store store(dbPath());
    SettingsStore(store.db()).set("modules.seed", "1");
  }
  ASSERT_EQ(runOnDb({"stats"}).exitStatus, 0);
  const std::map<std::string, std::int64_t> seeded = seedCounts();
  Store store(dbPath());
  std::map<std::string, std::int64_t> stored;
  for (const Row& row :
       store.db().query("SELECT module, count(*) FROM rule WHERE provenance = 'seed' GROUP BY module")) {
    stored[row.text(0)] = row.int64(1);
  }
  std::map<std::string, std::int64_t> expected = seeded;
  for (const char* first : {"prediction-markets", "smart-money", "technical-analysis"}) expected.erase(first);
  EXPECT_EQ(stored, expected);
  for (const ExpertModule& module : Modules::all())
    EXPECT_EQ(SettingsStore(store.db()).get("modules.seed." + module.id), "1");
}

TEST_F(ModulesCommandTest, RulesOfOneModuleInTheStoresOrder) {
  useFirstRunDb();
  {
    Store store(dbPath());
    store.db().execute(
        "INSERT INTO rule(module, title, cond, implication, strength, evidence, votes, provenance, created_at) "
        "VALUES('luxury', 'Strong and endorsed', 'Condition', 'Outcome', 0.2, 'established', 3, 'seed, a, b', 0), "
        "('luxury', 'Disabled yet listed', 'C', 'O', 0.99, 'folklore', 1, 'x', 0)");
    store.db().execute("UPDATE rule SET enabled = 0 WHERE title = 'Disabled yet listed'");
  }
  const CliResult result = runOnDb({"rules", "luxury"});
  ASSERT_EQ(result.exitStatus, 0) << result.err;
  const Lines lines = reportLines(result.out);
  const std::int64_t luxury = seedCounts()["luxury"];
  ASSERT_EQ(static_cast<std::int64_t>(lines.size()), 2 * (luxury + 2));
  EXPECT_EQ(lines[0], "  [luxury; established; 3x; seed, a, b] Strong and endorsed");
  EXPECT_EQ(lines[1], "      when Condition -> Outcome");
  // One vote: the strongest first, disabled rules included.
  EXPECT_EQ(lines[2], "  [luxury; folklore; 1x; x] Disabled yet listed");
  for (std::size_t i = 4; i < lines.size(); i += 2) EXPECT_TRUE(lines[i].starts_with("  [luxury; ")) << lines[i];

  const CliResult modules = runOnDb({"modules", "all"});
  const Lines moduleLines = reportLines(modules.out);
  EXPECT_NE(std::ranges::find(moduleLines,
                              "  luxury: " + std::to_string(luxury + 2) + " rules (1 with more than one source)"),
            moduleLines.end())
      << modules.out;

  // Ids match exactly: one that names no module lists nothing and says so, naming the modules.
  const CliResult unknown = runOnDb({"rules", "Luxury"});
  EXPECT_EQ(unknown.exitStatus, 0);
  EXPECT_EQ(unknown.err,
            "there is no module Luxury; the modules are prediction-markets, smart-money, technical-analysis, luxury, "
            "distress, property, ai, strategy, psychology, reasoning\n");
  EXPECT_EQ(reportLines(unknown.out), Lines{});
  // "modules" reads "all" exactly; any other word is as none.
  const CliResult upper = runOnDb({"modules", "ALL"});
  EXPECT_EQ(upper.exitStatus, 0);
  EXPECT_EQ(upper.err, "");
  EXPECT_EQ(reportLines(upper.out), reportLines(runOnDb({"modules"}).out));
}

// A question about interest rates names no instrument, yet is a finance question: its dossier
// shows three rules (as far as there are) of each keyword-free module and the canon.
TEST_F(ModulesCommandTest, TheDossierOfARatesQuestionShowsTheModuleRulesAndTheCanon) {
  useFirstRunDb();
  const CliResult asked = runOnDb({"ask", "Will the central bank cut interest rates by June 2027?", "2027-06-30"});
  ASSERT_EQ(asked.exitStatus, 0) << asked.err;
  ASSERT_EQ(reportLines(asked.out), Lines{"  Question 16 added"});
  const CliResult result = runOnDb({"dossier", "16"});
  ASSERT_EQ(result.exitStatus, 0) << result.err;
  const Lines lines = reportLines(result.out);
  const auto count = [&](const std::string& prefix) {
    return std::ranges::count_if(lines, [&](const std::string& line) { return line.starts_with(prefix); });
  };
  std::map<std::string, std::int64_t> seeded = seedCounts();
  EXPECT_EQ(count("EXPERT RULES THAT MAY APPLY ("), 1) << result.out;
  EXPECT_EQ(count("- [Prediction markets; "), std::min<std::int64_t>(3, seeded["prediction-markets"]));
  EXPECT_EQ(count("- [Smart money; "), std::min<std::int64_t>(3, seeded["smart-money"] + 1));
  EXPECT_EQ(count("- [Technical analysis; "), std::min<std::int64_t>(3, seeded["technical-analysis"] + 1));
  const std::int64_t canon = seeded["strategy"] + seeded["psychology"] + seeded["reasoning"];
  EXPECT_EQ(count("PRINCIPLES FROM THE CANON ("), canon > 0 ? 1 : 0);
  EXPECT_EQ(count("- [Strategy and statecraft"), std::min<std::int64_t>(2, seeded["strategy"]));
  EXPECT_EQ(count("- [Reasoning and probability"), std::min<std::int64_t>(3, seeded["reasoning"]));
}

}  // namespace modules_command_test
}  // namespace drovi
