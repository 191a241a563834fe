// The map layers: what each download becomes, what is refused, and which layers are fetched.
#include "drovi/places/map_data.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "drovi/net/host_reach.h"
#include "drovi/platform/files.h"
#include "support/env_guard.h"
#include "support/loopback_client.h"
#include "support/pipe_waits.h"
#include "support/stub_http_server.h"
#include "support/temp_dir.h"

namespace drovi {
namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

// Sources and expected results share this folder: a layer's stored name, such as rivers.json,
// names its golden file, and rivers.geojson the download it is made from.
std::string mapFixture(const std::string& name) {
  return files::readFile(fs::path(DROVI_FIXTURES_DIR) / "maps" / name);
}

// Hands out a reference into the list that layers() gives, so it holds only as long as that list
// lives. An unknown name throws, so a misspelt layer ends the test instead of passing as a refused
// body.
const MapData::Layer& layerNamed(const std::string& name) {
  for (const MapData::Layer& layer : MapData::layers()) {
    if (layer.name == name) return layer;
  }
  throw std::runtime_error("no layer " + name);
}

// Each compaction of the fixture GeoJSON gives its golden file byte for byte.
TEST(MapLayers, CompactionsGiveTheGoldenFiles) {
  for (const auto& [layer, source] :
       {std::pair{"provinces.json", "provinces.geojson"}, std::pair{"rivers.json", "rivers.geojson"},
        std::pair{"disputes.json", "disputes.geojson"}}) {
    // Runs the conversion directly on the text, with no server or folder involved. The ASSERT
    // below guards the dereference, since a refused body gives no value.
    const std::optional<std::string> stored = MapData::stored(layerNamed(layer), mapFixture(source));
    ASSERT_TRUE(stored) << layer;
    EXPECT_EQ(*stored, mapFixture(layer)) << layer;
  }
}

// Each row pairs a layer with a downloaded body and says whether stored() accepts it. What makes a
// body usable depends on the layer, so the same kind of error page is tried against more than one.
TEST(MapLayers, OnlyUsableBodiesAreKept) {
  struct Case {
    const char* layer;
    std::string body;
    bool kept;
  };
  // The PNG signature is eight bytes long, so the seven-byte cut of this picture below falls one
  // byte short of it and has to be refused.
  const std::string png = mapFixture("lights.png");
  const Case cases[] = {
      {"countries.json", R"({"type":"Topology"})", true},
      // An error page or a JSON list is no outline file, whatever the status said.
      {"countries.json", "<html>Service unavailable</html>", false},
      {"countries.json", "[1,2]", false},
      {"countries.json", "", false},
      {"lights.png", png, true},
      {"lights.png", "<html>not found</html>", false},
      {"lights.png", png.substr(0, 7), false},
      // GeoJSON layers need an object with a list of feature objects.
      {"rivers.json", "not json", false},
      {"rivers.json", R"({"type":"FeatureCollection"})", false},
      {"provinces.json", R"({"features":[1]})", false},
      {"disputes.json", R"({"features":{}})", false},
      {"provinces.json", R"({"features":[]})", true},
  };
  for (const Case& c : cases) {
    const std::optional<std::string> stored = MapData::stored(layerNamed(c.layer), c.body);
    EXPECT_EQ(stored.has_value(), c.kept) << c.layer << " " << c.body.substr(0, 30);
    // Raw layers are kept byte for byte. The others are rewritten on the way in, so their text may
    // differ from the body, and the golden files check it instead.
    if (c.kept && layerNamed(c.layer).shape.kind == MapData::ShapeKind::raw) {
      EXPECT_EQ(*stored, c.body);
    }
  }
}

// The step is 0.06 throughout. In the last case 0.04 goes, being too near to 0, while 0.08 stays:
// it is 0.08 from the last kept point, though only 0.04 from the dropped one.
TEST(MapLayers, ThinningKeepsEndsAndPointsAStepApart) {
  using Path = MapData::Path;
  // Two points stay whole, however close.
  EXPECT_EQ(MapData::thin(Path{{0, 0}, {0.001, 0}}, 0.06), (Path{{0, 0}, {0.001, 0}}));
  // A middle point 0.03 from the last kept one goes; the last point stays though 0.001 away.
  EXPECT_EQ(MapData::thin(Path{{0, 0}, {0.03, 0}, {0.1, 0}, {0.101, 0}}, 0.06), (Path{{0, 0}, {0.1, 0}, {0.101, 0}}));
  // Distances run from the last kept point, not the previous one.
  EXPECT_EQ(MapData::thin(Path{{0, 0}, {0.04, 0}, {0.08, 0}, {1, 1}}, 0.06), (Path{{0, 0}, {0.08, 0}, {1, 1}}));
}

TEST(MapLayers, GeometriesGiveTheirPaths) {
  // Two polygons, the first with two rings and the second with one, come out as one flat list of
  // three paths. So paths[1] is the first polygon's second ring and paths[2] the second polygon's
  // only ring.
  const JSONValue polygons = JSONValue::parse(
      R"({"type":"MultiPolygon","coordinates":[[[[0,0],[1,0],[1,1]],[[2,2],[3,3]]],[[[4,4],[5,5,9],["x",1],[6]]]]})");
  const std::vector<MapData::Path> paths = MapData::paths(polygons);
  ASSERT_EQ(paths.size(), 3u);
  EXPECT_EQ(paths[1], (MapData::Path{{2, 2}, {3, 3}}));
  // A position with fewer than two numbers is dropped; extra numbers are ignored.
  EXPECT_EQ(paths[2], (MapData::Path{{4, 4}, {5, 5}}));
  // A type that gives no lines, a missing type, coordinates that are no list, and a plain null.
  // None may throw, and either no path or a single empty one will do.
  for (const char* other : {R"({"type":"Point","coordinates":[1,2]})", R"({"coordinates":[[1,2],[3,4]]})",
                            R"({"type":"LineString","coordinates":7})", "null"}) {
    const std::vector<MapData::Path> none = MapData::paths(JSONValue::parse(other));
    EXPECT_TRUE(none.empty() || none.front().empty()) << other;
  }
}

TEST(MapLayers, NumbersAndNotesAreWrittenPlainly) {
  // At most two decimals are written and trailing zeros go, yet 100 keeps its own. -0.001 rounds
  // to zero and must lose its minus sign too.
  for (const auto& [value, text] : {std::pair{12.5, "12.5"}, std::pair{3.0, "3"}, std::pair{-0.001, "0"},
                                    std::pair{100.0, "100"}, std::pair{-12.345, "-12.35"}, std::pair{0.1, "0.1"}}) {
    EXPECT_EQ(MapData::number(value), text) << value;
  }
  // The opening words are matched with or without the full stop, short country names are spelled
  // out or stripped of their stops, and the claim after the semicolon starts in lower case. "None"
  // becomes an empty note.
  EXPECT_EQ(MapData::note("Admin. by U.K.; Claimed by Argentina"), "Held by the UK; claimed by Argentina");
  EXPECT_EQ(MapData::note("Admin by China; claimed by India"), "Held by China; claimed by India");
  EXPECT_EQ(MapData::note("Self admin.; Claimed by Azer."), "Self-governing; claimed by Azerbaijan");
  EXPECT_EQ(MapData::note("Administered by U.S.A"), "Administered by the US");
  EXPECT_EQ(MapData::note("None"), "");
}

class MapFolderTest : public ::testing::Test {
 protected:
  // maps_ is built from dir_, so dir_ has to be declared first. The address is set only after
  // maps_ exists, so the tests rely on it being read at fetch time, which also lets a test change
  // it later.
  MapFolderTest() : maps_(dir_.file("Maps")) { env_.set("DROVI_MAPS_URL", stub_.baseURL()); }

  // Serves every layer's fixture at its path.
  void serveAll() {
    for (const MapData::Layer& layer : MapData::layers()) {
      std::string source = layer.name;
      // Swaps the last four letters, so rivers.json is served from rivers.geojson. Raw layers are
      // served from the fixture of their own name.
      if (layer.shape.kind != MapData::ShapeKind::raw) source.replace(source.size() - 4, 4, "geojson");
      test::StubReply reply = test::StubReply::json(200, mapFixture(source));
      stub_.on("GET", layer.path, {reply});
    }
  }

  test::TempDir dir_;
  test::StubHttpServer stub_;
  test::EnvGuard env_;
  MapData maps_;
};

TEST_F(MapFolderTest, FetchesMissingLayersOnceAndServesThem) {
  serveAll();
  EXPECT_EQ(maps_.missing().size(), 5u);
  const Strings written = maps_.ensure();
  // ensure() returns the names it wrote in this call, in this order, and not all those present.
  EXPECT_EQ(written, (Strings{"countries.json", "provinces.json", "rivers.json", "disputes.json", "lights.png"}));
  EXPECT_TRUE(maps_.missing().empty());
  for (const MapData::Layer& layer : MapData::layers()) {
    std::string golden = layer.name;
    EXPECT_EQ(files::readFile(maps_.folder() / layer.name), mapFixture(golden)) << layer.name;
  }
  const auto picture = maps_.file("lights.png");
  ASSERT_TRUE(picture);
  EXPECT_EQ(picture->type, "image/png");
  EXPECT_EQ(picture->data, mapFixture("lights.png"));
  // A name that is no layer gives nothing.
  EXPECT_FALSE(maps_.file("index.html"));

  // Everything present: no request at all.
  stub_.clearRequests();
  EXPECT_TRUE(maps_.ensure().empty());
  EXPECT_EQ(stub_.requestCount(), 0u);
}

TEST_F(MapFolderTest, AFailedLayerStaysMissingAndOnlyItIsFetchedAgain) {
  serveAll();
  maps_.ensure();
  fs::remove(maps_.folder() / "rivers.json");
  EXPECT_FALSE(maps_.file("rivers.json"));
  const std::string riversPath = layerNamed("rivers.json").path;
  // Three kinds of failure: an error status, a page sent with status 200, and JSON whose features
  // are no list. Each pass replaces the reply set before it.
  for (const test::StubReply& reply :
       {test::StubReply::json(404, "{}"), test::StubReply::html(200, "<html>busy</html>"),
        test::StubReply::json(200, R"({"features":"none"})")}) {
    stub_.clearRequests();
    stub_.on("GET", riversPath, {reply});
    EXPECT_TRUE(maps_.ensure().empty());
    EXPECT_EQ(maps_.missing(), Strings{"rivers.json"});
    // One request shows both that the four layers present are left alone and that a refused body
    // is not asked for again within the same call.
    ASSERT_EQ(stub_.requestCount(), 1u);
    EXPECT_EQ(stub_.requests().front().path, riversPath);
  }
  // Nothing of the refused bodies is left in the folder.
  for (const auto& entry : fs::directory_iterator(maps_.folder())) {
    EXPECT_NE(entry.path().filename().string().front(), '.') << entry.path();
  }
}

TEST_F(MapFolderTest, WhatStandsInPlaceOfALayerIsNeitherFollowedNorWaitedOnAndIsReplaced) {
  serveAll();
  maps_.ensure();
  test::TempDir away;
  std::ofstream(away.file("secret")) << "{\"not\":\"a layer\"}";
  const fs::path folder = maps_.folder();
  fs::remove(folder / "countries.json");
  // Opening a pipe for reading normally blocks until a writer comes, and none does here.
  ASSERT_EQ(::mkfifo((folder / "countries.json").c_str(), 0600), 0);
  fs::remove(folder / "provinces.json");
  fs::create_symlink(away.file("secret"), folder / "provinces.json");
  fs::remove(folder / "rivers.json");
  // The target does not exist, so a write that followed this link would create it, which the last
  // check would notice.
  fs::create_symlink(away.file("made-through-a-link"), folder / "rivers.json");
  fs::remove(folder / "disputes.json");
  fs::create_directory(folder / "disputes.json");

  // All four names are taken in the folder, yet count as missing, because only a regular file is a
  // layer.
  EXPECT_EQ(maps_.missing(), (Strings{"countries.json", "provinces.json", "rivers.json", "disputes.json"}));
  EXPECT_TRUE(test::returnsWithoutWaitingOnPipes(
      [&] {
        for (const char* name : {"countries.json", "provinces.json", "rivers.json", "disputes.json"}) {
          EXPECT_FALSE(maps_.file(name)) << name;
        }
      },
      {folder / "countries.json"}));
  EXPECT_TRUE(maps_.file("lights.png"));

  // Fetched again and renamed over what stood there; a folder cannot be, and stays missing.
  EXPECT_EQ(maps_.ensure(), (Strings{"countries.json", "provinces.json", "rivers.json"}));
  EXPECT_EQ(maps_.missing(), Strings{"disputes.json"});
  for (const char* name : {"countries.json", "provinces.json", "rivers.json"}) {
    // symlink_status looks at the entry itself. Plain status would follow a link and report its
    // target as a regular file.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(folder / name))) << name;
    ASSERT_TRUE(maps_.file(name)) << name;
    EXPECT_EQ(maps_.file(name)->data, mapFixture(name)) << name;
  }
  EXPECT_EQ(test::readText(away.file("secret")), "{\"not\":\"a layer\"}");
  EXPECT_FALSE(fs::exists(away.file("made-through-a-link")));
}

// Failure shows only in the results: nothing is thrown, no name is returned and all five layers
// stay missing.
TEST_F(MapFolderTest, AnUnreachableSourceFailsQuietly) {
  env_.set("DROVI_MAPS_URL", "http://127.0.0.1:9");
  EXPECT_TRUE(maps_.ensure().empty());
  EXPECT_EQ(maps_.missing().size(), 5u);
}

// One preparation asks a source host that answers with server errors at most twice, and one
// that refuses once, telling the pass's announcer so.
TEST_F(MapFolderTest, AFailingSourceHostIsAskedAtMostTwiceInOnePreparation) {
  stub_.onPrefix("GET", "/", {test::StubReply::json(503, "{}")});
  EXPECT_TRUE(maps_.ensure().empty());
  // Five layers are missing but only two requests arrive, so the rest are given up without asking.
  EXPECT_EQ(stub_.requestCount(), 2u);

  std::vector<std::string> told;
  HTTPOptions pass;
  // A new HostReach for this pass, so the server errors above do not count against the host, which
  // has the same address.
  pass.hosts = std::make_shared<HostReach>();
  pass.announce = [&told](const std::string& line) { told.push_back(line); };
  env_.set("DROVI_MAPS_URL", "http://127.0.0.1:" + std::to_string(test::refusingLoopbackPort()));
  EXPECT_TRUE(maps_.ensure({}, pass).empty());
  // One line for the whole pass, not one for each of the five layers.
  ASSERT_EQ(told.size(), 1u);
  // Only the start is compared, as the reason in brackets is not fixed here.
  EXPECT_TRUE(told[0].starts_with("127.0.0.1 cannot be reached (")) << told[0];
  EXPECT_EQ(maps_.missing().size(), 5u);
}

}  // namespace
}  // namespace drovi
