// The geocoding request (the crowd-mood requests are in findings/mood_prompts.cpp).

#include <string>

#include "drovi/json/schema.h"
#include "drovi/panel/prompts.h"
#include "drovi/panel/prompts_support.h"
#include "drovi/platform/text.h"

namespace drovi::Prompts {

namespace {

using namespace prompts_detail;

// The "not_a_place" value must stay among the kinds in geocode()'s schema, because it is the
// model's way to reject a name. The schema still lists coordinates for such an entry, so kind has
// to be read before lat and lon are used.
constexpr const char* kGeocodeSystem =
    "You are a geocoder. For each place name, give the latitude and longitude of its centre in "
    "decimal degrees (north and east positive), the country it is in, and what kind of place it is. "
    "The headline beside each name shows which place is meant when a name is shared (\"Portland\" in "
    "a story about Oregon). For a region, give its middle. Use \"not_a_place\" for anything that is "
    "not a location on Earth (a company, a concept, \"global\"). Give confidence from 0 to 1, and "
    "below 0.5 when you are unsure which place is meant. Answer from what you know; do not invent "
    "precision.";

constexpr std::size_t kContextShown = 120;

}  // namespace

// Prints each name with its context, so that a shared name can be told apart, and asks for the
// number back in n. The caller must keep the list in the same order to match replies to names.
LLMRequest geocode(const std::vector<PlaceMention>& places) {
  std::string prompt = "PLACES\n";
  for (std::size_t i = 0; i < places.size(); ++i) {
    // The context is shortened because it serves to identify the place; the name itself is printed
    // whole.
    prompt +=
        itemNumber(i) + places[i].name + " (in: " + text::prefixCharacters(places[i].context, kContextShown) + ")\n";
  }
  prompt += "\nRefer to places by the number in square brackets.";
  JSONValue schema =
      listOf("places", {
                           {"n", Schema::integer("Number of the place.")},
                           {"lat", Schema::number("")},
                           {"lon", Schema::number("")},
                           {"country", Schema::string("")},
                           {"kind", Schema::string("", {"city", "region", "province", "island", "sea", "landmark",
                                                        "base", "industrial", "other", "not_a_place"})},
                           {"confidence", Schema::number("")},
                       });
  return request(kGeocodeSystem, std::move(prompt), "geocode", std::move(schema), Effort::Low, 3000, "geocode");
}

}  // namespace drovi::Prompts
