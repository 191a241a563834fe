// The settings table: values read afresh, values that are not text, the day's search counters,
// dropped database errors.
#include "drovi/database/settings_store.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "drovi/database/store.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"
#include "support/test_sql.h"

namespace drovi {
namespace {

class SettingsStoreTest : public ::testing::Test {
 protected:
  test::TempDir folder;
  Store store{folder.file("drovi.sqlite").string()};
  SettingsStore settings{store.db()};
};

TEST_F(SettingsStoreTest, SetReplacesAndGetReadsAfresh) {
  const std::int64_t rows = store.db().scalarInt("SELECT count(*) FROM kv");  // what the schema keeps
  EXPECT_EQ(settings.get("seed.version"), std::nullopt);
  settings.set("seed.version", "1");
  settings.set("seed.version", "2");
  EXPECT_EQ(settings.get("seed.version"), "2");
  settings.set("rest.xai", "");
  EXPECT_EQ(settings.get("rest.xai"), "");
  // A value written behind the store's back is seen by the next get.
  store.db().execute("UPDATE kv SET value = 'changed' WHERE key = 'seed.version'");
  EXPECT_EQ(settings.get("seed.version"), "changed");
  EXPECT_EQ(store.db().scalarInt("SELECT count(*) FROM kv"), rows + 2);
}

TEST_F(SettingsStoreTest, AValueThatIsNotTextReadsAsAbsent) {
  store.db().execute("INSERT INTO kv(key, value) VALUES('blob', x'00')");
  EXPECT_EQ(settings.get("blob"), std::nullopt);
}

TEST_F(SettingsStoreTest, TodaysSearchCountIsTheClocksDaysCounter) {
  test::FakeClock clock(1'700'000'000);  // 2023-11-14 22:13:20 UTC
  SearchCountStore counts(store.db(), clock);
  EXPECT_EQ(counts.searchesToday("brave"), 0);  // no counter yet
  counts.recordSearches("brave", 3);
  counts.recordSearches("brave", 2);
  counts.recordSearches("exa", 7);
  EXPECT_EQ(counts.searchesToday("brave"), 5);
  EXPECT_EQ(counts.searchesToday("exa"), 7);
  EXPECT_EQ(counts.searchesToday("gdelt"), 0);

  struct Case {
    const char* stored;
    std::int64_t today;
  };
  const Case cases[] = {{"12", 12}, {"", 0}, {"junk", 0}, {"4x", 0}, {" 4", 0}, {"1.5", 0}};
  for (const Case& c : cases) {
    settings.set("search.perplexity.2023-11-14", c.stored);
    EXPECT_EQ(counts.searchesToday("perplexity"), c.today) << '"' << c.stored << '"';
  }

  clock.advance(2 * 3'600);  // past midnight UTC: a new day, a new counter
  EXPECT_EQ(counts.searchesToday("brave"), 0);
  EXPECT_EQ(settings.get("search.brave.2023-11-14"), "5");  // the past day's stays
}

TEST_F(SettingsStoreTest, AFailedReadIsUnsetAndAFailedWriteThrows) {
  settings.set("k", "v");
  store.db().execute("DROP TABLE kv");
  EXPECT_EQ(settings.get("k"), std::nullopt);
  EXPECT_THROW(settings.set("k", "w"), SQLiteError);
  EXPECT_EQ(SearchCountStore(store.db(), systemClock()).searchesToday("gdelt"), 0);
}

}  // namespace
}  // namespace drovi
