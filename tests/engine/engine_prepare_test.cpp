/*
 * Runs Engine::prepare() on real temporary databases and checks which feeds, markers and tables it
 * leaves behind. A test stands for several starts of the program by building engines one after
 * another on the same path, with the owner's changes made in between as plain SQL. What matters is
 * which steps of prepare() happen once per database and which changes of the owner a later start
 * must respect.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "drovi/database/settings_store.h"
#include "drovi/database/store.h"
#include "drovi/engine/engine.h"
#include "support/env_guard.h"
#include "support/temp_dir.h"
#include "support/test_sql.h"

namespace drovi {
namespace {

// Every engine a test opens on path() finds the same database file, since the folder lasts as long
// as the fixture object.
class PrepareTest : public ::testing::Test {
 protected:
  PrepareTest() {
    // The start-up's map preparation and model discovery: refused at once, never the internet.
    env_.set("DROVI_MAPS_URL", "http://127.0.0.1:9");
    env_.set("DROVI_GEONAMES_URL", "http://127.0.0.1:9");
  }

  std::string path() const { return dir_.file("drovi.sqlite").string(); }

  static std::int64_t count(Engine& engine, const char* sql) { return engine.store().db().scalarInt(sql); }

  static bool tableExists(Engine& engine, const std::string& name) {
    return engine.store().db().scalarInt("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = ?",
                                         {name}) == 1;
  }

  test::TempDir dir_;
  test::EnvGuard env_;
};

TEST_F(PrepareTest, ANewDatabaseGetsTheCommunityFeedsTablesAndMarkers) {
  Engine engine(path());
  engine.prepare();
  EXPECT_EQ(count(engine, "SELECT count(*) FROM source WHERE kind = 'community' AND enabled = 1"), 14);
  EXPECT_EQ(engine.store().db().query("SELECT name FROM source WHERE kind = 'community' ORDER BY id").front().text(0),
            "Reddit r/geopolitics");
  for (const char* key : {"sources.reddit-off", "sources.community", "rules.recounted"}) {
    EXPECT_EQ(SettingsStore(engine.store().db()).get(key), "1") << key;
  }
  for (const char* table : {"signal_tag", "crowd_post", "crowd_mood", "lead"}) {
    EXPECT_TRUE(tableExists(engine, table)) << table;
  }
}

TEST_F(PrepareTest, OldForumFeedsAreSwitchedOffOnceAndNotAddedAgain) {
  {
    // A bare Store creates the tables without running prepare(), so the first prepare() below
    // meets feeds that were there before it. The scope closes this connection first.
    Store store(path());
    store.db().execute("INSERT INTO source(kind, name, url, enabled) VALUES('rss', 'old forum', ?, 1)",
                       {"https://www.reddit.com/r/worldnews/top/.rss?t=day"});
    // The control row: also an enabled rss feed, but not a forum address, so the switch-off must
    // pass it by.
    store.db().execute("INSERT INTO source(kind, name, url, enabled) VALUES('rss', 'other', ?, 1)",
                       {"https://example.org/feed"});
  }
  {
    Engine engine(path());
    engine.prepare();
    // The forum feed's address is already stored, so only 13 community feeds are new.
    EXPECT_EQ(count(engine, "SELECT count(*) FROM source WHERE kind = 'community'"), 13);
    EXPECT_EQ(count(engine, "SELECT enabled FROM source WHERE name = 'old forum'"), 0);
    EXPECT_EQ(count(engine, "SELECT enabled FROM source WHERE name = 'other'"), 1);
    // The owner switches the forum feed back on; later starts leave it so.
    engine.store().db().execute("UPDATE source SET enabled = 1 WHERE name = 'old forum'");
  }
  Engine engine(path());
  engine.prepare();
  EXPECT_EQ(count(engine, "SELECT count(*) FROM source WHERE kind = 'community'"), 13);
  // A switch-off repeated at each start would turn this back to 0.
  EXPECT_EQ(count(engine, "SELECT enabled FROM source WHERE name = 'old forum'"), 1);
}

TEST_F(PrepareTest, ASecondStartAddsNoFeedAgainEvenAfterTheOwnerDeletedOne) {
  {
    Engine engine(path());
    engine.prepare();
    engine.store().db().execute("DELETE FROM source WHERE name = 'Lobsters'");
  }
  Engine engine(path());
  engine.prepare();
  // 14 feeds less the deleted one. A start that compared the stored feeds with the built-in list
  // would add the missing one again and give 14.
  EXPECT_EQ(count(engine, "SELECT count(*) FROM source WHERE kind = 'community'"), 13);
}

}  // namespace
}  // namespace drovi
