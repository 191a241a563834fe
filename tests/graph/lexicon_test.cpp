#include "drovi/graph/lexicon.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "drovi/database/keyword_store.h"
#include "drovi/database/schema.h"
#include "drovi/database/sqlite_db.h"
#include "support/temp_dir.h"
#include "support/test_sql.h"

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

// The scores of `text` by node id, checked to come in ascending ids, each once.
std::unordered_map<std::int64_t, double> scoresOf(const Lexicon& lexicon, const std::string& text) {
  const Lexicon::Scores list = lexicon.scores(text);
  std::unordered_map<std::int64_t, double> scores;
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i > 0) {
      EXPECT_LT(list[i - 1].first, list[i].first) << text;
    }
    scores.emplace(list[i]);
  }
  return scores;
}

// A migrated database of nodes written through SQL, as any writer of the node table does.
class LexiconTest : public ::testing::Test {
 protected:
  LexiconTest() : db_(dir_.file("graph.sqlite").string()), lexicon_(db_) { schema::migrate(db_); }

  std::unordered_map<std::int64_t, double> scores(const std::string& text) { return scoresOf(lexicon_, text); }

  // The scores of `query` are those of a scan of the node table.
  void expectScanned(const std::string& query);

  std::int64_t add(const std::string& title, const std::string& summary = "") {
    return db_.insert("INSERT INTO node(kind, title, summary, key, created_at, updated_at) VALUES('event',?,?,?,0,0)",
                      {title, summary, "k" + std::to_string(++keys_)});
  }

  test::TempDir dir_;
  SQLiteDB db_;
  Lexicon lexicon_;
  int keys_ = 0;
};

TEST_F(LexiconTest, EmptyQueriesAndEmptyIndexesScoreNothing) {
  EXPECT_TRUE(scores("oil embargo").empty());
  EXPECT_EQ(lexicon_.count(), 0u);
  add("Oil embargo");
  EXPECT_TRUE(scores("").empty());
  EXPECT_TRUE(scores("the and 2024 of").empty());
  EXPECT_TRUE(scores("tanker").empty());
}

TEST_F(LexiconTest, ScoresAreIdfSharesOfTheQuery) {
  const std::int64_t first = add("Oil embargo");
  // One node: N counts as 1, a token held by it weighs ln 2, a token held by none ln 2 too.
  auto found = scores("oil");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_DOUBLE_EQ(found.at(first), 1.0);
  EXPECT_DOUBLE_EQ(scores("oil tanker").at(first), 0.5);

  db_.execute("DELETE FROM node");
  const std::int64_t a = add("Oil embargo", "on Iran");
  const std::int64_t b = add("Oil prices rise");
  const std::int64_t c = add("Iran talks");
  add("Weather report");
  const double idfOil = std::log(4.0 / 2 + 1);
  const double idfIran = std::log(4.0 / 2 + 1);
  const double idfEmbargo = std::log(4.0 / 1 + 1);
  const double idfUnknown = std::log(4.0 + 1);
  const double sum = idfOil + idfIran + idfEmbargo + idfUnknown;
  found = scores("Oil embargo, Iran and the tankers");
  ASSERT_EQ(found.size(), 3u);
  EXPECT_NEAR(found.at(a), (idfOil + idfIran + idfEmbargo) / sum, 1e-12);
  EXPECT_NEAR(found.at(b), idfOil / sum, 1e-12);
  EXPECT_NEAR(found.at(c), idfIran / sum, 1e-12);
  EXPECT_NEAR(scores("iran embargo oil").at(a), 1.0, 1e-12);
}

TEST_F(LexiconTest, AChangedNodeMovesToItsNewWordsAndOldWordsKeepWeighingAsOne) {
  const std::int64_t a = add("Oil embargo");
  const std::int64_t b = add("Grain exports");
  add("Grain prices");
  db_.execute("UPDATE node SET title = 'Grain harvest' WHERE id = ?", {a});
  EXPECT_EQ(lexicon_.count(), 3u);
  EXPECT_TRUE(scores("embargo").empty());
  auto found = scores("grain");
  EXPECT_EQ(found.size(), 3u);
  EXPECT_NEAR(found.at(a), 1.0, 1e-12);
  // "embargo" is held by no node now but weighs as if one held it: ln(3/1 + 1).
  found = scores("harvest embargo");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_NEAR(found.at(a), 0.5, 1e-12);
  // A text without keywords still counts as a node.
  add("the 2024");
  EXPECT_EQ(lexicon_.count(), 4u);
  EXPECT_NEAR(scores("harvest grain").at(a), 1.0, 1e-12);
  EXPECT_NEAR(scores("harvest grain").at(b), std::log(4.0 / 3 + 1) / (std::log(4.0 / 3 + 1) + std::log(4.0 + 1)),
              1e-12);
  // A summary counts as the title does; a deleted node leaves every list.
  db_.execute("UPDATE node SET summary = 'Pipeline sabotage' WHERE id = ?", {b});
  EXPECT_EQ(scores("sabotage").count(b), 1u);
  db_.execute("DELETE FROM node WHERE id = ?", {b});
  EXPECT_TRUE(scores("sabotage").empty());
  EXPECT_EQ(lexicon_.count(), 3u);
}

// What the scores must be: every node's title and summary read from the node table and
// scored by the rule, with no index.
std::unordered_map<std::int64_t, double> scannedScores(SQLiteDB& db, const std::string& text) {
  std::map<std::int64_t, std::unordered_set<std::string>> held;
  for (const Row& row : db.query("SELECT id, title, summary FROM node")) {
    held[row.int64("id")] = Lexicon::tokens(row.text("title") + " " + row.text("summary"));
  }
  std::vector<std::string> words;
  for (const std::string& word : Lexicon::tokens(text)) words.push_back(word);
  std::sort(words.begin(), words.end());
  const double n = static_cast<double>(std::max<std::size_t>(held.size(), 1));
  std::vector<double> idf;
  double sum = 0;
  for (const std::string& word : words) {
    std::size_t df = 0;
    for (const auto& [id, tokens] : held) df += tokens.count(word);
    idf.push_back(std::log(n / static_cast<double>(std::max<std::size_t>(df, 1)) + 1));
    sum += idf.back();
  }
  std::unordered_map<std::int64_t, double> result;
  for (std::size_t k = 0; k < words.size(); ++k) {
    for (const auto& [id, tokens] : held) {
      if (tokens.count(words[k])) result[id] += idf[k] / sum;
    }
  }
  return result;
}

void LexiconTest::expectScanned(const std::string& query) {
  SCOPED_TRACE(query);
  const auto expected = scannedScores(db_, query);
  const auto actual = scores(query);
  ASSERT_EQ(actual.size(), expected.size());
  for (const auto& [id, score] : expected) {
    const auto found = actual.find(id);
    ASSERT_NE(found, actual.end()) << id;
    EXPECT_DOUBLE_EQ(found->second, score) << id;
  }
}

TEST_F(LexiconTest, ScoresEqualAScanOfTheNodeTableAfterAnyWritesRolledBackOrNot) {
  const std::vector<std::string> vocabulary = {"grain",     "harvest", "pipeline", "sabotage", "Oil",
                                               "embargoes", "the",     "Ölpreise", "tankers",  "2024"};
  std::mt19937 random(11);
  const auto text = [&] {
    std::string t;
    for (int k = static_cast<int>(random() % 4); k > 0; --k) t += vocabulary[random() % vocabulary.size()] + " ";
    return t;
  };
  for (int round = 0; round < 9; ++round) {
    const auto writes = [&] {
      for (int step = 0; step < 12; ++step) {
        const std::int64_t id = static_cast<std::int64_t>(random() % 10) + 1;
        switch (random() % 4) {
          case 0:
            add(text(), text());
            break;
          case 1:
            db_.execute("UPDATE node SET title = ? WHERE id = ?", {text(), id});
            break;
          case 2:
            db_.execute("UPDATE node SET summary = ?, salience = 0.9 WHERE id = ?", {text(), id});
            break;
          default:
            db_.execute("DELETE FROM node WHERE id = ?", {id});
        }
      }
    };
    // Searches read the nodes written since the last fold again; a fold changes no score.
    if (round % 3 == 2) KeywordStore(db_).fold();
    if (round % 2) {
      // Rolled back: the index keeps what it held.
      EXPECT_THROW(db_.transaction([&] {
        writes();
        throw std::runtime_error("stop");
      }),
                   std::runtime_error);
    } else {
      db_.transaction(writes);
    }
    for (const char* query : {"grain harvest", "pipeline sabotage oil", "embargo tanker", "ölpreise grain"}) {
      expectScanned(query);
    }
  }
}

// Thousands of nodes on both sides of a block's edge (and ids far from them), one keyword
// held by every node, so that blocks are written as bitmaps and as offsets and move between
// the two forms as nodes gain and lose it; the scores stay those of a scan throughout.
TEST_F(LexiconTest, ScoresEqualAScanAcrossBlocksAndForAKeywordEveryNodeHolds) {
  const std::int64_t edge = static_cast<std::int64_t>(KeywordStore::kBlockIDs);
  std::vector<std::int64_t> ids;
  for (std::int64_t id = edge - 4500; id < edge + 4500; ++id) ids.push_back(id);
  ids.push_back(-3);
  ids.push_back(std::int64_t{1} << 40);
  const auto text = [](std::int64_t id, bool common) {
    return std::string(common ? "common " : "") + (id % 2 ? "grain " : "harvest ") + (id % 7 ? "" : "pipeline ") +
           "word" + std::to_string(id % 5000 < 26 ? static_cast<char>('a' + id % 26) : 'z');
  };
  db_.transaction([&] {
    for (std::int64_t id : ids) {
      db_.execute("INSERT INTO node(id, kind, title, key, created_at, updated_at) VALUES(?, 'event', ?, ?, 0, 0)",
                  {id, text(id, true), "k" + std::to_string(id)});
    }
  });
  const std::vector<std::string> queries = {"common grain wordz", "harvest pipeline", "worda wordq"};
  const auto check = [&](const char* stage) {
    SCOPED_TRACE(stage);
    for (const std::string& query : queries) expectScanned(query);
  };
  check("before the first fold");
  EXPECT_EQ(KeywordStore(db_).fold(), static_cast<std::int64_t>(ids.size()));
  check("folded");
  // Below 4,096 holders in the upper block, then above again; some deleted, some added.
  std::mt19937 random(5);
  for (int round = 0; round < 3; ++round) {
    db_.transaction([&] {
      for (int step = 0; step < 1000; ++step) {
        // The first two rounds take a thousand nodes of the upper block out and back in.
        const std::int64_t id = edge + (round < 2 ? step : static_cast<std::int64_t>(random() % 4500));
        if (round >= 2 && step % 50 == 49) {
          db_.execute("DELETE FROM node WHERE id = ?", {id});
        } else {
          db_.execute("UPDATE node SET title = ? WHERE id = ?", {text(id, round % 2 == 1), id});
        }
      }
      add("common word" + std::to_string(round));
    });
    check("written");
    KeywordStore(db_).fold();
    check("folded again");
  }
  EXPECT_EQ(lexicon_.count(), static_cast<std::size_t>(db_.scalarInt("SELECT count(*) FROM node")));
}

TEST_F(LexiconTest, AnotherConnectionsWritesAreReadByTheNextSearch) {
  add("Grain exports");
  SQLiteDB other(dir_.file("graph.sqlite").string());
  const std::int64_t id = other.insert(
      "INSERT INTO node(kind, title, summary, key, created_at, updated_at) VALUES('event','Harvest failure','',"
      "'other',0,0)");
  EXPECT_EQ(scores("harvest").count(id), 1u);
  // Folded by the other connection, then changed there again.
  KeywordStore(other).fold();
  EXPECT_EQ(scores("harvest").count(id), 1u);
  other.execute("UPDATE node SET title = 'Pipeline sabotage' WHERE id = ?", {id});
  EXPECT_TRUE(scores("harvest").empty());
  EXPECT_EQ(scores("sabotage").count(id), 1u);
  EXPECT_EQ(lexicon_.count(), 2u);
}

TEST_F(LexiconTest, TheMigrationIndexesTheNodesAlreadyThere) {
  // A database written by the program before the index: version 14, nodes in it.
  test::TempDir dir;
  SQLiteDB old(dir.file("old.sqlite").string());
  const auto& scripts = schema::migrationScripts();
  for (int v = 0; v < 14; ++v) old.executeScript(scripts[static_cast<std::size_t>(v)]);
  const std::int64_t id = old.insert(
      "INSERT INTO node(kind, title, summary, key, created_at, updated_at) VALUES('event','Grain exports',"
      "'Harvest failure','old',0,0)");
  ASSERT_EQ(schema::migrate(old), schema::kVersion);
  Lexicon lexicon(old);
  EXPECT_EQ(lexicon.count(), 1u);
  EXPECT_NEAR(scoresOf(lexicon, "harvest grain").at(id), 1.0, 1e-12);
  // Every node was waiting to be indexed; the first fold takes them.
  EXPECT_EQ(KeywordStore(old).fold(), 1);
  EXPECT_NEAR(scoresOf(lexicon, "harvest grain").at(id), 1.0, 1e-12);
}

TEST_F(LexiconTest, AWriteByAProgramOfItsOwnIsMatchedAndFoldedLikeAnyOther) {
  const std::int64_t mine = add("Grain exports");
  // As the sqlite3 shell would: plain SQL on a connection the program did not open.
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(dir_.file("graph.sqlite").c_str(), &raw), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(raw,
                         "INSERT INTO node(kind, title, key, created_at, updated_at) "
                         "VALUES('event','Harvest failure','raw',0,0);"
                         "UPDATE node SET summary = 'Pipeline sabotage' WHERE key = 'k1'",
                         nullptr, nullptr, nullptr),
            SQLITE_OK)
      << sqlite3_errmsg(raw);
  const std::int64_t theirs = sqlite3_last_insert_rowid(raw);
  sqlite3_close(raw);
  for (const bool folded : {false, true}) {
    SCOPED_TRACE(folded);
    if (folded) {
      EXPECT_EQ(KeywordStore(db_).fold(), 2);
    }
    EXPECT_EQ(lexicon_.count(), 2u);
    EXPECT_EQ(scores("harvest").count(theirs), 1u);
    EXPECT_EQ(scores("sabotage grain").at(mine), 1.0);
  }
  EXPECT_EQ(db_.scalarInt("SELECT count(*) FROM node_keywords_stale"), 0);
  EXPECT_EQ(KeywordStore(db_).fold(), 0);
}

}  // namespace
}  // namespace drovi
