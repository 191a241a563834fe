/*
 * Parses the cable and lane tables into StrategicPlace records. RouteTable::places() does the work
 * for both, and Cables and Lanes differ only in the text, kind and suffixes they pass in. Each
 * keeps its result in a function-local static, so a table is parsed on first use and pointers to
 * its places stay valid while the program runs. Lines that do not parse are dropped without a
 * message.
 */
#include "drovi/places/route_table.h"

#include <unicode/uchar.h>

#include <unordered_set>

#include "drovi/embedded/places_data.h"
#include "drovi/places/place_fields.h"
#include "drovi/places/places.h"
#include "drovi/platform/text.h"

namespace drovi {
namespace {

// `name` without a trailing run of white space followed by "cable", "cables" or "Cable".
std::string baseName(const std::string& name) {
  for (std::string_view word : {"cables", "cable", "Cable"}) {
    // Requires something before the word, so a name that is just "cable" stays whole.
    if (name.size() <= word.size() || name.compare(name.size() - word.size(), word.size(), word) != 0) continue;
    // Decoded to code points so that Unicode separators such as the no-break space are recognised,
    // not just ASCII blanks.
    std::u32string before = text::toUTF32(std::string_view(name).substr(0, name.size() - word.size()));
    size_t end = before.size();
    while (end > 0 && (U_GET_GC_MASK(static_cast<UChar32>(before[end - 1])) & U_GC_Z_MASK || before[end - 1] == U'\t' ||
                       before[end - 1] == U'\n' || before[end - 1] == U'\f' || before[end - 1] == U'\r')) {
      --end;
    }
    // No white space before the word means it is the tail of a longer one: "North cable" becomes
    // "North", but "Telecable" stays as it is.
    if (end == before.size()) continue;
    return text::toUTF8(std::u32string_view(before).substr(0, end));
  }
  return name;
}

}  // namespace

std::vector<StrategicPlace> RouteTable::places(std::string_view text, std::string_view kind,
                                               const std::vector<std::string>& suffixes) {
  namespace f = place_fields;
  std::vector<StrategicPlace> out;
  for (std::string_view line : f::lines(text)) {
    auto fields = f::split(text::trimmedHorizontalSpace(line), '|', false);
    if (fields.size() != 6) continue;
    std::vector<std::array<double, 2>> route;
    for (std::string_view piece : f::split(fields[5], ';', true)) {
      std::vector<double> numbers;
      for (std::string_view part : f::split(piece, ' ', true)) {
        // Parts that are not numbers are left out, and the point counts only if exactly two
        // numbers remain; a bad point is dropped without losing the line.
        if (auto value = f::number(part)) numbers.push_back(*value);
      }
      if (numbers.size() == 2) route.push_back({numbers[0], numbers[1]});
    }
    if (route.size() < 2) continue;

    StrategicPlace place;
    place.name = std::string(fields[0]);
    std::vector<std::string> aliases;
    for (std::string_view alias : f::split(fields[1], ';', true)) aliases.emplace_back(alias);
    const std::string nameKey = Places::key(place.name);
    const std::string base = baseName(place.name);
    for (const std::string& suffix : suffixes) {
      std::string generated = base + " " + suffix;
      // For "North cable" the suffix "cable" only rebuilds the name and is skipped, while "subsea
      // cable" adds "North subsea cable".
      if (Places::key(generated) != nameKey) aliases.push_back(std::move(generated));
    }
    std::unordered_set<std::string> seen;
    for (std::string& alias : aliases) {
      // The table's own aliases come first in the list, so they win over generated ones. The
      // name's key is not put in `seen`, so a table alias equal to the name is kept.
      if (seen.insert(Places::key(alias)).second) place.aliases.push_back(std::move(alias));
    }
    // Of 5 points this is index 2, of 2 points the last one. It refers into `route`, so the
    // coordinates are copied before the route is moved away.
    const auto& middle = route[route.size() / 2];
    place.lat = middle[0];
    place.lon = middle[1];
    place.kind = std::string(kind);
    place.stakes = f::stakes(fields[3]);
    place.why = std::string(fields[4]);
    place.model = std::string(fields[2]);
    place.route = std::move(route);
    out.push_back(std::move(place));
  }
  return out;
}

const std::vector<std::string>& Cables::suffixes() {
  static const std::vector<std::string> list = {"cable",          "cables",          "subsea cable",
                                                "undersea cable", "submarine cable", "power cable"};
  return list;
}

const std::vector<StrategicPlace>& Cables::places() {
  static const std::vector<StrategicPlace> list = RouteTable::places(embedded::data_cables(), "cable", suffixes());
  return list;
}

const std::vector<StrategicPlace>& Lanes::places() {
  static const std::vector<StrategicPlace> list = RouteTable::places(embedded::data_lanes(), "lane", {});
  return list;
}

}  // namespace drovi
