#pragma once
// The owner's favourite sources: outlets the fleet's sphere bots should check first, each
// for all spheres or for some. Kept under "sources.favourites" and published into the
// exchange folder's root as "SOURCES.md" (for people and bots) and "sources.json" (for
// programs), both written atomically. A hand-written "SOURCES.md" is read back while the
// settings hold no list. Library operations for a host application's sources screen: no
// command calls them.
//
// Thread safety: plain values and functions; the operations on the engine or the store may be
// called from any thread (the shared connection and the file system). A store or clock passed
// in is used only during the call.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "drovi/json/json_value.h"
#include "drovi/platform/clock.h"

namespace drovi {

class Engine;
class Store;

struct FavouriteSource {
  std::string id;  // a fresh upper-case UUID, made when the entry is created or parsed
  std::string name;
  std::string url;                   // as written, with or without scheme
  std::vector<std::string> spheres;  // sphere ids; empty means every sphere
  std::string note;

  bool operator==(const FavouriteSource&) const = default;

  // The host for display and counting: of the url ("https://" put in front when it has no
  // "://"), else the url itself when it does not parse or has no host; a leading "www."
  // dropped; lower case.
  std::string host() const;
  // A new entry from a typed address: trimmed; nothing when empty or holding a space, when
  // it does not parse as a web address, or when its host has no "."; "https://" put in front
  // when it has no "://". The name is made from the host's first label ("www." dropped):
  // upper case when shorter than four characters, else its first character raised.
  static std::optional<FavouriteSource> from(std::string_view address);

  // The stored form {"id", "name", "url", "spheres", "note"}.
  JSONValue json() const;
  // Nothing unless all five keys are there with the right types.
  static std::optional<FavouriteSource> fromJSON(const JSONValue& value);
};

// The two file forms of the list.
namespace FavouriteSources {

// The entries of the "- " lines (first column) of a SOURCES.md, in order, each with a fresh
// id: pieces cut at ", " and trimmed of spaces and tabs; name, address (skipped without a
// "."), then the pieces that are sphere ids or "all" in any case (sphere ids kept lower-cased,
// in order, repeats kept), then the rest joined again as the note.
std::vector<FavouriteSource> parse(std::string_view markdown);
// The ten-line header, then "- NAME, URL, SPHERES|all[, NOTE]" per entry.
std::string markdown(const std::vector<FavouriteSource>& sources);
// The "sources.json" document ("rule", "sources", "updated" at `now` in UTC, "written_by").
JSONValue json(const std::vector<FavouriteSource>& sources, TimePoint now);

}  // namespace FavouriteSources

// The stored list; else the entries of "SOURCES.md" in the exchange folder's root; else
// none. Once a list is stored, even an empty one, the file is no longer read.
std::vector<FavouriteSource> favouriteSources(Engine& engine);
// Stores the list, then writes "SOURCES.md" and "sources.json" into the exchange folder's
// root. Nothing on full success; else the message for the owner: the root is missing
// ("Saved in Drovi, but the shared folder ROOT is missing, ...") or a write failed ("Saved in
// Drovi, but the files for the bots could not be written: ..."; a failed first file leaves
// the second unwritten). Never throws.
std::optional<std::string> saveFavouriteSources(Engine& engine, const std::vector<FavouriteSource>& sources);
// For each non-empty text, the number of signals fetched in the last `days` days whose url
// or body is LIKE "%text%" (so "%" and "_" in a text act as wildcards); 0 when the count
// fails.
std::map<std::string, std::int64_t> favouriteUse(Store& store, const Clock& clock,
                                                 const std::vector<std::string>& texts, double days);

}  // namespace drovi
