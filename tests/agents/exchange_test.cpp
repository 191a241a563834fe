// The exchange folder's paths, the legacy decision and its adoption at start-up, on a
// temporary home folder.
#include "drovi/engine/exchange.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "drovi/database/settings_store.h"
#include "drovi/database/store.h"
#include "drovi/engine/engine.h"
#include "drovi/platform/files.h"
#include "drovi/providers/provider_registry.h"
#include "support/env_guard.h"
#include "support/seeded_database.h"
#include "support/temp_dir.h"
#include "support/test_sql.h"

namespace drovi {
namespace {

namespace fs = std::filesystem;

// Follows one setting, harvestFolder, from its text to the folders the engine uses. Exchange takes
// the folder above it as the root and derives the other paths from there. The older
// sentrel-exchange folder is tested twice: first the decision alone, with a made-up check for what
// exists, then a real engine start that reads the disk and stores the outcome. HOME points into a
// temporary folder before any engine is built, so each "~" leads there. engineWith must store the
// settings before the start, since adoption happens while the engine is being constructed.
class ExchangeFolderTest : public ::testing::Test {
 protected:
  ExchangeFolderTest() {
    fs::create_directories(home());
    env.set("HOME", home().string());
  }

  fs::path home() const { return dir.file("home"); }

  // An engine on a fresh copy of a first start's database whose settings document is first
  // set to `settings` (none: no settings stored at all).
  std::unique_ptr<Engine> engineWith(const std::optional<EngineSettings>& settings) {
    const fs::path db = dir.file("db/engine.sqlite");
    test::copyNewEngineDatabase(db);
    {
      // The inner block closes this store before the engine opens the same file.
      Store store(db.string());
      if (settings) {
        SettingsStore(store.db()).set("settings", settings->text());
      } else {
        // No stored settings is a different case from stored defaults: a start must not write any.
        store.db().execute("DELETE FROM kv WHERE key = 'settings'");
      }
    }
    return std::make_unique<Engine>(db.string());
  }

  test::TempDir dir;
  test::EnvGuard env;
};

TEST_F(ExchangeFolderTest, PathsFollowTheHarvestFolderSetting) {
  struct Case {
    std::string setting;
    fs::path root;
    fs::path harvest;
  };
  const fs::path h = home();
  const std::vector<Case> cases = {
      {"~/drovi-exchange/harvest", h / "drovi-exchange", h / "drovi-exchange/harvest"},
      // Another name for the last folder: the folder above it is the root all the same.
      {"~/work/inbox", h / "work", h / "work/inbox"},
      {"/srv/ex/harvest/", "/srv/ex", "/srv/ex/harvest"},
      {"relative/harvest", "relative", "relative/harvest"},
  };
  for (const Case& c : cases) {
    // A trailing slash must be dropped before the parent is taken: for "/srv/ex/harvest/" the
    // standard parent_path gives "/srv/ex/harvest", while the root expected is "/srv/ex".
    SCOPED_TRACE(c.setting);
    const Exchange exchange(c.setting);
    // A relative setting stays relative; it is not joined to the home or the working folder.
    EXPECT_EQ(exchange.root, c.root);
    EXPECT_EQ(exchange.harvest, c.harvest);
    EXPECT_EQ(exchange.responses(), c.root / "responses");
    EXPECT_EQ(exchange.requests(), c.root / "requests");
    EXPECT_EQ(exchange.messages(), c.root / "messages");
    EXPECT_EQ(exchange.path("README.md"), c.root / "README.md");
  }
}

TEST_F(ExchangeFolderTest, TheEngineDerivesTheFolderAfreshFromItsSettings) {
  std::unique_ptr<Engine> engine = engineWith(EngineSettings{});
  EXPECT_EQ(exchange(*engine).root, home() / "drovi-exchange");
  // Starting an engine only works out the path; the folder itself is not created.
  EXPECT_FALSE(exchange(*engine).exists());

  engine->registry().updateSettings([](EngineSettings& s) { s.harvestFolder = "~/work/inbox"; });
  // The same engine gives the new root without a restart, because the folder is derived from the
  // settings at each call.
  EXPECT_EQ(exchange(*engine).root, home() / "work");
  fs::create_directories(home() / "work/inbox");
  EXPECT_TRUE(exchange(*engine).exists());

  // A link counts as something there, even one that points nowhere.
  fs::remove(home() / "work/inbox");
  // The old folder was removed first, since a link cannot be created under a name in use. An
  // existence check that follows links would say no here, as the target is missing.
  fs::create_symlink(home() / "nowhere", home() / "work/inbox");
  EXPECT_TRUE(exchange(*engine).exists());

  // An unreadable settings document gives the default folder.
  SettingsStore(engine->store().db()).set("settings", "not json");
  // A damaged document does not throw, and the "~/work/inbox" set earlier is no longer used.
  EXPECT_EQ(exchange(*engine).harvest, home() / "drovi-exchange/harvest");
}

TEST_F(ExchangeFolderTest, TheLegacyDecisionAsAPureFunction) {
  const fs::path current = home() / "drovi-exchange/harvest";
  const fs::path legacy = home() / "sentrel-exchange/harvest";
  struct Case {
    std::string name;
    std::string setting;
    // The only paths the made-up check reports as existing; no folder is created for these cases.
    std::set<fs::path> existing;
    bool adopts;
  };
  const std::vector<Case> cases = {
      {"only the legacy folder", "~/drovi-exchange/harvest", {legacy}, true},
      {"both folders", "~/drovi-exchange/harvest", {current, legacy}, false},
      {"neither folder", "~/drovi-exchange/harvest", {}, false},
      {"a custom setting", "~/elsewhere/harvest", {legacy}, false},
      // Compared as text, before "~" is expanded.
      {"the default written out", (home() / "drovi-exchange/harvest").string(), {legacy}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EngineSettings settings;
    settings.harvestFolder = c.setting;
    settings.relayDailyCap = 5;  // the rest of the record is kept
    std::vector<fs::path> asked;
    const auto exists = [&](const fs::path& path) {
      // Notes each path asked about, so the order of the questions can be checked too.
      asked.push_back(path);
      return c.existing.count(path) > 0;
    };
    const std::optional<EngineSettings> adopted = Exchange::settingsAdoptingLegacy(settings, exists);
    // An empty result means the settings stay as they are, so there is no changed record to look
    // at.
    ASSERT_EQ(adopted.has_value(), c.adopts);
    if (adopted) {
      // The adopted value keeps its "~", as the stored setting does; it is expanded only when
      // paths are made from it.
      EXPECT_EQ(adopted->harvestFolder, "~/sentrel-exchange/harvest");
      EXPECT_EQ(adopted->relayDailyCap, 5);
      // The current folder is asked about first, then the legacy one, each once and already
      // expanded.
      EXPECT_EQ(asked, (std::vector<fs::path>{current, legacy}));
    }
  }
}

TEST_F(ExchangeFolderTest, StartUpAdoptsALegacyFolderOnlyWhenItAloneExists) {
  const fs::path legacy = home() / "sentrel-exchange/harvest";
  struct Case {
    std::string name;
    // Empty means that the database holds no settings document when the engine starts.
    std::optional<EngineSettings> settings;
    std::vector<fs::path> folders;      // made before the start
    std::optional<std::string> stored;  // harvestFolder of the stored settings afterwards
  };
  EngineSettings custom;
  custom.harvestFolder = "~/mine/harvest";
  const std::vector<Case> cases = {
      {"settings stored, only the legacy folder", EngineSettings{}, {legacy}, "~/sentrel-exchange/harvest"},
      {"no settings stored", std::nullopt, {legacy}, std::nullopt},
      {"a custom setting", custom, {legacy}, "~/mine/harvest"},
      {"the default folder exists too",
       EngineSettings{},
       {legacy, home() / "drovi-exchange/harvest"},
       "~/drovi-exchange/harvest"},
      {"no legacy folder", EngineSettings{}, {}, "~/drovi-exchange/harvest"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Folders from an earlier case would change the decision in the next one.
    fs::remove_all(home());
    // Must come before engineWith, because the decision is made during the start.
    for (const fs::path& folder : c.folders) fs::create_directories(folder);
    std::unique_ptr<Engine> engine = engineWith(c.settings);
    const std::optional<std::string> text = SettingsStore(engine->store().db()).get("settings");
    // With nothing stored before the start, nothing is stored after it: the legacy folder is not
    // adopted and the default applies.
    ASSERT_EQ(text.has_value(), c.stored.has_value());
    if (text) {
      EXPECT_EQ(EngineSettings::fromText(*text).harvestFolder, *c.stored);
    }
    // What the engine uses follows what is stored; nothing was created.
    EXPECT_EQ(exchange(*engine).harvest.string(), files::expandTilde(c.stored.value_or("~/drovi-exchange/harvest")));
    for (const fs::path& folder : {home() / "drovi-exchange", home() / "mine"}) {
      // Each folder may exist only if the case made its harvest folder. With the custom setting
      // only the legacy one was made, so "mine" must still be missing after the start.
      EXPECT_EQ(fs::exists(folder), std::count(c.folders.begin(), c.folders.end(), folder / "harvest") > 0);
    }
  }
}

}  // namespace
}  // namespace drovi
