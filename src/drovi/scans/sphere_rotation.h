#pragma once
// The sphere scan rotation: ranks the twelve spheres by how much each needs a live scan now
// (long unscanned, open questions Celvar has flagged, events arriving faster than usual),
// and scans the neediest. Library operations for a host application: no command calls them.
//
// Thread safety: callable from any thread. Calls are not serialised: the settings are read,
// changed and written back whole, so two rotations started together can choose the same
// sphere.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "drovi/platform/clock.h"
#include "drovi/records/spheres.h"

namespace drovi {

class Engine;
class Store;

// How much one sphere needs a scan, higher first, and why ("1 question flagged, 2.0× its
// usual pace, last scanned 13 h ago").
struct SphereNeed {
  Sphere sphere;
  double score = 0;
  std::string reason;

  bool operator==(const SphereNeed&) const = default;
};

// The twelve spheres, neediest first. For each sphere, with its flagged count C and
// attention sum A over up to 200 flagged questions (Celvar), the hours H since its
// "scan.last.<id>" time (48 when absent or not a finite number: never scanned), and its pace
// P = day / max(month, 0.05) from the sphere tempo (1 without an entry):
//   score = 0.5 × clamp(P − 1, 0, 2) + H / 6 + 1.5 × min(A, 3), plus 10 when H ≥ 12, times
//   0.2 when H < 1, less 0.000001 × its position in Spheres::all (so ties keep that order).
// Reads only; never fails (database errors read as nothing flagged, no tempo, no scan).
std::vector<SphereNeed> sphereQueue(Store& store, TimePoint now);

// The sphere of the first entry of sphereQueue.
Sphere nextSphere(Store& store, TimePoint now);

// The two live scans the rotation runs (scans.h); tests put fakes in their place. Each
// returns the number of stories.
struct SphereScans {
  // The model scan of a focus text, with a count and the scan task's provider.
  std::function<std::int64_t(Engine&, const std::string& focus, std::int64_t count)> model;
  // The search scan of a sphere, with a count.
  std::function<std::int64_t(Engine&, const Sphere&, std::int64_t count)> search;
};
// The real scans: modelScan with no provider given, and searchScan.
SphereScans liveScans();

// Scans the next sphere (at the engine clock's now): first writes "scan.last.<id>" (now, in
// seconds since 1970) and sets the setting sphereCursor to the sphere's position + 1 modulo
// 12, so a failing scan still counts as a scan; then runs the model scan of "TITLE: FOCUS"
// when scanMethod is "model", else the search scan of the sphere, each for 8 stories.
// Returns the sphere scanned; the scan's error passes through unchanged (the time and the
// cursor stay written).
Sphere scanNextSphere(Engine& engine, const SphereScans& scans = liveScans());

}  // namespace drovi
