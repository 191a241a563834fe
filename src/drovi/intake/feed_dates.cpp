#include "drovi/intake/feed_dates.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <string>

#include "drovi/platform/clock.h"
#include "drovi/platform/numbers.h"
#include "drovi/platform/text.h"
#include "drovi/platform/time.h"
#include "drovi/records/time_util.h"

namespace drovi::TextCleaner {

namespace {

// The date patterns feeds use, tried in this order.
constexpr std::string_view kDatePatterns[] = {
    "EEE, dd MMM yyyy HH:mm:ss Z", "EEE, dd MMM yyyy HH:mm:ss zzz", "EEE, d MMM yyyy HH:mm:ss Z",
    "dd MMM yyyy HH:mm:ss Z",      "EEE, dd MMM yyyy HH:mm Z",      "yyyy-MM-dd HH:mm:ss",
};

// The number written by `count` ASCII digits at `at`, or -1.
int digitsAt(std::string_view s, size_t at, size_t count) {
  const std::optional<unsigned> value = parseNumber<unsigned>(s.substr(at, count));  // digits only
  return value ? static_cast<int>(*value) : -1;
}

// The most common feed date, "Tue, 05 Mar 2024 10:00:00 +0000" (or "GMT" for the zone),
// read without the date formatter: only the plain form with English abbreviations as
// written here, fields within their ranges and a year from 1600 on, so that every text read
// here is one the first pattern reads, to the same time. Everything else is left to the
// formatter (none here).
std::optional<TimePoint> mailDate(std::string_view s) {
  if (s.size() != 29 && s.size() != 31) return std::nullopt;
  if (s.substr(3, 2) != ", " || s[7] != ' ' || s[11] != ' ' || s[16] != ' ' || s[19] != ':' || s[22] != ':' ||
      s[25] != ' ') {
    return std::nullopt;
  }
  constexpr std::string_view kDays[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
  constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  if (std::find(std::begin(kDays), std::end(kDays), s.substr(0, 3)) == std::end(kDays)) return std::nullopt;
  const auto month = std::find(std::begin(kMonths), std::end(kMonths), s.substr(8, 3));
  if (month == std::end(kMonths)) return std::nullopt;
  const int m = static_cast<int>(month - std::begin(kMonths)) + 1;
  const int day = digitsAt(s, 5, 2), year = digitsAt(s, 12, 4);
  const int hour = digitsAt(s, 17, 2), minute = digitsAt(s, 20, 2), second = digitsAt(s, 23, 2);
  if (year < 1600 || hour < 0 || hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59) {
    return std::nullopt;
  }
  static constexpr int kMonthDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (day < 1 || day > kMonthDays[m - 1] + (m == 2 && leap ? 1 : 0)) return std::nullopt;
  int offset = 0;
  const std::string_view zone = s.substr(26);
  if (zone.size() == 5 && (zone[0] == '+' || zone[0] == '-')) {
    const int zoneHours = digitsAt(zone, 1, 2), zoneMinutes = digitsAt(zone, 3, 2);
    if (zoneHours < 0 || zoneHours > 23 || zoneMinutes < 0 || zoneMinutes > 59) return std::nullopt;
    offset = (zoneHours * 60 + zoneMinutes) * 60 * (zone[0] == '-' ? -1 : 1);
  } else if (zone != "GMT") {
    return std::nullopt;
  }
  const int64_t seconds =
      TimeUtil::daysFromCivil(year, m, day) * kSecondsPerDay + hour * 3600 + minute * 60 + second - offset;
  return static_cast<TimePoint>(seconds);
}

}  // namespace

std::optional<TimePoint> date(std::string_view input) {
  const std::string trimmed = text::trimmed(input);
  if (trimmed.empty()) return std::nullopt;
  if (const std::optional<TimePoint> read = TimeUtil::parseDate(trimmed)) {
    // A read date means the text begins with ten ASCII characters "yyyy-MM-dd", so byte 10
    // starts the eleventh character.
    const std::string eleventh = text::prefixCharacters(std::string_view(trimmed).substr(10), 1);
    if (eleventh.empty() || eleventh == "T" || eleventh == "t") return read;
  }
  if (const std::optional<TimePoint> read = mailDate(trimmed)) return read;
  for (std::string_view pattern : kDatePatterns) {
    if (auto read = dates::parseDate(trimmed, pattern, "UTC", "en_US_POSIX")) return read;
  }
  return std::nullopt;
}

}  // namespace drovi::TextCleaner
