/*
 * Checks how a Store comes by its file and names its entries: opening makes missing folders and a
 * private file at the newest schema version, damage surfaces as an error, titles turn into slugs,
 * and the default path takes over a database left in the legacy folder. Store::defaultPath both
 * returns the path and carries out that move, so the tests prepare the folders and environment
 * first, call it, then look at which files lie where. Most of those files hold short marker texts,
 * as the move is judged by names and contents; the last test moves a real database and reads a row
 * back.
 */
#include "drovi/database/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "drovi/database/schema.h"
#include "drovi/database/settings_store.h"
#include "drovi/database/stats_store.h"
#include "support/damaged_file.h"
#include "support/env_guard.h"
#include "support/temp_dir.h"
#include "support/test_sql.h"

namespace drovi {
namespace {

namespace fs = std::filesystem;

// The temporary stream closes at the end of the statement, so the content is in the file before
// the next step. The parent folder must already exist, as a stream that cannot open writes
// nothing.
void writeFile(const fs::path& path, const std::string& content) { std::ofstream(path, std::ios::binary) << content; }

// A missing file reads as "", which differs from each marker text the tests compare with.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// ---------------------------------------------------------------------------------------------
// Opening

TEST(StoreOpen, CreatesTheFolderChainAndAPrivateFile) {
  test::TempDir folder;
  const fs::path path = folder.file("a/b/c/drovi.sqlite");
  Store store(path.string());
  EXPECT_TRUE(fs::is_regular_file(path));
  EXPECT_EQ(store.db().scalarInt("PRAGMA user_version"), schema::kVersion);
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  // The mask drops the file type bits: a regular file's 0100600 becomes 0600, read and write for
  // the owner alone.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST(StoreOpen, AFolderThatCannotBeMadeIsTheFileSystemsError) {
  test::TempDir folder;
  // A regular file stands where a folder is needed, so making the folder chain fails.
  writeFile(folder.file("blocker"), "x");
  EXPECT_THROW(Store store(folder.file("blocker/drovi.sqlite").string()), fs::filesystem_error);
}

TEST(StoreOpen, ADamagedPageIsNeverReadAsNothing) {
  test::TempDir folder;
  const std::string path = folder.file("drovi.sqlite").string();
  {
    // The scope closes this store before the page is damaged, so the next one has to read the page
    // from the file.
    Store store(path);
    SettingsStore(store.db()).set("seed.version", "2");
  }
  test::damagePage(path, "kv");
  // Opening stands outside the EXPECT_THROW: it must succeed, and the damage shows when the table
  // is used.
  Store store(path);
  EXPECT_THROW(SettingsStore(store.db()).get("seed.version"), DatabaseDamagedError);
  EXPECT_THROW(SettingsStore(store.db()).set("seed.version", "3"), DatabaseDamagedError);
  EXPECT_EQ(StatsStore(store.db()).stats().edges, 0);  // the other tables still read
}

// ---------------------------------------------------------------------------------------------
// Slugs

TEST(StoreSlug, NormalisesTitles) {
  const std::string e200(200, 'e');
  std::string combining;  // "e" + U+0301, one user-perceived character of two scalars
  for (int i = 0; i < 100; ++i) combining += "e\xCC\x81";
  std::string combiningCut;
  // 96 pairs are 192 scalars and 288 bytes, so this case fails if the limit of 96 counts either of
  // those.
  for (int i = 0; i < 96; ++i) combiningCut += "e\xCC\x81";
  const struct {
    std::string title;
    std::string slug;
  } cases[] = {
      {"  Hello, World!  ", "hello-world"},
      {"---", ""},
      {"", ""},
      {"Caf\xC3\xA9 au lait", "caf\xC3\xA9-au-lait"},
      {"a_b.c", "a-b-c"},
      {"\xD0\x9C\xD0\xBE\xD1\x81\xD0\xBA\xD0\xB2\xD0\xB0 2024",
       "\xD0\xBC\xD0\xBE\xD1\x81\xD0\xBA\xD0\xB2\xD0\xB0-2024"},
      {"\xE6\x9D\xB1\xE4\xBA\xAC/\xE5\xA4\xA7\xE9\x98\xAA", "\xE6\x9D\xB1\xE4\xBA\xAC-\xE5\xA4\xA7\xE9\x98\xAA"},
      {"x\xC2\xB2 \xC2\xBD", "x\xC2\xB2-\xC2\xBD"},  // numbers of any kind count
      {"US\xE2\x80\x94Iran talks \xF0\x9F\x98\x80!", "us-iran-talks"},
      {e200, std::string(96, 'e')},
      {std::string(95, 'a') + " " + std::string(10, 'b'), std::string(95, 'a') + "-"},
      {combining, combiningCut},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    // The case of 95 letters, a space and more letters keeps its final dash: the cut to 96 comes
    // after outer dashes are trimmed.
    EXPECT_EQ(Store::slug(c.title), c.slug);
  }
}

// ---------------------------------------------------------------------------------------------
// Default path and the legacy move

class DefaultPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env.set("HOME", home.path().string());
    env.set("XDG_DATA_HOME", data.path().string());
  }

  fs::path legacy(const std::string& suffix = "") const { return data.path() / "Velmo" / ("velmo.sqlite" + suffix); }
  fs::path current(const std::string& suffix = "") const { return data.path() / "Drovi" / ("drovi.sqlite" + suffix); }
  // Each file's text names its suffix, such as "legacy-wal", so a test can tell which file ended
  // up where.
  void makeLegacy(std::initializer_list<const char*> suffixes) {
    fs::create_directories(legacy().parent_path());
    for (const char* s : suffixes) writeFile(legacy(s), std::string("legacy") + s);
  }

  test::TempDir home;
  test::TempDir data;
  // Declared last and so destroyed first, while both folders still exist.
  test::EnvGuard env;
};

TEST_F(DefaultPathTest, IsUnderTheDataHome) {
  EXPECT_EQ(Store::defaultPath(), current().string());
  EXPECT_FALSE(fs::exists(current().parent_path()));  // nothing to move: no folder made
  env.unset("XDG_DATA_HOME");
  EXPECT_EQ(Store::defaultPath(), (home.path() / ".local/share/Drovi/drovi.sqlite").string());
}

TEST_F(DefaultPathTest, MovesTheLegacyDatabaseWithTheCompanionsItHas) {
  makeLegacy({"", "-wal"});
  EXPECT_EQ(Store::defaultPath(), current().string());
  EXPECT_EQ(readFile(current()), "legacy");
  EXPECT_EQ(readFile(current("-wal")), "legacy-wal");
  EXPECT_FALSE(fs::exists(current("-shm")));
  EXPECT_FALSE(fs::exists(legacy()));
  EXPECT_FALSE(fs::exists(legacy("-wal")));
}

TEST_F(DefaultPathTest, LeavesTheLegacyDatabaseWhenOneIsAlreadyInPlace) {
  makeLegacy({"", "-wal", "-shm"});
  fs::create_directories(current().parent_path());
  // The legacy "-wal" must not land beside this file, since a write-ahead log belongs to the
  // database it was written for.
  writeFile(current(), "current");
  EXPECT_EQ(Store::defaultPath(), current().string());
  EXPECT_EQ(readFile(current()), "current");
  EXPECT_FALSE(fs::exists(current("-wal")));
  EXPECT_TRUE(fs::exists(legacy()));
  EXPECT_TRUE(fs::exists(legacy("-wal")));
}

TEST_F(DefaultPathTest, AMoveThatFailsPartWayIsUndone) {
  makeLegacy({"", "-wal", "-shm"});
  // A folder in the way of the "-shm" companion makes its move fail after the "-wal" one.
  fs::create_directories(current("-shm") / "occupied");
  // The failed move is not thrown to the caller, who still gets the new path.
  EXPECT_EQ(Store::defaultPath(), current().string());
  for (const char* s : {"", "-wal", "-shm"}) {
    SCOPED_TRACE(s);
    EXPECT_EQ(readFile(legacy(s)), std::string("legacy") + s);
  }
  EXPECT_FALSE(fs::exists(current()));
  EXPECT_FALSE(fs::exists(current("-wal")));
}

TEST_F(DefaultPathTest, AMovedDatabaseOpensWithItsRows) {
  fs::create_directories(legacy().parent_path());
  {
    // Closed before the move, so no open connection holds the files while they change place.
    Store old(legacy().string());
    SettingsStore(old.db()).set("seed.version", "2");
  }
  Store store(Store::defaultPath());
  EXPECT_EQ(SettingsStore(store.db()).get("seed.version"), "2");
}

}  // namespace
}  // namespace drovi
