// The engine's map preparation at start-up: layers and gazetteer made once on stub services,
// a stop mid-download or mid-build that ends at once and leaves nothing half-written, and the
// viewer's places document.
#include "drovi/engine/map_preparation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "drovi/database/graph_store.h"
#include "drovi/database/node_store.h"
#include "drovi/database/store.h"
#include "drovi/engine/engine.h"
#include "drovi/places/gazetteer.h"
#include "drovi/places/map_data.h"
#include "drovi/places/places.h"
#include "drovi/places/places_document.h"
#include "drovi/platform/clock.h"
#include "drovi/platform/files.h"
#include "support/env_guard.h"
#include "support/loopback_client.h"
#include "support/seeded_database.h"
#include "support/stub_http_server.h"
#include "support/temp_dir.h"

namespace drovi {
namespace {

namespace fs = std::filesystem;

std::string fixtureFile(const std::string& folder, const std::string& name) {
  return files::readFile(fs::path(DROVI_FIXTURES_DIR) / folder / name);
}

// The download fixture of a layer: the GeoJSON source of a compacted layer, else the file.
std::string layerSource(const MapData::Layer& layer) {
  std::string name = layer.name;
  if (layer.shape.kind != MapData::ShapeKind::raw) name.replace(name.size() - 4, 4, "geojson");
  return fixtureFile("maps", name);
}

const char* const kKeptLine =
    "Maps: kept countries.json, provinces.json, rivers.json, disputes.json, lights.png for the HQ globe";
const char* const kGazetteerLine = "Gazetteer: GeoNames' towns are ready for placing names offline";

// A point a stub handler or a build waits at: the waiting side says it arrived, the test waits
// for that, and later lets it go on.
class Gate {
 public:
  void arrive() {
    std::lock_guard<std::mutex> guard(lock_);
    arrived_ = true;
    changed_.notify_all();
  }
  void arriveAndWait() {
    arrive();
    std::unique_lock<std::mutex> guard(lock_);
    changed_.wait(guard, [&] { return open_; });
  }
  void waitForArrival() {
    std::unique_lock<std::mutex> guard(lock_);
    changed_.wait(guard, [&] { return arrived_; });
  }
  void open() {
    std::lock_guard<std::mutex> guard(lock_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  bool arrived_ = false;
  bool open_ = false;
};

class MapPreparationTest : public ::testing::Test {
 protected:
  MapPreparationTest() {
    env_.set("DROVI_MAPS_URL", stub_.baseURL());
    env_.set("DROVI_GEONAMES_URL", stub_.baseURL());
    env_.set("DROVI_OLLAMA_URL", "http://127.0.0.1:9");
    for (const MapData::Layer& layer : MapData::layers()) serveLayer(layer);
    for (const char* name : {Gazetteer::kTownsArchive, Gazetteer::kCountriesFile, Gazetteer::kProvincesFile}) {
      stub_.on("GET", std::string("/export/dump/") + name, {test::StubReply::json(200, fixtureFile("geonames", name))});
    }
    test::copyNewEngineDatabase(databasePath());
  }

  void serveLayer(const MapData::Layer& layer) {
    stub_.on("GET", layer.path, {test::StubReply::json(200, layerSource(layer))});
  }

  fs::path databasePath() const { return dir_.file("drovi.sqlite"); }
  fs::path maps() const { return dir_.file("Maps"); }

  std::unique_ptr<Engine> start() {
    auto engine = std::make_unique<Engine>(databasePath().string());
    engine->onLog([this](const std::string& line) {
      std::lock_guard<std::mutex> guard(logLock_);
      log_.push_back(line);
    });
    return engine;
  }

  std::vector<std::string> logged() {
    std::lock_guard<std::mutex> guard(logLock_);
    return log_;
  }
  bool wasLogged(const std::string& line) {
    const std::vector<std::string> lines = logged();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  void clearLog() {
    std::lock_guard<std::mutex> guard(logLock_);
    log_.clear();
  }

  std::size_t requestsUnder(const std::string& prefix) const {
    std::size_t n = 0;
    for (const auto& request : stub_.requests()) n += request.path.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
  }

  // Nothing half-written: no temporary or building file anywhere in the Maps folder.
  void expectNoPartialFiles() {
    if (!fs::exists(maps())) return;
    for (const auto& entry : fs::directory_iterator(maps())) {
      const std::string name = entry.path().filename().string();
      EXPECT_NE(name.front(), '.') << name;
      EXPECT_EQ(name.find(".building"), std::string::npos) << name;
    }
  }

  // A start that runs the preparation to its end.
  void startAndFinish() {
    auto engine = start();
    engine->prepare();
    waitForMapPreparation(*engine);
  }

  test::TempDir dir_;
  test::EnvGuard env_;
  test::StubHttpServer stub_;
  std::mutex logLock_;
  std::vector<std::string> log_;
};

TEST_F(MapPreparationTest, AFirstStartMakesEverythingAndTheNextAsksNothing) {
  {
    auto engine = start();
    engine->prepare();
    waitForMapPreparation(*engine);
    for (const MapData::Layer& layer : MapData::layers()) {
      EXPECT_EQ(files::readFile(maps() / layer.name), fixtureFile("maps", layer.name)) << layer.name;
    }
    EXPECT_TRUE(wasLogged(kKeptLine));
    EXPECT_TRUE(wasLogged(kGazetteerLine));
    ASSERT_TRUE(engine->gazetteer().isReady());
    EXPECT_DOUBLE_EQ(*engine->gazetteer().locate("Paris", {})->lat, 48.857);
  }
  EXPECT_EQ(requestsUnder("/export/dump/"), 3u);
  expectNoPartialFiles();

  stub_.clearRequests();
  clearLog();
  startAndFinish();
  EXPECT_EQ(stub_.requestCount(), 0u);
  for (const std::string& line : logged()) {
    EXPECT_EQ(line.rfind("Maps:", 0), std::string::npos) << line;
    EXPECT_EQ(line.rfind("Gazetteer:", 0), std::string::npos) << line;
  }
}

// Map hosts that cannot be reached, or that answer with server errors, cost the pass one or
// two requests and say nothing: no line of the preparation reaches the log, so none can
// land in the output of the command the start was for.
TEST_F(MapPreparationTest, HostsThatFailAreAskedOnceOrTwiceAndNothingIsLogged) {
  struct Case {
    const char* name;
    bool refused;      // nothing listens; else the stub answers every request with 503
    size_t mostAsked;  // requests the stub may see in the pass
  };
  const Case cases[] = {{"refused", true, 0}, {"server errors", false, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::StubHttpServer failing;
    failing.onPrefix("GET", "/", {test::StubReply::json(503, "{}")});
    const std::string address =
        c.refused ? "http://127.0.0.1:" + std::to_string(test::refusingLoopbackPort()) : failing.baseURL();
    env_.set("DROVI_MAPS_URL", address);
    env_.set("DROVI_GEONAMES_URL", address);
    clearLog();
    startAndFinish();
    EXPECT_LE(failing.requestCount(), c.mostAsked);
    if (!c.refused) {
      EXPECT_GE(failing.requestCount(), 1u);
    }
    for (const std::string& line : logged()) {
      EXPECT_FALSE(line.starts_with("Maps:")) << line;
      EXPECT_FALSE(line.starts_with("Gazetteer:")) << line;
      EXPECT_EQ(line.find("cannot be reached"), std::string::npos) << line;
      EXPECT_EQ(line.find("503"), std::string::npos) << line;
    }
    EXPECT_EQ(MapData(maps()).missing().size(), MapData::layers().size());
  }
}

TEST_F(MapPreparationTest, AnEngineDestroyedMidDownloadEndsAndTheNextStartFinishes) {
  const MapData::Layer& provinces = MapData::layers()[1];
  Gate gate;
  stub_.onRequest("GET", provinces.path, [&](const test::StubRequest&) {
    gate.arriveAndWait();
    return test::StubReply::json(200, layerSource(provinces));
  });
  {
    auto engine = start();
    engine->prepare();
    gate.waitForArrival();
    // The transfer is waiting for the stub's answer, which comes only after the engine is
    // gone: its destruction returns only because the stop request aborts the transfer.
    engine.reset();
  }
  gate.open();
  EXPECT_TRUE(fs::exists(maps() / "countries.json"));
  for (const char* name : {"provinces.json", "rivers.json", "disputes.json", "lights.png", "gazetteer.sqlite"}) {
    EXPECT_FALSE(fs::exists(maps() / name)) << name;
  }
  EXPECT_EQ(requestsUnder("/export/dump/"), 0u);
  expectNoPartialFiles();

  serveLayer(provinces);
  stub_.clearRequests();
  startAndFinish();
  for (const MapData::Layer& layer : MapData::layers()) EXPECT_TRUE(fs::exists(maps() / layer.name)) << layer.name;
  EXPECT_EQ(stub_.requestsTo("GET", MapData::layers()[0].path).size(), 0u);
  EXPECT_TRUE(wasLogged("Maps: kept provinces.json, rivers.json, disputes.json, lights.png for the HQ globe"));
  EXPECT_TRUE(wasLogged(kGazetteerLine));
}

TEST_F(MapPreparationTest, AnEngineDestroyedMidBuildRollsBackAndTheNextStartBuildsFromTheKeptFiles) {
  Gate gate;
  {
    auto engine = start();
    // The build waits inside its transaction until the engine asks it to stop.
    engine->gazetteer().onBuildProgress([&](std::stop_token stop) {
      gate.arrive();
      std::mutex lock;
      std::condition_variable_any stopped;
      std::unique_lock<std::mutex> guard(lock);
      stopped.wait(guard, stop, [] { return false; });
    });
    engine->prepare();
    gate.waitForArrival();
    engine.reset();
  }
  EXPECT_FALSE(fs::exists(maps() / "gazetteer.sqlite"));
  for (const char* name : {Gazetteer::kTownsArchive, Gazetteer::kCountriesFile, Gazetteer::kProvincesFile}) {
    EXPECT_TRUE(fs::exists(maps() / name)) << name;
  }
  EXPECT_FALSE(wasLogged(kGazetteerLine));
  expectNoPartialFiles();

  stub_.clearRequests();
  startAndFinish();
  EXPECT_EQ(stub_.requestCount(), 0u);
  EXPECT_TRUE(wasLogged(kGazetteerLine));
  EXPECT_FALSE(fs::exists(maps() / Gazetteer::kTownsArchive));
  auto engine = start();
  EXPECT_TRUE(engine->gazetteer().locate("Salzburg", {}));
}

TEST_F(MapPreparationTest, TheViewerDocumentCarriesOrbitNodeIds) {
  const StrategicPlace* orbit = nullptr;
  for (const StrategicPlace& place : Places::all()) {
    if (place.isOrbital()) {
      orbit = &place;
      break;
    }
  }
  ASSERT_NE(orbit, nullptr);
  auto engine = start();
  auto idOf = [&](const JSONValue& document) -> std::optional<std::int64_t> {
    for (const JSONValue& place : document["places"].arrayValue()) {
      if (place["n"].stringValue() == orbit->name) return place["id"].intValue();
    }
    ADD_FAILURE() << "no " << orbit->name;
    return std::nullopt;
  };
  EXPECT_EQ(idOf(viewerPlaces(*engine)), std::nullopt);
  NodeStore(engine->store().db(), systemClock())
      .upsert(NodeKind::Entity, "place", orbit->name, "", "", std::nullopt, std::nullopt, std::nullopt, 0.5);
  const JSONValue document = viewerPlaces(*engine);
  EXPECT_EQ(idOf(document), GraphStore(engine->store().db()).node("entity:" + Store::slug(orbit->name))->id);
  EXPECT_EQ(document["places"].arrayValue().size(), Places::all().size());
  EXPECT_EQ(document["seats"], Places::json()["seats"]);
}

}  // namespace
}  // namespace drovi
