// The compiled-in seed text of the expert modules' rule base: its shape (one rule a line,
// fields separated by "|"), the modules it names and how many rules each gets, the evidence
// grades, strengths and horizons, the topic labels of each module and the lines quoted
// verbatim elsewhere. A line naming a module outside the catalogue would never get its seed
// marker and would be inserted again at every start, so the module table below is exact.
#include <gtest/gtest.h>

#include <charconv>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "drovi/embedded/modules_data.h"

namespace drovi {
namespace seed_rules_text_test {

// The ten modules in catalogue order, with how many seed rules each has and whether it is a
// canon module (whose lines carry a tenth field, the source).
struct SeedModule {
  std::string_view id;
  size_t rules;
  bool canon;
};
constexpr SeedModule kSeedModules[] = {
    {"prediction-markets", 6, false},
    {"smart-money", 6, false},
    {"technical-analysis", 6, false},
    {"luxury", 6, false},
    {"distress", 6, false},
    {"property", 6, false},
    {"ai", 12, false},
    {"strategy", 23, true},
    {"psychology", 22, true},
    {"reasoning", 23, true},
};

// Field positions of a seed line.
enum SeedField { kModule, kTopic, kTitle, kWhen, kThen, kStrength, kHorizon, kFailsWhen, kEvidence, kSource };

std::vector<std::string_view> splitSeedText(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t at = text.find(sep, start);
    if (at == std::string_view::npos) {
      out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

// The lines of the text, each split into its fields. A line feed after the last line is
// reported by its own check and does not count as one more line here, so that it hides no
// other fault.
std::vector<std::vector<std::string_view>> seedRuleLines() {
  std::string_view text = embedded::data_seed_rules();
  if (text.ends_with('\n')) text.remove_suffix(1);
  std::vector<std::vector<std::string_view>> lines;
  for (auto line : splitSeedText(text, '\n')) lines.push_back(splitSeedText(line, '|'));
  return lines;
}

const SeedModule* seedModule(std::string_view id) {
  for (const auto& module : kSeedModules) {
    if (module.id == id) return &module;
  }
  return nullptr;
}

bool isSpaceOrTab(char c) { return c == ' ' || c == '\t'; }

// The topic labels of one module's lines, in order, each with how many lines in a row carry it.
std::vector<std::pair<std::string, int>> topicRuns(const std::vector<std::vector<std::string_view>>& lines,
                                                   std::string_view module) {
  std::vector<std::pair<std::string, int>> runs;
  for (const auto& fields : lines) {
    if (fields.size() < 2 || fields[kModule] != module) continue;
    if (!runs.empty() && runs.back().first == fields[kTopic]) {
      ++runs.back().second;
    } else {
      runs.emplace_back(std::string(fields[kTopic]), 1);
    }
  }
  return runs;
}

TEST(SeedRulesText, IsOneRuleALineWithTheFieldsOfItsModule) {
  std::string_view text = embedded::data_seed_rules();
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.find('\r'), std::string_view::npos) << "line feeds only";
  EXPECT_NE(text.back(), '\n') << "no line feed after the last line";

  auto lines = seedRuleLines();
  EXPECT_EQ(lines.size(), 116u);
  std::map<std::string_view, size_t> perModule;
  std::vector<std::string_view> moduleOrder;
  for (const auto& fields : lines) {
    std::string line = std::string(fields[kModule]) + "|" + std::string(fields.size() > 1 ? fields[kTopic] : "");
    const SeedModule* module = seedModule(fields[kModule]);
    if (module == nullptr) {
      ADD_FAILURE() << "a line names a module outside the catalogue: " << line;
      continue;
    }
    ++perModule[module->id];
    if (moduleOrder.empty() || moduleOrder.back() != module->id) moduleOrder.push_back(module->id);
    EXPECT_EQ(fields.size(), module->canon ? 10u : 9u) << line;
    for (auto field : fields) {
      EXPECT_FALSE(field.empty()) << line;
      if (field.empty()) continue;
      EXPECT_FALSE(isSpaceOrTab(field.front()) || isSpaceOrTab(field.back())) << line << ": '" << field << "'";
    }
  }
  // Every module has its count, and its lines stand together in catalogue order.
  std::vector<std::string_view> catalogueOrder;
  for (const auto& module : kSeedModules) {
    EXPECT_EQ(perModule[module.id], module.rules) << module.id;
    catalogueOrder.push_back(module.id);
  }
  EXPECT_EQ(moduleOrder, catalogueOrder);
}

TEST(SeedRulesText, GradesStrengthsAndHorizonsAreCountedAsFixed) {
  std::map<std::string, int> grades;
  std::map<std::string, int> strengths;
  int anyHorizon = 0;
  for (const auto& fields : seedRuleLines()) {
    if (fields.size() < 9) continue;  // reported by the shape check
    std::string title(fields[kTitle]);
    ++grades[std::string(fields[kEvidence])];

    // A one-decimal number that the seeder reads as it is, from 0.3 to 0.9.
    std::string_view strength = fields[kStrength];
    double value = -1;
    auto [end, error] = std::from_chars(strength.data(), strength.data() + strength.size(), value);
    EXPECT_TRUE(error == std::errc() && end == strength.data() + strength.size()) << title << ": " << strength;
    EXPECT_TRUE(value >= 0.3 - 1e-9 && value <= 0.9 + 1e-9) << title << ": " << strength;
    EXPECT_TRUE(strength.size() == 3 && strength.starts_with("0.")) << title << ": " << strength;
    ++strengths[std::string(strength)];

    EXPECT_FALSE(fields[kHorizon].empty()) << title;
    anyHorizon += fields[kHorizon] == "any";
  }
  EXPECT_EQ(grades, (std::map<std::string, int>{{"established", 78}, {"contested", 38}}));
  EXPECT_EQ(strengths, (std::map<std::string, int>{
                           {"0.3", 1}, {"0.4", 5}, {"0.5", 29}, {"0.6", 43}, {"0.7", 23}, {"0.8", 11}, {"0.9", 4}}));
  EXPECT_EQ(anyHorizon, 40);
}

TEST(SeedRulesText, EachModuleHasItsTopicLabelsInOrder) {
  using Runs = std::vector<std::pair<std::string, int>>;
  const std::map<std::string_view, Runs> expected = {
      {"prediction-markets",
       {{"Bias", 1}, {"Liquidity", 1}, {"Resolution", 1}, {"Time", 1}, {"Venues", 1}, {"Combining", 1}}},
      {"smart-money",
       {{"Bonds", 1}, {"Credit", 1}, {"Positioning", 1}, {"Insiders", 1}, {"Reserves", 1}, {"Caution", 1}}},
      {"technical-analysis",
       {{"Trend", 1}, {"Momentum", 1}, {"Volatility", 1}, {"Levels", 1}, {"Patterns", 1}, {"Thresholds", 1}}},
      {"luxury",
       {{"Auctions", 1}, {"Liquidity", 1}, {"Cycle", 1}, {"Speculation", 1}, {"Provenance", 1}, {"Demand", 1}}},
      {"distress", {{"Sequence", 1}, {"Lag", 1}, {"Labour", 1}, {"Disguise", 1}, {"Filings", 1}, {"Spread", 1}}},
      {"property", {{"Volume", 1}, {"Rates", 1}, {"Builders", 1}, {"Length", 1}, {"Commercial", 1}, {"Banks", 1}}},
      {"ai",
       {{"Timelines", 1},
        {"Compute", 1},
        {"Diffusion", 1},
        {"Chips", 1},
        {"Power", 1},
        {"Labs", 1},
        {"Markets", 2},
        {"Information", 1},
        {"Security", 1},
        {"Regulation", 1},
        {"Second-order", 1}}},
      // Six classic authors (13 rules), escalation, three modern strategists (one rule
      // each), then the four subjects.
      {"strategy",
       {{"Thucydides", 3},
        {"Sun Tzu", 3},
        {"Clausewitz", 2},
        {"Machiavelli", 2},
        {"Kautilya", 1},
        {"Schelling", 2},
        {"Escalation", 1},
        {"Boyd", 1},
        {"Liddell Hart", 1},
        {"Luttwak", 1},
        {"Balance of power", 1},
        {"Bargaining", 2},
        {"Regime survival", 2},
        {"Cycles", 1}}},
      {"psychology",
       {{"Prospect theory", 2},
        {"Heuristics", 2},
        {"Overconfidence", 1},
        {"Crowds", 1},
        {"Mass movements", 1},
        {"Manias", 1},
        {"Dissonance", 1},
        {"Commitment", 1},
        {"Influence", 2},
        {"Honour", 1},
        {"Groupthink", 1},
        {"Identity", 1},
        {"Reflexivity", 1},
        {"Fear", 1},
        {"Hindsight", 1},
        {"Leaders", 1},
        {"Misperception", 1},
        {"Status quo", 1},
        {"Incentives", 1}}},
      {"reasoning",
       {{"Base rates", 1},
        {"Bayesian updating", 2},
        {"Regression", 1},
        {"Falsification", 1},
        {"Competing hypotheses", 1},
        {"Parsimony", 2},
        {"Induction", 1},
        {"Tails", 1},
        {"Lindy", 1},
        {"Conjunction", 1},
        {"Disjunction", 1},
        {"Time", 1},
        {"Status quo", 1},
        {"Game theory", 2},
        {"Ruin", 1},
        {"Convexity", 1},
        {"Selection", 1},
        {"Measurement", 1},
        {"Calibration", 1},
        {"Aggregation", 1}}},
  };
  auto lines = seedRuleLines();
  for (const auto& module : kSeedModules) {
    ASSERT_TRUE(expected.count(module.id)) << module.id;
    EXPECT_EQ(topicRuns(lines, module.id), expected.at(module.id)) << module.id;
  }
}

TEST(SeedRulesText, RulesAreDistinctAndCanonSourcesNameAThinkerAndAWork) {
  std::set<std::pair<std::string, std::string>> titles;
  for (const auto& fields : seedRuleLines()) {
    if (fields.size() < 9) continue;  // reported by the shape check
    std::string title(fields[kTitle]);
    EXPECT_TRUE(titles.emplace(std::string(fields[kModule]), title).second) << "title repeated: " << title;
    const SeedModule* module = seedModule(fields[kModule]);
    if (module == nullptr || !module->canon || fields.size() < 10) continue;
    std::string_view source = fields[kSource];
    size_t comma = source.find(", ");
    EXPECT_TRUE(comma != std::string_view::npos && comma > 0 && comma + 2 < source.size()) << title << ": " << source;
  }
}

TEST(SeedRulesText, HoldsTheQuotedLinesVerbatim) {
  const std::string_view quoted[] = {
      "prediction-markets|Bias|Longshots are overpriced|A real-money market prices an outcome below about 10 per "
      "cent|The true chance is usually lower still, and above 90 per cent usually higher|0.6|any|Fees and capital "
      "lock-up are small, or the market is deep and near expiry|established",
      "prediction-markets|Resolution|Read the rules, not the title|The resolution criteria differ from what the "
      "headline suggests|Price reflects the criteria; forecast the criteria|0.9|any|Never|established",
      "technical-analysis|Thresholds|Touching a level is likelier than closing beyond it|A question asks whether a "
      "price reaches a level at any time in a window|The chance is higher than for ending the window beyond the "
      "level, and rises with volatility and time|0.8|any|Never|established",
      "ai|Regulation|Rules follow incidents|A widely reported harm is attributed to an AI system|Expect legislative "
      "or regulatory action in that jurisdiction within about a year, narrower than first proposed|0.5|6 to 18 "
      "months|The industry affected is politically favoured|contested",
  };
  auto lines = splitSeedText(embedded::data_seed_rules(), '\n');
  for (auto line : quoted) {
    int found = 0;
    for (auto have : lines) found += have == line;
    EXPECT_EQ(found, 1) << line;
  }
}

}  // namespace seed_rules_text_test
}  // namespace drovi
