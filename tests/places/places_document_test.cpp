// The places document of the globe: its keys, the seats of power, and the viewer's form with
// node ids and geocoded names.
#include "drovi/places/places_document.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "drovi/places/places.h"
#include "drovi/places/route_table.h"

namespace drovi {
namespace {

const JSONValue& documentPlace(const JSONValue& document, const std::string& name) {
  for (const JSONValue& place : document["places"].arrayValue()) {
    if (place["n"].stringValue() == name) return place;
  }
  ADD_FAILURE() << "no place " << name;
  static const JSONValue none;
  return none;
}

TEST(PlacesDocument, EveryPlaceHasItsThirteenKeysInTableOrder) {
  const JSONValue document = Places::json();
  const JSONValue::Array& places = document["places"].arrayValue();
  ASSERT_EQ(places.size(), Places::all().size());
  const std::set<std::string> keys = {"n", "a", "lat", "lon", "k", "c", "why", "s", "alt", "inc", "m", "cnt", "r"};
  for (size_t i = 0; i < places.size(); ++i) {
    std::set<std::string> found;
    for (const auto& [key, value] : *places[i].objectValue()) found.insert(key);
    ASSERT_EQ(found, keys) << i;
    EXPECT_EQ(places[i]["n"].stringValue(), Places::all()[i].name);
  }
}

TEST(PlacesDocument, ValuesFollowTheTable) {
  const JSONValue document = Places::json();
  // An alias marked "=" for case-sensitive matching is listed without the mark.
  const JSONValue& fed = documentPlace(document, "Federal Reserve");
  EXPECT_EQ(fed["a"][0], JSONValue("Fed"));
  EXPECT_EQ(fed["a"][1], JSONValue("US Federal Reserve"));
  // A place without orbit, model or route has nulls there, and a count of 1.
  EXPECT_TRUE(fed["alt"].isNull());
  EXPECT_TRUE(fed["inc"].isNull());
  EXPECT_TRUE(fed["m"].isNull());
  EXPECT_TRUE(fed["r"].isNull());
  EXPECT_EQ(fed["cnt"], JSONValue(1));
  const JSONValue& starlink = documentPlace(document, "Starlink");
  EXPECT_EQ(starlink["alt"], JSONValue(550));
  EXPECT_EQ(starlink["inc"], JSONValue(53));
  EXPECT_EQ(starlink["m"], JSONValue("communications"));
  EXPECT_EQ(starlink["cnt"], JSONValue(6000));
  EXPECT_EQ(starlink["s"][0], JSONValue::array({"United States", 0.9}));
  // A cable's route flattened point after point, latitude then longitude.
  const StrategicPlace& cable = Cables::places().front();
  const JSONValue& route = documentPlace(document, cable.name)["r"];
  ASSERT_EQ(route.arrayValue().size(), cable.route.size() * 2);
  EXPECT_EQ(route[0], JSONValue(cable.route[0][0]));
  EXPECT_EQ(route[1], JSONValue(cable.route[0][1]));
}

TEST(PlacesDocument, SeatsAreTheFirstCapitalOrTheOverride) {
  const auto& seats = Places::seats();
  const StrategicPlace* brussels = Places::lookup("Brussels");
  ASSERT_NE(brussels, nullptr);
  // A seat of kind "seat" serves only as an override.
  EXPECT_EQ(seats.at("Belgium").name, "Brussels");
  EXPECT_EQ(seats.at("European Union").name, "Brussels");
  EXPECT_EQ(seats.at("Israel").name, "Knesset");
  EXPECT_EQ(seats.at("Austria").name, "Vienna");
  EXPECT_EQ(seats.at("China").name, "Beijing");
  for (const auto& [country, place] : seats) EXPECT_FALSE(country.empty());
  const JSONValue document = Places::json();
  EXPECT_EQ(document["seats"]["Belgium"], JSONValue::array({brussels->lat, brussels->lon}));
  EXPECT_EQ(document["seats"].objectValue()->size(), seats.size());
}

TEST(PlacesDocument, TheViewerAddsNodeIdsAndUsableGeocodedNames) {
  const JSONValue table =
      JSONValue::parse(R"({"places":[{"n":"ICEYE"},{"n":"Suez"},"odd"],"seats":{"France":[48.86,2.35]}})");
  std::map<std::string, GeocodedPlace> geocoded;
  geocoded["Springfield"] = GeocodedPlace{39.8, -89.64, "United States", "city", false, "GeoNames"};
  geocoded["Nowhere"] = GeocodedPlace{std::nullopt, std::nullopt, "", "not_a_place", true, std::nullopt};
  geocoded["Half"] = GeocodedPlace{10.0, std::nullopt, "France", "city", false, std::nullopt};
  geocoded["Missed"] = GeocodedPlace{1.0, 2.0, "France", "city", true, std::nullopt};
  const JSONValue viewer = Places::viewerDocument(table, {{"ICEYE", 42}}, geocoded);
  const JSONValue::Array& places = viewer["places"].arrayValue();
  ASSERT_EQ(places.size(), 4u);
  EXPECT_EQ(places[0], JSONValue::parse(R"({"n":"ICEYE","id":42})"));
  EXPECT_EQ(places[1], JSONValue::parse(R"({"n":"Suez"})"));
  EXPECT_EQ(places[2], JSONValue("odd"));
  EXPECT_EQ(places[3], JSONValue::parse(R"({"n":"Springfield","a":[],"lat":39.8,"lon":-89.64,"k":"city",
      "c":"United States","why":"Located by the geocoder","s":[],"alt":null,"inc":null,"g":true})"));
  EXPECT_EQ(viewer["seats"], table["seats"]);
  // Without a places list the viewer's list is empty and its seats null.
  const JSONValue empty = Places::viewerDocument(JSONValue::parse("{}"), {}, {});
  EXPECT_TRUE(empty["places"].arrayValue().empty());
  EXPECT_EQ(empty["places"].kind(), JSONValue::Kind::Array);
  EXPECT_TRUE(empty["seats"].isNull());
}

}  // namespace
}  // namespace drovi
