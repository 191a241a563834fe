// Celvar's arithmetic.
#include "drovi/estimation/fast.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <span>
#include <system_error>

#include "drovi/platform/numbers.h"
#include "drovi/probability/prob.h"

namespace drovi::Fast {

namespace {

// Passed to Prob::clamp in afterQuietTime and followingMarket, so a result they compute stays
// within 0.005 to 0.995 and its log-odds stay finite.
constexpr double kEpsilon = 0.005;

// " remain", " continue" and " survive" carry no trailing space so that remains, continued
// and survives match too.
constexpr std::array<std::string_view, 7> kPersistenceWords = {" still ", " remain",  " continue", " stay ",
                                                               " hold ",  " survive", " keep "};
constexpr std::array<std::string_view, 5> kArrivalWords = {" by ", " before ", " at any ", " within ", " by the end "};

bool containsAny(std::string_view text, std::span<const std::string_view> words) {
  return std::any_of(words.begin(), words.end(),
                     [&](std::string_view word) { return text.find(word) != std::string_view::npos; });
}

// The part of a chance f that a constant hazard uses up in `share` of the horizon.
double constantHazardShare(double f, double share) { return 1 - std::pow(1 - std::min(f, 0.999), share); }

// One leading "+" is dropped, then the rest is read as a double (infinities and NaN too).
std::optional<double> parseDouble(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  return parseNumber<double>(text, {.finite = false});
}

}  // namespace

// Padding the text with a space at each end lets a word match at its very start or end: "Still in
// office" becomes " still in office ". Persistence is tested first, so a text holding both " still
// " and " by " runs on the persistence clock.
Clock clock(std::string_view questionText) {
  std::string padded = " ";
  padded.reserve(questionText.size() + 2);
  // Lowers the letters A to Z by hand, so no locale plays a part and the bytes of non-ASCII
  // characters pass through unchanged.
  for (const char c : questionText) padded += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  padded += ' ';
  if (containsAny(padded, kPersistenceWords)) return Clock::persistence;
  if (containsAny(padded, kArrivalWords)) return Clock::arrival;
  return Clock::none;
}

double afterQuietTime(double p, double elapsedDays, double horizonDays, const std::vector<TimelinePoint>& timeline,
                      Clock clock) {
  // Written as !(x > 0) rather than x <= 0 so that a NaN span also returns p untouched.
  if (clock == Clock::none || !(horizonDays > 0) || !(elapsedDays > 0)) return p;
  // Capping at the horizon keeps share at 1 or below once the deadline has passed.
  const double m = std::min(elapsedDays, horizonDays);
  const double share = m / horizonDays;
  // f is the chance, over the whole horizon, of the event that would end the quiet; g is the part
  // of it that should already have shown by now.
  double f = 0;
  double g = 0;
  if (clock == Clock::persistence) {
    f = 1 - p;
    g = constantHazardShare(f, share);
  } else {
    f = p;
    const std::optional<double> c = cumulative(timeline, m);
    // The timeline may exceed p; capping it there keeps g from passing f.
    g = c ? std::min(p, *c) : constantHazardShare(f, share);
  }
  // Conditions on nothing having happened so far: the chance left, f - g, over the chance of
  // having got this far, 1 - g. With p 0.6 on the arrival clock and 0.2 used up, this gives 0.4 /
  // 0.8 = 0.5. The test on g avoids a division by zero.
  const double r = g >= 1 ? 0 : std::max((f - g) / (1 - g), 0.0);
  return Prob::clamp(clock == Clock::arrival ? r : 1 - r, kEpsilon);
}

std::optional<double> cumulative(const std::vector<TimelinePoint>& timeline, double days) {
  if (timeline.empty()) return std::nullopt;
  std::vector<TimelinePoint> sorted = timeline;
  // Sorts a copy, as the caller's order is not guaranteed; points on the same day keep their given
  // order.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const TimelinePoint& a, const TimelinePoint& b) { return a.days < b.days; });
  double previousDays = 0;
  double previousProbability = 0;
  for (const TimelinePoint& point : sorted) {
    const double pointDays = static_cast<double>(point.days);
    if (pointDays >= days) {
      // Can hold only for the first point, when it lies at day 0 or earlier, since every point
      // passed lies before `days`. It prevents a division by zero below.
      if (pointDays <= previousDays) return point.probability;
      // Between (30, 0.2) and (90, 0.5), day 60 gives t = 0.5 and so 0.35.
      const double t = (days - previousDays) / (pointDays - previousDays);
      return previousProbability + t * (point.probability - previousProbability);
    }
    previousDays = pointDays;
    previousProbability = point.probability;
  }
  return sorted.back().probability;
}

double followingMarket(double p, std::optional<double> marketThen, std::optional<double> marketNow, double share) {
  if (!marketThen || !marketNow) return p;
  // With p 0.5, share 0.5 and a market going from 0.5 to 0.8, the odds of 1 are multiplied by the
  // square root of 4, giving 2/3.
  return Prob::clamp(Prob::sigmoid(Prob::logit(p) + share * (Prob::logit(*marketNow) - Prob::logit(*marketThen))),
                     kEpsilon);
}

double pressure(const std::vector<Item>& items, const Readings& readings) {
  if (items.empty()) return 0;
  int triaged = 0;
  int relevant = 0;
  for (const Item& item : items) {
    const auto it = readings.find(item.nodeID);
    if (it == readings.end()) continue;
    ++triaged;
    if (it->second.relevant) ++relevant;
  }
  // The added half keeps the rate above 0 even when every reading so far is irrelevant: three such
  // readings give 0.5 / 4 = 0.125, so untriaged items still add pressure.
  const double rate = triaged == 0 ? 1.0 : (relevant + 0.5) / (triaged + 1);
  double sum = 0;
  for (const Item& item : items) {
    const auto it = readings.find(item.nodeID);
    if (it == readings.end()) {
      sum += item.pull * rate;
    } else if (it->second.relevant) {
      sum += item.pull * std::max(it->second.strength, 1.0 / 3.0);
    }
  }
  return sum;
}

// Unlike in pressure, untriaged items add nothing here, because without a reading there is no
// direction to move in.
double nudge(const std::vector<Item>& items, const Readings& readings) {
  double sum = 0;
  for (const Item& item : items) {
    const auto it = readings.find(item.nodeID);
    if (it == readings.end() || !it->second.relevant) continue;
    sum += std::min(item.pull, 1.0) * it->second.direction * it->second.strength * 0.4;
  }
  return std::clamp(sum, -0.6, 0.6);
}

std::string shortestDecimal(double value) {
  // Plain decimals from 0.0001 up to 1e16, as times in seconds and readings need; the
  // exponent form outside that range.
  char buffer[400];
  const double magnitude = std::abs(value);
  // NaN fails these comparisons and infinity the upper bound, so both take the general form below.
  const bool plain = magnitude == 0 || (magnitude >= 1e-4 && magnitude < 1e16);
  const auto [end, ec] = plain ? std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed)
                               : std::to_chars(buffer, buffer + sizeof buffer, value);
  if (ec != std::errc()) return "0.0";
  std::string text(buffer, end);
  if (text.find_first_of(".eEn") == std::string::npos) text += ".0";  // "n": inf and nan stay as they are
  return text;
}

std::string readingText(const Reading& reading) {
  return std::string(reading.relevant ? "1" : "0") + "," + shortestDecimal(reading.direction) + "," +
         shortestDecimal(reading.strength);
}

// Reads back the field order that readingText writes. Parts that don't parse are skipped, and the
// count is checked only at the end, so "1,0.4" gives none.
std::optional<Reading> readingFromText(std::string_view text) {
  std::vector<double> numbers;
  while (!text.empty()) {
    const size_t comma = text.find(',');
    const std::string_view part = text.substr(0, comma);
    if (!part.empty()) {
      if (const std::optional<double> number = parseDouble(part)) numbers.push_back(*number);
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  if (numbers.size() != 3) return std::nullopt;
  return Reading{numbers[0] > 0.5, numbers[1], numbers[2]};
}

}  // namespace drovi::Fast
