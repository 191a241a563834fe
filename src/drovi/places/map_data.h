#pragma once
// MapData: the five map layers of the dashboard globe, kept as files in the folder "Maps"
// beside the database: country outlines, province boundary lines, rivers, disputed areas and
// a night-lights picture. `ensure` downloads whichever file is missing, once, and shrinks the
// three large GeoJSON sources into compact files of its own form (coordinates thinned and
// written with at most two decimals, everything the globe does not draw dropped); the two
// other layers are stored as downloaded, but only when they are what they claim to be (a
// JSON object, a PNG picture), so an error page served with status 200 never becomes a layer.
//
// Sources: each layer's public address, or, when DROVI_MAPS_URL is set, that base address
// followed by the layer's path (so tests serve all five from one loopback stub).
//
// Failure: nothing throws to the caller; a layer that cannot be fetched, read or written is
// skipped and stays missing, to be tried again at the next call. Files are only ever
// replaced by whole atomic writes, so a reader never sees half a file. A layer's file is
// only ever the regular file itself: anything else under its name (a symbolic link, never
// followed, a pipe, never waited on, a folder) counts as missing, and the layer's next write
// is renamed over it (a folder cannot be: that layer stays missing).
//
// Thread safety: the object holds only its folder; every member may be called from any
// thread. Two `ensure` calls at once would both fetch a missing layer; the engine makes one.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "drovi/json/json_value.h"
#include "drovi/net/http.h"

namespace drovi {

class MapData {
 public:
  // How a download becomes the stored file.
  enum class ShapeKind { lines, rivers, raw, disputes };
  struct Shape {
    ShapeKind kind = ShapeKind::raw;
    double step = 0;  // thinning step in degrees, for lines and rivers
  };

  struct Layer {
    std::string name;  // the file name inside the folder
    std::string type;  // the content type to serve it with
    std::string host;  // the public base address of its source
    std::string path;  // the source's path under that base
    Shape shape;
    std::size_t maxBytes = 0;  // the most bytes read of its download
    // The download address: serviceAddress("DROVI_MAPS_URL", host) + path.
    std::string source() const;
  };

  // A point as (longitude, latitude) in degrees, and a path of points.
  using Point = std::array<double, 2>;
  using Path = std::vector<Point>;

  // Which file a layer's name held when it was read: a layer is only ever replaced whole by
  // a new file renamed over it, so the same version means the same bytes.
  struct Version {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    std::int64_t modifiedNanoseconds = 0;
    bool operator==(const Version&) const = default;
  };

  struct File {
    std::string data;
    std::string type;
    Version version;  // of the file these bytes were read from
  };

  // Touches no file.
  explicit MapData(std::filesystem::path folder);

  const std::filesystem::path& folder() const { return folder_; }

  // The five layers in their fixed order: countries.json, provinces.json, rivers.json,
  // disputes.json, lights.png.
  static const std::vector<Layer>& layers();

  // The names, in table order, of the layers whose file is not in the folder (see above).
  std::vector<std::string> missing() const;

  // The bytes and content type of the layer `name`; none for a name that is no layer or a
  // file that cannot be read.
  std::optional<File> file(std::string_view name) const;
  // The version of the file of the layer `name` now, without reading it; none as for file().
  std::optional<Version> version(std::string_view name) const;

  // Fetches and writes every missing layer in table order, one at a time, creating the folder
  // before the first write; returns the names written by this call. A stop request aborts the transfer in
  // progress and ends the call: the layers written before it stay, nothing of the one being
  // fetched is kept. Never throws. The requests share `pass`'s HostReach (net/host_reach.h;
  // null: one of the call's own), so a source host that cannot be reached is asked once, and
  // tell its announcer when it cannot be.
  std::vector<std::string> ensure(const std::stop_token& stop = {}, const HTTPOptions& pass = {}) const;

  // ---- The compactions (pure; public for their tests) -------------------------------------------

  // The stored form of a download for `layer`, or none when the body is unusable: a raw
  // layer must be a JSON object (a ".json" layer) or start with the PNG signature (a ".png"
  // layer); the others must be GeoJSON feature collections.
  static std::optional<std::string> stored(const Layer& layer, std::string body);

  // The paths of a GeoJSON geometry: one for a LineString, one per member of a
  // MultiLineString or Polygon, one per ring of each polygon of a MultiPolygon; none for
  // anything else. A position with fewer than two numbers is dropped.
  static std::vector<Path> paths(const JSONValue& geometry);
  // Keeps the first point, each later point at least `step` degrees (straight-line) from the
  // last one kept, and the last point; a path of fewer than 3 points stays whole.
  static Path thin(const Path& path, double step);
  // {"lines":[[x,y,...],...]}: every path of every feature, thinned, of at least 2 points.
  static std::optional<std::string> compactLines(std::string_view body, double step);
  // {"lines":[...],"ranks":[...]}: as compactLines, with each line's "scalerank" (6 when absent).
  static std::optional<std::string> compactRivers(std::string_view body, double step);
  // {"areas":[{"c":[lat,lon],"lines":[...],"n":name,"note":note},...]} of the disputed areas.
  static std::optional<std::string> compactDisputes(std::string_view body);
  // Two decimals, trailing zeros and a trailing point removed, "-0" as "0".
  static std::string number(double value);
  // A disputed area's note in plain words ("Admin. by U.K." becomes "Held by the UK").
  static std::string note(std::string_view text);

 private:
  std::filesystem::path folder_;
};

}  // namespace drovi
