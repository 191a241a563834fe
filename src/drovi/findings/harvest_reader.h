#pragma once
// The harvest folder reader: outside agents (the Sentrel fleet above all) drop their findings
// as files below the exchange folder's harvest folder, and every ingest pass reads the whole
// tree again. Files are never moved, rewritten or deleted, and nothing remembers which were
// read: a finding's signal URL ("harvest://" + the file's path below the folder, and "#" +
// the item's position for a JSON item) keeps it from being stored twice.
//
// What is read:
// - every file at any depth below the resolved harvest folder, in ascending order of its
//   relative path (components joined by "/"); a path with a component beginning with ".",
//   or one that is not valid UTF-8, is left out;
// - a symbolic link to a file only when the file it resolves to lies inside the folder; a
//   linked folder is never descended;
// - ".json" (in any letter case): a document of findings; ".md" and ".txt": one finding;
//   anything else is ignored;
// - a file of more than 4,999,999 bytes is ignored: its size is checked before reading,
//   and no more than 5,000,000 bytes of it are ever read.
// The JSON document is an object with "sphere", "items" and "mood", or an array of items.
// An item needs a non-empty string "title"; "summary" starts its body, after which come the
// markers " How to check: " + "check" (an idea, kind "idea" or "lead" in any case, with a
// hint), " Outlet: " + the lean + "." ("lean", else "outlet": mainstream or alternative) and
// " Source: " + "url" (beginning with "http"). The summary is cut so that it and its markers
// fit the 4,000 characters of a stored body, so the markers that later readers look for are
// never cut away. A Markdown or text file's first non-blank line is its title ("#", spaces
// and tabs trimmed) and the lines after it, joined by spaces, its body (4,000 characters).
//
// Failures: nothing here throws but a damaged database file. A JSON file that does not parse
// (broken, or nested past the JSON reader's depth limit) is passed over and named in the
// pass's `skipped`, which ingestHarvest logs; unreadable, oversized and title-less files are
// passed over in silence.
//
// Thread safety: readHarvestFolder is pure but for the file system; ingestHarvest runs once
// per ingest pass on the caller's thread.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "drovi/findings/crowd_mood.h"
#include "drovi/graph/finding_tags.h"
#include "drovi/platform/clock.h"
#include "drovi/records/signal.h"

namespace drovi {

class Engine;

namespace harvest {

// A file of more bytes than this is not read.
inline constexpr std::uintmax_t kLargestFile = 4'999'999;
// The characters a stored signal body keeps (SignalStore::insertSignals cuts there).
inline constexpr std::size_t kBodyCharacters = 4'000;

// One finding: its signal and what its theme tags are worked out from.
struct Finding {
  NewSignal signal;
  std::string tagText;               // beside the title: a JSON item's summary, a text file's whole body
  std::optional<std::string> theme;  // a JSON item's "theme"
};

// What one pass over the folder collects, in file order.
struct Pass {
  std::vector<Finding> findings;
  std::vector<XMood> moods;                  // the X-mood reports of the JSON documents
  std::map<std::string, std::string> ideas;  // signal URL -> check hint, one per lead idea
  // The JSON files passed over because they are not JSON the reader takes (broken, or nested
  // past its depth limit): "RELATIVE PATH: the parser's reason", in file order.
  std::vector<std::string> skipped;
};

// The finding's theme tags (FindingTags::tags of its title, tag text and theme).
std::vector<FindingTag> tags(const Finding& finding);

// The sphere a relative path names: the lower-cased path split at "/", "-", "_", "." and
// spaces, the first piece that is a sphere id; empty when none is.
std::string folderSphere(std::string_view relativePath);

// The body of a JSON item: the summary and the markers, the summary cut so that the whole
// fits kBodyCharacters (the check hint too when the outlet and source markers alone leave no
// room for all of it). Markers that cannot fit even alone are written whole.
std::string itemBody(std::string_view summary, std::string_view checkMarker, std::string_view outletMarker,
                     std::string_view sourceMarker);

// Which of these signal URLs are stored already.
using StoredURLs = std::function<std::unordered_set<std::string>(std::span<const std::string> urls)>;

// Reads the tree below `folder` as described above; `now` dates the findings without a
// publication date (and the X moods of a file whose modification time cannot be read).
// With `stored`, a finding whose URL is stored already is left out of the findings (a text
// file is then not even read), while its idea and the file's X moods are still collected.
// Nothing when the folder cannot be listed (it does not exist, or is no folder).
std::optional<Pass> readFolder(const std::filesystem::path& folder, TimePoint now, const StoredURLs& stored = {});

}  // namespace harvest

// One harvest pass: reads the harvest folder of the settings (harvestFolder, "~" expanded),
// logs "Harvest folder: skipped PATH: REASON" for each JSON file passed over, stores the
// findings in one transaction ("Harvest folder: N new findings" when N > 0), then
// the theme tags of those not stored before (a finding read again is neither offered to the
// store nor tagged again, which keeps a second pass over a large tree cheap), then the X moods (findings/mood_block.h),
// then hands the ideas to the leads, which also sweep recent community signals for claims ("Leads to check: N new" when
// N > 0). Returns the number of signals newly stored; 0, with nothing stored, tagged,
// recorded or refreshed, when the folder cannot be listed.
std::int64_t ingestHarvest(Engine& engine);

}  // namespace drovi
