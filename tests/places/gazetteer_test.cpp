// The offline gazetteer: building from GeoNames texts, locating names and refusing the
// ones that cannot be placed, downloading, and replacing the file.
#include "drovi/places/gazetteer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "drovi/database/sqlite_db.h"
#include "drovi/platform/files.h"
#include "support/env_guard.h"
#include "support/pipe_waits.h"
#include "support/stub_http_server.h"
#include "support/temp_dir.h"
#include "support/test_sql.h"

namespace drovi {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

std::string geonamesFixture(const std::string& name) {
  return files::readFile(fs::path(DROVI_FIXTURES_DIR) / "geonames" / name);
}

class GazetteerTest : public ::testing::Test {
 protected:
  GazetteerTest() : gazetteer_(dir_.file("gazetteer.sqlite").string()) {}

  void buildFixture() {
    gazetteer_.build(geonamesFixture("cities1000.txt"), geonamesFixture("countryInfo.txt"),
                     geonamesFixture("admin1CodesASCII.txt"));
  }

  // The rows of a query on the built file, first column as text.
  Strings column(const std::string& sql, SQLArgs args = {}) {
    SQLiteDB db(gazetteer_.path());
    Strings out;
    for (const Row& row : db.query(sql, args)) out.push_back(row.text(0));
    return out;
  }

  test::TempDir dir_;
  Gazetteer gazetteer_;
};

TEST_F(GazetteerTest, NothingIsReadyBeforeABuild) {
  EXPECT_FALSE(gazetteer_.isReady());
  EXPECT_FALSE(gazetteer_.locate("Paris", {}));
  EXPECT_FALSE(fs::exists(gazetteer_.path()));
}

TEST_F(GazetteerTest, LocatesOrRefusesNames) {
  buildFixture();
  ASSERT_TRUE(gazetteer_.isReady());
  struct Case {
    const char* name;
    Strings countries;
    std::optional<std::pair<double, double>> point;  // absent: refused
  };
  const Case cases[] = {
      // The largest namesake wins by five times the next; rounded to three decimals.
      {"Paris", {}, std::pair{48.857, 2.352}},
      {"  paris ", {}, std::pair{48.857, 2.352}},
      {"Paris", {"United States"}, std::pair{33.661, -95.556}},
      // 50,000 is at least five times 9,000; 40,000 is not.
      {"Alphaville", {}, std::pair{50.1, 8.1}},
      {"Betaburg", {}, std::nullopt},
      {"Springfield", {"United States"}, std::nullopt},
      // A hint after the first comma picks the province or the country.
      {"Springfield, Illinois", {}, std::pair{39.802, -89.644}},
      {"Springfield, Missouri", {}, std::pair{37.215, -93.298}},
      {"Springfield, Illinois, United States", {}, std::nullopt},
      {"Betaburg, Germany", {}, std::pair{50.2, 8.2}},
      // A small town needs a hint or a country.
      {"Smallton", {}, std::nullopt},
      {"Smallton", {"United Kingdom"}, std::pair{52.5, -1.5}},
      {"Smallton, England", {}, std::pair{52.5, -1.5}},
      {"Smallton", {"France"}, std::nullopt},
      // Equal populations, zero included, are a tie.
      {"Twinford", {}, std::nullopt},
      {"Nullham", {"United Kingdom", "United States"}, std::nullopt},
      {"Zeroville", {}, std::nullopt},
      {"Zeroville", {"United States"}, std::pair{44.0, -70.0}},
      // Countries and broad regions are no points, namesake towns or not.
      {"Georgia", {}, std::nullopt},
      {"Georgia", {"United States"}, std::nullopt},
      {"Gulf", {}, std::nullopt},
      {"The Gulf", {}, std::nullopt},
      {"Middle East", {}, std::nullopt},
      // A province name is a town only inside a province named like it.
      {"Salzburg", {}, std::pair{47.799, 13.044}},
      {"Bavaria", {}, std::nullopt},
      // Names the file does not hold, and empty names.
      {"Atlantis", {}, std::nullopt},
      {"", {}, std::nullopt},
      {"   ", {}, std::nullopt},
      {",,", {}, std::nullopt},
  };
  for (const Case& c : cases) {
    const std::optional<GeocodedPlace> place = gazetteer_.locate(c.name, c.countries);
    ASSERT_EQ(place.has_value(), c.point.has_value()) << "'" << c.name << "'";
    if (!place) continue;
    EXPECT_DOUBLE_EQ(*place->lat, c.point->first) << c.name;
    EXPECT_DOUBLE_EQ(*place->lon, c.point->second) << c.name;
    EXPECT_EQ(place->kind, "city");
    EXPECT_FALSE(place->miss);
    EXPECT_EQ(place->source, "GeoNames");
  }
}

TEST_F(GazetteerTest, BuildKeepsLatinAlternatesRenamesCountriesAndSkipsBadLines) {
  buildFixture();
  // Cologne's keys: its names, and the alternates of four Latin letters or more that are
  // not all capitals and hold no digit.
  EXPECT_EQ(column("SELECT key FROM name WHERE place = 2886242 ORDER BY key"),
            (Strings{"cologne", "koeln", "koln", "kolonia", "\u0133ssel"}));
  EXPECT_EQ(gazetteer_.locate("Köln", {})->country, "Germany");
  EXPECT_EQ(gazetteer_.locate("Brno", {})->country, "Czech Republic");
  // An unknown country code stands for its country; an unknown province leaves no region.
  EXPECT_EQ(column("SELECT country FROM place WHERE name = 'Nowhere City'"), Strings{"XX"});
  EXPECT_EQ(column("SELECT region FROM place WHERE name = 'Lost Town'"), Strings{""});
  EXPECT_EQ(column("SELECT region FROM place WHERE name = 'Paris' AND country = 'France'"), Strings{"Île-de-France"});
  // Lines of 14 fields, a non-numeric id or an empty latitude are skipped.
  EXPECT_EQ(column("SELECT CAST(count(*) AS TEXT) FROM place"), Strings{"23"});
  EXPECT_EQ(column("SELECT CAST(count(*) AS TEXT) FROM place WHERE name IN ('Shortline', 'Badid', 'Nolat')"),
            Strings{"0"});
  // A countries line without a name adds no area; a country replaces a province's kind.
  EXPECT_EQ(column("SELECT kind FROM area WHERE key IN ('georgia', 'salzburg', 'nowhereland') ORDER BY key"),
            (Strings{"country", "province"}));
  EXPECT_EQ(column("SELECT key || '=' || value FROM meta ORDER BY key"), (Strings{"source=GeoNames", "version=2"}));
  EXPECT_EQ(column("SELECT name FROM sqlite_master WHERE type = 'index' AND name = 'name_key'"), Strings{"name_key"});
  for (const char* suffix : {".building", ".building-wal", ".building-shm"}) {
    EXPECT_FALSE(fs::exists(gazetteer_.path() + suffix)) << suffix;
  }
}

TEST_F(GazetteerTest, ABuildWritesEveryRowOfFullAndPartialInserts) {
  // 301 towns of two names each: towns go in inserts of 150 rows and names of 450, so this
  // build writes two full inserts of towns and a single town, one full insert of names and
  // the 152 left.
  std::string towns;
  for (int i = 1; i <= 301; ++i) {
    const std::string n = std::to_string(i);
    towns += n + "\tTown " + n + "\tBurg " + n + "\t\t" + std::to_string(i / 10) + "." + std::to_string(i % 10) +
             "\t2\tP\tPPL\tFR\t\t11\t\t\t\t" + std::to_string(20000 + i) + "\n";
  }
  gazetteer_.build(towns, geonamesFixture("countryInfo.txt"), geonamesFixture("admin1CodesASCII.txt"));
  EXPECT_EQ(column("SELECT CAST(count(*) AS TEXT) FROM place"), Strings{"301"});
  EXPECT_EQ(column("SELECT CAST(count(DISTINCT key) AS TEXT) FROM name"), Strings{"602"});
  EXPECT_EQ(column("SELECT CAST(count(*) AS TEXT) FROM name"), Strings{"602"});
  for (int i : {1, 150, 151, 225, 226, 300, 301}) {
    for (const std::string& name : {"Town " + std::to_string(i), "Burg " + std::to_string(i)}) {
      const std::optional<GeocodedPlace> place = gazetteer_.locate(name, {});
      ASSERT_TRUE(place) << name;
      EXPECT_NEAR(place->lat.value_or(0), i / 10.0, 1e-9) << name;
      EXPECT_EQ(place->country, "France") << name;
    }
  }
}

TEST_F(GazetteerTest, AFileOfAnotherVersionIsNotUsed) {
  {
    SQLiteDB db(gazetteer_.path());
    db.executeScript("CREATE TABLE meta(key TEXT PRIMARY KEY, value TEXT); INSERT INTO meta VALUES('version', '1');");
  }
  EXPECT_FALSE(gazetteer_.isReady());
  fs::remove(gazetteer_.path());
  files::writeAtomically(gazetteer_.path(), "not a database at all, just text");
  EXPECT_FALSE(gazetteer_.isReady());
  EXPECT_FALSE(gazetteer_.locate("Paris", {}));
  // A build replaces it.
  buildFixture();
  EXPECT_TRUE(gazetteer_.isReady());
}

// A query that fails reads as no row; a statement read wrongly is a fault of the program and
// is thrown, never read as "no such town".
TEST_F(GazetteerTest, AFailedQueryReadsAsNoRowAndAWrongReadingIsThrown) {
  buildFixture();
  {
    SQLiteDB db(gazetteer_.path());
    db.execute("DROP TABLE area");
  }
  const std::optional<GeocodedPlace> paris = Gazetteer(gazetteer_.path()).locate("Paris", {});
  ASSERT_TRUE(paris);
  EXPECT_EQ(paris->country, "France");
  {
    SQLiteDB db(gazetteer_.path());
    db.executeScript(
        "PRAGMA writable_schema = ON;"
        "UPDATE sqlite_schema SET sql = replace(sql, 'population INTEGER', 'population TEXT') WHERE name = 'place';"
        "PRAGMA writable_schema = OFF;");
  }
  EXPECT_THROW(Gazetteer(gazetteer_.path()).locate("Paris", {}), ColumnError);
}

TEST_F(GazetteerTest, ARebuildReplacesTheOpenFile) {
  buildFixture();
  ASSERT_TRUE(gazetteer_.locate("Paris", {}));
  // The open connection does not stop the new file from taking the old one's place.
  gazetteer_.build("1\tNewtown\tNewtown\t\t1\t2\tP\tPPL\tFR\t\t11\t\t\t\t90000\n", geonamesFixture("countryInfo.txt"),
                   geonamesFixture("admin1CodesASCII.txt"));
  EXPECT_FALSE(gazetteer_.locate("Paris", {}));
  EXPECT_EQ(gazetteer_.locate("Newtown", {})->country, "France");
}

TEST_F(GazetteerTest, AStoppedBuildLeavesTheOldFileInUse) {
  buildFixture();
  std::stop_source stop;
  gazetteer_.onBuildProgress([&](std::stop_token) { stop.request_stop(); });
  EXPECT_THROW(
      gazetteer_.build("1\tNewtown\tNewtown\t\t1\t2\tP\tPPL\tFR\t\t11\t\t\t\t90000\n", "", "", stop.get_token()),
      Gazetteer::BuildStopped);
  EXPECT_TRUE(gazetteer_.locate("Paris", {}));
  EXPECT_FALSE(gazetteer_.locate("Newtown", {}));
  for (const char* suffix : {".building", ".building-wal", ".building-shm"}) {
    EXPECT_FALSE(fs::exists(gazetteer_.path() + suffix)) << suffix;
  }
}

class GazetteerDownloadTest : public GazetteerTest {
 protected:
  GazetteerDownloadTest() {
    env_.set("DROVI_GEONAMES_URL", stub_.baseURL());
    for (const char* name : {Gazetteer::kTownsArchive, Gazetteer::kCountriesFile, Gazetteer::kProvincesFile}) {
      serve(name, test::StubReply::json(200, geonamesFixture(name)));
    }
  }
  void serve(const std::string& name, test::StubReply reply) {
    stub_.on("GET", std::string("/export/dump/") + name, {std::move(reply)});
  }
  Strings fetched() const {
    Strings out;
    for (const auto& request : stub_.requests()) out.push_back(request.path);
    return out;
  }
  fs::path folder() const { return dir_.path(); }

  test::StubHttpServer stub_;
  test::EnvGuard env_;
};

TEST_F(GazetteerDownloadTest, DownloadsUnpacksAndBuildsOnce) {
  ASSERT_TRUE(gazetteer_.ensure(folder()));
  EXPECT_EQ(fetched(), (Strings{"/export/dump/cities1000.zip", "/export/dump/countryInfo.txt",
                                "/export/dump/admin1CodesASCII.txt"}));
  EXPECT_TRUE(gazetteer_.locate("Paris", {}));
  // The downloads are gone once built; a usable file asks nothing.
  for (const char* name : {Gazetteer::kTownsArchive, Gazetteer::kCountriesFile, Gazetteer::kProvincesFile}) {
    EXPECT_FALSE(fs::exists(folder() / name)) << name;
  }
  stub_.clearRequests();
  EXPECT_TRUE(gazetteer_.ensure(folder()));
  EXPECT_TRUE(fetched().empty());
}

TEST_F(GazetteerDownloadTest, AFailedFetchKeepsWhatCameWholeForTheNextCall) {
  serve(Gazetteer::kCountriesFile, test::StubReply::json(503, "{}"));
  EXPECT_FALSE(gazetteer_.ensure(folder()));
  // The provinces are not asked after the countries failed; the archive stays.
  EXPECT_EQ(fetched(), (Strings{"/export/dump/cities1000.zip", "/export/dump/countryInfo.txt"}));
  EXPECT_TRUE(fs::exists(folder() / Gazetteer::kTownsArchive));
  EXPECT_FALSE(gazetteer_.isReady());

  serve(Gazetteer::kCountriesFile, test::StubReply::json(200, geonamesFixture(Gazetteer::kCountriesFile)));
  stub_.clearRequests();
  EXPECT_TRUE(gazetteer_.ensure(folder()));
  EXPECT_EQ(fetched(), (Strings{"/export/dump/countryInfo.txt", "/export/dump/admin1CodesASCII.txt"}));
}

TEST_F(GazetteerDownloadTest, ADamagedArchiveIsFetchedAfreshNextTime) {
  serve(Gazetteer::kTownsArchive, test::StubReply::html(200, "<html>maintenance</html>"));
  EXPECT_FALSE(gazetteer_.ensure(folder()));
  EXPECT_FALSE(fs::exists(folder() / Gazetteer::kTownsArchive));
  EXPECT_FALSE(fs::exists(gazetteer_.path()));
  EXPECT_FALSE(Gazetteer::unzip(folder() / "missing.zip", Gazetteer::kTownsMember));
  EXPECT_FALSE(Gazetteer::unzip(fs::path(DROVI_FIXTURES_DIR) / "geonames" / Gazetteer::kTownsArchive, "other.txt"));
}

TEST_F(GazetteerDownloadTest, AStopEndsTheBuildAndTheNextCallGoesOnWithoutFetching) {
  std::stop_source stop;
  gazetteer_.onBuildProgress([&](std::stop_token) { stop.request_stop(); });
  EXPECT_FALSE(gazetteer_.ensure(folder(), stop.get_token()));
  EXPECT_FALSE(fs::exists(gazetteer_.path()));
  EXPECT_FALSE(fs::exists(gazetteer_.path() + ".building"));
  for (const char* name : {Gazetteer::kTownsArchive, Gazetteer::kCountriesFile, Gazetteer::kProvincesFile}) {
    EXPECT_TRUE(fs::exists(folder() / name)) << name;
  }
  gazetteer_.onBuildProgress({});
  stub_.clearRequests();
  EXPECT_TRUE(gazetteer_.ensure(folder()));
  EXPECT_TRUE(fetched().empty());
  EXPECT_TRUE(gazetteer_.locate("Paris", {}));
}

TEST_F(GazetteerDownloadTest, WhatStandsInPlaceOfTheFileOrADownloadIsNeitherFollowedNorWaitedOn) {
  test::TempDir away;
  {
    Gazetteer elsewhere(away.file("gazetteer.sqlite").string());  // a whole gazetteer, elsewhere
    elsewhere.build(geonamesFixture("cities1000.txt"), geonamesFixture("countryInfo.txt"),
                    geonamesFixture("admin1CodesASCII.txt"));
  }
  std::ofstream(away.file("countries")) << "not the countries";
  struct Case {
    const char* what;
    std::function<void()> place;
  };
  const Case cases[] = {
      {"a link to a gazetteer elsewhere",
       [&] { fs::create_symlink(away.file("gazetteer.sqlite"), gazetteer_.path()); }},
      {"a pipe in place of the gazetteer", [&] { ASSERT_EQ(::mkfifo(gazetteer_.path().c_str(), 0600), 0); }},
      {"a link in place of a download",
       [&] { fs::create_symlink(away.file("countries"), folder() / Gazetteer::kCountriesFile); }},
      {"a pipe in place of a download",
       [&] { ASSERT_EQ(::mkfifo((folder() / Gazetteer::kProvincesFile).c_str(), 0600), 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Gazetteer gazetteer(gazetteer_.path());  // a process starting now
    fs::remove(gazetteer.path());
    c.place();
    stub_.clearRequests();
    EXPECT_TRUE(test::returnsWithoutWaitingOnPipes(
        [&] {
          EXPECT_FALSE(gazetteer.isReady());
          EXPECT_TRUE(gazetteer.ensure(folder()));
        },
        {gazetteer.path(), folder() / Gazetteer::kProvincesFile}));
    EXPECT_EQ(fetched().size(), 3u);  // nothing taken from what stood in a download's place
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(gazetteer.path())));
    EXPECT_TRUE(gazetteer.locate("Paris", {}));
  }
  EXPECT_EQ(test::readText(away.file("countries")), "not the countries");
}

TEST_F(GazetteerDownloadTest, AStopRequestedBeforehandFetchesNothing) {
  std::stop_source stop;
  stop.request_stop();
  EXPECT_FALSE(gazetteer_.ensure(folder(), stop.get_token()));
  EXPECT_TRUE(fetched().empty());
}

}  // namespace
}  // namespace drovi
