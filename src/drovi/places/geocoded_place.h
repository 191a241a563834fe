#pragma once
// A place name located, or refused, by the offline gazetteer or by a model, and the narrow
// view of the gazetteer that the geocoder needs. The gazetteer implements `PlaceLocator`;
// tests of the geocoder give it a fake.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace drovi {

struct GeocodedPlace {
  // Decimal degrees, north and east positive; absent for a miss.
  std::optional<double> lat;
  std::optional<double> lon;
  // The country the place lies in, as its source names it (may be empty).
  std::string country;
  // What kind of place it is; the gazetteer always answers "city".
  std::string kind;
  // True when the name is not a place or could not be placed.
  bool miss = false;
  // Who placed it: "GeoNames" for the gazetteer; absent for a model's answer.
  std::optional<std::string> source;

  friend bool operator==(const GeocodedPlace&, const GeocodedPlace&) = default;
};

// Answers a place name with a point, or with nothing. Implementations are safe to call from
// several threads at once and never throw.
class PlaceLocator {
 public:
  virtual ~PlaceLocator() = default;
  // Whether the lookup is usable now (opening its database on first use).
  virtual bool isReady() const = 0;
  // `countries` names the states the caller knows the place to be near; may be empty.
  virtual std::optional<GeocodedPlace> locate(std::string_view name,
                                              const std::vector<std::string>& countries) const = 0;
};

}  // namespace drovi
