/*
 * Scores each sphere by how long it has waited, how much flagged attention it has and how far its
 * events outpace their usual rate, then scans the highest scorer. sphereQueue reads the flags and
 * the tempo once, joins them per sphere and sorts; nextSphere takes the front; scanNextSphere
 * records the choice before it starts the scan. The time it writes is what lastScan reads on the
 * next call, so a fresh scan pulls that sphere's score down.
 */
#include "drovi/scans/sphere_rotation.h"
#include "drovi/database/evidence_store.h"

#include <fmt/printf.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>
#include <optional>
#include <string_view>
#include <system_error>
#include <unordered_map>

#include "drovi/database/settings_store.h"
#include "drovi/database/store.h"
#include "drovi/engine/engine.h"
#include "drovi/estimation/celvar.h"
#include "drovi/platform/numbers.h"
#include "drovi/platform/text.h"
#include "drovi/providers/provider_registry.h"
#include "drovi/scans/scans.h"

namespace drovi {

namespace {

constexpr std::int64_t kFlaggedRead = 200;
constexpr std::int64_t kStories = 8;
constexpr double kNeverScannedHours = 48;
constexpr double kLeastMonth = 0.05;
constexpr const char* kLastScanPrefix = "scan.last.";

// The stored time of the sphere's last scan; none when absent or not a finite number.
std::optional<double> lastScan(Store& store, const std::string& sphereID) {
  const std::optional<std::string> stored = SettingsStore(store.db()).get(kLastScanPrefix + sphereID);
  if (!stored) return std::nullopt;
  return parseNumber<double>(*stored);
}

// Seconds since 1970 as the shortest decimal text that reads back as the same double.
std::string decimalText(double value) {
  char buffer[64];
  // to_chars writes no terminator, so the string is built from the range up to end.
  const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value);
  return error == std::errc() ? std::string(buffer, end) : std::string("0");
}

}  // namespace

std::vector<SphereNeed> sphereQueue(Store& store, TimePoint now) {
  struct Flags {
    std::int64_t count = 0;
    double attention = 0;
  };
  std::unordered_map<std::string, Flags> flags;
  for (const FlaggedQuestion& item : flagged(store, kFlaggedRead)) {
    if (const std::optional<std::string> sphere = item.question.sphere()) {
      Flags& f = flags[*sphere];
      f.count += 1;
      f.attention += item.attention;
    }
  }
  const std::map<std::string, EvidenceStore::Tempo> tempo = EvidenceStore(store.db()).sphereTempo(now);

  std::vector<SphereNeed> queue;
  const std::vector<Sphere>& spheres = Spheres::all();
  for (std::size_t i = 0; i < spheres.size(); ++i) {
    const Sphere& sphere = spheres[i];
    const std::optional<double> last = lastScan(store, sphere.id);
    const double hours = last ? (now - *last) / 3600.0 : kNeverScannedHours;
    double pace = 1;
    if (const auto found = tempo.find(sphere.id); found != tempo.end()) {
      // The floor keeps a nearly silent month from inflating the ratio: day 0.1 over month 0.01
      // gives 0.1 / 0.05 = 2, not 10.
      pace = found->second.day / std::max(found->second.month, kLeastMonth);
    }
    const double surge = std::clamp(pace - 1, 0.0, 2.0);
    const auto flagFound = flags.find(sphere.id);
    const Flags f = flagFound == flags.end() ? Flags{} : flagFound->second;

    // For example, 13 hours, attention 1 and pace 2 give 0.5 + 2.17 + 1.5, about 4.17, and the
    // bonus for 12 hours or more makes it 14.17. Below 12 hours the parts stay under 1 + 2 + 4.5 =
    // 7.5, so a sphere at 12 hours or more, with no negative attention, ranks ahead of them.
    double score = 0.5 * surge + hours / 6 + 1.5 * std::min(f.attention, 3.0);
    if (hours >= 12) score += 10;
    if (hours < 1) score *= 0.2;
    // Subtracted after the 0.2 factor, so that factor does not shrink the step between positions:
    // two spheres never scanned, with no flags or surge, score 18 at position 0 and 17.999999 at
    // position 1.
    score -= 0.000001 * static_cast<double>(i);

    std::vector<std::string> reasons;
    if (f.count >= 1) {
      reasons.push_back(std::to_string(f.count) + " question" + (f.count == 1 ? "" : "s") + " flagged");
    }
    if (pace >= 1.5) reasons.push_back(fmt::sprintf("%.1f× its usual pace", pace));
    reasons.push_back(last ? fmt::sprintf("last scanned %.0f h ago", hours) : std::string("not scanned yet"));
    queue.push_back({sphere, score, text::joined(reasons, ", ")});
  }
  std::stable_sort(queue.begin(), queue.end(),
                   [](const SphereNeed& a, const SphereNeed& b) { return a.score > b.score; });
  return queue;
}

// front() needs a non-empty queue; the queue has one entry per sphere, so Spheres::all must not be
// empty.
Sphere nextSphere(Store& store, TimePoint now) { return sphereQueue(store, now).front().sphere; }

SphereScans liveScans() {
  SphereScans scans;
  scans.model = [](Engine& engine, const std::string& focus, std::int64_t count) {
    return modelScan(engine, focus, count, std::nullopt);
  };
  scans.search = [](Engine& engine, const Sphere& sphere, std::int64_t count) {
    return searchScan(engine, sphere, count);
  };
  return scans;
}

Sphere scanNextSphere(Engine& engine, const SphereScans& scans) {
  // One clock reading serves both the ranking and the recorded time, so the two agree.
  const TimePoint now = engine.clock().now();
  Sphere sphere = nextSphere(engine.store(), now);
  // Recorded before the scan, so that a scan that fails still counts for the queue.
  SettingsStore(engine.store().db()).set(kLastScanPrefix + sphere.id, decimalText(now));
  const std::vector<Sphere>& spheres = Spheres::all();
  const auto position = std::find(spheres.begin(), spheres.end(), sphere) - spheres.begin();
  engine.registry().updateSettings([&](EngineSettings& settings) {
    // The last position wraps to 0: with twelve spheres, (11 + 1) % 12. The choice above comes
    // from the scores, not from this cursor.
    settings.sphereCursor = (position + 1) % static_cast<std::int64_t>(spheres.size());
  });
  if (engine.registry().settings().scanMethod == "model") {
    scans.model(engine, sphere.title + ": " + sphere.focus, kStories);
  } else {
    scans.search(engine, sphere, kStories);
  }
  return sphere;
}

}  // namespace drovi
