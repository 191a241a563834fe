/*
 * Reads place rows into records, joins them with the cable and lane places, and answers name
 * queries through one hash map. Stored and queried names go through the same normalising function,
 * so a change there moves the index and the organisation set together. The tables are
 * function-local statics built in a chain: the index needs the joined list, which needs the parsed
 * rows. Orbital altitudes are read separately, then turned into a fixed name that is looked up
 * like any other.
 */
#include "drovi/places/places.h"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <memory>
#include <unordered_map>

#include "drovi/embedded/places_data.h"
#include "drovi/places/place_fields.h"
#include "drovi/places/place_index.h"
#include "drovi/places/route_table.h"
#include "drovi/platform/regex.h"
#include "drovi/platform/text.h"

namespace drovi::Places {

std::vector<StrategicPlace> parseTable(std::string_view text) {
  namespace f = place_fields;
  std::vector<StrategicPlace> places;
  for (std::string_view line : f::lines(text)) {
    // Empty fields are kept because columns are read by position: in "A||10|20" the empty alias
    // column still leaves the latitude at index 2.
    auto fields = f::split(text::trimmedHorizontalSpace(line), '|', false);
    if (fields.size() < 8) continue;
    auto lat = f::number(fields[2]);
    auto lon = f::number(fields[3]);
    if (!lat || !lon) continue;
    StrategicPlace place;
    place.name = std::string(fields[0]);
    for (std::string_view alias : f::split(fields[1], ';', true)) {
      // A leading "@" marks a seated organisation; front() is valid because split has dropped
      // empty pieces. A leading "=" stays on the alias until the index is built.
      if (alias.front() == '@') {
        place.organisations.emplace_back(alias.substr(1));
      } else {
        place.aliases.emplace_back(alias);
      }
    }
    place.lat = *lat;
    place.lon = *lon;
    place.kind = std::string(fields[4]);
    place.country = std::string(fields[5]);
    place.stakes = f::stakes(fields[6]);
    place.why = std::string(fields[7]);
    if (fields.size() > 8) place.altitude = f::number(fields[8]);
    if (fields.size() > 9) place.inclination = f::number(fields[9]);
    if (fields.size() > 10 && !fields[10].empty()) place.model = std::string(fields[10]);
    // A count that is present but unreadable becomes 1; a row without this column keeps the
    // member's default.
    if (fields.size() > 11) place.count = f::wholeNumber(fields[11]).value_or(1);
    places.push_back(std::move(place));
  }
  return places;
}

const std::vector<StrategicPlace>& tablePlaces() {
  static const std::vector<StrategicPlace> places = parseTable(embedded::data_places());
  return places;
}

// The rows are copied, so a pointer from lookup() is never the address of an element of
// tablePlaces(). Building the cable and lane places must not call all() or lookup(), which would
// re-enter this initialisation.
const std::vector<StrategicPlace>& all() {
  static const std::vector<StrategicPlace> places = [] {
    std::vector<StrategicPlace> out = tablePlaces();
    out.insert(out.end(), Cables::places().begin(), Cables::places().end());
    out.insert(out.end(), Lanes::places().begin(), Lanes::places().end());
    return out;
  }();
  return places;
}

namespace {

// Folds case (full Unicode case folding, no locale) and removes marks after canonical
// decomposition, recomposing what is left.
std::u32string foldedWithoutMarks(std::string_view name) {
  std::u32string out;
  bool ascii = true;
  for (char c : name) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      ascii = false;
      break;
    }
  }
  if (ascii) {
    out.reserve(name.size());
    for (char c : name) out.push_back(static_cast<char32_t>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c));
    return out;
  }
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  icu::UnicodeString folded =
      icu::UnicodeString::fromUTF8(icu::StringPiece(name.data(), static_cast<int32_t>(name.size())));
  folded.foldCase(U_FOLD_CASE_DEFAULT);
  // Checked before either normaliser is used; on failure the name comes back unfolded.
  if (U_FAILURE(status)) return text::toUTF32(name);
  icu::UnicodeString decomposed = nfd->normalize(folded, status);
  icu::UnicodeString kept;
  for (int32_t i = 0; i < decomposed.length();) {
    UChar32 c = decomposed.char32At(i);
    // Decomposition has split letters from their accents, so dropping marks turns "é" into "e".
    // Composing afterwards rejoins other split characters, such as Korean syllables.
    if ((U_GET_GC_MASK(c) & U_GC_M_MASK) == 0) kept.append(c);
    i += U16_LENGTH(c);
  }
  icu::UnicodeString composed = nfc->normalize(kept, status);
  if (U_FAILURE(status)) return text::toUTF32(name);
  std::string utf8;
  composed.toUTF8String(utf8);
  return text::toUTF32(utf8);
}

// White space as a regular expression's \s reads it: [\t\n\f\r\p{Z}].
bool isRegexSpace(char32_t c) {
  if (c == '\t' || c == '\n' || c == '\f' || c == '\r') return true;
  return (U_GET_GC_MASK(static_cast<UChar32>(c)) & U_GC_Z_MASK) != 0;
}

}  // namespace

std::string key(std::string_view name) {
  std::u32string s = foldedWithoutMarks(name);
  for (char32_t& c : s) {
    if (c == U'\u2019') c = U'\'';
  }
  size_t start = 0;
  // Case is already folded, so "THE" is caught too. The length and space tests leave "the" alone
  // and "Thebes" whole.
  if (s.size() > 3 && s.compare(0, 3, U"the") == 0 && isRegexSpace(s[3])) {
    start = 3;
    while (start < s.size() && isRegexSpace(s[start])) ++start;
  }
  std::string out;
  out.reserve(s.size());
  bool pendingSpace = false;
  for (size_t i = start; i < s.size(); ++i) {
    if (text::isWhitespaceOrNewline(s[i])) {
      // A space is only noted here and written before the next visible character, so none ends the
      // key: "The  New   York " gives "new york".
      pendingSpace = !out.empty();
      continue;
    }
    if (pendingSpace) out.push_back(' ');
    pendingSpace = false;
    text::appendUTF8(out, s[i]);
  }
  return out;
}

const std::unordered_map<std::string, const StrategicPlace*>& nameIndex() {
  static const std::unordered_map<std::string, const StrategicPlace*> index = [] {
    std::unordered_map<std::string, const StrategicPlace*> out;
    auto enter = [&](std::string_view name, const StrategicPlace& place) {
      if (!name.empty() && name.front() == '=') name.remove_prefix(1);
      // An existing entry is left alone, so loop order settles a clash: an earlier place wins even
      // if it has the name only as an alias.
      out.try_emplace(key(name), &place);
    };
    for (const StrategicPlace& place : all()) {
      enter(place.name, place);
      for (const auto& alias : place.aliases) enter(alias, place);
      for (const auto& organisation : place.organisations) enter(organisation, place);
    }
    return out;
  }();
  return index;
}

const StrategicPlace* lookup(std::string_view name) {
  const auto& index = nameIndex();
  auto it = index.find(key(name));
  return it == index.end() ? nullptr : it->second;
}

const std::unordered_set<std::string>& organisationKeys() {
  // Built apart from the index, so a name stays an organisation even where an earlier place has
  // claimed its key and lookup() returns that place.
  static const std::unordered_set<std::string> keys = [] {
    std::unordered_set<std::string> out;
    for (const StrategicPlace& place : all()) {
      for (const auto& organisation : place.organisations) out.insert(key(organisation));
    }
    return out;
  }();
  return keys;
}

bool isOrganisation(std::string_view name) { return organisationKeys().count(key(name)) > 0; }

std::optional<double> altitude(std::string_view text) {
  // Compiled once (a compile costs far more than a search).
  static const Regex patterns[] = {
      Regex("(?:altitude|orbit|orbits|orbiting|height|apogee)[^.;]{0,40}?(\\d{1,3}(?:,\\d{3})+|\\d+(?:\\.\\d+)?)"
            "\\s*-?\\s*(km|kilomet(?:er|re)s?|mi|miles?)\\b",
            {.caseInsensitive = true}),
      Regex("(\\d{1,3}(?:,\\d{3})+|\\d+(?:\\.\\d+)?)\\s*-?\\s*(km|kilomet(?:er|re)s?|mi|miles?)(?:\\s*|-)"
            "(?:high\\s+)?(?:altitude|orbit|above (?:the )?Earth|up)\\b",
            {.caseInsensitive = true}),
  };
  // Only the first match of each pattern is tried; if it is unusable or out of range, the next
  // pattern gets its turn.
  for (const Regex& pattern : patterns) {
    const std::optional<RegexMatch> match = pattern.find(text);
    if (!match || !match->has(1) || !match->has(2)) continue;
    std::string numberText(match->text(1));
    const std::string_view unit = match->text(2);
    std::erase(numberText, ',');
    auto value = place_fields::number(numberText);
    if (!value) continue;
    double km = *value;
    if (unit.size() >= 2 && (unit[0] == 'm' || unit[0] == 'M') && (unit[1] == 'i' || unit[1] == 'I')) km *= 1.609;
    // The range applies after conversion: "60 miles up" gives 96.54 km and passes, while 45 miles
    // gives about 72.4 km and does not.
    if (km >= 80 && km <= 2'000'000) return km;
  }
  return std::nullopt;
}

// Upper bounds are exclusive: 550 is low Earth orbit, 35,786 geostationary, and exactly 1,000,000
// falls to the last name. The result is null if the tables lack that name.
const StrategicPlace* regime(double altitude) {
  const char* name = altitude < 350         ? "Very low Earth orbit"
                     : altitude < 2000      ? "Low Earth orbit"
                     : altitude < 35500     ? "Medium Earth orbit"
                     : altitude < 36100     ? "Geostationary orbit"
                     : altitude < 200000    ? "Highly elliptical orbit"
                     : altitude < 1'000'000 ? "Cislunar space"
                                            : "Lagrange point";
  return lookup(name);
}

}  // namespace drovi::Places
