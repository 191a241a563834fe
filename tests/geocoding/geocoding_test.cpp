// Geocoding on an engine with a fake gazetteer and a scripted model: the cache's JSON form
// read entry by entry and saved by merging, the choice of names, the gazetteer before the
// model, batches, the answers' numbers, failed batches, overlapping runs, the check of one
// answer and the one-time re-check.
#include "drovi/geocoding/geocoding.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "drovi/database/node_store.h"
#include "drovi/database/settings_store.h"
#include "drovi/database/store.h"
#include "drovi/json/json_value.h"
#include "drovi/platform/clock.h"
#include "drovi/providers/provider_registry.h"
#include "engine/engine_fixture.h"
#include "support/provider_lists.h"
#include "support/test_sql.h"

namespace drovi {
namespace {

// A gazetteer that knows a fixed list of names and records what it was asked.
class FakeGazetteer final : public PlaceLocator {
 public:
  // Set to false to act out a gazetteer that cannot answer yet.
  bool ready = true;
  std::map<std::string, GeocodedPlace> known;
  // Mutable because locate() is const in the interface. Each entry holds the name and the
  // countries passed with it, in the order of the calls.
  mutable std::vector<std::pair<std::string, std::vector<std::string>>> asked;

  bool isReady() const override { return ready; }
  std::optional<GeocodedPlace> locate(std::string_view name, const std::vector<std::string>& countries) const override {
    // Recorded before the lookup, so names the gazetteer does not know appear too. The countries
    // are only recorded; the answer depends on the exact name alone.
    asked.emplace_back(std::string(name), countries);
    const auto it = known.find(std::string(name));
    if (it == known.end()) return std::nullopt;
    return it->second;
  }
};

GeocodedPlace geoNamesPoint(double lat, double lon, const std::string& country) {
  // The values follow the field order of GeocodedPlace: lat, lon, country, kind, miss, source. The
  // source text is what tells a gazetteer point from a model's answer, which has none.
  return {lat, lon, country, "city", false, "GeoNames"};
}

// Tests create place nodes with events linked to them, tell the gazetteer or the scripted model
// what to answer, run the geocoder, and then read the cache setting, the log lines and the
// recorded requests.
class GeocodingTest : public test::EngineFixture {
 protected:
  GeocodingTest() {
    // Gives the engine a provider, so that names the gazetteer leaves over go to the scripted
    // model.
    test::saveProviders(engine().registry(), test::onlyOllama());
    // Only this test's places are candidates.
    store().db().execute("UPDATE node SET subkind = 'seeded' WHERE subkind = 'place'");
  }

  // Replaces the list the constructor saved, so that the model step has nobody to ask.
  void withoutProviders() { test::saveProviders(engine().registry(), test::noProviders()); }

  std::int64_t node(const std::string& kind, const std::string& subkind, const std::string& title, double createdAt) {
    // The key is the kind and the slug of the title, so two nodes of one kind need titles with
    // different slugs to have different keys. Created and updated times are the same.
    return store().db().insert(
        "INSERT INTO node(kind, subkind, title, summary, key, created_at, updated_at) VALUES(?,?,?,'',?,?,?)",
        {kind, subkind, title, kind + ":" + Store::slug(title), createdAt, createdAt});
  }
  // The edge runs from the event to the place or state. That direction matters: the tests find a
  // place's events by asking for the edges whose dst is the place.
  void link(std::int64_t src, std::int64_t dst, const std::string& relation = "involves") {
    NodeStore(store().db(), systemClock()).upsertEdge(src, dst, relation, 0.5, 0.5, "test", "", EdgeMerge::Replace);
  }
  // A place node named by `uses` recent events (their titles "<name> story N").
  std::int64_t place(const std::string& name, int uses = 1, double createdAt = kNow - 100) {
    // The place and its events share one creation time, so an old `createdAt` ages the events as
    // well and takes the name out of the recent ones.
    const std::int64_t id = node("entity", "place", name, createdAt);
    for (int i = 1; i <= uses; ++i) link(node("event", "current", name + " story " + std::to_string(i), createdAt), id);
    return id;
  }
  // `count` places "Town 01" ... with fewer uses the later they come.
  std::vector<std::string> towns(int count) {
    std::vector<std::string> names;
    for (int i = 1; i <= count; ++i) {
      names.push_back(fmtTown(i));
      // Each town keeps the default of one event.
      place(names.back());
    }
    return names;
  }
  // The leading zero keeps numbers up to 99 in order when sorted as text: "Town 09" before "Town
  // 10".
  static std::string fmtTown(int i) { return std::string("Town ") + (i < 10 ? "0" : "") + std::to_string(i); }

  // Wraps literal JSON as the model's structured answer, for cases where the exact shape of the
  // answer is the point.
  static LLMResponse answer(const std::string& json) {
    LLMResponse r;
    r.json = JSONValue::parse(json);
    return r;
  }
  // An answer placing every place of the batch.
  static LLMResponse allPlaced(std::size_t size) {
    JSONValue::Array places;
    // Numbers start at 1, like those of the request. The latitude is 10 + n, so 45 places reach
    // 55; beyond n = 80 it would pass 90, and the answer would be turned into a miss.
    for (std::size_t n = 1; n <= size; ++n) {
      places.push_back(JSONValue::object(
          {{"n", n}, {"lat", 10.0 + n}, {"lon", 20.0}, {"country", "Oz"}, {"kind", "city"}, {"confidence", 0.9}}));
    }
    LLMResponse r;
    r.json = JSONValue::object({{"places", JSONValue(places)}});
    return r;
  }
  // The number of names in a geocoding request (each shown with its headline).
  static std::size_t namesIn(const LLMRequest& request) {
    std::size_t n = 0;
    // Relies on the prompt writing "(in: " once per name, so a title containing that text would be
    // counted too. Each search starts one character after the last match, or it would find the
    // same one forever.
    for (std::size_t at = request.prompt.find("(in: "); at != std::string::npos;
         at = request.prompt.find("(in: ", at + 1)) {
      ++n;
    }
    return n;
  }
  int logged(const std::string& prefix) {
    const std::vector<std::string> lines = logLines();
    // rfind with position 0 can match only at the start of the line, which makes it a prefix test.
    // Callers can thus leave off an ending that varies, such as what follows "located 40 of 40 new
    // places with ".
    return static_cast<int>(
        std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
  }

  // Ready but knowing no names unless a test adds some, so by default each name passes on to the
  // model.
  FakeGazetteer gazetteer_;
};

TEST(GeocodedCacheTest, ReadsEachEntryOnItsOwnAndKeepsTheGoodOnes) {
  const GeocodedPlaces cache = decodeGeocoded(
      R"({"Paris":{"lat":48.86,"lon":2.35,"country":"France","kind":"city","miss":false,"source":"GeoNames"},)"
      R"("Acme":{"country":"","kind":"not_a_place","miss":true,"lat":null},)"
      R"("Broken":{"country":"X","kind":"city"},)"
      R"("Odd":{"country":3,"kind":"city","miss":false},)"
      R"("Plain":"text",)"
      R"("Half":{"lat":"12","country":"Y","kind":"region","miss":"no"},)"
      R"("Loose":{"lat":"12","lon":5,"country":"Y","kind":"region","miss":false,"source":null}})");
  // Paris, Acme and Loose remain. Broken has no "miss", the country of Odd is a number, Plain is
  // no object and the "miss" of Half is a text. One bad entry does not cost the others.
  EXPECT_EQ(cache.size(), 3u);
  EXPECT_EQ(cache.at("Paris"), geoNamesPoint(48.86, 2.35, "France"));
  // A null "lat", a missing "lon" and a missing "source" all read as absent.
  EXPECT_EQ(cache.at("Acme"), (GeocodedPlace{std::nullopt, std::nullopt, "", "not_a_place", true, std::nullopt}));
  // A coordinate that is no number reads as absent; the entry itself stands.
  EXPECT_EQ(cache.at("Loose"), (GeocodedPlace{std::nullopt, 5.0, "Y", "region", false, std::nullopt}));
  // Valid JSON of the wrong shape and text that is no JSON both give an empty cache, with no
  // exception.
  EXPECT_TRUE(decodeGeocoded("[1, 2]").empty());
  EXPECT_TRUE(decodeGeocoded("not json").empty());

  // The JSON form writes only the fields present and reads back the same.
  for (const GeocodedPlace& place : {cache.at("Paris"), cache.at("Acme")}) {
    // Paris has all fields and Acme lacks the optional ones, so the two cover both forms of the
    // output.
    const JSONValue json = geocodedJSON(place);
    EXPECT_EQ(geocodedFromJSON(json), place) << json.text();
    EXPECT_EQ(json["lat"].isNull(), !place.lat.has_value());
    EXPECT_EQ(json["source"].isNull(), !place.source.has_value());
  }
}

TEST_F(GeocodingTest, SavingMergesIntoTheStoredCacheAndLeavesUnreadableEntriesAsTheyWere) {
  SettingsStore(store().db())
      .set("places.geocoded",
           R"({"Broken":{"country":"X","kind":"city"},"Old":{"country":"A","kind":"city","miss":true}})");
  // Only "Old" is readable; "Broken" lacks "miss".
  EXPECT_EQ(geocodedPlaces(engine().store()).size(), 1u);
  saveGeocoded(engine(), {{"New", geoNamesPoint(1, 2, "B")}, {"Old", geoNamesPoint(3, 4, "A")}});
  const JSONValue stored = JSONValue::parse(*SettingsStore(store().db()).get("places.geocoded"));
  // Broken, Old and New. Writing back only the decoded entries would lose "Broken" and leave two.
  EXPECT_EQ(stored.objectValue()->size(), 3u);
  EXPECT_EQ(stored["Broken"], JSONValue::parse(R"({"country":"X","kind":"city"})"));
  const GeocodedPlaces cache = geocodedPlaces(engine().store());
  // For a name already stored the saved entry wins; here a miss becomes a point.
  EXPECT_EQ(cache.at("Old"), geoNamesPoint(3, 4, "A"));
  EXPECT_EQ(cache.at("New"), geoNamesPoint(1, 2, "B"));

  // A stored value that is no JSON object is replaced by the entries saved.
  SettingsStore(store().db()).set("places.geocoded", "garbage");
  saveGeocoded(engine(), {{"Only", geoNamesPoint(5, 6, "C")}});
  EXPECT_EQ(geocodedPlaces(engine().store()).size(), 1u);
}

TEST(CheckedGeocodeTest, KeepsOnlyConfidentPointsOnTheGlobe) {
  // Each case pairs one raw answer of the model with the place that must come out of it. A miss
  // loses its coordinates but keeps the country and kind it was given.
  struct AnswerCase {
    const char* json;
    GeocodedPlace expected;
  };
  const std::optional<double> none;
  // The limits are inclusive: confidence 0.5 passes and 0.49 does not, and latitude 90 and
  // longitude -180 pass while 91 and -180.5 do not. Points are rounded to two decimals, 48.8566 to
  // 48.86. The pair 0, 0 is refused as a point, though a latitude of 0 with longitude 12 stands. A
  // kind that is missing or no text becomes "other", and such a country becomes empty.
  const AnswerCase cases[] = {
      {R"({"lat":48.8566,"lon":2.3522,"country":"France","kind":"city","confidence":0.5})",
       {48.86, 2.35, "France", "city", false, std::nullopt}},
      {R"({"lat":"-33.865","lon":"151.2099","country":"Australia","kind":"city","confidence":"90%"})",
       {-33.87, 151.21, "Australia", "city", false, std::nullopt}},  // texts read, halves away from zero
      {R"({"lat":90,"lon":-180,"confidence":1})", {90.0, -180.0, "", "other", false, std::nullopt}},
      {R"({"lat":48.8,"lon":2.3,"country":"France","kind":"not_a_place","confidence":0.9})",
       {none, none, "France", "not_a_place", true, std::nullopt}},
      {R"({"lat":48.8,"lon":2.3,"kind":"city","confidence":0.49})", {none, none, "", "city", true, std::nullopt}},
      {R"({"lat":0,"lon":0,"kind":"sea","confidence":0.9})", {none, none, "", "sea", true, std::nullopt}},
      {R"({"lat":0,"lon":12,"kind":"sea","confidence":0.9})", {0.0, 12.0, "", "sea", false, std::nullopt}},
      {R"({"lat":91,"lon":2,"kind":"city","confidence":0.9})", {none, none, "", "city", true, std::nullopt}},
      {R"({"lat":10,"lon":-180.5,"kind":"city","confidence":0.9})", {none, none, "", "city", true, std::nullopt}},
      {R"({"lat":10,"lon":20,"kind":"city"})", {none, none, "", "city", true, std::nullopt}},  // no confidence
      {R"({"lon":20,"kind":4,"country":[],"confidence":0.9})", {none, none, "", "other", true, std::nullopt}},
      {R"("not an object")", {none, none, "", "other", true, std::nullopt}},
  };
  for (const AnswerCase& c : cases) EXPECT_EQ(checkedGeocode(JSONValue::parse(c.json)), c.expected) << c.json;
}

TEST_F(GeocodingTest, OffersRecentUnknownNamesMostLinkedFirstWithTheirStates) {
  const std::int64_t busy = place("Busytown", 3);
  place("Quiet", 1);
  place("Strait of Hormuz", 5);                // a strategic place
  place("Asked before", 4);                    // has an entry, a miss
  place("Forgotten", 6, kNow - 31 * 86400.0);  // its events are older than 30 days
  SettingsStore(store().db()).set("places.geocoded", R"({"Asked before":{"country":"","kind":"other","miss":true}})");
  // States that Busytown's events involve: Ruritania twice, Freedonia once.
  const std::int64_t ruritania = node("entity", "state", "Ruritania", kNow);
  const std::int64_t freedonia = node("entity", "state", "Freedonia", kNow);
  // Each of Busytown's three events gets an edge to Ruritania. Only one gets an edge to Freedonia
  // below, so the states rank 3 to 1.
  for (const Row& row : store().db().query("SELECT src FROM edge WHERE dst = ?", {busy})) link(row.int64(0), ruritania);
  link(store().db().query("SELECT src FROM edge WHERE dst = ? LIMIT 1", {busy})[0].int64(0), freedonia);

  const std::vector<GeocodeItem> items = placesToGeocode(engine().store(), 40, engine().clock().now());
  // Five places exist; the strategic one, the one already in the cache and the one with only old
  // events drop out.
  ASSERT_EQ(items.size(), 2u);
  // The headline is that of the event created last, "story 3", although all three events carry the
  // same time. The states come with the most linked first.
  EXPECT_EQ(items[0], (GeocodeItem{"Busytown", "Busytown story 3", {"Ruritania", "Freedonia"}}));
  EXPECT_EQ(items[1], (GeocodeItem{"Quiet", "Quiet story 1", {}}));
  EXPECT_EQ(countriesBeside(engine().store(), busy), (std::vector<std::string>{"Ruritania", "Freedonia"}));
  EXPECT_EQ(placesToGeocode(engine().store(), 1, engine().clock().now()).size(), 1u);
  EXPECT_TRUE(placesToGeocode(engine().store(), 0, engine().clock().now()).empty());
  // SQLite takes a negative LIMIT as no limit, so a count of -3 handed straight to such a clause
  // would return both names.
  EXPECT_TRUE(placesToGeocode(engine().store(), -3, engine().clock().now()).empty());
}

TEST_F(GeocodingTest, NothingToLocateWritesAndAsksNothing) {
  place("Forgotten", 2, kNow - 31 * 86400.0);
  // The only place has old events, so there is no candidate at all. The next call has a candidate,
  // "Fresh", but a limit of 0.
  EXPECT_EQ(geocodeNewPlaces(engine(), 40, 20, gazetteer_), 0);
  place("Fresh");
  EXPECT_EQ(geocodeNewPlaces(engine(), 0, 20, gazetteer_), 0);
  EXPECT_TRUE(script_.calls().empty());
  // The setting stays absent; an idle run does not even store an empty object.
  EXPECT_FALSE(SettingsStore(store().db()).get("places.geocoded"));
  EXPECT_TRUE(logLines().empty());
}

TEST_F(GeocodingTest, TheGazetteerGoesFirstAndTheModelGetsOnlyTheRest) {
  const std::vector<std::string> names = towns(3);
  for (const std::string& name : names) gazetteer_.known[name] = geoNamesPoint(1, 2, "Oz");
  EXPECT_EQ(geocodeNewPlaces(engine(), 40, 20, gazetteer_), 3);
  // All three names were settled by the gazetteer, so no request went out.
  EXPECT_TRUE(script_.calls().empty());
  EXPECT_EQ(logged("Gazetteer: placed 3 of 3 new places from GeoNames"), 1);
  EXPECT_EQ(geocodedPlaces(engine().store()).size(), 3u);

  // Without a provider only the gazetteer's points count; the rest come back later.
  place("Unknown one");
  place("Unknown two");
  place("Town 99");
  gazetteer_.known["Town 99"] = geoNamesPoint(3, 4, "Oz");
  withoutProviders();
  // Three new names, of which the gazetteer knows one; the result counts that one alone.
  EXPECT_EQ(geocodeNewPlaces(engine(), 40, 20, gazetteer_), 1);
  // Three from the first run and "Town 99". The two unknown names are not stored as misses, since
  // nobody has judged them, and that is why they are still offered below.
  EXPECT_EQ(geocodedPlaces(engine().store()).size(), 4u);
  EXPECT_EQ(placesToGeocode(engine().store(), 40, engine().clock().now()).size(), 2u);
}

TEST_F(GeocodingTest, AsksTheModelInBatchesAndReadsTheNumberedAnswers) {
  towns(45);
  // The first run needs two of these answers. The spare one does no harm: each answer is built
  // from the request it receives, so it fits a batch of any size.
  for (int i = 0; i < 3; ++i)
    script_.respond([](const LLMRequest& request, const std::string&) { return allPlaced(namesIn(request)); });
  // 40 of the 45 names, sent as two batches of 20.
  EXPECT_EQ(geocodeNewPlaces(engine(), 40, 20, gazetteer_), 40);  // the limit
  script_.respond([](const LLMRequest& request, const std::string&) { return allPlaced(namesIn(request)); });
  // The 40 stored names are no longer candidates, which leaves 45 - 40 = 5.
  EXPECT_EQ(geocodeNewPlaces(engine(), 40, 20, gazetteer_), 5);
  std::vector<std::size_t> sizes;
  for (const auto& call : script_.calls()) {
    sizes.push_back(namesIn(call.request));
    EXPECT_EQ(call.request.purpose, "geocode");
  }
  // Covers the calls of both runs: 20 and 20 from the first, 5 from the second.
  EXPECT_EQ(sizes, (std::vector<std::size_t>{20, 20, 5}));
  EXPECT_EQ(logged("Geocoder: located 40 of 40 new places with "), 1);
  const GeocodedPlace first = geocodedPlaces(engine().store()).at("Town 01");
  EXPECT_FALSE(first.miss);
  // The longitude is the same in all answers. The latitude is 10 + n and would depend on the
  // number Town 01 had in its batch.
  EXPECT_EQ(first.lon, 20.0);
  // A place located by the model has no source; the re-check uses this to tell which entries to
  // ask the gazetteer about.
  EXPECT_EQ(first.source, std::nullopt);
}

TEST_F(GeocodingTest, FortyFiveNamesGoOutAsTwentyTwentyFiveOrAllAtOnce) {
  struct BatchCase {
    std::int64_t batchSize;
    std::vector<std::size_t> sizes;
  };
  // A batch size of 0 or less means no splitting: all 45 names go out in a single request.
  for (const BatchCase& c : {BatchCase{20, {20, 20, 5}}, BatchCase{0, {45}}, BatchCase{-1, {45}}}) {
    // Empties the cache, so that the 45 names located in the previous case are candidates again.
    SettingsStore(store().db()).set("places.geocoded", "{}");
    // The script keeps the calls of all cases, so the sizes are read from this position on.
    const std::size_t before = script_.calls().size();
    for (std::size_t i = 0; i < c.sizes.size(); ++i) {
      script_.respond([](const LLMRequest& request, const std::string&) { return allPlaced(namesIn(request)); });
    }
    // The towns are created once, in the first case, when no call has been made yet. Later cases
    // reuse them.
    if (before == 0) towns(45);
    EXPECT_EQ(geocodeNewPlaces(engine(), 45, c.batchSize, gazetteer_), 45);
    std::vector<std::size_t> sizes;
    const auto calls = script_.calls();
    for (std::size_t i = before; i < calls.size(); ++i) sizes.push_back(namesIn(calls[i].request));
    EXPECT_EQ(sizes, c.sizes) << c.batchSize;
  }
}

TEST_F(GeocodingTest, IgnoresAnswersWithoutAUsableNumberAndCountsRepeats) {
  towns(3);
  std::vector<std::string> shown;  // the names in the order of the request's numbers
  // `shown` is captured by reference and filled while the geocoder runs. The test thereby learns
  // which name had which number and need not assume an order.
  script_.respond([&shown](const LLMRequest& request, const std::string&) {
    for (std::size_t at = request.prompt.find("] "); at != std::string::npos; at = request.prompt.find("] ", at + 1)) {
      // A name lies between "] " and " (in: ", so it starts at at + 2 and its length is the
      // distance to the second mark less those two characters.
      shown.push_back(request.prompt.substr(at + 2, request.prompt.find(" (in: ", at) - at - 2));
    }
    // With three names, 0 and 4 are out of range and the third answer has no number; all are
    // ignored. The text "2" is read as 2, and 2.9 is cut to 2, not rounded to 3.
    return answer(R"({"places":[
        {"n":0,"lat":1,"lon":1,"confidence":1},
        {"n":4,"lat":1,"lon":1,"confidence":1},
        {"lat":1,"lon":1,"confidence":1},
        {"n":"2","lat":5,"lon":6,"country":"Oz","kind":"city","confidence":1},
        {"n":3,"kind":"not_a_place","confidence":1},
        {"n":2.9,"lat":7,"lon":8,"country":"Oz","kind":"city","confidence":1},
        "not an object"]})");
  });
  // The result counts answers that gave a point, not names. The miss for number 3 is stored but
  // not counted.
  EXPECT_EQ(geocodeNewPlaces(engine(), 40, 20, gazetteer_), 2);  // "2" twice, the later kept
  const GeocodedPlaces cache = geocodedPlaces(engine().store());
  EXPECT_EQ(cache.size(), 2u);
  ASSERT_EQ(shown.size(), 3u);
  EXPECT_EQ(cache.at(shown[1]), (GeocodedPlace{7.0, 8.0, "Oz", "city", false, std::nullopt}));
  // A miss is an entry too, which keeps the name from being asked again.
  EXPECT_TRUE(cache.at(shown[2]).miss);
  EXPECT_FALSE(cache.contains(shown[0]));
  // The unanswered name comes back; an answer without "places" yields nothing.
  script_.answer(answer(R"({"answer":[]})"));
  EXPECT_EQ(geocodeNewPlaces(engine(), 40, 20, gazetteer_), 0);
  // Only the name that got no usable answer is left; the other two have entries.
  EXPECT_EQ(placesToGeocode(engine().store(), 40, engine().clock().now()).size(), 1u);
  // Still one line after two runs: the run that located nothing adds none.
  EXPECT_EQ(logged("Geocoder: located"), 1);
}

TEST_F(GeocodingTest, AFailedBatchIsLoggedAndItsNamesComeBack) {
  towns(25);
  // Meets the first batch, of 20 names. The second batch, of 5, is still sent and answered.
  script_.fail(LLMError::notConfigured("the model is down"));
  script_.respond([](const LLMRequest& request, const std::string&) { return allPlaced(namesIn(request)); });
  EXPECT_EQ(geocodeNewPlaces(engine(), 40, 20, gazetteer_), 5);
  EXPECT_EQ(logged("Geocoder: a batch of 20 places failed: the model is down"), 1);
  EXPECT_EQ(logged("Geocoder: located 5 of 25 new places with "), 1);
  // The names of the failed batch get no entry, not even a miss, so a later run offers them again.
  EXPECT_EQ(placesToGeocode(engine().store(), 40, engine().clock().now()).size(), 20u);
}

TEST_F(GeocodingTest, OverlappingRunsKeepBothRunsEntries) {
  towns(2);
  // While this run waits for the model, another run stores its own answer.
  script_.respond([this](const LLMRequest& request, const std::string&) {
    // Runs inside the model call, after the candidates were chosen and before this run saves its
    // own answers.
    saveGeocoded(engine(), {{"Elsewhere", geoNamesPoint(9, 9, "Far")}});
    return allPlaced(namesIn(request));
  });
  EXPECT_EQ(geocodeNewPlaces(engine(), 40, 20, gazetteer_), 2);
  const GeocodedPlaces cache = geocodedPlaces(engine().store());
  // Two towns and "Elsewhere". If the run wrote back a copy of the cache read before the call, the
  // other run's entry would be lost and two would remain.
  EXPECT_EQ(cache.size(), 3u);
  EXPECT_TRUE(cache.contains("Elsewhere"));
  EXPECT_TRUE(cache.contains("Town 01"));
}

TEST_F(GeocodingTest, RechecksTheModelsAnswersWithTheGazetteerOnce) {
  // Harbour alone has a node, with one event that is linked to Ruritania below. Hill and Market
  // exist only as cache entries, so any country for them must come from the entry itself.
  const std::int64_t harbour = place("Harbour");
  const std::int64_t ruritania = node("entity", "state", "Ruritania", kNow);
  link(store().db().query("SELECT src FROM edge WHERE dst = ?", {harbour})[0].int64(0), ruritania);
  // One entry of each sort: a miss from the model, a point from the model and a point from the
  // gazetteer.
  SettingsStore(store().db())
      .set("places.geocoded",
           R"({"Harbour":{"country":"Multiple","kind":"not_a_place","miss":true},)"
           R"("Hill":{"country":"Oz","kind":"region","miss":false,"lat":1,"lon":2},)"
           R"("Market":{"country":"Oz","kind":"city","miss":false,"lat":5,"lon":6,"source":"GeoNames"}})");
  gazetteer_.known["Harbour"] = geoNamesPoint(7, 8, "Ruritania");
  // Deliberately another point than the stored 5, 6, so a re-check that touched Market would show.
  gazetteer_.known["Market"] = geoNamesPoint(0.5, 0.5, "Oz");

  // Not while the gazetteer is not ready, and without a mark.
  gazetteer_.ready = false;
  EXPECT_EQ(recheckGeocoded(store(), gazetteer_, [](const std::string&) {}), 0);
  // The mark is written only by a completed check. Had it been set now, the check would be skipped
  // once the gazetteer is ready.
  EXPECT_FALSE(SettingsStore(store().db()).get("places.gazetteer"));

  gazetteer_.ready = true;
  std::vector<std::string> lines;
  // Harbour and Hill are asked about, but only Harbour is known, so one place changes.
  EXPECT_EQ(recheckGeocoded(store(), gazetteer_, [&](const std::string& l) { lines.push_back(l); }), 1);
  EXPECT_EQ(lines, (std::vector<std::string>{"Gazetteer: checked the geocoded places; 1 now placed from GeoNames"}));
  // "Multiple" is no country: only the states beside the place; a GeoNames point is not asked.
  EXPECT_EQ(gazetteer_.asked, (std::vector<std::pair<std::string, std::vector<std::string>>>{{"Harbour", {"Ruritania"}},
                                                                                             {"Hill", {"Oz"}}}));
  const GeocodedPlaces cache = geocodedPlaces(engine().store());
  // The former miss becomes a full GeoNames entry, with the country replaced as well.
  EXPECT_EQ(cache.at("Harbour"), geoNamesPoint(7, 8, "Ruritania"));
  // Not known to the gazetteer, so the model's point is kept.
  EXPECT_EQ(cache.at("Hill"), (GeocodedPlace{1.0, 2.0, "Oz", "region", false, std::nullopt}));
  EXPECT_EQ(cache.at("Market"), geoNamesPoint(5, 6, "Oz"));
  EXPECT_EQ(SettingsStore(store().db()).get("places.gazetteer"), "2");

  // Once marked it never runs again.
  gazetteer_.known["Hill"] = geoNamesPoint(1, 1, "Oz");
  EXPECT_EQ(recheckGeocoded(store(), gazetteer_, [](const std::string&) {}), 0);
  // Hill still has no source although the gazetteer knows it by now, which proves that the second
  // call changed nothing.
  EXPECT_EQ(geocodedPlaces(engine().store()).at("Hill").source, std::nullopt);
}

TEST_F(GeocodingTest, TheEngineLocatorIsNeverReadyUntilTheGazetteerLands) {
  // This is the engine's own locator, not the fake one, and in this setup it has no data to answer
  // from.
  EXPECT_FALSE(placeLocator(engine()).isReady());
  SettingsStore(store().db()).set("places.geocoded", R"({"Hill":{"country":"Oz","kind":"region","miss":true}})");
  // The form that takes only the engine must wait as well, leaving no mark, so that the check can
  // still happen later.
  EXPECT_EQ(recheckGeocoded(engine()), 0);
  EXPECT_FALSE(SettingsStore(store().db()).get("places.gazetteer"));
}

}  // namespace
}  // namespace drovi
