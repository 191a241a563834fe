/*
 * Fetches the globe's layer files and turns the large GeoJSON ones into compact text. The table in
 * layers() drives the work: ensure walks it, downloads what is absent, passes each body through
 * stored, which picks a check or a compaction by the layer's shape, and writes the result;
 * missing, file and version look names up in the same table. The compactions share one route:
 * featureCollection checks the document, paths flattens each geometry, thin drops close points and
 * the remainder is written out. The object keeps no record of past downloads, so a file's presence
 * alone decides whether it is fetched.
 */
#include "drovi/places/map_data.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <memory>
#include <numbers>
#include <system_error>
#include <utility>

#include "drovi/json/json_value.h"
#include "drovi/net/host_reach.h"
#include "drovi/net/http.h"
#include "drovi/net/service_address.h"
#include "drovi/platform/files.h"
#include "drovi/platform/text.h"

namespace drovi {

namespace {

namespace fs = std::filesystem;

// One binary megabyte, 1,048,576 bytes, so a limit of 32 * kMapMiB is 33,554,432 bytes.
constexpr std::size_t kMapMiB = std::size_t{1} << 20;
// Waiting: a short limit for the connection, a longer one for silence mid-transfer.
constexpr double kMapConnectTimeout = 10;
constexpr double kMapIdleTimeout = 60;

// outside address: the layers' hosts, each asked through serviceAddress("DROVI_MAPS_URL", host)
// (Layer::source).
constexpr const char* kPackageCDN = "https://cdn.jsdelivr.net";
constexpr const char* kRawFiles = "https://raw.githubusercontent.com";

// The body as parsed JSON, or none when it is not JSON.
std::optional<JSONValue> parsed(std::string_view body) {
  try {
    return JSONValue::parse(body);
  } catch (const JSONParseError&) {
    // Only a parse error becomes "none"; anything else thrown while parsing passes on to the
    // caller.
    return std::nullopt;
  }
}

// The features of a GeoJSON feature collection: an object whose "features" is a list of
// objects. None otherwise.
std::optional<JSONValue> featureCollection(std::string_view body) {
  std::optional<JSONValue> document = parsed(body);
  if (!document || !document->objectValue()) return std::nullopt;
  const JSONValue& features = (*document)["features"];
  if (features.kind() != JSONValue::Kind::Array) return std::nullopt;
  // Checked for the whole list before any compaction starts: one member that is no object rejects
  // the download, so the layer stays missing instead of being stored with a gap.
  for (const JSONValue& feature : features.arrayValue()) {
    if (!feature.objectValue()) return std::nullopt;
  }
  return document;
}

// Takes the first two numbers of each position as longitude and latitude, so a third one (an
// altitude) is ignored. Members of another kind are passed over, not counted as 0. The result may
// be empty or hold a single point; the compactions drop such paths after thinning.
MapData::Path pathOf(const JSONValue& positions) {
  MapData::Path path;
  for (const JSONValue& position : positions.arrayValue()) {
    double numbers[2];
    int found = 0;
    for (const JSONValue& member : position.arrayValue()) {
      if (member.kind() != JSONValue::Kind::Number) continue;
      numbers[found++] = *member.doubleValue();
      // Stopping at two also keeps `found` inside the two-element array.
      if (found == 2) break;
    }
    if (found == 2) path.push_back({numbers[0], numbers[1]});
  }
  return path;
}

// Writes the points as one flat list, so a reader has to take the numbers in pairs: (1, 2) and
// (3.5, 4) become [1,2,3.5,4]. `first` spans both loops, which puts a comma between points as well
// as inside them.
void appendFlat(std::string& out, const MapData::Path& path) {
  out += '[';
  bool first = true;
  for (const MapData::Point& point : path) {
    for (double value : point) {
      if (!first) out += ',';
      first = false;
      out += MapData::number(value);
    }
  }
  out += ']';
}

// Halves round away from zero: 45.678 becomes 4567.8, then 4568, then 45.68.
double rounded2(double value) { return std::round(value * 100) / 100; }

// Every occurrence of `from` in `text` replaced by `to`.
void replaceAll(std::string& text, std::string_view from, std::string_view to) {
  // Moves on past the inserted text, so a replacement that contains `from` is not replaced again.
  // `from` must not be empty, since an empty text is found at every position and the loop would
  // not end.
  for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) {
    text.replace(at, from.size(), to);
  }
}

// "Admin", an optional ".", a space, "B" or "b", "y": replaced by "Held by".
void replaceAdministeredBy(std::string& text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    // The match is case-sensitive, so "Self admin." passes through here untouched and is left for
    // its own replacement in note(). An "Admin" without the "by" behind it is copied letter by
    // letter.
    if (text.compare(i, 5, "Admin") == 0) {
      size_t j = i + 5;
      if (j < text.size() && text[j] == '.') ++j;
      if (j + 2 < text.size() && text[j] == ' ' && (text[j + 1] == 'B' || text[j + 1] == 'b') && text[j + 2] == 'y') {
        out += "Held by";
        i = j + 3;
        continue;
      }
    }
    out += text[i++];
  }
  text = std::move(out);
}

const std::string kPNGSignature("\x89PNG\r\n\x1a\n", 8);

}  // namespace

std::string MapData::Layer::source() const { return serviceAddress("DROVI_MAPS_URL", host) + path; }

MapData::MapData(std::filesystem::path folder) : folder_(std::move(folder)) {}

// Built on the first call and alive until the program ends, so pointers to its entries stay valid
// (OpenedLayer holds one). The row order is the download order. Changing a path, a step or a
// compaction does not refresh a folder that already has the file, because ensure goes by presence
// and not by content.
const std::vector<MapData::Layer>& MapData::layers() {
  static const std::vector<Layer> table = {
      {"countries.json",
       "application/json",
       kPackageCDN,
       "/npm/world-atlas@2.0.2/countries-50m.json",
       {ShapeKind::raw, 0},
       32 * kMapMiB},
      {"provinces.json",
       "application/json",
       kRawFiles,
       "/nvkelso/natural-earth-vector/v5.1.2/geojson/ne_10m_admin_1_states_provinces_lines.geojson",
       {ShapeKind::lines, 0.06},
       256 * kMapMiB},
      {"rivers.json",
       "application/json",
       kPackageCDN,
       "/gh/nvkelso/natural-earth-vector@v5.1.2/geojson/ne_50m_rivers_lake_centerlines.geojson",
       {ShapeKind::rivers, 0.05},
       128 * kMapMiB},
      {"disputes.json",
       "application/json",
       kPackageCDN,
       "/gh/nvkelso/natural-earth-vector@v5.1.2/geojson/ne_10m_admin_0_disputed_areas.geojson",
       {ShapeKind::disputes, 0},
       128 * kMapMiB},
      {"lights.png",
       "image/png",
       kPackageCDN,
       "/gh/mrdoob/three.js@r160/examples/textures/planets/earth_lights_2048.png",
       {ShapeKind::raw, 0},
       32 * kMapMiB},
  };
  return table;
}

namespace {

// Whether the layer's file is there: a regular file itself. Anything else in its place (a
// symbolic link, which is never followed, a pipe, a folder) counts as missing, and the
// layer's next write is renamed over it.
bool layerPresent(const fs::path& path) {
  // The error-code forms are used so that an absent file or an unreadable folder yields false
  // instead of an exception.
  std::error_code error;
  return fs::is_regular_file(fs::symlink_status(path, error));
}

}  // namespace

std::vector<std::string> MapData::missing() const {
  std::vector<std::string> names;
  for (const Layer& layer : layers()) {
    if (!layerPresent(folder_ / layer.name)) names.push_back(layer.name);
  }
  return names;
}

namespace {

// The layer `name`'s file opened as a file the program keeps (files.h): never through a link,
// never waiting on a pipe, and no larger than its download may be; with its version. None for
// a name that is no layer, or no such file.
struct OpenedLayer {
  const MapData::Layer* layer = nullptr;
  files::RegularFile opened;
  MapData::Version version;
};

std::optional<OpenedLayer> openLayer(const fs::path& folder, std::string_view name) {
  for (const MapData::Layer& layer : MapData::layers()) {
    if (layer.name != name) continue;
    // Opening comes before the size and version checks, so that all of them describe the one file
    // held open, even if a new file is renamed over the name in the meantime.
    OpenedLayer found{&layer, files::openRegularFile(folder / layer.name, files::OpenFor::reading), {}};
    if (found.opened.outcome != files::RegularFile::Outcome::opened || found.opened.size > layer.maxBytes) {
      return std::nullopt;
    }
    struct stat status {};
    // Asks the open descriptor, not the path: a path lookup could return the version of a newer
    // file while the bytes come from the older one.
    if (::fstat(found.opened.file.get(), &status) != 0) return std::nullopt;
    // Device and inode tell files apart, while size and time catch an inode number that was used
    // again for a new file. The time is one count of nanoseconds: 2 s and 5 ns give 2,000,000,005.
    found.version = {static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino),
                     static_cast<std::uint64_t>(status.st_size),
                     static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1'000'000'000 + status.st_mtim.tv_nsec};
    return found;
  }
  return std::nullopt;
}

}  // namespace

std::optional<MapData::File> MapData::file(std::string_view name) const {
  std::optional<OpenedLayer> found = openLayer(folder_, name);
  if (!found) return std::nullopt;
  // The buffer takes the size measured at opening, which openLayer has already held to the layer's
  // maxBytes, so an oversized file cannot force a huge allocation.
  std::string data(static_cast<std::size_t>(found->opened.size), '\0');
  if (files::readAt(found->opened.file, data.data(), data.size(), 0)) return std::nullopt;
  return File{std::move(data), found->layer->type, found->version};
}

std::optional<MapData::Version> MapData::version(std::string_view name) const {
  std::optional<OpenedLayer> found = openLayer(folder_, name);
  if (!found) return std::nullopt;
  return found->version;
}

std::vector<std::string> MapData::ensure(const std::stop_token& stop, const HTTPOptions& pass) const {
  std::vector<std::string> written;
  // One HostReach serves the whole loop, because several layers share a host. Of `pass`, only
  // `hosts` and `announce` are used; the limits and the stop token are set here for each layer.
  const std::shared_ptr<HostReach> hosts = pass.hosts ? pass.hosts : std::make_shared<HostReach>();
  for (const Layer& layer : layers()) {
    if (stop.stop_requested()) break;
    // Present files are skipped without being opened or checked, which makes a repeated call cheap
    // once the folder is complete.
    if (layerPresent(folder_ / layer.name)) continue;
    const std::string address = layer.source();
    if (!HTTP::isAddress(address)) continue;
    try {
      HTTPRequest request;
      request.url = address;
      request.timeoutSeconds = kMapIdleTimeout;
      request.connectTimeoutSeconds = kMapConnectTimeout;
      HTTPOptions options;
      options.maxBodyBytes = layer.maxBytes;
      options.stop = stop;
      options.hosts = hosts;
      options.announce = pass.announce;
      HTTPResponse response = HTTP::exchange(request, options);
      if (response.status != 200) continue;
      std::optional<std::string> data = stored(layer, std::move(response.body));
      // The stop is tested again after the compaction, which can take a while on a large body, so
      // that nothing is written once a stop was asked for. `continue` then leads to the test at
      // the top of the loop, which ends it.
      if (!data || stop.stop_requested()) continue;
      // Made only once there is something to keep, so a start without network leaves nothing.
      std::error_code ignored;
      // The error is left unread because the write below needs the folder anyway and cannot
      // succeed without it.
      fs::create_directories(folder_, ignored);
      files::writeAtomically(folder_ / layer.name, *data);
      written.push_back(layer.name);
    } catch (const TransportError&) {
      // A failed layer stays missing and is tried again at the next call.
    } catch (const fs::filesystem_error&) {
      // So does one that cannot be written.
    }
  }
  return written;
}

// Takes the body by value so that a raw layer can hand the same bytes back without a copy. Raw
// JSON is parsed only as a check; what gets stored is the text as received.
std::optional<std::string> MapData::stored(const Layer& layer, std::string body) {
  switch (layer.shape.kind) {
    case ShapeKind::raw:
      if (layer.name.ends_with(".png")) {
        // A body shorter than the signature compares as unequal, so an empty or cut-off reply is
        // refused too.
        if (body.compare(0, kPNGSignature.size(), kPNGSignature) != 0) return std::nullopt;
        return body;
      }
      {
        const std::optional<JSONValue> document = parsed(body);
        if (!document || !document->objectValue()) return std::nullopt;
      }
      return body;
    case ShapeKind::lines:
      return compactLines(body, layer.shape.step);
    case ShapeKind::rivers:
      return compactRivers(body, layer.shape.step);
    case ShapeKind::disputes:
      // The step in the table is not read for this kind; compactDisputes thins with a fixed step
      // of its own.
      return compactDisputes(body);
  }
  return std::nullopt;
}

// Polygon rings come out as plain paths, so holes and outer borders are no longer told apart. A
// path without usable positions is still returned, as an empty one, and the callers filter by
// length.
std::vector<MapData::Path> MapData::paths(const JSONValue& geometry) {
  std::vector<Path> out;
  const std::optional<std::string> type = geometry["type"].stringValue();
  if (!type) return out;
  const JSONValue& coordinates = geometry["coordinates"];
  if (*type == "LineString") {
    out.push_back(pathOf(coordinates));
  } else if (*type == "MultiLineString" || *type == "Polygon") {
    for (const JSONValue& member : coordinates.arrayValue()) out.push_back(pathOf(member));
  } else if (*type == "MultiPolygon") {
    for (const JSONValue& polygon : coordinates.arrayValue()) {
      for (const JSONValue& ring : polygon.arrayValue()) out.push_back(pathOf(ring));
    }
  }
  return out;
}

MapData::Path MapData::thin(const Path& path, double step) {
  if (path.size() < 3) return path;
  Path out;
  out.push_back(path.front());
  for (size_t i = 1; i + 1 < path.size(); ++i) {
    // Distance is taken from the last kept point, not from the previous one, so small moves add
    // up. With step 0.06 and longitudes 0, 0.04, 0.08, 0.10 on one latitude, 0.04 is dropped, 0.08
    // is kept as it lies 0.08 from 0, and 0.10 stays as the end point.
    const Point& last = out.back();
    const double dx = path[i][0] - last[0];
    const double dy = path[i][1] - last[1];
    if (std::sqrt(dx * dx + dy * dy) >= step) out.push_back(path[i]);
  }
  out.push_back(path.back());
  return out;
}

std::optional<std::string> MapData::compactLines(std::string_view body, double step) {
  const std::optional<JSONValue> document = featureCollection(body);
  if (!document) return std::nullopt;
  std::string out = "{\"lines\":[";
  bool first = true;
  for (const JSONValue& feature : (*document)["features"].arrayValue()) {
    for (const Path& path : paths(feature["geometry"])) {
      const Path kept = thin(path, step);
      // An empty path or a lone point passes through thin unchanged and draws no line, so it is
      // dropped here.
      if (kept.size() < 2) continue;
      if (!first) out += ',';
      first = false;
      appendFlat(out, kept);
    }
  }
  out += "]}";
  return out;
}

std::optional<std::string> MapData::compactRivers(std::string_view body, double step) {
  const std::optional<JSONValue> document = featureCollection(body);
  if (!document) return std::nullopt;
  std::string lines = "{\"lines\":[";
  std::string ranks = "\"ranks\":[";
  bool first = true;
  for (const JSONValue& feature : (*document)["features"].arrayValue()) {
    const JSONValue& rankValue = feature["properties"]["scalerank"];
    std::int64_t rank = 6;
    // A number that has no integer value falls back to 6, as does a rank that is absent or not a
    // number.
    if (rankValue.kind() == JSONValue::Kind::Number) rank = rankValue.intValue().value_or(6);
    for (const Path& path : paths(feature["geometry"])) {
      const Path kept = thin(path, step);
      if (kept.size() < 2) continue;
      if (!first) {
        lines += ',';
        ranks += ',';
      }
      first = false;
      appendFlat(lines, kept);
      // The rank is written once for each kept path, not for each feature, so that ranks[i]
      // belongs to lines[i]. A feature of rank 3 with two kept paths adds 3,3; a path skipped
      // above must add to neither list.
      ranks += std::to_string(rank);
    }
  }
  return lines + "]," + ranks + "]}";
}

std::optional<std::string> MapData::compactDisputes(std::string_view body) {
  const std::optional<JSONValue> document = featureCollection(body);
  if (!document) return std::nullopt;
  static const std::vector<std::string> kTypes = {"Disputed", "Breakaway", "Indeterminate", "Lease", "Overlay"};
  static const std::vector<std::string> kLeftOut = {"Israel", "Belize", "Dragonja River", "Vukovar Island"};
  JSONValue::Array areas;
  for (const JSONValue& feature : (*document)["features"].arrayValue()) {
    const JSONValue& properties = feature["properties"];
    const std::optional<std::string> type = properties["TYPE"].stringValue();
    if (!type || std::find(kTypes.begin(), kTypes.end(), *type) == kTypes.end()) continue;
    // NAME is read only when BRK_NAME is not text. An empty BRK_NAME counts as text, so the area
    // then has no name and is skipped below.
    std::string name = properties["BRK_NAME"].stringValue().value_or(properties["NAME"].stringValue().value_or(""));
    // A byte order mark inside the name would make the comparison with the left-out names fail, so
    // it goes before the trimming and the lookup.
    replaceAll(name, "\xEF\xBB\xBF", "");
    name = std::string(text::trimmedHorizontalSpace(name));
    if (name.empty() || std::find(kLeftOut.begin(), kLeftOut.end(), name) != kLeftOut.end()) continue;

    std::vector<Path> kept;
    for (const Path& path : paths(feature["geometry"])) {
      Path thinned = thin(path, 0.03);
      // An outline needs three points. A ring that stays within 0.03 degrees of its first point
      // shrinks to its first and last points and is dropped, and an area with no ring left is
      // dropped whole.
      if (thinned.size() >= 3) kept.push_back(std::move(thinned));
    }
    if (kept.empty()) continue;

    // The centre: the mean direction of the longest outline's points on the unit sphere.
    const Path* longest = &kept.front();
    for (const Path& path : kept) {
      // "Longest" goes by the number of points after thinning; on a tie the earlier outline stays.
      if (path.size() > longest->size()) longest = &path;
    }
    double x = 0, y = 0, z = 0;
    constexpr double kRadians = std::numbers::pi / 180;
    // Adding directions instead of averaging degrees keeps the centre right across the 180th
    // meridian: points at longitudes 179 and -179 on the equator give a centre on that meridian,
    // where a plain average would give 0. The sum needs no division, since atan2 depends only on
    // the ratios.
    for (const Point& point : *longest) {
      const double lambda = point[0] * kRadians;
      const double phi = point[1] * kRadians;
      x += std::cos(phi) * std::cos(lambda);
      y += std::cos(phi) * std::sin(lambda);
      z += std::sin(phi);
    }
    const double lat = std::atan2(z, std::sqrt(x * x + y * y)) / kRadians;
    const double lon = std::atan2(y, x) / kRadians;

    JSONValue::Array lines;
    for (const Path& path : kept) {
      JSONValue::Array flat;
      flat.reserve(path.size() * 2);
      for (const Point& point : path) {
        flat.emplace_back(rounded2(point[0]));
        flat.emplace_back(rounded2(point[1]));
      }
      lines.emplace_back(std::move(flat));
    }
    JSONValue area;
    // The centre is latitude first, while the lines below it hold longitude first; a reader must
    // not treat them alike.
    area.set("c", JSONValue::array({rounded2(lat), rounded2(lon)}));
    area.set("lines", JSONValue(std::move(lines)));
    area.set("n", JSONValue(name));
    area.set("note", JSONValue(note(properties["NOTE_BRK"].stringValue().value_or(""))));
    areas.push_back(std::move(area));
  }
  JSONValue out;
  out.set("areas", JSONValue(std::move(areas)));
  return out.text();
}

std::string MapData::number(double value) {
  // Examples: 12.5 goes from "12.50" to "12.5", and 100 from "100.00" to "100", as the stripping
  // stops at the point. -0.001 goes from "-0.00" to "-0" and ends as "0".
  std::string text = fmt::format("{:.2f}", value);
  if (text.find('.') != std::string::npos) {
    while (!text.empty() && text.back() == '0') text.pop_back();
    if (!text.empty() && text.back() == '.') text.pop_back();
  }
  if (text == "-0") text = "0";
  return text;
}

std::string MapData::note(std::string_view text) {
  if (text == "None") return "";
  std::string out(text);
  // "Admin. by U.K.; Claimed by Argentina" becomes "Held by the UK; claimed by Argentina".
  replaceAdministeredBy(out);
  replaceAll(out, "; Claimed by", "; claimed by");
  replaceAll(out, "Self admin.", "Self-governing");
  // The form with the final point has to go first; the shorter one would match inside it and leave
  // "the US." behind.
  replaceAll(out, "U.S.A.", "the US");
  replaceAll(out, "U.S.A", "the US");
  replaceAll(out, "U.K.", "the UK");
  replaceAll(out, "Azer.", "Azerbaijan");
  return out;
}

}  // namespace drovi
