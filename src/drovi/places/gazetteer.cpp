/*
 * Turns GeoNames' text files into a SQLite file of towns and answers place names from it. Data
 * flows from ensure, which downloads and unpacks, to build, which makes lookup maps of the country
 * and province texts, and on to writeGazetteer, which fills a side file that build then renames
 * into place. Lookups go the other way: locate and isReady both ask database for the one shared
 * connection, which lock_ guards. The two sides meet in Places::key. Names are stored under that
 * normal form and searched by it, so a change to the key function leaves stored names unmatched
 * until the file is rebuilt.
 */
#include "drovi/places/gazetteer.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <exception>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "drovi/database/database_errors.h"
#include "drovi/database/gazetteer_store.h"
#include "drovi/database/sqlite_db.h"
#include "drovi/net/http.h"
#include "drovi/net/service_address.h"
#include "drovi/places/places.h"
#include "drovi/platform/files.h"
#include "drovi/platform/numbers.h"
#include "drovi/platform/process.h"
#include "drovi/platform/text.h"

namespace drovi {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMiB = std::size_t{1} << 20;
constexpr double kConnectTimeout = 10;
constexpr double kIdleTimeout = 60;
// Hands each non-empty line of `text` to `visit`. Lines end at every line-break character:
// LF, VT, FF, CR, NEL (U+0085), LS (U+2028), PS (U+2029).
template <class Visit>
void forEachLine(std::string_view text, Visit&& visit) {
  size_t start = 0;
  size_t i = 0;
  const size_t n = text.size();
  while (i < n) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    size_t breakLength = 0;
    if (c == '\n' || c == '\v' || c == '\f' || c == '\r') {
      breakLength = 1;
    } else if (c == 0xC2 && i + 1 < n && static_cast<unsigned char>(text[i + 1]) == 0x85) {
      breakLength = 2;
    } else if (c == 0xE2 && i + 2 < n && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(text[i + 2]) == 0xA8 || static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
      breakLength = 3;
    }
    if (breakLength == 0) {
      ++i;
      continue;
    }
    // An empty stretch is skipped, which is also how CR LF works: CR ends the line, and LF then
    // finds i equal to start and yields nothing. Callers may therefore read line.front() without a
    // check.
    if (i > start) visit(text.substr(start, i - start));
    i += breakLength;
    start = i;
  }
  // The last line may lack a break, so what remains after the loop is handed over too.
  if (n > start) visit(text.substr(start));
}

// The tab-separated fields of a line, empty ones kept.
void splitFields(std::string_view line, std::vector<std::string_view>& fields) {
  // The vector is reused from line to line, and its views point into the caller's text. "a\t\tb"
  // gives "a", "" and "b", so a column keeps its index even when the ones before it are empty.
  fields.clear();
  size_t start = 0;
  while (true) {
    const size_t tab = line.find('\t', start);
    if (tab == std::string_view::npos) {
      fields.push_back(line.substr(start));
      return;
    }
    fields.push_back(line.substr(start, tab - start));
    start = tab + 1;
  }
}

std::optional<std::int64_t> decimalInteger(std::string_view text) { return parseNumber<std::int64_t>(text); }

std::optional<double> decimalNumber(std::string_view text) {
  // Fixed notation only: coordinates are plain decimals, and exponents are not part of the
  // accepted format.
  return parseNumber<double>(text, {.format = std::chars_format::fixed});
}

// An alternate name worth a key: at least 4 characters, not all capitals (nor in a script
// without letter case), no digit, Latin letters only (U+0000-U+024F, U+1E00-U+1EFF).
bool isUsableAlternate(std::string_view name) {
  const std::u32string wide = text::toUTF32(name);
  bool asciiLower = false;
  for (char32_t c : wide) {
    if (!((c <= 0x024F) || (c >= 0x1E00 && c <= 0x1EFF))) return false;
    if (c >= U'0' && c <= U'9') return false;
    if (c >= U'a' && c <= U'z') asciiLower = true;
  }
  // Within these ranges there are no combining marks, so every scalar is one character.
  if (wide.size() < 4) return false;
  // One ASCII small letter settles the question without the cost of a case conversion. Otherwise
  // the name must change when put in capitals, which finds small letters beyond ASCII and turns
  // away codes such as "LHR" that are long enough to pass the length test, for example "EGLL".
  if (asciiLower) return true;
  return text::uppercased(name) != name;
}

// Three decimals of a degree, about 110 metres of latitude: 48.85341 becomes 48.853.
double rounded3(double value) { return std::round(value * 1000) / 1000; }

void removeQuietly(const fs::path& path) {
  // The error_code overload reports through its argument instead of throwing, so this can be
  // called from a catch block without replacing the error being handled.
  std::error_code ignored;
  fs::remove(path, ignored);
}

// Whether the item at `path` itself is a regular file: a symbolic link there is not followed,
// nor a pipe waited on; either counts as no file, and what the gazetteer writes next is
// renamed over it.
bool regularFileThere(const fs::path& path) {
  std::error_code error;
  // A status that cannot be read is not that of a regular file, so an error gives false just as a
  // missing file does.
  return fs::is_regular_file(fs::symlink_status(path, error));
}

// The whole content of the downloaded file at `path`, read as a file the program keeps
// (files.h); throws filesystem_error when it cannot be.
std::string readDownload(const fs::path& path) {
  files::RegularFile opened = files::openRegularFile(path, files::OpenFor::reading);
  std::error_code error = opened.error;
  std::string bytes;
  if (opened.outcome == files::RegularFile::Outcome::opened) {
    bytes.resize(static_cast<std::size_t>(opened.size));
    error = files::readAt(opened.file, bytes.data(), bytes.size(), 0);
  }
  if (error) throw fs::filesystem_error("Cannot read file", path, error);
  return bytes;
}

// SQLite keeps its write-ahead log and shared memory beside the database under these suffixes.
// They have to go with it, since a log left over from an earlier file could be taken for that of a
// new file with the same name.
void removeWithCompanions(const std::string& path) {
  removeQuietly(path);
  removeQuietly(path + "-wal");
  removeQuietly(path + "-shm");
}

// The body of a GET with status 200, or none.
std::optional<std::string> fetch(const std::string& url, std::size_t maxBytes, const std::stop_token& stop,
                                 const HTTPOptions& pass) {
  try {
    HTTPRequest request;
    request.url = url;
    request.timeoutSeconds = kIdleTimeout;
    request.connectTimeoutSeconds = kConnectTimeout;
    HTTPOptions options;
    // The caller sets the size bound for each file. Only the hosts and the announcer are taken
    // over from `pass`; its other settings have no effect here.
    options.maxBodyBytes = maxBytes;
    options.stop = stop;
    options.hosts = pass.hosts;
    options.announce = pass.announce;
    HTTPResponse response = HTTP::exchange(request, options);
    if (response.status != 200) return std::nullopt;
    return std::move(response.body);
  } catch (const TransportError&) {
    return std::nullopt;
  }
}

// Writes the towns and their names, the areas and the meta rows into a new file at
// `building`, in one transaction, and checkpoints it so that the one file is complete.
void writeGazetteer(const std::string& building, std::string_view towns,
                    const std::unordered_map<std::string, std::string>& countryOf,
                    const std::unordered_map<std::string, std::string>& provinceOf,
                    const std::map<std::string, std::string>& areas, const std::stop_token& stop,
                    const std::function<void(std::stop_token)>& observer) {
  auto db = std::make_unique<SQLiteDB>(building);
  GazetteerStore store(*db);
  store.makeLayout();
  // Everything up to markBuilt is one transaction, so an exception from inside, BuildStopped
  // included, leaves no half-filled tables committed.
  db->transaction([&] {
    constexpr std::size_t kTownBatchValues = GazetteerStore::kTownsPerInsert * GazetteerStore::kTownValues;
    constexpr std::size_t kNameBatchValues = GazetteerStore::kNamesPerInsert * GazetteerStore::kNameValues;
    std::vector<SQLParam> townRows;
    std::vector<SQLParam> nameRows;
    townRows.reserve(kTownBatchValues);
    nameRows.reserve(kNameBatchValues * 2);
    auto flush = [&](bool force) {
      // flush runs after each town, so the batch is met exactly at its full size, never overshot.
      // With `force` a shorter last batch is written as well.
      if (townRows.size() >= kTownBatchValues || (force && !townRows.empty())) {
        store.insertTowns(SQLArgs(townRows));
        townRows.clear();
        if (observer) observer(stop);
        // The only place where a running build notices a stop, hence at most one batch of towns
        // late. The observer runs just before it, so a stop requested there takes effect at once.
        if (stop.stop_requested()) throw Gazetteer::BuildStopped();
      }
      // Names go in inserts of exactly a batch; the rest waits for the next flush.
      std::size_t done = 0;
      // One town can add many names, so several full batches may be waiting after a single line.
      // `done` counts the values already written, and they are erased together at the end rather
      // than after each insert.
      while (nameRows.size() - done >= kNameBatchValues) {
        store.insertNames(SQLArgs(nameRows.data() + done, kNameBatchValues));
        done += kNameBatchValues;
      }
      if (force && nameRows.size() > done) {
        store.insertNames(SQLArgs(nameRows.data() + done, nameRows.size() - done));
        done = nameRows.size();
      }
      nameRows.erase(nameRows.begin(), nameRows.begin() + static_cast<std::ptrdiff_t>(done));
    };

    std::vector<std::string_view> fields;
    std::vector<std::string> keys;
    std::string provinceCode;
    forEachLine(towns, [&](std::string_view line) {
      splitFields(line, fields);
      // The population in column 14 is the last one read, so a line needs at least 15 fields.
      // Shorter lines are passed over, as are those whose id or coordinates cannot be read.
      if (fields.size() < 15) return;
      const std::optional<std::int64_t> id = decimalInteger(fields[0]);
      const std::optional<double> lat = decimalNumber(fields[4]);
      const std::optional<double> lon = decimalNumber(fields[5]);
      if (!id || !lat || !lon) return;
      const std::string code(fields[8]);
      const auto country = countryOf.find(code);
      // Provinces are keyed by country code, a dot and the province code, as in the province file:
      // "US" and "IL" make "US.IL".
      provinceCode.assign(code).append(".").append(fields[10]);
      const auto province = provinceOf.find(provinceCode);
      // These seven values form one row, and their order and number must agree with insertTowns
      // and kTownValues. A country code without a name is stored as the code itself, an unknown
      // province as an empty text, and an unreadable population as 0, which ranks the town lowest
      // in locate's size tests.
      townRows.emplace_back(*id);
      townRows.emplace_back(fields[1]);
      townRows.emplace_back(*lat);
      townRows.emplace_back(*lon);
      townRows.emplace_back(country == countryOf.end() ? code : country->second);
      townRows.emplace_back(province == provinceOf.end() ? std::string() : province->second);
      townRows.emplace_back(decimalInteger(fields[14]).value_or(0));

      keys.clear();
      // Keeps the keys of one town distinct, since its name, its ASCII name and its alternates
      // often share a normal form. The list is short enough for a linear search.
      auto addKey = [&](std::string key) {
        if (key.empty()) return;
        for (const std::string& known : keys) {
          if (known == key) return;
        }
        keys.push_back(std::move(key));
      };
      // The two main names are added without the isUsableAlternate test, so a town with a short
      // name such as "Ulm" can still be found. Only the alternates, split at commas below, have to
      // pass it.
      addKey(Places::key(fields[1]));
      addKey(Places::key(fields[2]));
      std::string_view alternates = fields[3];
      while (!alternates.empty()) {
        const size_t comma = alternates.find(',');
        const std::string_view piece = alternates.substr(0, comma);
        alternates = comma == std::string_view::npos ? std::string_view() : alternates.substr(comma + 1);
        if (!piece.empty() && isUsableAlternate(piece)) addKey(Places::key(piece));
      }
      for (std::string& key : keys) {
        nameRows.emplace_back(std::move(key));
        nameRows.emplace_back(*id);
      }
      flush(false);
    });
    flush(true);
    for (const auto& [key, kind] : areas) {
      if (!key.empty()) store.setArea(key, kind);
    }
    // The index is made after the last insert, so it is built once over the full table instead of
    // being updated for every name.
    store.indexNames();
    // Set last and inside the same transaction: database accepts a file only by its version, so
    // the mark must not be there before the rows are.
    store.markBuilt(Gazetteer::kVersion, "GeoNames");
  });
  try {
    store.checkpoint();
  } catch (const SQLiteError&) {
    // Ignored: the file is whole either way; the journal is folded in at the next open.
  }
  // Closes the connection before build renames the file.
  db.reset();
}

}  // namespace

Gazetteer::Gazetteer(std::string path) : path_(std::move(path)) {}

Gazetteer::~Gazetteer() = default;

void Gazetteer::onBuildProgress(std::function<void(std::stop_token)> observer) { observer_ = std::move(observer); }

// build applies these renames before it stores a country, so both the towns and the area rows
// carry the name on the right. A country given to locate is compared with that name.
const std::map<std::string, std::string>& Gazetteer::countryNames() {
  static const std::map<std::string, std::string> names = {
      {"Czechia", "Czech Republic"},      {"The Netherlands", "Netherlands"}, {"Palestinian Territory", "Palestine"},
      {"Republic of the Congo", "Congo"}, {"Timor Leste", "Timor-Leste"},
  };
  return names;
}

const std::unordered_set<std::string>& Gazetteer::broad() {
  // Built once, on first use, and initialised safely even when several threads arrive together.
  // The names go through Places::key because locate tests the normal form of its input against
  // this set.
  static const std::unordered_set<std::string> keys = [] {
    std::unordered_set<std::string> out;
    for (const char* name : {"Asia",
                             "Africa",
                             "Europe",
                             "America",
                             "Americas",
                             "North America",
                             "South America",
                             "Latin America",
                             "Central America",
                             "Oceania",
                             "Middle East",
                             "Near East",
                             "Far East",
                             "Southeast Asia",
                             "South Asia",
                             "East Asia",
                             "Central Asia",
                             "West Africa",
                             "East Africa",
                             "North Africa",
                             "Southern Africa",
                             "Sub-Saharan Africa",
                             "Horn of Africa",
                             "Sahel",
                             "Maghreb",
                             "Balkans",
                             "Caucasus",
                             "Scandinavia",
                             "Nordics",
                             "Baltics",
                             "Arctic",
                             "Antarctica",
                             "Pacific",
                             "Atlantic",
                             "Mediterranean",
                             "Caribbean",
                             "Levant",
                             "Gulf",
                             "Global",
                             "World",
                             "Europe and Asia",
                             "Western Europe",
                             "Eastern Europe",
                             "Indo-Pacific"}) {
      out.insert(Places::key(name));
    }
    return out;
  }();
  return keys;
}

std::shared_ptr<SQLiteDB> Gazetteer::database() const {
  // The lock is held through the opening as well, so two first callers cannot open two
  // connections, and build cannot swap the file between the version check and the assignment to
  // opened_.
  std::lock_guard<std::mutex> guard(lock_);
  if (opened_) return opened_;
  // Has to come before the opening: the SQLiteDB constructor also creates files, as writeGazetteer
  // relies on, so a missing gazetteer would otherwise turn into an empty one.
  if (!regularFileThere(path_)) return nullptr;
  try {
    auto db = std::make_shared<SQLiteDB>(path_);
    // Only a usable connection is remembered. A file with another version is closed again on
    // return and looked at afresh by the next call, so a newly built one is picked up without a
    // restart.
    if (GazetteerStore(*db).version() == std::string(kVersion)) {
      opened_ = db;
      return db;
    }
  } catch (const SQLiteError&) {
    // Not a usable gazetteer: tried again at the next access.
  } catch (const DatabaseDamagedError&) {
    // handled fault: a damaged gazetteer is no gazetteer, and the next ensure builds it afresh.
  }
  return nullptr;
}

bool Gazetteer::isReady() const { return database() != nullptr; }

std::optional<std::string> Gazetteer::unzip(const std::filesystem::path& archive, const std::string& member) {
  try {
    // `-p` sends the member's bytes to standard output, so nothing is unpacked to disk. The fixed
    // environment keeps the user's PATH and locale out of the run.
    ProcessOptions options;
    options.arguments = {"-p", archive.string(), member};
    options.timeoutSeconds = 600;
    options.maxOutputBytes = 1024 * kMiB;
    options.environment = std::vector<std::string>{"PATH=/usr/bin:/bin", "LC_ALL=C"};
    ProcessResult result = runProcess("/usr/bin/unzip", options);
    // Output cut off at the 1 GiB bound or by the ten-minute limit is refused even though bytes
    // are there, because a shortened town list would build without any error and merely lack
    // towns.
    if (result.status() != 0 || result.timedOut || result.outputTruncated || result.standardOutput.empty()) {
      return std::nullopt;
    }
    return std::move(result.standardOutput);
  } catch (const ProcessStartError&) {
    return std::nullopt;
  }
}

bool Gazetteer::ensure(const std::filesystem::path& folder, const std::stop_token& stop, const HTTPOptions& pass) {
  if (isReady()) return true;
  const std::string base = serviceAddress("DROVI_GEONAMES_URL", "https://download.geonames.org");
  struct Download {
    const char* name;
    std::size_t maxBytes;
  };
  const Download downloads[] = {{kTownsArchive, 256 * kMiB}, {kCountriesFile, 16 * kMiB}, {kProvincesFile, 64 * kMiB}};
  auto forgetDownloads = [&] {
    for (const Download& download : downloads) removeQuietly(folder / download.name);
  };
  try {
    for (const Download& download : downloads) {
      // Being there is the only sign that a download is complete, which is why the file is written
      // atomically below: a part left by a crash would be taken for the whole on the next call.
      if (regularFileThere(folder / download.name)) continue;
      std::optional<std::string> body = fetch(base + "/export/dump/" + download.name, download.maxBytes, stop, pass);
      // A failed fetch returns without deleting anything, so the files already stored are not
      // downloaded again. A body that arrives after a stop request is dropped.
      if (!body || stop.stop_requested()) return false;
      fs::create_directories(folder);
      files::writeAtomically(folder / download.name, *body);
    }
    std::optional<std::string> towns = unzip(folder / kTownsArchive, kTownsMember);
    // Asked before the result is looked at, so that a stop never costs the archive, whatever unzip
    // returned.
    if (stop.stop_requested()) return false;
    if (!towns) {
      // A damaged archive is fetched afresh next time.
      removeQuietly(folder / kTownsArchive);
      return false;
    }
    const std::string countries = text::repairUTF8(readDownload(folder / kCountriesFile));
    const std::string provinces = text::repairUTF8(readDownload(folder / kProvincesFile));
    // The repaired towns are a temporary that lives until build returns. build only reads views of
    // it while it runs and keeps none.
    build(text::repairUTF8(*towns), countries, provinces, stop);
    forgetDownloads();
    return true;
  } catch (const BuildStopped&) {
    return false;
  } catch (const fs::filesystem_error&) {
    // Files that led to an error may be the cause of it, so they are fetched anew next time. After
    // a stop they are kept.
    if (!stop.stop_requested()) forgetDownloads();
    return false;
  } catch (const SQLiteError&) {
    if (!stop.stop_requested()) forgetDownloads();
    return false;
  }
}

void Gazetteer::build(std::string_view towns, std::string_view countries, std::string_view provinces,
                      const std::stop_token& stop) {
  std::unordered_map<std::string, std::string> countryOf;
  std::unordered_map<std::string, std::string> provinceOf;
  std::map<std::string, std::string> areas;
  std::vector<std::string_view> fields;
  forEachLine(countries, [&](std::string_view line) {
    if (line.front() == '#') return;
    splitFields(line, fields);
    if (fields.size() < 5) return;
    std::string name(fields[4]);
    // The rename happens before the name enters countryOf, since both the town rows and the areas
    // are made from that map.
    if (const auto rename = countryNames().find(name); rename != countryNames().end()) name = rename->second;
    countryOf[std::string(fields[0])] = std::move(name);
  });
  forEachLine(provinces, [&](std::string_view line) {
    splitFields(line, fields);
    if (fields.size() < 3) return;
    provinceOf[std::string(fields[0])] = std::string(fields[1]);
    // Both the local and the ASCII spelling are entered, so either one is recognised as a
    // province. Where their normal forms agree, the second assignment changes nothing.
    areas[Places::key(fields[1])] = "province";
    areas[Places::key(fields[2])] = "province";
  });
  // Countries come after the provinces so that they win a shared name: "Georgia" is a state of the
  // USA and a country, ends up as "country", and locate then refuses it.
  for (const auto& [code, name] : countryOf) areas[Places::key(name)] = "country";

  const std::string building = path_ + ".building";
  // Clears what an interrupted build may have left, because writeGazetteer lays out its tables in
  // a new file. The name differs from path_ only by its suffix, so the rename stays within one
  // folder.
  removeWithCompanions(building);
  try {
    writeGazetteer(building, towns, countryOf, provinceOf, areas, stop, observer_);
  } catch (...) {
    // Rolled back; nothing of the building file is kept.
    removeWithCompanions(building);
    // Passed on unchanged, since ensure tells a stop from a database error by its type. The
    // connection is already closed here: unwinding out of writeGazetteer destroyed it.
    throw;
  }
  {
    std::lock_guard<std::mutex> guard(lock_);
    // Makes the next database call open the file at path_ again. Reset and rename share one hold
    // of the lock; otherwise a reader could reopen the old file in between and keep it in opened_.
    opened_.reset();
    // Renamed over the old file: a reader finds the old file or the new one, never none.
    // A lookup still running on the old connection finishes on the old file.
    std::error_code error;
    fs::rename(building, path_, error);
    if (error) {
      removeWithCompanions(building);
      throw fs::filesystem_error("Cannot put the gazetteer in place", fs::path(building), fs::path(path_), error);
    }
  }
  removeQuietly(building + "-wal");
  removeQuietly(building + "-shm");
}

std::optional<GeocodedPlace> Gazetteer::locate(std::string_view name, const std::vector<std::string>& countries) const {
  const std::shared_ptr<SQLiteDB> db = database();
  if (!db) return std::nullopt;

  std::vector<std::string> pieces;
  const size_t comma = name.find(',');
  // Splits at the first comma only, so all that follows is one hint: "Springfield, Illinois" gives
  // the hint "Illinois", while "Springfield, Illinois, USA" has to match "Illinois, USA" as a
  // whole. Empty parts are left out.
  for (std::string_view piece :
       {name.substr(0, comma), comma == std::string_view::npos ? std::string_view() : name.substr(comma + 1)}) {
    if (!piece.empty()) pieces.emplace_back(text::trimmedHorizontalSpace(piece));
  }
  if (pieces.empty()) return std::nullopt;
  const std::string key = Places::key(pieces[0]);
  const std::string hint = pieces.size() > 1 ? Places::key(pieces[1]) : std::string();
  if (key.empty() || broad().count(key) > 0) return std::nullopt;

  GazetteerStore store(*db);
  // A query error counts as no row.
  const std::string areaKind = orEmpty([&] { return store.areaKind(key); });
  // A country is refused even when a hint or a list of countries is given, before any town is
  // looked up.
  if (areaKind == "country") return std::nullopt;

  using Candidate = GazetteerStore::Town;
  std::vector<Candidate> candidates = orEmpty([&] { return store.towns(key); });

  std::unordered_set<std::string> countrySet;
  for (const std::string& country : countries) {
    std::string normal = Places::key(country);
    if (!normal.empty()) countrySet.insert(std::move(normal));
  }
  // Normal forms are worked out only when a filter needs them.
  const bool byRegion = areaKind == "province" || !hint.empty();
  const bool byCountry = !hint.empty() || !countrySet.empty();
  if (byRegion || byCountry) {
    std::erase_if(candidates, [&](const Candidate& candidate) {
      const std::string region = byRegion ? Places::key(candidate.region) : std::string();
      const std::string country = byCountry ? Places::key(candidate.country) : std::string();
      // For a name that is also a province, only towns in a region whose normal form begins with
      // that name stay; a namesake elsewhere is dropped. The tests add up: "Springfield, Illinois"
      // with the countries {"Canada"} passes the hint but fails the country, and nothing is left.
      if (areaKind == "province" && region.rfind(key, 0) != 0) return true;
      if (!hint.empty() && region != hint && country != hint) return true;
      if (!countrySet.empty() && countrySet.count(country) == 0) return true;
      return false;
    });
  }
  if (candidates.empty()) return std::nullopt;
  // Without a hint or a country nothing confirms which place is meant, so the town must have at
  // least 15,000 people. This test and the next take the first candidate for the largest and the
  // second for the runner-up, so they depend on the order in which the store returns towns;
  // erase_if keeps that order.
  if (hint.empty() && countrySet.empty() && candidates.front().population < 15000) return std::nullopt;
  // The first town must be at least five times the size of the second: 100,000 against 20,000 is
  // accepted, 99,999 is not. A runner-up of 0 counts as 1, so two towns without a known population
  // are refused instead of one being picked at random.
  if (candidates.size() > 1 && candidates[0].population < 5 * std::max<std::int64_t>(candidates[1].population, 1)) {
    return std::nullopt;
  }
  const Candidate& best = candidates.front();
  GeocodedPlace place;
  place.lat = rounded3(best.lat);
  place.lon = rounded3(best.lon);
  place.country = best.country;
  place.kind = "city";
  place.miss = false;
  // Besides naming the origin, this marks the entry for recheckGeocoded, which leaves entries with
  // a source alone.
  place.source = "GeoNames";
  return place;
}

}  // namespace drovi
