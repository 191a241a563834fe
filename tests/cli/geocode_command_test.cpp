// End-to-end runs of geocode against a loopback Ollama stub on a temporary database: the
// batches of twenty, the report with the cache's totals, and a rerun that asks nothing.

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <string>
#include <vector>

#include "cli_fixture.h"
#include "drovi/database/node_store.h"
#include "drovi/database/settings_store.h"
#include "drovi/database/store.h"
#include "drovi/json/json_value.h"
#include "drovi/platform/clock.h"
#include "support/model_replies.h"
#include "support/stub_http_server.h"
#include "support/test_sql.h"

namespace drovi {
namespace {

using test::CliResult;
using test::StubHttpServer;
using test::StubReply;
using test::StubRequest;

// The names of a geocoding request, in the order of their numbers.
std::vector<std::string> namesAsked(const StubRequest& request) {
  std::string prompt;
  const JSONValue body = JSONValue::parse(request.body);
  for (const JSONValue& message : body["messages"].arrayValue())
    prompt += message["content"].stringValue().value_or("");
  std::vector<std::string> names;
  const std::size_t start = prompt.find("PLACES\n");
  if (start == std::string::npos) return names;
  for (std::size_t at = prompt.find("] ", start); at != std::string::npos; at = prompt.find("] ", at + 1)) {
    names.push_back(prompt.substr(at + 2, prompt.find(" (in: ", at) - at - 2));
  }
  return names;
}

class GeocodeCommand : public test::CliSandbox {
 protected:
  GeocodeCommand() {
    useFirstRunDb();
    ollama_.on("GET", "/api/tags", {StubReply::json(200, R"({"models":[{"name":"llama3.1:8b"}]})")});
    // Every name is a town in Oz, except those ending in 5, which are no places.
    ollama_.onRequest("POST", "/api/chat", [](const StubRequest& request) {
      JSONValue::Array places;
      const std::vector<std::string> names = namesAsked(request);
      for (std::size_t n = 1; n <= names.size(); ++n) {
        const bool miss = names[n - 1].back() == '5';
        places.push_back(JSONValue::object({{"n", n},
                                            {"lat", 10.0 + static_cast<double>(n)},
                                            {"lon", 20.0},
                                            {"country", "Oz"},
                                            {"kind", miss ? "not_a_place" : "city"},
                                            {"confidence", 0.9}}));
      }
      const std::string content = JSONValue::object({{"places", JSONValue(places)}}).text();
      return test::ollamaChatReply(content, 100, 50);
    });
  }

  // 45 unknown place names and one strategic place, each named by an event of today.
  void addPlaces() const {
    Store store(dbPath());
    const double now = static_cast<double>(std::time(nullptr));
    std::vector<std::string> names;
    for (int i = 1; i <= 45; ++i) names.push_back(std::string("Town ") + (i < 10 ? "0" : "") + std::to_string(i));
    names.push_back("Suez Canal");
    for (const std::string& name : names) {
      const std::int64_t place = store.db().insert(
          "INSERT INTO node(kind, subkind, title, summary, key, created_at, updated_at) "
          "VALUES('entity','place',?,'',?,?,?)",
          {name, "entity:" + Store::slug(name), now, now});
      const std::int64_t event = store.db().insert(
          "INSERT INTO node(kind, subkind, title, summary, key, created_at, updated_at) "
          "VALUES('event','current',?,'',?,?,?)",
          {"News from " + name, "event:news-from-" + Store::slug(name), now, now});
      NodeStore(store.db(), systemClock())
          .upsertEdge(event, place, "involves", 0.5, 0.5, "test", "", EdgeMerge::Replace);
    }
  }

  CliResult runGeocode(const std::vector<std::string>& operands) const {
    return runOnDb(words("geocode", operands), {{"DROVI_OLLAMA_URL", ollama_.baseURL()}});
  }

  StubHttpServer ollama_;
};

TEST_F(GeocodeCommand, LocatesInBatchesOfTwentyAndARerunAsksNothing) {
  addPlaces();
  CliResult result = runGeocode({"50"});
  ASSERT_EQ(result.exitStatus, 0) << result.err << result.out;
  EXPECT_EQ(reportLines(result.out), (std::vector<std::string>{"  40 places located; 40 known, 5 not places"}))
      << result.out;
  const std::vector<StubRequest> requests = ollama_.requestsTo("POST", "/api/chat");
  std::vector<std::size_t> sizes;
  for (const StubRequest& request : requests) {
    const std::vector<std::string> names = namesAsked(request);
    sizes.push_back(names.size());
    EXPECT_EQ(std::count(names.begin(), names.end(), "Suez Canal"), 0);  // a strategic place is known
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{20, 20, 5}));
  const std::vector<std::string> logged = logLines(result.out);
  EXPECT_NE(
      std::find_if(logged.begin(), logged.end(),
                   [](const std::string& l) { return l.rfind("Geocoder: located 40 of 45 new places with ", 0) == 0; }),
      logged.end())
      << result.out;

  // Every name has an entry now, misses included: nothing is asked again.
  result = runGeocode({});
  ASSERT_EQ(result.exitStatus, 0) << result.err;
  EXPECT_EQ(reportLines(result.out), (std::vector<std::string>{"  0 places located; 40 known, 5 not places"}));
  EXPECT_EQ(ollama_.requestsTo("POST", "/api/chat").size(), requests.size());
}

TEST_F(GeocodeCommand, WithoutAModelNothingIsLocatedAndTheNamesWait) {
  addPlaces();
  // The sandbox's local model address answers nothing, no other provider has a key, and no
  // subscription tool is looked for.
  const CliResult result = runOnDb({"geocode"}, {{"DROVI_NO_SUBSCRIPTION", "1"}});
  ASSERT_EQ(result.exitStatus, 0) << result.err;
  EXPECT_EQ(reportLines(result.out), (std::vector<std::string>{"  0 places located; 0 known, 0 not places"}));
  Store store(dbPath());
  EXPECT_FALSE(SettingsStore(store.db()).get("places.geocoded"));
}

// The start's map preparation is silent whatever its hosts do. geocode waits for it before it
// reports, so whatever it would print is in the output by then.
TEST_F(GeocodeCommand, AStartWhoseMapHostsFailPrintsNothingOfThem) {
  StubHttpServer failing;
  failing.onPrefix("GET", "/", {StubReply::json(503, "{}")});
  struct Case {
    const char* name;
    std::string address;
  };
  const Case cases[] = {{"refused", "http://127.0.0.1:9"}, {"server errors", failing.baseURL()}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CliResult result =
        runOnDb({"geocode"},
                {{"DROVI_MAPS_URL", c.address}, {"DROVI_GEONAMES_URL", c.address}, {"DROVI_NO_SUBSCRIPTION", "1"}});
    ASSERT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_EQ(result.out.find("Maps:"), std::string::npos) << result.out;
    EXPECT_EQ(result.out.find("Gazetteer:"), std::string::npos) << result.out;
    EXPECT_EQ(result.out.find("cannot be reached"), std::string::npos) << result.out;
    EXPECT_EQ(result.err, "");
  }
  EXPECT_GE(failing.requestCount(), 1u);
}

}  // namespace
}  // namespace drovi
