/*
 * Converts between date texts, day counts since 1970 and time points in seconds. Parsing runs a
 * cursor over the text, checks that the day exists and turns it into a day count, to which the
 * full form adds the time of day and the zone offset. Formatting goes the other way, from seconds
 * to a day count to a civil date. Days are UTC days except in decimalYear, which asks the calendar
 * for the date in a given zone.
 */
#include "drovi/records/time_util.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <stdexcept>

#include "drovi/platform/clock.h"
#include "drovi/platform/numbers.h"
#include "drovi/platform/text.h"
#include "drovi/platform/time.h"

namespace drovi::TimeUtil {

namespace {

struct Civil {
  int64_t year;
  int month, day;
};

// The inverse of daysFromCivil. Years are counted from 1 March, which puts the leap day last, in
// eras of 400 years or 146097 days. Day 0 becomes 719468: era 4, year 369 of the era, day 306 of
// that year, which is 1 January 1970.
Civil civilFromDays(int64_t z) {
  z += 719468;
  // Integer division truncates towards zero, so a negative z is shifted first to round down: -1
  // belongs to era -1, not 0.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // January and February close the March-based year, so their calendar year is one higher.
  return {yoe + era * 400 + (m <= 2 ? 1 : 0), m, d};
}

bool isLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// m must be 1 to 12, as it indexes the table unchecked.
int daysInMonth(int64_t y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && isLeap(y) ? 29 : kDays[m - 1];
}

// A cursor over ASCII text that reads fixed-width digit fields and literal characters.
class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}
  // On failure the cursor and value stay as they were.
  bool digits(int count, int& value) {
    if (pos_ + static_cast<size_t>(count) > s_.size()) return false;
    // Unsigned: digits only, no sign.
    const std::optional<unsigned> read = parseNumber<unsigned>(s_.substr(pos_, static_cast<size_t>(count)));
    if (!read) return false;
    value = static_cast<int>(*read);
    pos_ += static_cast<size_t>(count);
    return true;
  }
  bool literal(char c) {
    if (pos_ < s_.size() && s_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  bool literal(char a, char b) { return literal(a) || literal(b); }
  bool isDigit() const { return pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9'; }
  char peek() const { return pos_ < s_.size() ? s_[pos_] : '\0'; }
  // Has no bounds check: call it only after isDigit() or peek() has shown a character there.
  void advance() { ++pos_; }
  bool atEnd() const { return pos_ == s_.size(); }

 private:
  std::string_view s_;
  size_t pos_ = 0;
};

// "yyyy-MM-dd" at the scanner, checked to be a real day; days since 1970.
std::optional<int64_t> scanDay(Scanner& in) {
  int y, m, d;
  if (!in.digits(4, y) || !in.literal('-') || !in.digits(2, m) || !in.literal('-') || !in.digits(2, d)) {
    return std::nullopt;
  }
  // The month is tested before daysInMonth uses it as an index. 2024-02-29 passes, 2023-02-29 does
  // not.
  if (m < 1 || m > 12 || d < 1 || d > daysInMonth(y, m)) return std::nullopt;
  return daysFromCivil(y, m, d);
}

// The internet date-time form: day, "T", "HH:mm:ss", optional fraction, zone.
std::optional<TimePoint> parseInternetDateTime(std::string_view s) {
  Scanner in(s);
  auto days = scanDay(in);
  int hour, minute, second;
  if (!days || !in.literal('T', 't') || !in.digits(2, hour) || !in.literal(':') || !in.digits(2, minute) ||
      !in.literal(':') || !in.digits(2, second)) {
    return std::nullopt;
  }
  // Second 60 is let through for leap seconds and counts as the first second of the next minute.
  if (hour > 23 || minute > 59 || second > 60) return std::nullopt;
  double fraction = 0;
  if (in.literal('.')) {
    if (!in.isDigit()) return std::nullopt;
    double scale = 0.1;
    while (in.isDigit()) {
      fraction += (in.peek() - '0') * scale;
      scale /= 10;
      in.advance();
    }
  }
  int64_t offset = 0;
  if (!in.literal('Z', 'z')) {
    const char sign = in.peek();
    if (sign != '+' && sign != '-') return std::nullopt;
    in.advance();
    int oh, om;
    if (!in.digits(2, oh)) return std::nullopt;
    // The result is ignored because the colon is optional: "+05:30" and "+0530" read alike.
    in.literal(':');
    if (!in.digits(2, om) || oh > 23 || om > 59) return std::nullopt;
    offset = (oh * 60 + om) * 60 * (sign == '-' ? -1 : 1);
  }
  if (!in.atEnd()) return std::nullopt;
  // The offset is subtracted to reach UTC: 12:00 at +02:00 is 10:00. The sum stays in integers
  // until the fraction is added.
  const int64_t whole = *days * kSecondsPerDay + hour * 3600 + minute * 60 + second - offset;
  return static_cast<double>(whole) + fraction;
}

}  // namespace

std::optional<TimePoint> parseDate(std::string_view text) {
  const std::string trimmed = text::trimmed(text);
  if (trimmed.empty()) return std::nullopt;
  if (auto t = parseInternetDateTime(trimmed)) return t;
  // Anything but the full form falls back to its first ten characters, so "2024-05-01 10:00" gives
  // midnight UTC of that day and the time is dropped.
  if (text::characterCount(trimmed) >= 10) return parseIsoDay(text::prefixCharacters(trimmed, 10));
  return std::nullopt;
}

std::string isoDay(TimePoint t) {
  if (!usableTime(t)) return "";
  // floor, not truncation, keeps times before 1970 on their own day: -1 second is day -1,
  // 1969-12-31.
  const auto days = static_cast<int64_t>(std::floor(t / kSecondsPerDay));
  const Civil c = civilFromDays(days);
  char buffer[48];
  std::snprintf(buffer, sizeof buffer, "%04lld-%02d-%02d", static_cast<long long>(c.year), c.month, c.day);
  return buffer;
}

// Stricter than parseDate: surrounding spaces or trailing text give nothing.
std::optional<TimePoint> parseIsoDay(std::string_view text) {
  Scanner in(text);
  auto days = scanDay(in);
  if (!days || !in.atEnd()) return std::nullopt;
  return static_cast<double>(*days * kSecondsPerDay);
}

double decimalYear(TimePoint t, std::string_view zoneID) {
  try {
    const dates::CivilDate date = dates::civilDate(t, zoneID);
    // 1 January gives the whole year. Even day 366 adds only 365 / 365.25, so the result stays
    // below the next year.
    return date.year + (date.dayOfYear - 1) / 365.25;
  } catch (const std::invalid_argument&) {
    // handled fault: the calendar refuses a time that is not finite, or an unknown zone.
    return std::numeric_limits<double>::quiet_NaN();
  }
}

std::optional<TimePoint> usableTime(std::optional<double> t) {
  if (!t || !dates::isRepresentable(*t)) return std::nullopt;
  return t;
}

// Does not check month or day; scanDay does so before calling.
int64_t daysFromCivil(int64_t y, int m, int d) {
  y -= m <= 2 ? 1 : 0;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  // Months count from March as 0, and (153 * month + 2) / 5 gives the days before each: 0, 31, 61
  // for March, April, May.
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

}  // namespace drovi::TimeUtil
