// Reading places, datelines, speakers and organisations in free text.
#include <algorithm>
#include <unordered_map>

#include "drovi/places/name_patterns.h"
#include "drovi/places/places.h"
#include "drovi/platform/regex.h"
#include "drovi/platform/text.h"

namespace drovi::Places {
namespace {

// A run of capitals at the very start of a story, ended by a comma, a parenthesis, a dash
// or a spaced hyphen: "KYIV, Ukraine (Reuters) -", "UNITED NATIONS —".
const StrategicPlace* datelinePlace(std::string_view text) {
  // The lazy run stops at the earliest ending it can, but needs three characters before it. The
  // ending is part of the match, which is why both ends are trimmed below.
  static const Regex pattern("^\\s*([A-Z][A-Z .,'\\-]{2,40}?)\\s*(?:,|\\(|\u2014|\u2013| - )");
  const std::optional<RegexMatch> match = pattern.find(text::prefixCharacters(text, 60));
  if (!match) return nullptr;
  const std::string_view matched = match->text();
  std::u32string cps = text::toUTF32(matched);
  auto trimmed = [](char32_t c) {
    return c == U' ' || c == U',' || c == U'(' || c == U'\u2014' || c == U'\u2013' || c == U'-';
  };
  size_t begin = 0;
  size_t end = cps.size();
  while (begin < end && trimmed(cps[begin])) ++begin;
  while (end > begin && trimmed(cps[end - 1])) --end;
  std::u32string_view name = std::u32string_view(cps).substr(begin, end - begin);
  // A short name can carry the run past its comma: "AB, CDE (" matches as a whole, and this cut
  // leaves "AB".
  name = name.substr(0, name.find(U','));
  return lookup(text::toUTF8(name));
}

}  // namespace

std::vector<Mention> mentions(std::string_view text) {
  std::vector<Mention> tally;
  // Counts are grouped by the place's own name, so its aliases add to one entry. The map holds
  // positions in the tally, which stay right while the vector grows.
  std::unordered_map<std::string_view, size_t> slot;
  for (NamePattern pattern : {NamePattern::places, NamePattern::placesCaseSensitive}) {
    for (const NameMatch& match : findNames(pattern, text)) {
      const StrategicPlace* place = lookup(match.name);
      if (place == nullptr) continue;
      auto [it, added] = slot.try_emplace(place->name, tally.size());
      if (added) tally.push_back({place, 0});
      ++tally[it->second].count;
    }
  }
  // Equal counts keep the order in which the two passes first met them.
  std::stable_sort(tally.begin(), tally.end(), [](const Mention& a, const Mention& b) { return a.count > b.count; });
  return tally;
}

const StrategicPlace* origin(std::string_view text) {
  if (const StrategicPlace* place = datelinePlace(text)) return place;
  for (const NameMatch& match : findNames(NamePattern::speakers, text)) {
    const StrategicPlace* place = lookup(match.name);
    if (place == nullptr) continue;
    // The test is on the matched name as well as the place: an organisation's name counts even
    // when its seat is no seat of power. Other matches are passed over and the search goes on.
    if (place->isSeatOfPower() || isOrganisation(match.name)) return place;
  }
  return nullptr;
}

std::vector<const StrategicPlace*> organisations(std::string_view text) {
  std::vector<const StrategicPlace*> out;
  for (const NameMatch& match : findNames(NamePattern::organisations, text)) {
    // Nothing is merged here, unlike in mentions(): two names seated at one place add it twice.
    if (const StrategicPlace* place = lookup(match.name)) out.push_back(place);
  }
  return out;
}

}  // namespace drovi::Places
