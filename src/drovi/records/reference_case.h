#pragma once
// The records of the reference-case corpus: resolved yes/no markets as fetched
// (`ResolvedQuestion`), the crowd's price of YES early, midway and late in a market's life
// (`CrowdPath`, with the two rules that read it off a price history), and one member of a
// question's reference class as read back (`ReferenceCase`).
//
// Thread safety: plain values and pure functions.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "drovi/platform/clock.h"

namespace drovi {

// One resolved binary market as fetched from Manifold or Polymarket.
struct ResolvedQuestion {
  std::string source;      // "manifold" or "polymarket"
  std::string externalID;  // the market's id at its source
  std::string text;        // the market's question
  bool outcome = false;    // true when the market resolved YES
  std::optional<TimePoint> openedAt;
  std::optional<TimePoint> resolvedAt;  // when it resolved or closed
  std::string topic;                    // the search term or tag that found it
  std::string url;                      // the market's page; empty when unknown
  // The family of related markets: "manifold:" + id, "polymarket:" + the event's slug (the
  // market's id when the event has none).
  std::string group;
  // What the price-history service needs: Polymarket's YES token id; empty for Manifold.
  std::string priceRef;
};

// One price of YES at one time.
struct PricePoint {
  TimePoint time = 0;
  double price = 0;
};

// The crowd's price of YES at three moments of a resolved market's life.
struct CrowdPath {
  double early = 0;
  double mid = 0;
  double late = 0;

  bool operator==(const CrowdPath&) const = default;

  // A life (closed − opened) of at most this many seconds has no moments.
  static constexpr double kShortestLife = 172'800;

  // The three sampling moments of a life: early at the larger of a tenth of the life and one
  // day after opening, mid at half, late at nine tenths; none for a life of two days or less
  // and for one whose ends are not both dates TimeUtil::usableTime takes.
  static std::optional<std::array<TimePoint, 3>> moments(TimePoint opened, TimePoint closed);

  // The price of each moment is that of the last point (by time, ties in given order) at or
  // before it; the path needs exactly three moments, each with a price.
  static std::optional<CrowdPath> sample(std::span<const PricePoint> points, std::span<const TimePoint> moments);
};

// One member of a reference class: a stored market case, or one of the owner's own resolved
// questions (source "drovi", id and externalID the question's id, group "drovi:" + id).
struct ReferenceCase {
  std::int64_t id = 0;
  std::string source;
  std::string externalID;
  std::string text;
  bool outcome = false;
  std::optional<TimePoint> resolvedAt;
  std::string topic;
  std::string url;
  std::string group;
  std::optional<CrowdPath> crowd;

  bool operator==(const ReferenceCase&) const = default;
};

// A case with its vector, as the store reads the corpus back.
struct EmbeddedCase {
  ReferenceCase item;
  std::vector<float> vector;
};

// A stored case whose crowd path has not been sought yet.
struct CaseNeedingCrowd {
  std::int64_t id = 0;
  std::string source;
  std::string externalID;
  std::string priceRef;
  TimePoint opened = 0;
  TimePoint closed = 0;
};

// The cases whose crowd midway price lies in one tenth (bucket 0 to 9, a price of 1 in 9).
struct CalibrationBucket {
  int bucket = 0;
  std::int64_t cases = 0;
  std::int64_t yes = 0;
  bool operator==(const CalibrationBucket&) const = default;
};

// The corpus size: every stored case and how many resolved YES.
struct CaseCount {
  std::int64_t cases = 0;
  std::int64_t yes = 0;
  bool operator==(const CaseCount&) const = default;
};

}  // namespace drovi
