#pragma once
// Gazetteer: the offline lookup of town names. It holds the towns of GeoNames' public town
// file (cities1000) with their names, countries, provinces and populations in a SQLite file
// of its own ("gazetteer.sqlite" in the Maps folder), built once on this machine from three
// GeoNames files that `ensure` downloads (base address: DROVI_GEONAMES_URL, else the public
// download service). `locate` answers a name with a point, or with nothing for a country, a
// province without a town of its own name inside it, a broad region, a name that several
// towns of comparable size share, or a small town named without a hint.
//
// The file is usable only when it is a regular file itself (a symbolic link in its place is
// never followed, a pipe never opened) whose meta table holds version "2"; any other file is
// never used and the next `ensure` builds a fresh one that replaces it. The downloads are
// taken likewise: anything but a regular file under a download's name is fetched again. A build writes a
// ".building" file beside the real one inside one transaction and renames it over the real
// file when complete, so readers see the old file or the new one, never a part.
//
// Thread safety: every member may be called from any thread. The connection is shared:
// `locate` takes its own reference under the lock and queries without it, so a lookup that
// is running while a build swaps the file finishes on the old file. Two `ensure` calls at
// once are not guarded against; the engine starts one.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "drovi/net/http.h"
#include "drovi/places/geocoded_place.h"

namespace drovi {

class SQLiteDB;

class Gazetteer : public PlaceLocator {
 public:
  // The version a usable file carries in its meta table.
  static constexpr const char* kVersion = "2";
  // The three GeoNames files, as fetched and as kept in the download folder until a build
  // from them succeeds.
  static constexpr const char* kTownsArchive = "cities1000.zip";
  static constexpr const char* kTownsMember = "cities1000.txt";
  static constexpr const char* kCountriesFile = "countryInfo.txt";
  static constexpr const char* kProvincesFile = "admin1CodesASCII.txt";

  // Opens and downloads nothing.
  explicit Gazetteer(std::string path);
  ~Gazetteer() override;
  Gazetteer(const Gazetteer&) = delete;
  Gazetteer& operator=(const Gazetteer&) = delete;

  const std::string& path() const { return path_; }

  // Whether the file is usable now, opening it on first use.
  bool isReady() const override;

  // Makes the file usable: when it is not, fetches what is missing of the three GeoNames
  // files into `folder` (made when missing), unpacks the towns and builds. Returns whether the
  // file is usable at the end; never throws and logs nothing. A stop request aborts the
  // transfer or the build in progress (the build is rolled back, the old file stays) and
  // returns false; the files fetched so far are kept, so the next call goes on from them.
  // After a successful build, and after a failure that was not a stop, they are deleted.
  // The downloads go with `pass`'s HostReach and announcer (net/host_reach.h), when it has them.
  bool ensure(const std::filesystem::path& folder, const std::stop_token& stop = {}, const HTTPOptions& pass = {});

  // The point of a town name, or nothing (see the header comment). `name` may carry a hint
  // after its first comma ("Springfield, Illinois"); `countries` names states the caller
  // knows the place to be near (may be empty). A database error reads as no row; only a fault
  // of the program's own reading (ColumnError) is thrown.
  std::optional<GeocodedPlace> locate(std::string_view name, const std::vector<std::string>& countries) const override;

  // Builds the file from the texts of the three GeoNames files and puts it in place. Throws
  // the database's or the file system's error; a stop request throws BuildStopped. Either
  // way the old file and its connection are untouched and no building file is left.
  void build(std::string_view towns, std::string_view countries, std::string_view provinces,
             const std::stop_token& stop = {});

  // Thrown by build when a stop request ended it.
  struct BuildStopped : std::runtime_error {
    BuildStopped() : std::runtime_error("the gazetteer build was stopped") {}
  };

  // For tests that act while a build runs: called on the building thread after each batch of
  // towns written (every 150 lines), with the build's stop token. Set before `ensure`.
  void onBuildProgress(std::function<void(std::stop_token)> observer);

  // Five renames of GeoNames country names ("Czechia" -> "Czech Republic", ...).
  static const std::map<std::string, std::string>& countryNames();
  // Normal forms of the 44 regions too broad to be placed as a point.
  static const std::unordered_set<std::string>& broad();
  // The bytes of `member` of the zip archive, through "/usr/bin/unzip -p"; none when unzip
  // cannot start, fails or writes nothing.
  static std::optional<std::string> unzip(const std::filesystem::path& archive, const std::string& member);

 private:
  // The connection when the file is usable, opening it on first use; null otherwise.
  std::shared_ptr<SQLiteDB> database() const;

  std::string path_;
  mutable std::mutex lock_;
  mutable std::shared_ptr<SQLiteDB> opened_;       // guarded by lock_
  std::function<void(std::stop_token)> observer_;  // set before any build
};

}  // namespace drovi
