// The settings table: values read afresh, values that are not text, dropped database errors.
#include "drovi/database/settings_store.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "drovi/database/store.h"
#include "support/temp_dir.h"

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

TEST_F(SettingsStoreTest, AFailedReadIsUnsetAndAFailedWriteThrows) {
  settings.set("k", "v");
  store.db().execute("DROP TABLE kv");
  EXPECT_EQ(settings.get("k"), std::nullopt);
  EXPECT_THROW(settings.set("k", "w"), SQLiteError);
}

}  // namespace
}  // namespace drovi
