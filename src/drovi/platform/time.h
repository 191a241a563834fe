#pragma once
// Calendar arithmetic, formatting and parsing of times in named time zones (Gregorian
// calendar, on ICU). Times are TimePoint seconds since 1970 UTC.
//
// Zones are IANA identifiers such as "America/New_York" (ICU also knows legacy ids such
// as "EST" and custom ones such as "GMT+05:30"). An empty zone id means the local zone
// (localZoneID()). Functions taking a zone throw std::invalid_argument for an unknown
// zone id and for a time that is not finite; nothing else throws unless stated.
//
// Thread safety: every function may be called from any thread. Calendars are cached per
// thread, so no ICU object is shared between threads.

#include <optional>
#include <string>
#include <string_view>

#include "drovi/platform/clock.h"

namespace drovi::dates {

// The local zone's id: the TZ environment variable when it names a known zone (a leading
// ":" and a ".../zoneinfo/" path prefix are accepted), else the host's zone as ICU
// detects it (/etc/localtime), else "UTC". TZ is read on every call.
std::string localZoneID();

// True when `zoneID` names a zone ICU knows (the empty id is not one).
bool isKnownZone(std::string_view zoneID);

// A calendar day in a zone. month and day are 1-based; dayOfYear is 1 for January 1.
struct CivilDate {
  int year = 1970;
  int month = 1;
  int day = 1;
  int dayOfYear = 1;
};

// Wall-clock fields in a zone (month and day 1-based, 24-hour clock).
struct WallTime {
  int year = 1970;
  int month = 1;
  int day = 1;
  int hour = 0;
  int minute = 0;
  int second = 0;
};

// Whether `t` is finite and within the range every function here accepts (about ±3
// million years around 1970); a time outside it makes them throw, except the display
// functions below (shortDateTime, shortTime, monthYear), which give kUnknownTime.
bool isRepresentable(TimePoint t);

// What the display functions give for a time outside the range: a stored time that no
// calendar can show reads as unknown instead of failing the listing that shows it.
inline constexpr std::string_view kUnknownTime = "unknown";

// The calendar day of `t` in the zone.
CivilDate civilDate(TimePoint t, std::string_view zoneID = "");

// The wall-clock fields of `t` in the zone (seconds truncated).
WallTime wallTime(TimePoint t, std::string_view zoneID = "");

// The time whose wall clock in the zone shows `fields`; none when a field is out of range
// (month 1-12, day within the month, hour 0-23, minute and second 0-59). A wall time that
// a daylight-saving change skips gives the first valid time after the gap; one that
// occurs twice gives the earlier of the two.
std::optional<TimePoint> makeTime(const WallTime& fields, std::string_view zoneID = "");

// Midnight at the start of the local day of `t` (the first valid time of the day when a
// daylight-saving change skips midnight).
TimePoint startOfDay(TimePoint t, std::string_view zoneID = "");

// The start of the next local day after the one holding `t`. Days are not always 86,400 s
// long: across a spring-forward change the day is 23 hours.
TimePoint startOfNextDay(TimePoint t, std::string_view zoneID = "");

// Midnight at the start of the first day of the local month holding `t`.
TimePoint startOfMonth(TimePoint t, std::string_view zoneID = "");

enum class CalendarUnit { day, month, year };

// `t` moved by `amount` days, months or years on the zone's calendar, keeping the wall
// clock; a day that does not exist in the target month is pinned to the month's last day
// (January 31 plus one month is February 28 or 29).
TimePoint addCalendarUnits(TimePoint t, CalendarUnit unit, int amount, std::string_view zoneID = "");

// `t` formatted with an ICU date pattern ("yyyy-MM-dd HH:mm", "MMM d, h:mm a") in the zone
// and `locale` (the fixed POSIX English locale by default).
std::string formatDate(TimePoint t, std::string_view pattern, std::string_view zoneID = "",
                       std::string_view locale = "en_US_POSIX");

// Parses `text` with an ICU date pattern in the zone and `locale`, strictly (fields in
// range, the whole text consumed). Fields the pattern lacks are taken from 2000-01-01
// 00:00:00 in the zone, as the desktop platform's date formatter does, so "ha" reads
// "5pm" as 17:00 on that day. None when the text does not match; the strict parse takes
// no year of a million or more, so every time it gives is within the range
// (isRepresentable). Each thread keeps its parsers for the patterns it has used, so
// repeated parses with one pattern are cheap.
std::optional<TimePoint> parseDate(std::string_view text, std::string_view pattern, std::string_view zoneID = "",
                                   std::string_view locale = "en_US_POSIX");

// `t` in the user's locale (LANG / LC_ALL) and the local zone with the abbreviated date
// and short time styles, such as "Jan 5, 2026, 3:00 PM", for listings and log lines;
// kUnknownTime for a time outside the range (as for shortTime and monthYear).
std::string shortDateTime(TimePoint t);

// `t` in the user's locale and the local zone with the short time style only, such as
// "3:00 PM".
std::string shortTime(TimePoint t);

// The abbreviated month and the year of `t` in the user's locale and the local zone, such
// as "Mar 2024" in English.
std::string monthYear(TimePoint t);

}  // namespace drovi::dates
