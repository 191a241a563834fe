/*
 * Keeps the favourite sources as a JSON list in the settings and republishes that list as a
 * Markdown and a JSON file in the exchange folder's root. Saving writes the setting first and then
 * both files. Loading goes to the setting first and parses the Markdown only when no usable list
 * is stored; the JSON file is never read back here. Entries parsed from Markdown get new ids on
 * every load, so an id stays the same between loads only once the list has been saved.
 */
#include "drovi/findings/favourite_sources.h"

#include <filesystem>
#include <system_error>

#include "drovi/database/findings_store.h"
#include "drovi/database/settings_store.h"
#include "drovi/database/store.h"
#include "drovi/engine/engine.h"
#include "drovi/engine/exchange.h"
#include "drovi/intake/search.h"
#include "drovi/json/json_value.h"
#include "drovi/net/url_host.h"
#include "drovi/platform/clock.h"
#include "drovi/platform/files.h"
#include "drovi/platform/text.h"
#include "drovi/platform/time.h"
#include "drovi/platform/uuid.h"
#include "drovi/records/spheres.h"

namespace drovi {

namespace {

// Loading and saving share this key; under another key an already stored list would no longer be
// found and loading would fall back to the Markdown file.
constexpr const char* kFavouritesKey = "sources.favourites";
constexpr const char* kMarkdownFile = "SOURCES.md";
constexpr const char* kJSONFile = "sources.json";

// No line in here may begin with "- ", since parse() takes such a line for an entry and would read
// part of the header as a source.
constexpr std::string_view kHeader =
    "# Drovi favourite sources\n"
    "\n"
    "Written by Drovi from the Favourite sources panel on its Sources screen; edit the list there, not here.\n"
    "The same list, machine-readable, is in sources.json.\n"
    "\n"
    "Sphere bots read this at the start of every run and check these sources first for anything in their sphere.\n"
    "Same rules as everything else: say only what a source supports, give the URL, report claims as claims,\n"
    "label each item mainstream or alternative. Being on this list means \"check first\", not \"trust\".\n"
    "One line each: name, address, spheres (\"all\" for every sphere), a short note.\n"
    "\n";

std::string withScheme(std::string_view url) {
  return url.find("://") == std::string_view::npos ? "https://" + std::string(url) : std::string(url);
}

// `text` cut at every occurrence of `separator`.
std::vector<std::string> pieces(std::string_view text, std::string_view separator) {
  // Empty pieces are kept: "a, , b" cut at ", " gives "a", "" and "b". The separator must not be
  // empty, or `begin` would never advance and the loop would not end.
  std::vector<std::string> parts;
  std::size_t begin = 0;
  while (true) {
    const std::size_t at = text.find(separator, begin);
    if (at == std::string_view::npos) {
      parts.emplace_back(text.substr(begin));
      return parts;
    }
    parts.emplace_back(text.substr(begin, at - begin));
    begin = at + separator.size();
  }
}

// The comparison is exact, so parse() lower-cases a piece before asking.
bool isSphereID(std::string_view id) {
  for (const Sphere& sphere : Spheres::all()) {
    if (sphere.id == id) return true;
  }
  return false;
}

JSONValue textArray(const std::vector<std::string>& texts) {
  JSONValue::Array array;
  for (const std::string& text : texts) array.emplace_back(text);
  return JSONValue(std::move(array));
}

// All or nothing: one element that does not decode discards the whole list. An empty array is a
// valid, empty list and differs from no result, which sends the caller on to the Markdown file.
std::optional<std::vector<FavouriteSource>> decodeList(const std::string& stored) {
  JSONValue value;
  try {
    value = JSONValue::parse(stored);
  } catch (const JSONParseError&) {
    return std::nullopt;
  }
  if (value.kind() != JSONValue::Kind::Array) return std::nullopt;
  std::vector<FavouriteSource> sources;
  for (const JSONValue& element : value.arrayValue()) {
    std::optional<FavouriteSource> source = FavouriteSource::fromJSON(element);
    if (!source) return std::nullopt;
    sources.push_back(std::move(*source));
  }
  return sources;
}

}  // namespace

std::string FavouriteSource::host() const {
  std::string host = addressHost(withScheme(url)).value_or(url);
  if (host.starts_with("www.")) host.erase(0, 4);
  return text::lowercased(host);
}

std::optional<FavouriteSource> FavouriteSource::from(std::string_view address) {
  const std::string trimmed = text::trimmed(address);
  if (trimmed.empty() || trimmed.find(' ') != std::string::npos) return std::nullopt;
  const std::string url = withScheme(trimmed);
  std::optional<std::string> host = addressHost(url);
  if (!host || host->find('.') == std::string::npos) return std::nullopt;
  if (host->starts_with("www.")) host->erase(0, 4);
  std::string label;
  // Takes the first label that is not empty, so a leading dot in the host does not produce an
  // empty name.
  for (std::string& piece : pieces(*host, ".")) {
    if (!piece.empty()) {
      label = std::move(piece);
      break;
    }
  }
  std::string name;
  // Short labels are treated as abbreviations: "abc.example.org" gives "ABC", while "example.org"
  // gives "Example".
  if (text::characterCount(label) < 4) {
    name = text::uppercased(label);
  } else {
    const std::string first = text::prefixCharacters(label, 1);
    // `first.size()` counts bytes, so a first character of several bytes is replaced whole and not
    // cut in the middle.
    name = text::uppercased(first) + label.substr(first.size());
  }
  return FavouriteSource{newUUID(), name, url, {}, ""};
}

JSONValue FavouriteSource::json() const {
  return JSONValue::object({{"id", id}, {"name", name}, {"url", url}, {"spheres", textArray(spheres)}, {"note", note}});
}

std::optional<FavouriteSource> FavouriteSource::fromJSON(const JSONValue& value) {
  std::optional<std::string> id = value["id"].stringValue();
  std::optional<std::string> name = value["name"].stringValue();
  std::optional<std::string> url = value["url"].stringValue();
  std::optional<std::string> note = value["note"].stringValue();
  const JSONValue& list = value["spheres"];
  // Must come before the moves below, which dereference all four optionals.
  if (!id || !name || !url || !note || list.kind() != JSONValue::Kind::Array) return std::nullopt;
  FavouriteSource source{std::move(*id), std::move(*name), std::move(*url), {}, std::move(*note)};
  // Sphere ids are not checked against the known spheres here, unlike in parse(), so an unknown id
  // is loaded unchanged.
  for (const JSONValue& element : list.arrayValue()) {
    std::optional<std::string> sphere = element.stringValue();
    if (!sphere) return std::nullopt;
    source.spheres.push_back(std::move(*sphere));
  }
  return source;
}

namespace FavouriteSources {

std::vector<FavouriteSource> parse(std::string_view markdown) {
  std::vector<FavouriteSource> sources;
  for (const std::string& line : pieces(markdown, "\n")) {
    if (!line.starts_with("- ")) continue;
    std::vector<std::string> parts = pieces(std::string_view(line).substr(2), ", ");
    for (std::string& part : parts) part = std::string(text::trimmedSpacesAndTabs(part));
    if (parts.size() < 2 || parts[1].find('.') == std::string::npos) continue;
    FavouriteSource source{newUUID(), parts[0], parts[1], {}, ""};
    // The first piece that is neither "all" nor a sphere id ends the spheres, and everything from
    // there on is note. "- Example, example.org, all, quick, but brief" leaves `next` at 3 and
    // gives the note "quick, but brief" with no spheres listed.
    std::size_t next = 2;
    for (; next < parts.size(); ++next) {
      const std::string lowered = text::lowercased(parts[next]);
      if (lowered == "all") continue;
      if (!isSphereID(lowered)) break;
      source.spheres.push_back(lowered);
    }
    // When every piece was used up, `next` equals the size, the range is empty and so is the note.
    std::vector<std::string> note(parts.begin() + static_cast<std::ptrdiff_t>(next), parts.end());
    source.note = text::joined(note, ", ");
    sources.push_back(std::move(source));
  }
  return sources;
}

std::string markdown(const std::vector<FavouriteSource>& sources) {
  std::string text(kHeader);
  for (const FavouriteSource& source : sources) {
    text += "- " + source.name + ", " + source.url + ", ";
    // The sphere slot is always filled; without "all", a note starting with a sphere id would be
    // read back as a sphere.
    text += source.spheres.empty() ? std::string("all") : text::joined(source.spheres, ", ");
    if (!source.note.empty()) text += ", " + source.note;
    text += "\n";
  }
  return text;
}

JSONValue json(const std::vector<FavouriteSource>& sources, TimePoint now) {
  JSONValue::Array list;
  for (const FavouriteSource& source : sources) {
    // Carries the derived host but not the id, and spells out an empty sphere list as "all", so a
    // program needs no rule for the empty case.
    list.push_back(JSONValue::object({
        {"host", source.host()},
        {"name", source.name},
        {"note", source.note},
        {"spheres", source.spheres.empty() ? JSONValue::array({"all"}) : textArray(source.spheres)},
        {"url", source.url},
    }));
  }
  return JSONValue::object({
      {"rule", "check these first for the listed spheres; the usual fact and claim rules still apply"},
      {"sources", JSONValue(std::move(list))},
      {"updated", dates::formatDate(now, "yyyy-MM-dd'T'HH:mm:ss'Z'", "UTC")},
      {"written_by", "Drovi"},
  });
}

}  // namespace FavouriteSources

std::vector<FavouriteSource> favouriteSources(Engine& engine) {
  if (const std::optional<std::string> stored = SettingsStore(engine.store().db()).get(kFavouritesKey)) {
    // A stored value that does not decode is treated like a missing one and falls through to the
    // file.
    if (std::optional<std::vector<FavouriteSource>> sources = decodeList(*stored)) return std::move(*sources);
  }
  const std::filesystem::path file = exchange(engine).root / kMarkdownFile;
  std::string text;
  try {
    text = files::readFile(file);
  } catch (const std::filesystem::filesystem_error&) {
    // A missing or unreadable file means an empty list, not an error.
    return {};
  }
  if (!text::isValidUTF8(text)) return {};  // not UTF-8 text: read as no file
  return FavouriteSources::parse(text);
}

std::optional<std::string> saveFavouriteSources(Engine& engine, const std::vector<FavouriteSource>& sources) {
  JSONValue::Array list;
  for (const FavouriteSource& source : sources) list.push_back(source.json());
  // Stored before any file is touched, so both messages below can truthfully begin with "Saved in
  // Drovi".
  SettingsStore(engine.store().db()).set(kFavouritesKey, JSONValue(std::move(list)).text());

  const std::filesystem::path root = exchange(engine).root;
  std::error_code error;
  // The error_code form does not throw; a folder that cannot be examined counts as missing, and it
  // is not created here.
  if (!std::filesystem::exists(root, error)) {
    return "Saved in Drovi, but the shared folder " + root.string() +
           " is missing, so the bots cannot see it. Create it in Settings > Setup, or set the right folder in "
           "Settings > Sweep > Harvesting.";
  }
  try {
    files::writeAtomically(root / kMarkdownFile, FavouriteSources::markdown(sources));
    files::writeAtomically(root / kJSONFile, FavouriteSources::json(sources, engine.clock().now()).text(true));
  } catch (const std::filesystem::filesystem_error& failure) {
    return std::string("Saved in Drovi, but the files for the bots could not be written: ") + failure.what();
  }
  return std::nullopt;
}

std::map<std::string, std::int64_t> favouriteUse(Store& store, const Clock& clock,
                                                 const std::vector<std::string>& texts, double days) {
  // `days` may be fractional: 0.5 reaches back twelve hours.
  const TimePoint since = clock.now() - days * kSecondsPerDay;
  std::map<std::string, std::int64_t> uses;
  FindingsStore findings(store.db());
  for (const std::string& text : texts) {
    // An empty text would become the pattern "%%", which matches everything; it gets no entry in
    // the result at all.
    if (text.empty()) continue;
    // A text given twice is counted twice but keeps a single entry, so the result can be smaller
    // than the input.
    uses[text] = findings.signalsMentioning("%" + text + "%", since);
  }
  return uses;
}

}  // namespace drovi
