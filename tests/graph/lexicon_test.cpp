#include "drovi/graph/lexicon.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <unordered_set>
#include <vector>

namespace drovi {
namespace {

using Tokens = std::unordered_set<std::string>;

TEST(LexiconTokensTest, KeepsRareWordsOfThreeOrMoreLettersAndFoldsPlurals) {
  struct Case {
    const char* text;
    Tokens tokens;
  };
  const Case cases[] = {
      {"", {}},
      {"the and of to in 2024 1,000 -- ..", {}},
      {"FORCES forces Forces", {"force"}},
      // The stopword test comes before the plural step.
      {"others years days", {"other"}},
      // The rule is the letter count and the last two letters, nothing else: "crisis"
      // loses its "s" like any other word, the same way in texts and in queries.
      {"crisis news press bus gas glass analyses", {"crisi", "news", "press", "bus", "gas", "glass", "analyse"}},
      {"G7 talks: U.S.-China trade, 3rd round", {"talk", "china", "trade", "3rd", "round"}},
      // Characters are grapheme clusters; every script counts; marks are part of a word.
      {"Ölpreise steigen ÉTÉ e\xCC\x81"
       "e\xCC\x81 東京都",
       {"ölpreise", "steigen", "été", "東京都"}},
      // Five characters but more bytes: "ésées" ends in "s", not "ss".
      {"ÉSÉES", {"ésée"}},
  };
  for (const Case& c : cases) EXPECT_EQ(Lexicon::tokens(c.text), c.tokens) << c.text;
}

TEST(LexiconTest, EmptyQueriesAndEmptyIndexesScoreNothing) {
  Lexicon lexicon;
  EXPECT_TRUE(lexicon.scores("oil embargo").empty());
  lexicon.add(1, "Oil embargo");
  EXPECT_TRUE(lexicon.scores("").empty());
  EXPECT_TRUE(lexicon.scores("the and 2024 of").empty());
  EXPECT_TRUE(lexicon.scores("tanker").empty());
}

TEST(LexiconTest, ScoresAreIdfSharesOfTheQuery) {
  Lexicon lexicon;
  lexicon.add(1, "Oil embargo");
  // One node: N counts as 1, a token held by it weighs ln 2, a token held by none ln 2 too.
  auto scores = lexicon.scores("oil");
  ASSERT_EQ(scores.size(), 1u);
  EXPECT_DOUBLE_EQ(scores.at(1), 1.0);
  EXPECT_DOUBLE_EQ(lexicon.scores("oil tanker").at(1), 0.5);

  lexicon.load({{1, "Oil embargo on Iran"}, {2, "Oil prices rise"}, {3, "Iran talks"}, {4, "Weather report"}});
  const double idfOil = std::log(4.0 / 2 + 1);
  const double idfIran = std::log(4.0 / 2 + 1);
  const double idfEmbargo = std::log(4.0 / 1 + 1);
  const double idfUnknown = std::log(4.0 + 1);
  const double sum = idfOil + idfIran + idfEmbargo + idfUnknown;
  scores = lexicon.scores("Oil embargo, Iran and the tankers");
  ASSERT_EQ(scores.size(), 3u);
  EXPECT_NEAR(scores.at(1), (idfOil + idfIran + idfEmbargo) / sum, 1e-12);
  EXPECT_NEAR(scores.at(2), idfOil / sum, 1e-12);
  EXPECT_NEAR(scores.at(3), idfIran / sum, 1e-12);
  EXPECT_NEAR(lexicon.scores("iran embargo oil").at(1), 1.0, 1e-12);
}

TEST(LexiconTest, ReAddingMovesANodeToItsNewWordsAndOldWordsKeepWeighingAsOne) {
  Lexicon lexicon;
  lexicon.load({{1, "Oil embargo"}, {2, "Grain exports"}, {3, "Grain prices"}});
  lexicon.add(1, "Grain harvest");
  EXPECT_EQ(lexicon.count(), 3u);
  EXPECT_TRUE(lexicon.scores("embargo").empty());
  auto scores = lexicon.scores("grain");
  EXPECT_EQ(scores.size(), 3u);
  EXPECT_NEAR(scores.at(1), 1.0, 1e-12);
  // "embargo" is held by no node now but weighs as if one held it: ln(3/1 + 1).
  scores = lexicon.scores("harvest embargo");
  ASSERT_EQ(scores.size(), 1u);
  EXPECT_NEAR(scores.at(1), 0.5, 1e-12);
  // A text without keywords still counts as a document.
  lexicon.add(4, "the 2024");
  EXPECT_EQ(lexicon.count(), 4u);
  EXPECT_NEAR(lexicon.scores("harvest grain").at(1), 1.0, 1e-12);
  EXPECT_NEAR(lexicon.scores("harvest grain").at(2),
              std::log(4.0 / 3 + 1) / (std::log(4.0 / 3 + 1) + std::log(4.0 + 1)), 1e-12);
}

TEST(LexiconTest, LoadDiscardsEverythingBefore) {
  Lexicon lexicon;
  lexicon.add(7, "Pipeline sabotage");
  lexicon.load({{1, "Grain exports"}, {1, "Grain harvest"}});
  EXPECT_EQ(lexicon.count(), 1u);
  EXPECT_TRUE(lexicon.scores("pipeline").empty());
  EXPECT_TRUE(lexicon.scores("exports").empty());
  EXPECT_EQ(lexicon.scores("harvest").size(), 1u);
  lexicon.load({});
  EXPECT_EQ(lexicon.count(), 0u);
  EXPECT_TRUE(lexicon.scores("harvest").empty());
}

}  // namespace
}  // namespace drovi
