#include "drovi/database/store_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "drovi/database/settings_store.h"
#include "drovi/database/sqlite_db.h"
#include "drovi/database/store.h"
#include "support/temp_dir.h"
#include "support/test_sql.h"

namespace drovi {
namespace {

// A store with rule rows, and readers that count how often the cache rebuilds.
class StoreCacheTest : public ::testing::Test {
 protected:
  StoreCacheTest() : store_(dir_.file("d.sqlite").string()) {}

  std::int64_t addRule(const std::string& module, const std::string& title, bool enabled) {
    return store_.db().insert(
        "INSERT INTO rule(module, title, cond, implication, enabled, created_at) VALUES(?,?,?,?,?,0)",
        {module, title, "when", "then", enabled});
  }

  StoreCacheReaders readers() {
    StoreCacheReaders r;
    r.rules = [this](Store& store, const std::optional<std::string>& module, bool enabledOnly) {
      ++ruleLoads;
      std::vector<ExpertRule> rules;
      for (const Row& row : store.db().query(
               "SELECT id, module, title, cond, enabled FROM rule WHERE module = ? AND (enabled = 1 OR ? = 0) "
               "ORDER BY id",
               {*module, enabledOnly})) {
        ExpertRule rule;
        rule.id = row.int64("id");
        rule.module = row.text("module");
        rule.title = row.text("title");
        rule.when = row.text("cond");
        rule.enabled = row.boolean("enabled");
        rules.push_back(rule);
      }
      return rules;
    };
    r.ruleEmbeddings = [](Store& store, const std::string& module) {
      std::vector<std::pair<std::int64_t, std::vector<float>>> out;
      for (const Row& row :
           store.db().query("SELECT id, embedding FROM rule WHERE module = ? AND embedding IS NOT NULL", {module})) {
        out.emplace_back(row.int64("id"), std::vector<float>{static_cast<float>(row.blob("embedding")->size())});
      }
      return out;
    };
    r.credits = [this](Store&, std::int64_t minimumUses, const std::optional<std::string>& sphere) {
      ++creditLoads;
      if (sphere) return sphereCredits;
      return minimumUses == 1 ? credits : std::vector<Credit>{};
    };
    return r;
  }

  test::TempDir dir_;
  Store store_;
  std::atomic<int> ruleLoads{0};
  std::atomic<int> creditLoads{0};
  std::vector<Credit> credits;
  std::vector<Credit> sphereCredits;
};

TEST_F(StoreCacheTest, RuleBaseReloadsOnlyWhenTheFingerprintChanges) {
  StoreCache cache(store_, readers());
  EXPECT_EQ(cache.ruleFingerprint("econ"), "0/0/0/0/");
  EXPECT_TRUE(cache.ruleBase("econ")->empty());
  const auto a = addRule("econ", "Rates", true);
  const auto b = addRule("econ", "Debt", false);
  addRule("war", "Other module", true);

  auto shared = cache.ruleBase("econ");
  ASSERT_EQ(shared->size(), 1u);
  EXPECT_EQ((*shared)[0].rule.id, a);
  EXPECT_FALSE((*shared)[0].vector);
  const int loads = ruleLoads;
  // A hit hands out the cached list itself, not a copy.
  EXPECT_EQ(cache.ruleBase("econ"), shared);
  EXPECT_EQ(ruleLoads, loads);

  // A changed condition text alone keeps the cached (old) text.
  store_.db().execute("UPDATE rule SET cond = 'edited' WHERE id = ?", {a});
  EXPECT_EQ((*cache.ruleBase("econ"))[0].rule.when, "when");
  EXPECT_EQ(ruleLoads, loads);

  const std::string before = cache.ruleFingerprint("econ");
  store_.db().execute("UPDATE rule SET enabled = 1 WHERE id = ?", {b});
  auto entries = cache.ruleBase("econ");
  EXPECT_EQ(entries->size(), 2u);
  // A list handed out earlier stays as it was when a rebuild replaces the cache's entry.
  EXPECT_EQ(shared->size(), 1u);
  EXPECT_EQ(ruleLoads, loads + 1);
  EXPECT_EQ((*entries)[0].rule.when, "edited");

  store_.db().execute("UPDATE rule SET embedding = ? WHERE id = ?", {SQLBlob(8, 0), a});
  entries = cache.ruleBase("econ");
  EXPECT_EQ(ruleLoads, loads + 2);
  ASSERT_TRUE((*entries)[0].vector);
  EXPECT_EQ(std::vector<float>((*entries)[0].vector->begin(), (*entries)[0].vector->end()), std::vector<float>{8});
  // s grew by 1000 for the enabling and 100,000 for the vector.
  auto s = [](const std::string& fp) { return std::stoll(fp.substr(fp.find('/', fp.find('/') + 1) + 1)); };
  EXPECT_EQ(s(cache.ruleFingerprint("econ")) - s(before), 101000);
}

// A switch of embedding by another process replaces every rule's vector and keeps their count:
// the rules are read again, so that no search compares a query with the old backend's vectors.
TEST_F(StoreCacheTest, RuleBaseReloadsWhenAnotherProcessSwitchesTheEmbedding) {
  StoreCache cache(store_, readers());
  store_.db().execute("INSERT INTO kv(key, value) VALUES('embedding.backend', 'server:m8a')");
  const auto a = addRule("econ", "Rates", true);
  store_.db().execute("UPDATE rule SET embedding = ? WHERE id = ?", {SQLBlob(8, 0), a});
  const auto before = cache.ruleBase("econ");
  ASSERT_TRUE((*before)[0].vector);
  ASSERT_EQ(std::vector<float>((*before)[0].vector->begin(), (*before)[0].vector->end()), std::vector<float>{8});
  {
    // Another connection moves the new backend's vectors in place, with the setting.
    SQLiteDB other(dir_.file("d.sqlite").string());
    other.transaction([&] {
      other.execute("UPDATE rule SET embedding = ? WHERE id = ?", {SQLBlob(12, 0), a});
      other.execute("UPDATE kv SET value = 'server:m3b' WHERE key = 'embedding.backend'");
    });
  }
  const auto entries = cache.ruleBase("econ");
  ASSERT_TRUE((*entries)[0].vector);
  EXPECT_EQ(std::vector<float>((*entries)[0].vector->begin(), (*entries)[0].vector->end()), std::vector<float>{12});
}

// Another connection's commit (another process, or a second Store on the file) counts as a
// change as much as this connection's own writes.
TEST_F(StoreCacheTest, RuleBaseSeesAWriteOfAnotherConnection) {
  StoreCache cache(store_, readers());
  const auto a = addRule("econ", "Rates", false);
  EXPECT_TRUE(cache.ruleBase("econ")->empty());
  EXPECT_TRUE(cache.ruleBase("econ")->empty());
  const int loads = ruleLoads;
  {
    Store other(dir_.file("d.sqlite").string());
    other.db().execute("UPDATE rule SET enabled = 1 WHERE id = ?", {a});
  }
  EXPECT_EQ(cache.ruleBase("econ")->size(), 1u);
  EXPECT_EQ(ruleLoads, loads + 1);
  // A write elsewhere in the database has the fingerprint checked again, without a reload.
  SettingsStore(store_.db()).set("unrelated", "x");
  EXPECT_EQ(cache.ruleBase("econ")->size(), 1u);
  EXPECT_EQ(ruleLoads, loads + 1);
}

// The vectors are packed into shared blocks: each entry must still view exactly its own
// vector, across block boundaries, beside rules without a vector, and when one vector is
// longer than a block.
TEST(RuleBasePacking, EveryEntryViewsItsOwnVectorAcrossBlocks) {
  constexpr std::size_t kBlock = RuleBase::kBlockFloats;
  const std::optional<std::size_t> lengths[] = {
      kBlock / 2 + 1,
      kBlock / 2 + 1,  // the second does not fit after the first
      std::nullopt,
      0,  // none, and an empty one
      kBlock - 1,
      1,               // the one float fills the rest of a block
      2 * kBlock + 3,  // longer than a block
      5,
      std::nullopt,
  };
  std::vector<std::pair<ExpertRule, std::optional<std::vector<float>>>> rules;
  std::vector<std::optional<std::vector<float>>> expected;
  float next = 0;
  for (const auto& length : lengths) {
    ExpertRule rule;
    rule.id = static_cast<std::int64_t>(rules.size()) + 1;
    std::optional<std::vector<float>> vector;
    if (length) {
      vector.emplace(*length);
      for (float& x : *vector) x = next++;
    }
    expected.push_back(vector);
    rules.emplace_back(rule, std::move(vector));
  }
  const RuleBase base(std::move(rules));
  ASSERT_EQ(base.size(), expected.size());
  for (std::size_t i = 0; i < base.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(base[i].rule.id, static_cast<std::int64_t>(i) + 1);
    ASSERT_EQ(base[i].vector.has_value(), expected[i].has_value());
    if (base[i].vector) {
      EXPECT_EQ(std::vector<float>(base[i].vector->begin(), base[i].vector->end()), *expected[i]);
    }
  }
}

TEST_F(StoreCacheTest, CreditsAreRecomputedOnlyAfterTracesOrResolutionsChange) {
  credits = {{"rule", 7, "r", 5, 0.2, 0.2}};
  StoreCache cache(store_, readers());
  EXPECT_EQ(cache.creditFingerprint(), "0/0");
  EXPECT_EQ(cache.cachedCredits(1), credits);
  EXPECT_EQ(cache.cachedCredits(1), credits);
  EXPECT_EQ(creditLoads, 1);
  store_.db().execute("INSERT INTO trace(run_id, question_id, kind, item_id) VALUES('r1', 1, 'rule', 7)");
  cache.cachedCredits(1);
  EXPECT_EQ(creditLoads, 2);
  EXPECT_EQ(cache.creditFingerprint(), "1/0");
}

TEST_F(StoreCacheTest, RuleLiftShrinksTowardZeroThenTowardTheOverallLift) {
  credits = {{"rule", 7, "r", 5, 0.1, 0.2}, {"pattern", 8, "p", 5, 0.1, 0.9}};
  sphereCredits = {{"rule", 7, "r", 5, 0.1, 0.6}, {"rule", 9, "new", 5, 0.1, 0.6}};
  StoreCache cache(store_, readers());
  struct Case {
    std::optional<std::string> sphere;
    double rule7;
    std::optional<double> rule9;
  } cases[] = {
      {std::nullopt, 0.05, std::nullopt},
      {std::string(), 0.05, std::nullopt},
      {std::string("monetary"), 0.175, 0.5 * (0.6 * 5) / 10},
  };
  for (const Case& c : cases) {
    const auto lift = cache.ruleLift(c.sphere, 5);
    EXPECT_NEAR(lift.at(7), c.rule7, 1e-12);
    EXPECT_FALSE(lift.count(8));
    EXPECT_EQ(lift.count(9), c.rule9 ? 1u : 0u);
    if (c.rule9) {
      EXPECT_NEAR(lift.at(9), *c.rule9, 1e-12);
    }
  }
}

TEST_F(StoreCacheTest, AFailingFingerprintKeepsServingTheValueStoredUnderIt) {
  StoreCache cache(store_, readers());
  store_.db().execute("DROP TABLE trace");
  credits = {{"rule", 1, "r", 2, 0, 0.1}};
  EXPECT_EQ(cache.creditFingerprint(), "");
  EXPECT_EQ(cache.cachedCredits(1), credits);
  credits.clear();
  EXPECT_EQ(cache.cachedCredits(1).size(), 1u);
  EXPECT_EQ(creditLoads, 1);
}

TEST_F(StoreCacheTest, DefaultReadersGiveEmptyResults) {
  addRule("econ", "Rates", true);
  StoreCache cache(store_);
  EXPECT_TRUE(cache.ruleBase("econ")->empty());
  EXPECT_TRUE(cache.cachedCredits(1).empty());
  EXPECT_TRUE(cache.ruleLift(std::string("markets"), 5).empty());
}

}  // namespace
}  // namespace drovi
