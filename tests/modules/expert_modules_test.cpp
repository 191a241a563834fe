// The expert module catalogue: its order, the shape of each module, the invariants between
// flags, keywords and proxies, the lookup and the identity by id.
#include "drovi/records/expert_modules.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

namespace drovi {
namespace expert_modules_test {

// What one catalogue entry should look like: its exact id, title and flags, but only the sizes of
// its lists. The wording of the lists is left out, so rewording a topic does not touch this table,
// while adding or removing one does. The few texts that must keep their exact wording are pinned
// in a test of their own.
struct ModuleShape {
  const char* id;
  const char* title;
  std::size_t topics;
  std::size_t principles;
  std::size_t keywords;
  std::size_t proxies;
  bool crossCutting;
  bool canon;
};

// Row i is compared with catalogue entry i, so moving a module fails the test even when its
// content is unchanged.
const std::vector<ModuleShape> kShapes = {
    {"prediction-markets", "Prediction markets", 8, 0, 0, 0, false, false},
    {"smart-money", "Smart money", 11, 1, 0, 0, false, false},
    {"technical-analysis", "Technical analysis", 9, 1, 0, 0, false, false},
    {"luxury", "Ultra-luxury and collectibles", 10, 0, 22, 4, false, false},
    {"distress", "Bankruptcy, default and delinquency", 10, 0, 15, 4, false, false},
    {"property", "Property", 10, 0, 15, 4, false, false},
    {"ai", "AI developments", 11, 2, 23, 5, true, false},
    {"strategy", "Strategy and statecraft", 12, 2, 0, 0, false, true},
    {"psychology", "Human psychology", 10, 2, 0, 0, false, true},
    {"reasoning", "Reasoning and probability", 12, 1, 0, 0, false, true},
};

TEST(ModuleCatalogue, TenModulesInTheirFixedOrderAndShape) {
  const std::vector<ExpertModule>& all = Modules::all();
  // ASSERT and not EXPECT: the loop indexes the catalogue by the rows of the table, and a shorter
  // catalogue would be read past its end.
  ASSERT_EQ(all.size(), kShapes.size());
  for (std::size_t i = 0; i < kShapes.size(); ++i) {
    const ModuleShape& want = kShapes[i];
    const ExpertModule& got = all[i];
    // Adds the module's id to each failure inside the loop, since the checks themselves would only
    // show numbers.
    SCOPED_TRACE(want.id);
    EXPECT_EQ(got.id, want.id);
    EXPECT_EQ(got.title, want.title);
    EXPECT_FALSE(got.charter.empty());
    EXPECT_EQ(got.topics.size(), want.topics);
    EXPECT_EQ(got.principles.size(), want.principles);
    EXPECT_EQ(got.keywords.size(), want.keywords);
    EXPECT_EQ(got.proxies.size(), want.proxies);
    EXPECT_EQ(got.crossCutting, want.crossCutting);
    EXPECT_EQ(got.canon, want.canon);
    // Every text is filled in and none repeats within its list.
    EXPECT_EQ(std::set<std::string>(got.topics.begin(), got.topics.end()).size(), got.topics.size());
    // A set drops repeats, so equal sizes mean no duplicates: 23 keywords with one repeated would
    // give a set of 22.
    EXPECT_EQ(std::set<std::string>(got.keywords.begin(), got.keywords.end()).size(), got.keywords.size());
    for (const std::string& topic : got.topics) EXPECT_FALSE(topic.empty());
    for (const ModuleProxy& proxy : got.proxies) {
      EXPECT_FALSE(proxy.symbol.empty());
      EXPECT_FALSE(proxy.name.empty());
    }
  }
}

// These rules hold for whatever the catalogue contains and need no change when a module is added,
// apart from the single cross-cutting one at the end.
TEST(ModuleCatalogue, InvariantsBetweenFlagsKeywordsAndProxies) {
  std::set<std::string> ids;
  int crossCutting = 0;
  for (const ExpertModule& module : Modules::all()) {
    SCOPED_TRACE(module.id);
    // insert() reports false in `second` when the id is already in the set. Ids must be unique
    // because the lookup and equality both go by id alone.
    EXPECT_TRUE(ids.insert(module.id).second) << "duplicate id";
    // A canon module stands apart from news and prices: it has no keywords or proxies and cannot
    // be cross-cutting.
    if (module.canon) {
      EXPECT_TRUE(module.keywords.empty());
      EXPECT_TRUE(module.proxies.empty());
      EXPECT_FALSE(module.crossCutting);
    }
    // Proxies are allowed only beside keywords. The reverse is not demanded: a module may have
    // keywords and no proxies.
    if (module.keywords.empty()) {
      EXPECT_TRUE(module.proxies.empty());
    }
    for (const std::string& keyword : module.keywords) {
      // Keywords are matched against lower-cased text, so an upper-case letter never matches.
      for (char c : keyword) EXPECT_FALSE(c >= 'A' && c <= 'Z') << keyword;
    }
    if (module.crossCutting) ++crossCutting;
  }
  // Exactly one module is cross-cutting, and the next line pins which, so moving the flag to
  // another module fails even though the count stays 1.
  EXPECT_EQ(crossCutting, 1);
  EXPECT_TRUE(Modules::module("ai")->crossCutting);
}

// Whole strings are compared, down to the dash and the accent. Whoever rewords one of these texts
// or changes its place in the list has to change the code that matches on it as well.
TEST(ModuleCatalogue, AuthoredTextsThatOtherCodeMatchesOn) {
  const ExpertModule& markets = *Modules::module("prediction-markets");
  EXPECT_EQ(markets.topics.front(), "Favourite\u2013longshot bias and prices near 0 or 1");
  // The owner principles are filed under the ninth topic of these two modules.
  EXPECT_EQ(Modules::module("technical-analysis")->topics.at(8),
            "Self-fulfilling levels: which signals work because many traders watch them, and when crowding breaks "
            "them");
  // at() throws if the list has fewer than nine topics, where [] would read past its end.
  EXPECT_EQ(Modules::module("smart-money")->topics.at(8),
            "Who is trading and how large: identifying institutional size in filings, block trades and dark pools");
  const ExpertModule& ai = *Modules::module("ai");
  // The spaces on both sides belong to the keyword; the last test of this file shows what they are
  // for.
  EXPECT_EQ(ai.keywords.at(1), " ai ");
  EXPECT_EQ(ai.proxies.back(), (ModuleProxy{"XLU", "Utilities (power demand)"}));
  EXPECT_EQ(Modules::module("luxury")->proxies.at(2), (ModuleProxy{"HESAY", "Herm\u00e8s"}));
  EXPECT_EQ(Modules::module("distress")->keywords.back(), "missed payment");
}

TEST(ModuleCatalogue, LookupIsExactAndCaseSensitive) {
  const ExpertModule* found = Modules::module("smart-money");
  ASSERT_NE(found, nullptr);
  // Compares addresses: the lookup hands out the catalogue's own entry, not a copy.
  EXPECT_EQ(found, &Modules::all()[1]);
  EXPECT_EQ(Modules::module("Smart-Money"), nullptr);
  // The trailing space is not trimmed. An id that matches nothing gives a null pointer, so callers
  // with an id from outside have to check before use.
  EXPECT_EQ(Modules::module("smart-money "), nullptr);
  EXPECT_EQ(Modules::module(""), nullptr);
  EXPECT_EQ(Modules::module("nope"), nullptr);
}

TEST(ModuleCatalogue, IdentityIsTheIdAlone) {
  // `a` and `b` share only the id, while `a` and `c` share everything but the id. Equality
  // therefore cannot rest on any other field.
  const ExpertModule a{.id = "x", .title = "One", .charter = "C", .topics = {"t"}, .canon = true};
  const ExpertModule b{.id = "x", .title = "Two", .crossCutting = true};
  const ExpertModule c{.id = "y", .title = "One", .charter = "C", .topics = {"t"}, .canon = true};
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
  // Equal modules must hash alike, or an unordered set could keep both of them.
  EXPECT_EQ(std::hash<ExpertModule>{}(a), std::hash<ExpertModule>{}(b));
  std::unordered_set<ExpertModule> set = {a, b, c};
  // `b` is dropped as a repeat of `a` although its title and flags differ, so three modules leave
  // two in the set.
  EXPECT_EQ(set.size(), 2u);
}

// The " ai " keyword matches the two letters only between spaces: not as the first word of
// the text, but later on.
TEST(ModuleCatalogue, SpacedKeywordMatchesOnlyBetweenSpaces) {
  const std::string& keyword = Modules::module("ai")->keywords.at(1);
  // The text starts with "ai", so there is no space in front of it to match.
  EXPECT_EQ(std::string("ai will pass the bar exam").find(keyword), std::string::npos);
  EXPECT_NE(std::string("will ai pass the bar exam").find(keyword), std::string::npos);
  // "rain" contains the letters "ai"; without its spaces the keyword would match here.
  EXPECT_EQ(std::string("will the rain stop").find(keyword), std::string::npos);
}

}  // namespace expert_modules_test
}  // namespace drovi
