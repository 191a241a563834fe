// The tempo block of the dossier.
#include "drovi/estimation/tempo.h"

#include <fmt/printf.h>

#include <algorithm>
#include <vector>

#include "drovi/engine/engine.h"
#include "drovi/records/spheres.h"

namespace drovi {

namespace {

// Below this monthly rate a sphere is measured against the floor instead.
constexpr double kRateFloor = 0.05;
constexpr double kOutrun = 1.5;
constexpr std::size_t kSpheres = 4;

}  // namespace

std::string tempoBlock(const std::map<std::string, EvidenceStore::Tempo>& tempo) {
  // Points into the caller's map, which outlives the list and isn't changed meanwhile, so no text
  // or rates are copied.
  struct Kept {
    const std::string* sphere;
    const EvidenceStore::Tempo* rates;
    double ratio;
  };
  std::vector<Kept> kept;
  for (const auto& [sphere, rates] : tempo) {
    // The floor also keeps the division below from dividing by zero. A month of 0 gives 0.05, so a
    // day of 0.1 passes the 0.075 threshold with a ratio of 2.
    const double reference = std::max(rates.month, kRateFloor);
    if (rates.day > 0 && rates.day >= kOutrun * reference) kept.push_back({&sphere, &rates, rates.day / reference});
  }
  // The map was walked in order of sphere id, and a stable sort keeps that order among equal
  // ratios.
  std::stable_sort(kept.begin(), kept.end(), [](const Kept& a, const Kept& b) { return a.ratio > b.ratio; });
  // Cutting after the sort keeps the highest ratios.
  if (kept.size() > kSpheres) kept.resize(kSpheres);
  // Returns before the heading is built, so it doesn't appear without lines under it.
  if (kept.empty()) return {};
  std::string block =
      "\nTEMPO (spheres where events are arriving faster than their own recent rhythm, as salience per day)\n";
  for (const Kept& k : kept) {
    block += fmt::sprintf("- %s: %.1f in the last day against %.1f a day over the week and %.1f over the month",
                          Spheres::title(*k.sphere), k.rates->day, k.rates->week, k.rates->month);
    block += "\n";
  }
  return block;
}

std::string tempoSection(Store& store, const Clock& clock) {
  return tempoBlock(EvidenceStore(store.db()).sphereTempo(clock.now()));
}

}  // namespace drovi
